// The application root: offers the DABApp D-Bus service and owns the knob listener, which
// steps the station list through the station bridge while knob tuning is on.
// The listener is made (and initialised) before the parser offers the service: a request
// may arrive the moment the service is registered, on the dispatcher thread.
// Threads: built on the main thread at start-up; the station bridge is handed over by the
// DAB service thread and read by the dispatcher thread (the knob), hence the atomic.
// mStepperLock guards only the list of adapters the root keeps alive.
#pragma once

#include "app/listeners/IKnobStepper.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class DABAppDBusParser;
class DABICSListener;

// What the knob needs of the station bridge: a step through its station list.
class IDABAppStationStepper {
public:
    virtual ~IDABAppStationStepper() {}
    virtual void seekStationByOffset(int offset) = 0;
};

// Any station bridge with seekStationByOffset(int), seen through the interface above.
template <class Gateway>
class TDABAppStationStepper : public IDABAppStationStepper {
public:
    explicit TDABAppStationStepper(Gateway& gateway) : mGateway(gateway) {}
    void seekStationByOffset(int offset) override { mGateway.seekStationByOffset(offset); }

private:
    Gateway& mGateway;
};

class DABApp : public IKnobStepper {
public:
    DABApp();
    ~DABApp() override;
    DABApp(DABApp const&) = delete;
    DABApp& operator=(DABApp const&) = delete;

    bool processEnableICSTuning();
    bool requestDisableICSTuning();

    // The station bridge the knob steps; it must outlive the root.
    template <class Gateway>
    void setStationBridge(Gateway* gateway)
    {
        if (gateway == nullptr) {
            setStationStepper(std::unique_ptr<IDABAppStationStepper>());
            return;
        }
        setStationStepper(std::unique_ptr<IDABAppStationStepper>(new TDABAppStationStepper<Gateway>(*gateway)));
    }
    // Null until the station bridge was handed over.
    IDABAppStationStepper* stationBridge() const { return mpStationBridge.load(); }
    // A knob turn: a step through the station bridge's list, none before it is handed over.
    void stepStations(int offset) override;

    DABAppDBusParser& parser() { return *mpParser; }
    DABICSListener& listener() { return *mpListener; }

private:
    void setStationStepper(std::unique_ptr<IDABAppStationStepper> stepper);

    // Declared in the order they are made; the parser, which reaches the listener, goes first.
    std::unique_ptr<DABICSListener> mpListener;
    std::unique_ptr<DABAppDBusParser> mpParser;
    std::atomic<IDABAppStationStepper*> mpStationBridge{nullptr};
    // Adapters stay alive as long as the root: a knob turn may still hold one.
    std::mutex mStepperLock;
    std::vector<std::unique_ptr<IDABAppStationStepper>> mSteppers;
};
