// What a timer's owner implements to hear its timer expire. Called on the
// timer thread ("SimpleTimerServiceThread") with no lock of the service held.
#pragma once

class ISimpleTimerListener {
public:
    virtual ~ISimpleTimerListener() {}
    // timer is the handle createTimer gave for the timer that expired.
    virtual void processTimerEvent(int const* timer) = 0;
};
