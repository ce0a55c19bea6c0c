// The JSON reader and writer against RapidJSON's SAX reader and writer, over station-list
// texts of 2 KiB and 64 KiB. Both sides deliver every value into the same targets. The run
// ends with the time ratios (ours / RapidJSON's).
#include "bench/MedianReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "framework/CVQString.h"
#include "vivizu/classes/CJSONIStream.h"
#include "vivizu/classes/CJSONOStream.h"

namespace {
// One record of the benchmark text, the common target of both readers. Each reader appends a fresh
// Station before it fills it, so a member missing from the text keeps the default given here and
// nothing leaks over from an earlier pass.
struct Station {
    CVQString name;
    CVQString label;
    CVQString ensemble;
    unsigned int serviceId = 0;
    unsigned int frequency = 0;
    int quality = 0;
    unsigned int pty = 0;
    bool valid = false;
    std::vector<unsigned int> components;
};

// Both readers clear stations at the start but leave version alone, so a reused list keeps its old
// version until the text delivers a new one.
struct StationList {
    std::vector<Station> stations;
    unsigned int version = 0;
};

// Quotes and a backslash are among the names so that the writers have to escape and the readers
// have to undo it. makeList() indexes with i % 8, so the divisor must follow the number of
// entries.
char const* const kNames[] = {"Radio Eins",    "Deutschlandfunk \"Kultur\"",
                              "BAYERN 3",      "Antenne Bayern",
                              "SWR3 / Rock",   "Absolut relax",
                              "Klassik Radio", "bigFM \\ Hits"};

// The content depends on the index alone: a list of n + 1 stations is the list of n with one more
// at the end. document() relies on this to grow a text step by step.
StationList makeList(std::size_t stations)
{
    StationList list;
    list.version = 3;
    for (std::size_t i = 0; i < stations; ++i) {
        Station s;
        s.name = CVQString(kNames[i % 8]);
        char label[64];
        // The tab is a control character, which JSON strings must carry escaped. The buffer has
        // room to spare: even a 20-digit index gives 6 + 20 + 9 = 35 characters and the
        // terminator.
        std::snprintf(label, sizeof(label), "Label %zu\twith tab", i);
        s.label = CVQString(label);
        // Two of three stations carry a two-byte UTF-8 character. The hex escape ends before the
        // "n" because that is no hex digit; a following letter from a to f would be swallowed into
        // it.
        s.ensemble = CVQString(i % 3 == 0 ? "DR Deutschland" : "BR Bayern M\xC3\xBCnchen");
        s.serviceId = 0xD210u + static_cast<unsigned int>(i);
        // Runs from 174928 to 174928 + 37 * 1712 = 238272, then starts over at station 38.
        s.frequency = 174928u + static_cast<unsigned int>(i % 38) * 1712u;
        // Gives 0 down to -96, then 0 again at station 97. The zeros matter to RapidHandler, which
        // gets them through Uint() and the negative values through Int().
        s.quality = -static_cast<int>(i % 97);
        s.pty = static_cast<unsigned int>(i % 32);
        s.valid = (i % 5) != 0;
        // One to four components: station 0 gets 0x4000 alone, station 3 gets 0x4000 to 0x4003.
        for (unsigned int c = 0; c < 1 + i % 4; ++c) {
            s.components.push_back(0x4000u + c);
        }
        list.stations.push_back(s);
    }
    return list;
}

// --- ours --------------------------------------------------------------------------------

void writeOurs(StationList const& list, CJSONOStream& os)
{
    // Commas, colons and brackets are streamed by hand, so their order here decides whether the
    // text is valid JSON. Names, values and member order must stay in step with writeRapid(), or
    // the two writers no longer do the same work.
    os << JSONToken::BEGIN_OBJECT << "version" << JSONToken::COLON << list.version << JSONToken::COMMA << "stations"
       << JSONToken::COLON << JSONToken::BEGIN_ARRAY;
    bool first = true;
    for (Station const& s : list.stations) {
        if (!first) {
            os << JSONToken::COMMA;
        }
        first = false;
        os << JSONToken::BEGIN_OBJECT << "name" << JSONToken::COLON << s.name << JSONToken::COMMA << "label"
           << JSONToken::COLON << s.label << JSONToken::COMMA << "ensemble" << JSONToken::COLON << s.ensemble
           << JSONToken::COMMA << "serviceId" << JSONToken::COLON << s.serviceId << JSONToken::COMMA << "frequency"
           << JSONToken::COLON << s.frequency << JSONToken::COMMA << "quality" << JSONToken::COLON << s.quality
           << JSONToken::COMMA << "pty" << JSONToken::COLON << s.pty << JSONToken::COMMA << "valid" << JSONToken::COLON
           << s.valid << JSONToken::COMMA << "components" << JSONToken::COLON << JSONToken::BEGIN_ARRAY;
        for (std::size_t c = 0; c < s.components.size(); ++c) {
            if (c != 0) {
                os << JSONToken::COMMA;
            }
            os << s.components[c];
        }
        os << JSONToken::END_ARRAY << JSONToken::END_OBJECT;
    }
    os << JSONToken::END_ARRAY << JSONToken::END_OBJECT;
}

// The length is compared first, so memcmp stays inside the token and a mere prefix does not match.
bool nameIs(JSONToken const& t, char const* name, std::size_t n)
{
    return static_cast<std::size_t>(t.end - t.begin) == n && std::memcmp(t.begin, name, n) == 0;
}
// The argument must be a string literal: sizeof("name") - 1 is 4, whereas a pointer would yield
// the pointer's size.
#define NAME_IS(t, literal) nameIs(t, literal, sizeof(literal) - 1)

void readComponents(CJSONIStream& is, std::vector<unsigned int>& out)
{
    out.clear();
    is.read(JSONToken::BEGIN_ARRAY);
    // The error test is needed besides the bracket: in broken text the closing bracket may never
    // come, and the loop would keep appending.
    while (!is.check(JSONToken::END_ARRAY, true) && is.mErrorPos == nullptr) {
        // The result is ignored because the first element has no comma before it.
        is.check(JSONToken::COMMA, true);
        unsigned int v = 0;
        is >> v;
        out.push_back(v);
    }
}

// The record loop of every caller: commas skipped, names followed by a colon and handed
// to the member reader, anything else fails at its first byte.
template <typename MemberReader>
bool readRecord(CJSONIStream& is, MemberReader readMember)
{
    is.read(JSONToken::BEGIN_OBJECT);
    JSONToken t;
    while (is.read(t)) {
        if (t.type == JSONToken::COMMA) {
            continue;
        }
        if (t.type == JSONToken::END_OBJECT) {
            return true;
        }
        if (t.type != JSONToken::STRING) {
            // Marking the error in the stream is what lets the array loops around this record
            // stop; they test mErrorPos, not the return value.
            is.mErrorPos = t.begin;
            break;
        }
        is.read(JSONToken::COLON);
        // The member reader has to consume the whole value, since the loop takes the next token
        // for a comma, a name or the closing brace.
        readMember(t);
    }
    return false;
}

void readStation(CJSONIStream& is, Station& s)
{
    // The result is dropped; a wrong token is noticed by the caller's loop through mErrorPos.
    // Members are matched by name, so their order in the text is free, but a late one costs more
    // compares: "components" is the ninth.
    readRecord(is, [&](JSONToken const& t) {
        if (NAME_IS(t, "name"))
            is >> s.name;
        else if (NAME_IS(t, "label"))
            is >> s.label;
        else if (NAME_IS(t, "ensemble"))
            is >> s.ensemble;
        else if (NAME_IS(t, "serviceId"))
            is >> s.serviceId;
        else if (NAME_IS(t, "frequency"))
            is >> s.frequency;
        else if (NAME_IS(t, "quality"))
            is >> s.quality;
        else if (NAME_IS(t, "pty"))
            is >> s.pty;
        else if (NAME_IS(t, "valid"))
            is >> s.valid;
        else if (NAME_IS(t, "components"))
            readComponents(is, s.components);
    });
}

// True means that the closing brace of the outer object was reached. Whatever follows that brace
// is not looked at here.
bool readOurs(char const* text, StationList& list)
{
    list.stations.clear();
    CJSONIStream is(text);
    return readRecord(is, [&](JSONToken const& t) {
        if (NAME_IS(t, "version")) {
            is >> list.version;
        } else if (NAME_IS(t, "stations")) {
            is.read(JSONToken::BEGIN_ARRAY);
            while (!is.check(JSONToken::END_ARRAY, true) && is.mErrorPos == nullptr) {
                is.check(JSONToken::COMMA, true);
                // The station is appended first and filled in place, which saves a copy. The
                // reference stays valid because nothing is appended until readStation() returns.
                list.stations.emplace_back();
                readStation(is, list.stations.back());
            }
        }
    });
}

// --- RapidJSON ---------------------------------------------------------------------------

struct RapidHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RapidHandler> {
    enum Field { NONE, VERSION, NAME, LABEL, ENSEMBLE, SERVICE_ID, FREQUENCY, QUALITY, PTY, VALID, COMPONENTS };

    StationList& list;
    // The member that the next value belongs to. RapidJSON reports names and values in separate
    // calls, so Key() leaves the name here for the value callbacks.
    Field field = NONE;
    int depth = 0;

    explicit RapidHandler(StationList& l) : list(l) {}

    bool StartObject()
    {
        // Depth 1 is the outer object, depth 2 a station in the array.
        if (++depth == 2) {
            list.stations.emplace_back();
        }
        // True tells RapidJSON to go on; false from a callback would end the parse with an error.
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        --depth;
        return true;
    }
    bool StartArray()
    {
        // The "stations" array arrives here too, but with field at NONE, as its name is not in
        // Key()'s table.
        if (field == COMPONENTS) {
            list.stations.back().components.clear();
        }
        return true;
    }
    bool EndArray(rapidjson::SizeType)
    {
        // Array elements come without a name of their own, so COMPONENTS has to stay set from the
        // first to the last of them and is dropped here.
        field = NONE;
        return true;
    }
    bool Key(char const* s, rapidjson::SizeType n, bool)
    {
        struct Name {
            char const* text;
            std::size_t length;
            Field field;
        };
        // The lengths are written by hand and must match the texts, or the name is never found. A
        // name not listed leaves field at NONE, and its value is ignored.
        static Name const names[] = {{"version", 7, VERSION},      {"name", 4, NAME},
                                     {"label", 5, LABEL},          {"ensemble", 8, ENSEMBLE},
                                     {"serviceId", 9, SERVICE_ID}, {"frequency", 9, FREQUENCY},
                                     {"quality", 7, QUALITY},      {"pty", 3, PTY},
                                     {"valid", 5, VALID},          {"components", 10, COMPONENTS}};
        // The same chain of length-and-bytes compares as the reader's caller uses.
        field = NONE;
        for (Name const& e : names) {
            if (e.length == n && std::memcmp(e.text, s, n) == 0) {
                field = e.field;
                break;
            }
        }
        return true;
    }
    bool String(char const* s, rapidjson::SizeType n, bool)
    {
        // Needs a station already appended by StartObject(). That holds for the texts of
        // writeOurs(), whose string values all lie inside stations.
        Station& st = list.stations.back();
        switch (field) {
        case NAME:
            st.name = CVQString(s, n);
            break;
        case LABEL:
            st.label = CVQString(s, n);
            break;
        case ENSEMBLE:
            st.ensemble = CVQString(s, n);
            break;
        default:
            break;
        }
        return true;
    }
    bool Uint(unsigned int v)
    {
        switch (field) {
        case VERSION:
            list.version = v;
            break;
        case SERVICE_ID:
            list.stations.back().serviceId = v;
            break;
        case FREQUENCY:
            list.stations.back().frequency = v;
            break;
        case PTY:
            list.stations.back().pty = v;
            break;
        // RapidJSON reports a number without a minus sign as unsigned, so a quality of 0 comes
        // here and -5 goes to Int(). Without this case such a zero would be lost.
        case QUALITY:
            list.stations.back().quality = static_cast<int>(v);
            break;
        case COMPONENTS:
            list.stations.back().components.push_back(v);
            break;
        default:
            break;
        }
        return true;
    }
    bool Int(int v)
    {
        if (field == QUALITY) {
            list.stations.back().quality = v;
        }
        return true;
    }
    bool Bool(bool v)
    {
        if (field == VALID) {
            list.stations.back().valid = v;
        }
        return true;
    }
};

bool readRapid(char const* text, StationList& list)
{
    list.stations.clear();
    RapidHandler handler(list);
    // Reader and handler are built anew on each call, so their set-up counts in the measured time,
    // as that of CJSONIStream does in readOurs().
    rapidjson::Reader reader;
    rapidjson::StringStream in(text);
    return !reader.Parse(in, handler).IsError();
}

void writeRapid(StationList const& list, rapidjson::Writer<rapidjson::StringBuffer>& w)
{
    // The writer sets commas and colons itself, from the order of these calls; each Key() must be
    // followed by exactly one value.
    w.StartObject();
    w.Key("version");
    w.Uint(list.version);
    w.Key("stations");
    w.StartArray();
    for (Station const& s : list.stations) {
        w.StartObject();
        w.Key("name");
        w.String(s.name.c_str(), s.name.getByteLength());
        w.Key("label");
        w.String(s.label.c_str(), s.label.getByteLength());
        w.Key("ensemble");
        // The writer wants bytes, not characters: the ensemble name with the umlaut has 17
        // characters but 18 bytes.
        w.String(s.ensemble.c_str(), s.ensemble.getByteLength());
        w.Key("serviceId");
        w.Uint(s.serviceId);
        w.Key("frequency");
        w.Uint(s.frequency);
        w.Key("quality");
        w.Int(s.quality);
        w.Key("pty");
        w.Uint(s.pty);
        w.Key("valid");
        w.Bool(s.valid);
        w.Key("components");
        w.StartArray();
        for (unsigned int c : s.components) {
            w.Uint(c);
        }
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
}

// --- fixtures ----------------------------------------------------------------------------

// The station list whose written text is at least the given size.
struct Document {
    StationList list;
    std::string text;
};

Document const& document(std::size_t bytes)
{
    // Kept for the whole run because the library calls a benchmark function several times.
    // References handed out stay valid when another size is added, as std::map does not move its
    // nodes.
    static std::map<std::size_t, Document> docs;
    auto it = docs.find(bytes);
    if (it != docs.end()) {
        return it->second;
    }
    std::size_t n = 1;
    Document d;
    for (;;) {
        d.list = makeList(n);
        CJSONOStream os;
        writeOurs(d.list, os);
        // Copied into the string because the stream ends with this pass of the loop.
        d.text = os.mBegin;
        if (d.text.size() >= bytes) {
            break;
        }
        ++n;
    }
    // Both readers must understand the text and agree on it.
    StationList a;
    StationList b;
    // The order of the tests matters: the sizes are compared with the source list, which has at
    // least one station, before back() is used.
    if (!readOurs(d.text.c_str(), a) || !readRapid(d.text.c_str(), b) || a.stations.size() != b.stations.size() ||
        a.stations.size() != d.list.stations.size() || !(a.stations.back().name == b.stations.back().name) ||
        a.stations.back().quality != b.stations.back().quality) {
        std::fprintf(stderr, "benchmark texts disagree\n");
        std::abort();
    }
    return docs.emplace(bytes, std::move(d)).first->second;
}

void writeOursOnce(StationList const& list)
{
    CJSONOStream os;
    writeOurs(list, os);
    benchmark::DoNotOptimize(os.mBegin);
}

void writeRapidOnce(StationList const& list)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    writeRapid(list, w);
    benchmark::DoNotOptimize(buffer.GetString());
}

void readLoop(benchmark::State& state, std::size_t bytes, bool (*read)(char const*, StationList&))
{
    // Fetched ahead of the timed loop, so that building and checking the text is not measured.
    Document const& d = document(bytes);
    // Shared by all iterations: clearing keeps the vector's capacity, so later passes measure
    // parsing with less allocation, for both readers alike.
    StationList list;
    for (auto _ : state) {
        benchmark::DoNotOptimize(read(d.text.c_str(), list));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.text.size()));
}

void writeLoop(benchmark::State& state, std::size_t bytes, void (*write)(StationList const&))
{
    Document const& d = document(bytes);
    for (auto _ : state) {
        write(d.list);
    }
    // Both writers are credited with the length of the text from writeOurs(), so their byte rates
    // compare even if RapidJSON's text differs in length.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.text.size()));
}

// Ours and RapidJSON's alternate so that a busy machine weighs on both alike.
void registerAll()
{
    for (std::size_t bytes : {2048u, 65536u}) {
        // Yields names such as "BM_ReadOurs/2048", which main() puts together again to look up the
        // times; a change here must be made there too.
        std::string const size = "/" + std::to_string(bytes);
        benchmark::RegisterBenchmark(("BM_ReadOurs" + size).c_str(), readLoop, bytes, readOurs)->Repetitions(5);
        benchmark::RegisterBenchmark(("BM_ReadRapid" + size).c_str(), readLoop, bytes, readRapid)->Repetitions(5);
    }
    for (std::size_t bytes : {2048u, 65536u}) {
        std::string const size = "/" + std::to_string(bytes);
        benchmark::RegisterBenchmark(("BM_WriteOurs" + size).c_str(), writeLoop, bytes, writeOursOnce)->Repetitions(5);
        benchmark::RegisterBenchmark(("BM_WriteRapid" + size).c_str(), writeLoop, bytes, writeRapidOnce)
            ->Repetitions(5);
    }
}

} // namespace

int main(int argc, char** argv)
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter(MedianReporter::Cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratio ours/RapidJSON (target: read <= 1.0, write <= 1.5)\n");
    for (char const* what : {"Read", "Write"}) {
        for (char const* size : {"2048", "65536"}) {
            std::string const ours = std::string("BM_") + what + "Ours/" + size;
            std::string const rapid = std::string("BM_") + what + "Rapid/" + size;
            double const o = reporter.time(ours);
            double const r = reporter.time(rapid);
            // A benchmark without a positive time, such as one left out by a command-line filter,
            // drops its pair from the list and never becomes a divisor.
            if (o > 0 && r > 0) {
                // Below 1 ours is faster: 30 against 20 microseconds prints 1.50.
                std::printf("  %-5s %5s bytes: %.2f\n", what, size, o / r);
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
