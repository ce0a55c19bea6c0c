/*
 * Connects the following master's proxy to the D-Bus server in mServer. Attribute updates go into
 * the server's cache under its critical section, and a valid following state also goes to the
 * station engine. The linking switch is compared with the configured value and requested again
 * when it differs. Parked engineering-parameter reads end in one of three ways: with the master's
 * value, with a refusal, or as interrupted when the link goes down.
 */
#include "app/bridges/CTKPTunerFollowingMasterDBusGateway.h"

#include "app/bridges/FollowingMasterLinkingSwitch.h"
#include "app/station/CTKPTunerStationDBusGateway.h"
#include "framework/TVQAutoLock.h"
#include "vivizu/classes/CVIVIZUConnection.h"

#include <cstdio>

using namespace TKPTunerFollowingMaster;

namespace {

// Used by both refusal paths below, so a D-Bus caller cannot tell a failed request from an invalid
// response.
const TKPTunerTypes::Feedback kNotSupported = static_cast<TKPTunerTypes::Feedback>(2);

} // namespace

CTKPTunerFollowingMasterDBusGateway::CTKPTunerFollowingMasterDBusGateway(const char* package)
    : CTKPTunerFollowingMasterXRBProxy(package), mServer(*this, package)
{
}

CTKPTunerFollowingMasterDBusGateway::~CTKPTunerFollowingMasterDBusGateway()
{
    CVIVIZUConnection::getInstance()->remove(mServer);
}

void CTKPTunerFollowingMasterDBusGateway::componentConnected()
{
    CVIVIZUConnection::getInstance()->add(mServer);
    // Includes both ends and relies on the attribute ids between them being contiguous.
    for (unsigned int id = UPD_ID_followingSwitch; id <= UPD_ID_followingModes; ++id) {
        setNotification(id);
    }
    // Without it the master's answer to a parked engineering-parameter read never arrives.
    setNotification(UPD_ID_responseGetEngineeringParam);
    // Before the master's first switch update, which this thread handles next, is compared.
    FollowingMasterLinkingSwitch::readStored();
}

void CTKPTunerFollowingMasterDBusGateway::componentDisconnected()
{
    {
        // Parked reads are answered while the service is still on the bus. The block releases the
        // lock before remove, so a dispatcher request waiting for it can finish.
        TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);
        mServer.answerAllInterrupted();
    }
    CVIVIZUConnection::getInstance()->remove(mServer);
}

void CTKPTunerFollowingMasterDBusGateway::onFollowingSwitchUpdate(bool value, XRB::DataStateType)
{
    // Read once, so the comparison, the cached value and the request all use the same setting.
    // With true configured and false reported, the cache stays untouched and true is requested;
    // the master's next update with true then fills the cache.
    const bool configured = FollowingMasterLinkingSwitch::configured();
    if (value == configured) {
        {
            TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);
            mServer.setFollowingSwitch(configured);
        }
        std::fputs("onFollowingSwitchUpdate same\n", stdout);
    } else {
        std::fputs("onFollowingSwitchUpdate not same\n", stdout);
        (void)requestSetFollowingSwitch(configured);
    }
}

void CTKPTunerFollowingMasterDBusGateway::onFollowingStateUpdate(const FollowingState& value, XRB::DataStateType state)
{
    TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);
    // Loaded once, so the pointer tested is the one used even if setTunerStation stores another
    // meanwhile.
    CTKPTunerStationDBusGateway* const station = mStation.load();
    if (station != nullptr && state == XRB::DATA_STATE_VALID) {
        station->updateFollowingState(value.master, value.slave);
    }
    // Reached for every data state; only the hand-over to the station depends on validity.
    mServer.setFollowingState(value);
}

void CTKPTunerFollowingMasterDBusGateway::onCodingFlagsUpdate(unsigned int value, XRB::DataStateType)
{
    TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);
    mServer.setCodingFlags(value);
}

void CTKPTunerFollowingMasterDBusGateway::onCorrelationDataListUpdate(const TVQVector<CorrelationData>& value,
                                                                      XRB::DataStateType)
{
    TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);
    mServer.setCorrelationDataList(value);
}

void CTKPTunerFollowingMasterDBusGateway::onFollowingModesUpdate(const TVQVector<FollowingMode>& value,
                                                                 XRB::DataStateType)
{
    TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);
    mServer.setFollowingModes(value);
}

// The refusal does not say which parameter it concerns, so it is given to the read that has waited
// longest.
void CTKPTunerFollowingMasterDBusGateway::requestGetEngineeringParamFailed(XRB::ResultType)
{
    TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);
    (void)mServer.answerOldestWithFeedback(kNotSupported);
}

void CTKPTunerFollowingMasterDBusGateway::responseInvalid(UpdateIdEnum id)
{
    // Other ids must not get past this point, or an unrelated invalid response would use up a
    // parked read.
    if (id != UPD_ID_requestGetEngineeringParam && id != UPD_ID_responseGetEngineeringParam) {
        return;
    }
    TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);
    (void)mServer.answerOldestWithFeedback(kNotSupported);
}

// Unlike a refusal, the answer names its parameter, which is handed on together with the value.
void CTKPTunerFollowingMasterDBusGateway::responseGetEngineeringParam(EngineeringParam param, unsigned int value)
{
    TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);
    (void)mServer.answerEngineeringParam(param, value);
}
