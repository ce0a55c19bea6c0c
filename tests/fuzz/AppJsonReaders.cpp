// Arbitrary texts through every object and array reader of the tuner-type
// JSON codecs: nothing may crash or read past the text, a failure is placed
// inside the text or at its end, and a value read cleanly from a lossless form
// is written and read back unchanged.
#include "FuzzSetup.h"

#include "app/json/JSONTKPDabTunerControl.h"
#include "app/json/JSONTKPTunerAnnouncement.h"
#include "app/json/JSONTKPTunerFollowingMaster.h"
#include "app/json/JSONTKPTunerFollowingSlave.h"
#include "app/json/JSONTKPTunerStation.h"
#include "vivizu/classes/CJSONIStream.h"
#include "vivizu/classes/CJSONOStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The end itself is allowed, because a reader that runs out of text stops on the terminating NUL
// at text + length. For "[1" with length 2, positions 0 to 2 pass and 3 aborts. The text must be
// the same buffer the stream was built on, or the pointer comparisons mean nothing.
void checkStream(const CJSONIStream& is, const char* text, std::size_t length)
{
    if (is.mPos < text || is.mPos > text + length) {
        std::abort();
    }
    // A null mErrorPos means no error was recorded, so the range applies only once it is set.
    if (is.mErrorPos != nullptr && (is.mErrorPos < text || is.mErrorPos > text + length)) {
        std::abort();
    }
}

// Reads a fresh T from the text; returns whether the read was clean.
template <class T, class Read>
bool readInto(const char* text, std::size_t length, T& value, Read read)
{
    // The stream is given no length, so the text must be NUL-terminated.
    CJSONIStream is(text);
    read(is, value);
    // Runs before the result is known to the caller, so failed reads have their positions checked
    // too.
    checkStream(is, text, length);
    // Only the error position decides. Text left over after the value is not looked at here.
    return is.mErrorPos == nullptr;
}

// T appears in no parameter and can't be deduced, so callers name it and leave Read to deduction.
template <class T, class Read>
void readOnly(const char* text, std::size_t length, Read read)
{
    T value{};
    (void)readInto(text, length, value, read);
}

// For forms that carry every field exactly (numbers only): a clean read,
// written again, reads back equal.
template <class T, class Read, class Write>
void readWriteRead(const char* text, std::size_t length, Read read, Write write)
{
    // Value-initialised like back below, so a field the text leaves out starts the same on both
    // sides of the comparison.
    T value{};
    // A failed read may leave value half filled, so it is neither written nor compared.
    if (!readInto(text, length, value, read)) {
        return;
    }
    CJSONOStream os;
    write(os, value);
    T back{};
    // The order matters: strlen must not see a null mBegin, and back is filled by readInto before
    // it is compared. The second read also puts the written text through checkStream.
    if (os.mBegin == nullptr || !readInto(os.mBegin, std::strlen(os.mBegin), back, read) || !(back == value)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An exact-size copy up to the first NUL, so any read past the end is caught.
    const char* const raw = reinterpret_cast<const char*>(data);
    // The fuzzer's bytes carry no terminator, so the search is bounded by size. The five bytes
    // "[1]", NUL, "x" give length 3 and a four-byte copy; the "x" is never read. Empty input gives
    // length 0 and a lone NUL, which the readers see as empty text.
    const std::size_t length = strnlen(raw, size);
    // On the heap, so that a memory checker such as AddressSanitizer can notice a read beyond the
    // NUL.
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), raw, length);
    copy[length] = '\0';
    // Points into copy, which must stay alive until the last reader below has run.
    const char* const text = copy.get();

    namespace ST = TKPTunerStation;
    namespace TC = TKPDabTunerControl;
    namespace FM = TKPTunerFollowingMaster;
    namespace AN = TKPTunerAnnouncement;
    namespace FS = TKPTunerFollowingSlave;

    // fromJSON and toJSON are overloaded on the value type, so a bare name would be ambiguous as a
    // template argument. The lambda's parameter type picks the overload.
    readWriteRead<ST::StationSelector>(
        text, length, [](CJSONIStream& is, ST::StationSelector& v) { ST::fromJSON(is, v); },
        [](CJSONOStream& os, const ST::StationSelector& v) { ST::toJSON(os, v); });
    readOnly<ST::Metadata>(text, length, [](CJSONIStream& is, ST::Metadata& v) { ST::fromJSON(is, v); });
    readOnly<TVQVector<ST::Metadata>>(text, length,
                                      [](CJSONIStream& is, TVQVector<ST::Metadata>& v) { ST::fromJSON(is, v); });
    readOnly<ST::Station>(text, length, [](CJSONIStream& is, ST::Station& v) { ST::fromJSON(is, v); });
    readOnly<TVQVector<ST::Station>>(text, length,
                                     [](CJSONIStream& is, TVQVector<ST::Station>& v) { ST::fromJSON(is, v); });
    readOnly<ST::StationList>(text, length, [](CJSONIStream& is, ST::StationList& v) { ST::fromJSON(is, v); });
    readOnly<ST::SourceActivity>(text, length, [](CJSONIStream& is, ST::SourceActivity& v) { ST::fromJSON(is, v); });
    readOnly<TKPTunerTypes::DeviceType>(
        text, length, [](CJSONIStream& is, TKPTunerTypes::DeviceType& v) { TKPTunerTypes::fromJSON(is, v); });
    readOnly<TVQVector<CVQString>>(text, length,
                                   [](CJSONIStream& is, TVQVector<CVQString>& v) { TKPTunerTypes::fromJSON(is, v); });
    readOnly<TVQVector<unsigned int>>(
        text, length, [](CJSONIStream& is, TVQVector<unsigned int>& v) { TKPTunerTypes::fromJSON(is, v); });

    readOnly<TC::FrequencyElement>(text, length,
                                   [](CJSONIStream& is, TC::FrequencyElement& v) { TC::fromJSON(is, v); });
    readOnly<TVQVector<TC::FrequencyElement>>(
        text, length, [](CJSONIStream& is, TVQVector<TC::FrequencyElement>& v) { TC::fromJSON(is, v); });

    // Each namespace has its own StationSelector and codec, so the same text goes through each of
    // them separately.
    readWriteRead<FM::StationSelector>(
        text, length, [](CJSONIStream& is, FM::StationSelector& v) { FM::fromJSON(is, v); },
        [](CJSONOStream& os, const FM::StationSelector& v) { FM::toJSON(os, v); });
    readWriteRead<FM::FollowingMode>(
        text, length, [](CJSONIStream& is, FM::FollowingMode& v) { FM::fromJSON(is, v); },
        [](CJSONOStream& os, const FM::FollowingMode& v) { FM::toJSON(os, v); });
    readWriteRead<FM::CorrelationData>(
        text, length, [](CJSONIStream& is, FM::CorrelationData& v) { FM::fromJSON(is, v); },
        [](CJSONOStream& os, const FM::CorrelationData& v) { FM::toJSON(os, v); });
    // The array form makes its own round trip, as its reader and writer are separate overloads
    // from the single-element ones above.
    readWriteRead<TVQVector<FM::CorrelationData>>(
        text, length, [](CJSONIStream& is, TVQVector<FM::CorrelationData>& v) { FM::fromJSON(is, v); },
        [](CJSONOStream& os, const TVQVector<FM::CorrelationData>& v) { FM::toJSON(os, v); });

    readWriteRead<AN::StationSelector>(
        text, length, [](CJSONIStream& is, AN::StationSelector& v) { AN::fromJSON(is, v); },
        [](CJSONOStream& os, const AN::StationSelector& v) { AN::toJSON(os, v); });

    readWriteRead<FS::StationSelector>(
        text, length, [](CJSONIStream& is, FS::StationSelector& v) { FS::fromJSON(is, v); },
        [](CJSONOStream& os, const FS::StationSelector& v) { FS::toJSON(os, v); });
    readOnly<FS::TunerValues>(text, length, [](CJSONIStream& is, FS::TunerValues& v) { FS::fromJSON(is, v); });
    readOnly<FS::Station>(text, length, [](CJSONIStream& is, FS::Station& v) { FS::fromJSON(is, v); });
    // Only reading is exercised for the array; the round trip of a single element is covered
    // above.
    readOnly<TVQVector<FS::StationSelector>>(
        text, length, [](CJSONIStream& is, TVQVector<FS::StationSelector>& v) { FS::fromJSON(is, v); });
    // Failures are signalled by abort, not by this value. Zero tells libFuzzer that the input may
    // be kept in the corpus.
    return 0;
}
