// Readers of the signal texts the station listeners follow ("driverSettingsAB",
// "userMuteState"). Pure functions over the caller's text; any thread.
#pragma once

#include "framework/CVQString.h"

#include <cstddef>

namespace listeners {

// Longest signal text read; a longer one is refused unread. The valid texts are tens of bytes.
constexpr std::size_t kMaxSignalText = 1024;

struct DriverABSetting {
    CVQString driverSetting; // "save" or "restore"
    int driver = -1;         // 1 or 2
};

struct UserMuteState {
    CVQString source; // only traced
    bool state = false;
};

// How far a reading went. The values read before a stop stay in the target.
enum class ReadEnd {
    COMPLETE,    // the whole object was read
    UNKNOWN_KEY, // stopped at a key of another name, given in unknownKey
    MALFORMED,   // stopped at a text that is no such object
    TOO_LONG     // refused unread: longer than kMaxSignalText (or a null text)
};

ReadEnd readDriverABSetting(char const* text, DriverABSetting& value, CVQString& unknownKey);
ReadEnd readUserMuteState(char const* text, UserMuteState& value, CVQString& unknownKey);

} // namespace listeners
