// Client side of the announcement interface: four cached attributes, four
// requests, three responses and one information. The announcement bridge
// derives from it and overrides the handlers.
#pragma once

#include "xrb/interfaces/TKPTunerAnnouncement.h"
#include "xrb/interfaces/XRBProxy.h"

class CTKPTunerAnnouncementXRBProxy : public CXRBClient {
public:
    explicit CTKPTunerAnnouncementXRBProxy(const char* package);
    ~CTKPTunerAnnouncementXRBProxy() override = default;

    const char* getUpdateIDString(unsigned int id) const override;
    void processInternalEvent(int /*event*/, void* /*data*/) override {}
    void processResponse(CXRBIStream& s) override;

    // onFiltersUpdate, onAnnouncementsUpdate, onCurrentStationUpdate, onTunerStateUpdate
    TKPTunerAnnouncement_UPDATE_IDS(XRB_PROXY_NONE, XRB_PROXY_NONE, XRB_PROXY_ATTRIBUTE_HANDLER)

        virtual int requestSetFilter(const TKPTunerAnnouncement::Filter& filter, unsigned int handle);
    virtual void requestSetFilterFailed(XRB::ResultType /*result*/) {}
    virtual int requestAbort(const TKPTunerAnnouncement::StationSelector& sel,
                             TKPTunerAnnouncement::AnnouncementType type, unsigned int handle);
    virtual void requestAbortFailed(XRB::ResultType /*result*/) {}
    virtual int requestStartTune(const TKPTunerAnnouncement::StationSelector& sel, bool blockStation,
                                 unsigned int handle);
    virtual void requestStartTuneFailed(XRB::ResultType /*result*/) {}
    virtual int requestUnblockStation();
    virtual void requestUnblockStationFailed(XRB::ResultType /*result*/) {}

    virtual void responseInvalid(TKPTunerAnnouncement::UpdateIdEnum /*id*/) {}

    virtual void responseSetFilter(unsigned int /*handle*/, TKPTunerTypes::Feedback /*feedback*/) {}
    virtual void responseAbort(unsigned int /*handle*/, TKPTunerTypes::Feedback /*feedback*/) {}
    virtual void responseStartTune(unsigned int /*handle*/, TKPTunerTypes::Feedback /*feedback*/) {}
    virtual void informationCurrentAnnouncement(const TKPTunerAnnouncement::Announcement& /*announcement*/) {}

protected:
    // Written on the main loop; other threads read them with get() only (XRBBinding.h).
    // mFilters, mAnnouncements, mCurrentStation, mTunerState
    TKPTunerAnnouncement_UPDATE_IDS(XRB_PROXY_NONE, XRB_PROXY_NONE, XRB_PROXY_ATTRIBUTE_CACHE)
};
