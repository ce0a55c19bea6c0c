// Target numbers of in-process station events: 0 is reserved (it ends the
// event thread), 1 to 6 each name one group of consumers, 7 means every
// registered consumer.
#pragma once

#include <cstdint>

enum eDabEventTargetID : uint32_t {
    eDabEventTargetReserved = 0,
    eDabEventTargetFollowingSlave = 4,
    eDabEventTargetAnnouncement = 6,
    eDabEventTargetAll = 7,
};
