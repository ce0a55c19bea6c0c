// The entry senders use to post a station event; callable from any thread.
// The event stays on the sender's stack; the service posts a copy.
#pragma once

#include "app/core/CDabEvent.h"
#include "app/core/eDabEventTargetID.h"

class CDabEventSender {
public:
    // True when the event was posted for the target.
    static bool send(eDabEventTargetID target, CDabEvent const& event);

private:
    CDabEventSender() = delete;
};
