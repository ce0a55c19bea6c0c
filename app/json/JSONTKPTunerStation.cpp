#include "app/json/JSONTKPTunerStation.h"

#include "app/json/JSONCodec.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <cstring>

namespace TKPTunerStation {

// clang-format off
const char* const PROGRAMTYPESTR[32] = {
    "None",          "News",           "Current_Affairs", "Information",     "Sport",           "Education",
    "Drama",         "Arts",           "Science",         "Talk",            "Pop_Music",       "Rock_Music",
    "Easy_Listening", "Light_Classical", "Classical_Music", "Other_Music",    "Weather",         "Finance",
    "Children's",    "Factual",        "Religion",        "Phone_In",        "Travel",          "Leisure",
    "Jazz_and_Blues", "Country_Music",  "National_Music",  "Oldies_Music",    "Folk_Music",      "Documentary",
    "None",          "None"};
// clang-format on

const char* PTyNumbertoString(unsigned int n)
{
    return n < 32 ? PROGRAMTYPESTR[n] : PROGRAMTYPESTR[0];
}

namespace {

// The number of the name when it is one of the table's; -1 otherwise.
int findProgrammeType(const char* name)
{
    for (int n = 0; n < 32; ++n) {
        if (std::strcmp(PROGRAMTYPESTR[n], name) == 0) {
            return n;
        }
    }
    return -1;
}

} // namespace

unsigned int PTyStringToNumber(const char* name)
{
    const int n = name != nullptr ? findProgrammeType(name) : -1;
    return n < 0 ? 0u : static_cast<unsigned int>(n);
}

} // namespace TKPTunerStation

namespace {

CVQTraceScopeDef gsJSONProcessDef("radiomux_JSONTKPTunerStation", "JSONProcess");
// Kept open for the whole run: the unit's messages have no function of their own.
CVQTraceScope gsJSONProcess(gsJSONProcessDef);

void traceUnknownKey(const char* typeName, const char* key)
{
    gsJSONProcess.sendFormattedMessage("Unknown Struct Member %s &::%s", typeName, key);
}

struct StationShape : JSONCodec::ShapeDefaults {
    static constexpr JSONCodec::UnknownKeyReport kReport = &traceUnknownKey;
};

} // namespace

namespace JSONCodec {

// "deviceType" uint, "frequency" uint, "id" array of uint
template <>
struct Shape<TKPTunerStation::StationSelector> : StationShape {
    static constexpr const char* kName = "TKPTunerStation::StationSelector";
    static constexpr int maxElements(std::string_view key) { return selectorIdBound(key); }
};

// "type" the 8-bit type, "str" string
template <>
struct Shape<TKPTunerStation::Metadata> : StationShape {
    static constexpr const char* kName = "TKPTunerStation::Metadata";
};

// "mode" int, "frequency" uint
template <>
struct Shape<TKPTunerStation::SeekData> : StationShape {
    static constexpr const char* kName = "TKPTunerStation::SeekData";
};

// "sel", "stationType" uint, "name" array of string, "meta" array of Metadata,
// "genre" two programme-type names, "flags" uint, "quality" array of uint
template <>
struct Shape<TKPTunerStation::Station> : StationShape {
    static constexpr const char* kName = "TKPTunerStation::Station";
    static constexpr Form form(std::string_view key) { return key == "genre" ? Form::Custom : Form::ByType; }

    // The first two programme types; one the station does not have writes as
    // "None", like a number beyond the table.
    static void writeCustom(CJSONOStream& s, const TVQVector<unsigned int>& genre)
    {
        s << JSONToken::BEGIN_ARRAY;
        for (int i = 0; i < 2; ++i) {
            if (i != 0) {
                s << JSONToken::COMMA;
            }
            s << (i < genre.getSize() ? TKPTunerStation::PTyNumbertoString(*genre.get(i))
                                      : TKPTunerStation::PROGRAMTYPESTR[0]);
        }
        s << JSONToken::END_ARRAY;
    }

    // Names append their numbers to those already there; an unknown name adds
    // nothing. Names read before a failure still count.
    static void readCustom(CJSONIStream& s, TVQVector<unsigned int>& genre)
    {
        TVQVector<CVQString> names;
        readValue(s, names);
        for (int i = 0; i < names.getSize(); ++i) {
            const int n = TKPTunerStation::findProgrammeType(names.get(i)->c_str());
            if (n >= 0 && !genre.push_back(static_cast<unsigned int>(n))) {
                fail(s, s.mPos);
                return;
            }
        }
    }
};

// Written: "stations" only; read: "deviceType" uint, "stationType" uint, "stations"
template <>
struct Shape<TKPTunerStation::StationList> : StationShape {
    static constexpr const char* kName = "TKPTunerStation::StationList";
    static constexpr Form form(std::string_view key) { return key == "stations" ? Form::ByType : Form::ReadOnly; }
};

} // namespace JSONCodec

namespace TKPTunerStation {

void toJSON(CJSONOStream& s, const SeekData& v)
{
    JSONCodec::writeObject(s, v);
}

void toJSON(CJSONOStream& s, const Metadata& v)
{
    JSONCodec::writeObject(s, v);
}

void toJSON(CJSONOStream& s, const TVQVector<Metadata>& v)
{
    JSONCodec::writeValue<JSONCodec::Strings::Tuner>(s, v);
}

void toJSON(CJSONOStream& s, const StationSelector& v)
{
    JSONCodec::writeObject(s, v);
}

void toJSON(CJSONOStream& s, const Station& v)
{
    JSONCodec::writeObject(s, v);
}

void toJSON(CJSONOStream& s, const TVQVector<Station>& v)
{
    JSONCodec::writeValue<JSONCodec::Strings::Tuner>(s, v);
}

void toJSON(CJSONOStream& s, const StationList& v)
{
    JSONCodec::writeObject(s, v);
}

void toJSON(CJSONOStream& s, const Station& v, unsigned int autoSeekContinuedFlag, eReceptionState receptionState,
            const CVQString& displayName)
{
    s << JSONToken::BEGIN_OBJECT;
    JSONCodec::writeMembers(s, v);
    s << JSONToken::COMMA << "autoSeekContinuedFlag" << JSONToken::COLON << autoSeekContinuedFlag;
    s << JSONToken::COMMA << "receptionState" << JSONToken::COLON << static_cast<unsigned int>(receptionState);
    s << JSONToken::COMMA << "displayName" << JSONToken::COLON;
    TKPTunerTypes::toJSON(s, displayName);
    s << JSONToken::END_OBJECT;
}

void fromJSON(CJSONIStream& s, StationSelector& v)
{
    JSONCodec::readObject(s, v);
}

void fromJSON(CJSONIStream& s, SourceActivity& v)
{
    JSONCodec::readValue(s, v);
}

void fromJSON(CJSONIStream& s, Metadata& v)
{
    JSONCodec::readObject(s, v);
}

void fromJSON(CJSONIStream& s, TVQVector<Metadata>& v)
{
    JSONCodec::readValue(s, v);
}

void fromJSON(CJSONIStream& s, Station& v)
{
    JSONCodec::readObject(s, v);
}

void fromJSON(CJSONIStream& s, TVQVector<Station>& v)
{
    JSONCodec::readValue(s, v);
}

void fromJSON(CJSONIStream& s, StationList& v)
{
    JSONCodec::readObject(s, v);
}

} // namespace TKPTunerStation
