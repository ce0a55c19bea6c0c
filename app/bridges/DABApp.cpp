#include "app/bridges/DABApp.h"

#include "app/bridges/DABAppDBusParser.h"
#include "app/listeners/CICSKnobListener.h"
#include "framework/trace/CVQTraceScopeDef.h"

namespace {

CVQTraceScopeDef gsScope_constructor("radiomux_DABApp", "constructor");
CVQTraceScopeDef gsScope_deconstructor("radiomux_DABApp", "deconstructor");

} // namespace

DABApp::DABApp()
{
    CVQTraceScope scope(gsScope_constructor);
    scope.sendFormattedMessage("DABApp::constructor");
    // The service is registered by the parser's constructor; from then on its requests
    // reach the listener, which must stand by then.
    mpListener = std::make_unique<DABICSListener>(*this);
    mpListener->init();
    mpParser = std::make_unique<DABAppDBusParser>(*this);
}

DABApp::~DABApp()
{
    CVQTraceScope scope(gsScope_deconstructor);
    // The service goes first: no request may reach the listener while it goes.
    mpParser.reset();
    mpListener.reset();
}

bool DABApp::processEnableICSTuning()
{
    mpListener->enable();
    return true;
}

bool DABApp::requestDisableICSTuning()
{
    mpListener->disable();
    return true;
}

void DABApp::stepStations(int offset)
{
    IDABAppStationStepper* const station = stationBridge();
    if (station != nullptr) {
        station->seekStationByOffset(offset);
    }
}

void DABApp::setStationStepper(std::unique_ptr<IDABAppStationStepper> stepper)
{
    std::lock_guard<std::mutex> lock(mStepperLock);
    mpStationBridge.store(stepper.get());
    if (stepper) {
        mSteppers.push_back(std::move(stepper));
    }
}
