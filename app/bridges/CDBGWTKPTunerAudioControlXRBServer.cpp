/*
 * Carries the audio mixer's answers back to the tuner device: each arrives as a virtual call on
 * this client, is traced, and is handed to mGateway, the stub that replies to the device. For the
 * other direction mGateway holds this object as its client, so the two depend on each other's
 * lifetime.
 */
#include "app/bridges/CDBGWTKPTunerAudioControlXRBServer.h"

#include "framework/trace/CVQTraceScopeDef.h"

using namespace TKPTunerAudioControl;

namespace {

CVQTraceScopeDef gsScope_component("bandrelayAudioControl_CDBGWTKPTunerAudioControlXRBServer", "component");
CVQTraceScopeDef gsScope_response("bandrelayAudioControl_CDBGWTKPTunerAudioControlXRBServer", "response");

} // namespace

// mGateway receives *this while the object is still under construction. The client base is
// complete by then, but mConnection is not, as it is declared after mGateway.
CDBGWTKPTunerAudioControlXRBServer::CDBGWTKPTunerAudioControlXRBServer(char const* roleName)
    : CVIVIZUTKPTunerAudioControlClient(roleName), mGateway(roleName, *this)
{
}

CDBGWTKPTunerAudioControlXRBServer::~CDBGWTKPTunerAudioControlXRBServer()
{
    // Called here because mGateway and the overrides below still exist; they are gone once the
    // destructor body has finished, and an answer arriving then would have nowhere to go.
    closeClient();
}

void CDBGWTKPTunerAudioControlXRBServer::componentConnected()
{
    CVQTraceScope scope(gsScope_component);
    scope.sendFormattedMessage("componentConnected %s", mBusName.c_str());
}

void CDBGWTKPTunerAudioControlXRBServer::componentDisconnected()
{
    CVQTraceScope scope(gsScope_component);
    scope.sendFormattedMessage("componentDisconnected %s", mBusName.c_str());
}

void CDBGWTKPTunerAudioControlXRBServer::responseSwitchAudioSource(AudioSource audioSource)
{
    CVQTraceScope scope(gsScope_response);
    // The cast gives the variadic trace call the exact type that %u expects, whatever type
    // underlies the enum.
    scope.sendFormattedMessage("responseSwitchAudioSource(%u)", static_cast<unsigned int>(audioSource));
    mGateway.responseSwitchAudioSource(audioSource);
}

void CDBGWTKPTunerAudioControlXRBServer::responseStartCorrelation(bool success)
{
    CVQTraceScope scope(gsScope_response);
    scope.sendFormattedMessage("responseStartCorrelation(%d)", success ? 1 : 0);
    mGateway.responseStartCorrelation(success);
}

void CDBGWTKPTunerAudioControlXRBServer::informationCorrelation(short delay, bool success)
{
    CVQTraceScope scope(gsScope_response);
    // The delay is signed, hence %d. It is forwarded even when success is false, so the flag has
    // to travel with it.
    scope.sendFormattedMessage("informationCorrelation(%d, %d)", static_cast<int>(delay), success ? 1 : 0);
    mGateway.informationCorrelation(delay, success);
}

void CDBGWTKPTunerAudioControlXRBServer::responseSetDelay(bool success)
{
    CVQTraceScope scope(gsScope_response);
    scope.sendFormattedMessage("responseSetDelay(%d)", success ? 1 : 0);
    mGateway.responseSetDelay(success);
}

void CDBGWTKPTunerAudioControlXRBServer::responseSwitchAudioSourceDab(AudioSourceDab audioSourceDab)
{
    CVQTraceScope scope(gsScope_response);
    scope.sendFormattedMessage("responseSwitchAudioSourceDab(%u)", static_cast<unsigned int>(audioSourceDab));
    mGateway.responseSwitchAudioSourceDab(audioSourceDab);
}

void CDBGWTKPTunerAudioControlXRBServer::responseSetMuteState(bool success)
{
    CVQTraceScope scope(gsScope_response);
    scope.sendFormattedMessage("responseSetMuteState(%d)", success ? 1 : 0);
    mGateway.responseSetMuteState(success);
}
