// Device controls of the broker stand-in beyond the broker's own command words.
#pragma once

#include <cstdint>

namespace broker {

// Reply: the broker's book-keeping as NUL-terminated text, one line per
// registration, attachment and pending notification (cut to the request size).
const uint32_t CMD_STATE = 0x400005FFu;

// Line the daemon prints on standard output once it accepts requests.
const char READY_LINE[] = "servicebroker ready";

} // namespace broker
