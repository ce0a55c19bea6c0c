/*
 * Receives the device's audio-control requests through the stub and calls the bridge method of the
 * same name with unchanged arguments. Each handler first opens a trace scope and writes the
 * arguments to it, so a request is on record before the bridge acts. The class keeps no state
 * besides the reference to the bridge.
 */
#include "app/bridges/CTKPTunerAudioControlXRBGateway.h"

#include "app/bridges/CDBGWTKPTunerAudioControlXRBServer.h"
#include "framework/trace/CVQTraceScopeDef.h"

using namespace TKPTunerAudioControl;

namespace {

CVQTraceScopeDef gsScope_request("bandrelayAudioControl_CTKPTunerAudioControlXRBGateway", "request");

} // namespace

// Only binds the reference and calls nothing on the bridge, which has to outlive this object.
CTKPTunerAudioControlXRBGateway::CTKPTunerAudioControlXRBGateway(char const* package,
                                                                 CDBGWTKPTunerAudioControlXRBServer& bridge)
    : CTKPTunerAudioControlXRBStub(package, false, false), mBridge(bridge)
{
}

void CTKPTunerAudioControlXRBGateway::requestSetCurrentAudioSource(AudioSource currentAudioSource)
{
    CVQTraceScope scope(gsScope_request);
    scope.sendFormattedMessage("requestSetCurrentAudioSource(%u)", static_cast<unsigned int>(currentAudioSource));
    // The scope object lives until the handler returns, so the bridge's work runs inside it.
    mBridge.requestSetCurrentAudioSource(currentAudioSource);
}

void CTKPTunerAudioControlXRBGateway::requestSwitchAudioSource(AudioSource audioSource)
{
    CVQTraceScope scope(gsScope_request);
    scope.sendFormattedMessage("requestSwitchAudioSource(%u)", static_cast<unsigned int>(audioSource));
    mBridge.requestSwitchAudioSource(audioSource);
}

void CTKPTunerAudioControlXRBGateway::requestStartCorrelation()
{
    CVQTraceScope scope(gsScope_request);
    scope.sendFormattedMessage("requestStartCorrelation()");
    mBridge.requestStartCorrelation();
}

void CTKPTunerAudioControlXRBGateway::requestSetDelay(short delay)
{
    CVQTraceScope scope(gsScope_request);
    // Printed signed, so a delay of -20 shows as requestSetDelay(-20); no range check is made
    // before the value goes on.
    scope.sendFormattedMessage("requestSetDelay(%d)", static_cast<int>(delay));
    mBridge.requestSetDelay(delay);
}

void CTKPTunerAudioControlXRBGateway::requestSwitchAudioSourceDab(AudioSourceDab audioSourceDab)
{
    CVQTraceScope scope(gsScope_request);
    scope.sendFormattedMessage("requestSwitchAudioSourceDab(%u)", static_cast<unsigned int>(audioSourceDab));
    mBridge.requestSwitchAudioSourceDab(audioSourceDab);
}

void CTKPTunerAudioControlXRBGateway::requestSetMuteState(AudioSource audioSource, bool muted)
{
    CVQTraceScope scope(gsScope_request);
    // The flag is traced as a number: muting source 1 gives "requestSetMuteState(1, 1)", unmuting
    // it "requestSetMuteState(1, 0)".
    scope.sendFormattedMessage("requestSetMuteState(%u, %d)", static_cast<unsigned int>(audioSource), muted ? 1 : 0);
    mBridge.requestSetMuteState(audioSource, muted);
}
