/*
 * Sends the audio-control answers to the client: each method pairs one update id with its payload
 * and hands both to XRBStub::send. Requests run the other way, through the dispatch built from the
 * interface's update-id list, and reach the pure virtual handlers of the class.
 */
#include "xrb/interfaces/CTKPTunerAudioControlXRBStub.h"

using namespace TKPTunerAudioControl;

CTKPTunerAudioControlXRBStub::CTKPTunerAudioControlXRBStub(const char* package, bool tcpEnabled, bool rejectBusy)
    : CXRBServer(SERVICE_NAME, package, MAJOR_VERSION, MINOR_VERSION, tcpEnabled, rejectBusy)
{
}

XRB_DEFINE_STUB_DISPATCH(CTKPTunerAudioControlXRBStub, TKPTunerAudioControl, TKPTunerAudioControl_UPDATE_IDS)

void CTKPTunerAudioControlXRBStub::responseSwitchAudioSource(AudioSource audioSource)
{
    XRBStub::send(*this, UPD_ID_responseSwitchAudioSource, audioSource);
}

void CTKPTunerAudioControlXRBStub::responseStartCorrelation(bool success)
{
    XRBStub::send(*this, UPD_ID_responseStartCorrelation, success);
}

void CTKPTunerAudioControlXRBStub::informationCorrelation(short delay, bool success)
{
    // A correlation is reported under two ids: responseStartCorrelation carries only a success
    // flag, and the delay travels here.
    XRBStub::send(*this, UPD_ID_informationCorrelation, delay, success);
}

void CTKPTunerAudioControlXRBStub::responseSetDelay(bool success)
{
    XRBStub::send(*this, UPD_ID_responseSetDelay, success);
}

void CTKPTunerAudioControlXRBStub::responseSwitchAudioSourceDab(AudioSourceDab audioSourceDab)
{
    XRBStub::send(*this, UPD_ID_responseSwitchAudioSourceDab, audioSourceDab);
}

void CTKPTunerAudioControlXRBStub::responseSetMuteState(bool success)
{
    XRBStub::send(*this, UPD_ID_responseSetMuteState, success);
}
