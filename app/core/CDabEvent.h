// One in-process station event: what happened (id) and its value (data).
// Built on the sender's stack; the event service carries a heap copy to the
// event thread, which owns it until every consumer has seen it.
#pragma once

#include <cstdint>

class CDabEvent {
public:
    // Event ids in use.
    static constexpr uint32_t kSourceActivityChanged = 0; // data: the new source activity
    static constexpr uint32_t kReceptionState = 1;        // data: 1 when the current station is received

    CDabEvent(uint32_t eventId, uint32_t eventData) : id(eventId), data(eventData) {}
    CDabEvent(CDabEvent const& other) = default;
    CDabEvent& operator=(CDabEvent const& other) = default;
    ~CDabEvent() {}

    uint32_t id;
    uint32_t data;
};
