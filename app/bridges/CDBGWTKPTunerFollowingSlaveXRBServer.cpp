/*
 * Relays what the AM/FM tuner's service reports to the DAB tuner device. Attribute updates are
 * written into mGateway, the stub, and answers are passed to it as responses; each is traced
 * first. The updates depend on the subscription made in componentConnected. Values go through
 * unchanged, and the data state that comes with an update is not looked at.
 */
#include "app/bridges/CDBGWTKPTunerFollowingSlaveXRBServer.h"

#include "framework/trace/CVQTraceScopeDef.h"

#include <cstdio>

using namespace TKPTunerFollowingSlave;

namespace {

// Builds the variable name and the trace label from the same word, so the two cannot drift apart:
// onUpdate gives gsScope_onUpdate with the label "onUpdate". The semicolon comes from the place of
// use.
#define FS_SERVER_SCOPE_DEF(function) \
    CVQTraceScopeDef gsScope_##function("bandrelayFollowingSlave_CDBGWTKPTunerFollowingSlaveXRBServer", #function)
FS_SERVER_SCOPE_DEF(componentConnected);
FS_SERVER_SCOPE_DEF(componentDisconnected);
FS_SERVER_SCOPE_DEF(onUpdate);
FS_SERVER_SCOPE_DEF(response);

} // namespace

CDBGWTKPTunerFollowingSlaveXRBServer::CDBGWTKPTunerFollowingSlaveXRBServer(char const* roleName)
    : CVIVIZUTKPTunerFollowingSlaveClient(roleName), mGateway(roleName, *this)
{
}

CDBGWTKPTunerFollowingSlaveXRBServer::~CDBGWTKPTunerFollowingSlaveXRBServer()
{
    // The stub goes before the client's part: nothing from the bus may reach it after this.
    closeClient();
}

void CDBGWTKPTunerFollowingSlaveXRBServer::componentConnected()
{
    CVQTraceScope scope(gsScope_componentConnected);
    scope.sendFormattedMessage("componentConnected %s", mBusName.c_str());
    std::printf("CDBGWTKPTunerFollowingSlaveXRBServer: %s connected\n", mBusName.c_str());
    // Repeated at every connect, so a service that went away and came back is subscribed to again.
    subscribeSignals();
}

// Leaves the stub's attributes alone: this handler does not reset the occupation state, station or
// alternatives that were last set.
void CDBGWTKPTunerFollowingSlaveXRBServer::componentDisconnected()
{
    CVQTraceScope scope(gsScope_componentDisconnected);
    scope.sendFormattedMessage("componentDisconnected %s", mBusName.c_str());
}

void CDBGWTKPTunerFollowingSlaveXRBServer::onOccupationStateUpdate(unsigned int value, DataState /*state*/)
{
    CVQTraceScope scope(gsScope_onUpdate);
    scope.sendFormattedMessage("occupationState %u", value);
    mGateway.setOccupationState(value);
}

void CDBGWTKPTunerFollowingSlaveXRBServer::onCurrentStationUpdate(Station const& value, DataState /*state*/)
{
    CVQTraceScope scope(gsScope_onUpdate);
    // Only the frequency is traced; the stub gets the whole station.
    scope.sendFormattedMessage("currentStation frequency=%u", value.sel.frequency);
    mGateway.setCurrentStation(value);
}

void CDBGWTKPTunerFollowingSlaveXRBServer::onAlternativesUpdate(TVQVector<StationSelector> const& value,
                                                                DataState /*state*/)
{
    CVQTraceScope scope(gsScope_onUpdate);
    scope.sendFormattedMessage("alternatives count=%d", value.getSize());
    // Hands over the complete list rather than a change to it, so an empty list (count=0) is
    // passed on like any other.
    mGateway.setAlternatives(value);
}

void CDBGWTKPTunerFollowingSlaveXRBServer::responseStartTune(StationSelector const& station, bool success,
                                                             unsigned int handle)
{
    CVQTraceScope scope(gsScope_response);
    scope.sendFormattedMessage("responseStartTune success=%d handle=%u", success ? 1 : 0, handle);
    // Station and handle go back together with the result, also when the tune failed.
    mGateway.responseStartTune(station, success, handle);
}

void CDBGWTKPTunerFollowingSlaveXRBServer::responseSwitchSource(bool success)
{
    CVQTraceScope scope(gsScope_response);
    scope.sendFormattedMessage("responseSwitchSource success=%d", success ? 1 : 0);
    mGateway.responseSwitchSource(success);
}

void CDBGWTKPTunerFollowingSlaveXRBServer::responseUnblockStation(bool success)
{
    CVQTraceScope scope(gsScope_response);
    scope.sendFormattedMessage("responseUnblockStation success=%d", success ? 1 : 0);
    mGateway.responseUnblockStation(success);
}
