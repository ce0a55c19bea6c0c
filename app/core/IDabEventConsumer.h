// What a receiver of station events implements. Called on the event thread
// ("DabEventServiceThread"), one event at a time; the event is valid only
// during the call.
#pragma once

class CDabEvent;

class IDabEventConsumer {
public:
    virtual ~IDabEventConsumer() {}
    virtual void processDabEvent(CDabEvent const* event) = 0;
};
