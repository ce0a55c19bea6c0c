// What one D-Bus request may make the process read, hold and answer. A caller
// controls the size of its parameter text and of every list in it; without these
// bounds one request could make the process hold memory without limit or answer
// with a message the bus refuses (which costs the process its bus connection).
// Constants only: any thread.
#pragma once

#include "xrb/XRB.h"

#include <cstddef>

namespace RequestBounds {

// The ids of a station selector: as many as one fragment of the device link
// carries beside the rest of a start-tune request (device type, frequency, the
// list's count and the handle, 4 bytes each): (4040 - 16) / 4 = 1006. The
// selectors the device itself sends hold three.
constexpr int kMaxSelectorIds = static_cast<int>((XRB::FIRST_PAYLOAD_SIZE - 16u) / 4u);

// The ids of an announcement's selector: its start-tune and abort carry one word
// more than the station's start-tune (the block flag or the announcement type),
// so one fragment holds (4040 - 20) / 4 = 1005 of them.
constexpr int kMaxAnnouncementSelectorIds = static_cast<int>((XRB::FIRST_PAYLOAD_SIZE - 20u) / 4u);

// Property names of one station "getProperties": the three properties the
// service knows, with room for names it does not know (each answered in a few
// bytes). Each station-list property writes the whole station list, so the
// answer stays a small multiple of that list, far below the bus's message limit.
constexpr int kMaxPropertyNames = 16;

// The longest parameter text each service reads; a longer one is refused as
// malformed before any of it is read. Each is its service's largest meaningful
// request written with every number at full width, rounded up with room for
// white space:
// - station: "requestStartTune" with kMaxSelectorIds ids ("4294967295," each,
//   11 bytes) and the other members, about 11.2 KB; "getProperties" with
//   kMaxPropertyNames names is below 1 KB.
constexpr std::size_t kStationRequestBytes = 16 * 1024;
// - announcement: "requestStartTune" and "requestAbort" carry the same selector.
constexpr std::size_t kAnnouncementRequestBytes = 16 * 1024;
// - tuner control: "requestSetFrequencyTable" with the 41 Band III and 23 L-band
//   channels ({"frequency":4294967295,"label":"13F"} each), about 2.6 KB; the
//   other methods carry a few numbers or one label.
constexpr std::size_t kTunerControlRequestBytes = 16 * 1024;
// - following master: "requestSetCorrelationDataList" with as many records as
//   one fragment carries (a record takes at least 32 bytes on the device link:
//   (4040 - 4) / 32 = 126 records of about 170 bytes of text each), about 21.4
//   KB; "requestSetDebugEvent" with a fragment's worth of data, base64, 5.4 KB.
constexpr std::size_t kFollowingMasterRequestBytes = 32 * 1024;

} // namespace RequestBounds
