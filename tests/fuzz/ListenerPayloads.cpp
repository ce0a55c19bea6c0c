// Arbitrary texts as the signal data the station listeners read and as the key/value store's
// answers: nothing may crash or read past the text, a refused text changes nothing, and a
// complete read agrees with what the text holds.
#include "app/listeners/ListenerPayloads.h"
#include "app/persistence/DABPersistency.h"
#include "vivizu/classes/CJSONIStream.h"

#include "FuzzSetup.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void checkStream(CJSONIStream const& in, std::string const& text)
{
    char const* const begin = text.c_str();
    if (in.mPos < begin || in.mPos > begin + text.size() ||
        (in.mErrorPos != nullptr && (in.mErrorPos < begin || in.mErrorPos > begin + text.size()))) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Texts reach the readers NUL-terminated, as the bus hands them over: cut at the first NUL.
    std::string const text(reinterpret_cast<char const*>(data), strnlen(reinterpret_cast<char const*>(data), size));

    listeners::DriverABSetting setting;
    CVQString key;
    listeners::ReadEnd end = listeners::readDriverABSetting(text.c_str(), setting, key);
    if (end == listeners::ReadEnd::TOO_LONG && (text.size() <= listeners::kMaxSignalText || setting.driver != -1 ||
                                                setting.driverSetting.getByteLength() != 0)) {
        std::abort();
    }
    if (end != listeners::ReadEnd::UNKNOWN_KEY && key.getByteLength() != 0) {
        std::abort();
    }

    listeners::UserMuteState mute;
    end = listeners::readUserMuteState(text.c_str(), mute, key);
    if (end == listeners::ReadEnd::TOO_LONG && (text.size() <= listeners::kMaxSignalText || mute.state)) {
        std::abort();
    }

    StationSel sel;
    {
        CJSONIStream in(text.c_str());
        DABPersistency::fromJSON_(in, sel);
        checkStream(in, text);
    }
    {
        CJSONIStream in(text.c_str());
        bool found = false;
        DABPersistency::fromJSON(in, sel, &found);
        checkStream(in, text);
    }
    {
        CJSONIStream in(text.c_str());
        bool value = true;
        bool found = false;
        DABPersistency::fromJSON(in, value, &found);
        checkStream(in, text);
        // "res" read whole from an object that has nothing else: the text names the key.
        if (found && in.mErrorPos == nullptr && text.find("res") == std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
