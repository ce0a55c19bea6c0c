// What a turn of the tuning knob steps: the station list, by a number of stations
// either way. The knob listener owns this interface and calls it; the application
// root implements it with whatever station bridge it has.
// Threads: called on the service-IPC dispatcher thread (the knob signal); an
// implementation with nothing to step yet ignores the call.
#pragma once

class IKnobStepper {
public:
    virtual ~IKnobStepper() {}
    virtual void stepStations(int offset) = 0;
};
