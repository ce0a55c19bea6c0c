// The D-Bus face of the following master ("TKPTunerFollowingMaster"): answers the "Invoke"
// methods, keeps the master's five attributes for D-Bus readers and signals their changes.
// Its request operations are empty here; the gateway server sends them to the master.
// Threads: onRequest on the D-Bus dispatcher thread with mCriticalSection held by the base;
// the setters and the response builders on the DAB service thread, whose callers hold
// mCriticalSection too. The attribute cache and the current request context are guarded by
// mCriticalSection.
#pragma once

#include "app/json/RequestParameters.h"
#include "framework/CVQBuffer.h"
#include "framework/TVQVector.h"
#include "vivizu/classes/CJSONOStream.h"
#include "vivizu/classes/CVIVIZUService.h"
#include "xrb/interfaces/TKPTunerFollowingMaster.h"
#include "xrb/interfaces/XRBBinding.h"

#include <string>

class CVIVIZUTKPTunerFollowingMasterServer : public CVIVIZUService {
public:
    explicit CVIVIZUTKPTunerFollowingMasterServer(const char* roleName);
    ~CVIVIZUTKPTunerFollowingMasterServer() override = default;

    // Attribute setters: a value equal to a valid cached one is stored again silently; any
    // other is stored as valid and signalled. Callers hold mCriticalSection.
    virtual void setFollowingSwitch(bool value);
    virtual void setFollowingState(const TKPTunerFollowingMaster::FollowingState& value);
    virtual void setCodingFlags(unsigned int value);
    virtual void setCorrelationDataList(const TVQVector<TKPTunerFollowingMaster::CorrelationData>& value);
    virtual void setFollowingModes(const TVQVector<TKPTunerFollowingMaster::FollowingMode>& value);

    // The request operations, implemented by the gateway server.
    virtual int requestSetFollowingSwitch(bool /*enable*/) { return -1; }
    virtual int requestSetDebugEvent(int /*evType*/, int /*evTuner*/, const CVQBuffer& /*evData*/) { return -1; }
    virtual int requestSetCodingFlags(unsigned int /*flags*/) { return -1; }
    virtual int requestSetCorrelationDataList(const TVQVector<TKPTunerFollowingMaster::CorrelationData>& /*list*/)
    {
        return -1;
    }
    virtual int requestSetFollowingMode(const TKPTunerFollowingMaster::FollowingMode& /*mode*/, bool /*enable*/)
    {
        return -1;
    }
    virtual int requestSetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam /*param*/, unsigned int /*value*/)
    {
        return -1;
    }
    virtual int requestGetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam /*param*/) { return -1; }

    // Emits the signal of one attribute from the cache; false for an id without one (an
    // assertion) or when the emit failed.
    bool sendNotification(TKPTunerFollowingMaster::UpdateIdEnum id);

    // With a current request context: answers {"engineeringParam":n,"param":n} and releases
    // the context; without one nothing.
    void responseGetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam param, unsigned int value);
    // With a current request context: answers the feedback reply {"code":n,"description":text}
    // and releases the context.
    void responseFeedback(TKPTunerTypes::Feedback feedback);

    // The attribute reads' answer for one entry: [state] or [2,value].
    std::string attributeText(TKPTunerFollowingMaster::UpdateIdEnum id);

protected:
    void onRequest(void* requestContext, const char* method, const char* parameters, int noReplyExpected) override;

    // A refused answer is traced.
    void onReplied(VIVIZU_tStatus status, const char* text) override;

    TXRBAttribute<bool> mFollowingSwitch;
    TXRBAttribute<TKPTunerFollowingMaster::FollowingState> mFollowingState;
    TXRBAttribute<unsigned int> mCodingFlags;
    TXRBAttribute<TVQVector<TKPTunerFollowingMaster::CorrelationData>> mCorrelationDataList;
    TXRBAttribute<TVQVector<TKPTunerFollowingMaster::FollowingMode>> mFollowingModes;

private:
    static const TVIVIZUMethod<CVIVIZUTKPTunerFollowingMasterServer> sMethodRows[];
    static const TVIVIZUMethodTable<CVIVIZUTKPTunerFollowingMasterServer> sMethods;

    void onSetFollowingSwitch(const char* parameters);
    void onSetDebugEvent(const char* parameters);
    void onSetCodingFlags(const char* parameters);
    void onSetCorrelationDataList(const char* parameters);
    void onSetFollowingMode(const char* parameters);
    void onSetEngineeringParam(const char* parameters);
    void onGetEngineeringParam(const char* parameters);
    void onReadFollowingSwitch(const char* parameters);
    void onReadFollowingState(const char* parameters);
    void onReadCodingFlags(const char* parameters);
    void onReadCorrelationDataList(const char* parameters);
    void onReadFollowingModes(const char* parameters);
    void onGetDab2FmLinkingSwitch(const char* parameters);

    void answerAttribute(TKPTunerFollowingMaster::UpdateIdEnum id, const char* word);
    // The range check every setter runs first: false after answering 6 "invalid parameters".
    bool inRange(const char* parameters, const RequestParameters::Range* ranges, std::size_t count,
                 const RequestParameters::Member* members, std::size_t memberCount);
    template <std::size_t N, std::size_t M>
    bool inRange(const char* parameters, const RequestParameters::Range (&ranges)[N],
                 const RequestParameters::Member (&members)[M])
    {
        return inRange(parameters, ranges, N, members, M);
    }
    bool emit(const char* signal, CJSONOStream& data);
};
