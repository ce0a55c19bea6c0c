/*
 * Takes the following requests that arrive at the slave stub and passes tuning, unblocking and
 * source switching to the bridge, each inside its own trace scope. The requests that set a
 * following mode or the current following state are accepted without any effect or trace.
 */
#include "app/bridges/CTKPTunerFollowingSlaveXRBGateway.h"

#include "app/bridges/CDBGWTKPTunerFollowingSlaveXRBServer.h"
#include "framework/trace/CVQTraceScopeDef.h"

using namespace TKPTunerFollowingSlave;

namespace {

// Pastes the handler name into the variable and also uses it as the scope's text, so
// requestStartTune yields gsScope_requestStartTune labelled "requestStartTune".
#define FS_GATEWAY_SCOPE_DEF(function) \
    CVQTraceScopeDef gsScope_##function("bandrelayFollowingSlave_CTKPTunerFollowingSlaveXRBGateway", #function)
FS_GATEWAY_SCOPE_DEF(requestStartTune);
FS_GATEWAY_SCOPE_DEF(requestUnblockStation);
FS_GATEWAY_SCOPE_DEF(requestSwitchSource);

} // namespace

// The bridge is held by reference and has to outlive this gateway.
CTKPTunerFollowingSlaveXRBGateway::CTKPTunerFollowingSlaveXRBGateway(char const* package,
                                                                     CDBGWTKPTunerFollowingSlaveXRBServer& bridge)
    : CTKPTunerFollowingSlaveXRBStub(package, false, false), mBridge(bridge)
{
}

void CTKPTunerFollowingSlaveXRBGateway::requestStartTune(StationSelector const& station,
                                                         OccupationPriority occupationPriority, bool blockStation,
                                                         unsigned int handle)
{
    CVQTraceScope scope(gsScope_requestStartTune);
    // Of the station selector only the frequency is traced; the bridge receives the whole
    // selector.
    scope.sendFormattedMessage("requestStartTune frequency=%u priority=%u block=%d handle=%u", station.frequency,
                               static_cast<unsigned int>(occupationPriority), blockStation ? 1 : 0, handle);
    mBridge.requestStartTune(station, occupationPriority, blockStation, handle);
}

void CTKPTunerFollowingSlaveXRBGateway::requestUnblockStation()
{
    CVQTraceScope scope(gsScope_requestUnblockStation);
    mBridge.requestUnblockStation();
}

void CTKPTunerFollowingSlaveXRBGateway::requestSwitchSource()
{
    CVQTraceScope scope(gsScope_requestSwitchSource);
    mBridge.requestSwitchSource();
}

void CTKPTunerFollowingSlaveXRBGateway::requestSetFollowingMode(FollowingMode const& /*followingMode*/, bool /*enable*/)
{
}

void CTKPTunerFollowingSlaveXRBGateway::requestSetCurrentFollowingState(bool /*isCurrentAudioSource*/) {}
