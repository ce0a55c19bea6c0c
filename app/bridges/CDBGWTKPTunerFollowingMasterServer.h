// The D-Bus side of the following-master bridge: sends the service's requests to the master
// through the gateway and parks each "requestGetEngineeringParam" call until the master's
// response answers it, at most kMaxParkedReads of them (CVIVIZUParkedRequests): a master
// that stops answering must not let callers pile up request messages in the process.
// Threads: the request operations on the D-Bus dispatcher thread inside onRequest, the
// parked-request operations on the DAB service thread; all with mCriticalSection held,
// which guards the parked reads.
#pragma once

#include "app/bridges/CVIVIZUTKPTunerFollowingMasterServer.h"
#include "vivizu/classes/CVIVIZUParkedRequest.h"

#include <cstddef>

class CTKPTunerFollowingMasterDBusGateway;

class CDBGWTKPTunerFollowingMasterServer : public CVIVIZUTKPTunerFollowingMasterServer {
public:
    // How many reads may wait for the master; beyond it a caller hears "interrupted" at
    // once and nothing is sent.
    static constexpr std::size_t kMaxParkedReads = CVIVIZUParkedRequests::kDefaultBound;

    CDBGWTKPTunerFollowingMasterServer(CTKPTunerFollowingMasterDBusGateway& gateway, const char* roleName);
    // Answers whatever is still parked ("interrupted").
    ~CDBGWTKPTunerFollowingMasterServer() override;

    int requestSetFollowingSwitch(bool enable) override;
    int requestSetDebugEvent(int evType, int evTuner, const CVQBuffer& evData) override;
    int requestSetCodingFlags(unsigned int flags) override;
    int requestSetCorrelationDataList(const TVQVector<TKPTunerFollowingMaster::CorrelationData>& list) override;
    int requestSetFollowingMode(const TKPTunerFollowingMaster::FollowingMode& mode, bool enable) override;
    int requestSetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam param, unsigned int value) override;
    // Sends request 6 and parks the current request; while the master is not linked, or
    // when kMaxParkedReads wait already (then nothing is sent), the caller is answered at
    // once with the "interrupted" feedback reply instead.
    int requestGetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam param) override;

    // The master answers in order, so the oldest parked request takes the next response.
    // Each answers and releases that request; false when none is parked.
    bool answerEngineeringParam(TKPTunerFollowingMaster::EngineeringParam param, unsigned int value);
    bool answerOldestWithFeedback(TKPTunerTypes::Feedback feedback);
    // The link went: every parked request gets the "interrupted" feedback reply.
    void answerAllInterrupted();
    std::size_t parkedCount() const { return mParked.size(0); }

private:
    // Makes the oldest parked request current; false when none could be.
    bool takeOldest();

    CTKPTunerFollowingMasterDBusGateway& mGateway;
    // One kind: the master answers every read with the one response id.
    CVIVIZUParkedRequests mParked;
};
