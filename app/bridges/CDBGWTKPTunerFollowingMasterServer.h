// The D-Bus side of the following-master bridge: sends the service's requests to the master
// through the gateway and parks each "requestGetEngineeringParam" call until the master's
// response answers it.
// Threads: the request operations on the D-Bus dispatcher thread inside onRequest, the
// parked-request operations on the DAB service thread; all with mCriticalSection held,
// which guards the parked queue.
#pragma once

#include "app/bridges/CVIVIZUTKPTunerFollowingMasterServer.h"

#include <deque>

class CTKPTunerFollowingMasterDBusGateway;

class CDBGWTKPTunerFollowingMasterServer : public CVIVIZUTKPTunerFollowingMasterServer {
public:
    CDBGWTKPTunerFollowingMasterServer(CTKPTunerFollowingMasterDBusGateway& gateway, const char* roleName);
    ~CDBGWTKPTunerFollowingMasterServer() override = default;

    int requestSetFollowingSwitch(bool enable) override;
    int requestSetDebugEvent(int evType, int evTuner, const CVQBuffer& evData) override;
    int requestSetCodingFlags(unsigned int flags) override;
    int requestSetCorrelationDataList(const TVQVector<TKPTunerFollowingMaster::CorrelationData>& list) override;
    int requestSetFollowingMode(const TKPTunerFollowingMaster::FollowingMode& mode, bool enable) override;
    int requestSetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam param, unsigned int value) override;
    // Sends request 6 and parks the current request; while the master is not linked the
    // caller is answered at once with the "interrupted" feedback reply instead.
    int requestGetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam param) override;

    // The master answers in order, so the oldest parked request takes the next response.
    // Each answers and releases that request; false when none is parked.
    bool answerEngineeringParam(TKPTunerFollowingMaster::EngineeringParam param, unsigned int value);
    bool answerOldestWithFeedback(TKPTunerTypes::Feedback feedback);
    // The link went: every parked request gets the "interrupted" feedback reply.
    void answerAllInterrupted();
    std::size_t parkedCount() const { return mParked.size(); }

private:
    // Makes the oldest parked request current; false when none could be.
    bool takeOldest();

    CTKPTunerFollowingMasterDBusGateway& mGateway;
    std::deque<int> mParked;
};
