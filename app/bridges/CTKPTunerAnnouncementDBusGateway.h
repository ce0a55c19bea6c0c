// The tuner side of the announcement bridge: offers the D-Bus service while the device's
// announcement interface is linked and turns every valid attribute update and every
// announcement information into a signal; the announcement list only while the station
// engine reports the current station as received (station events of target 6).
// Threads: proxy callbacks on the DAB service thread, which emit without a lock;
// processDabEvent on the event thread, which writes only the reception flag (atomic).
// Before a list is let through or held back, the DAB service thread waits until the
// events posted so far have been delivered, so the flag is the engine's latest word.
#pragma once

#include "app/bridges/CDBGWTKPTunerAnnouncementServer.h"
#include "app/core/IDabEventConsumer.h"
#include "xrb/interfaces/CTKPTunerAnnouncementXRBProxy.h"

#include <atomic>

class CTKPTunerAnnouncementDBusGateway : public CTKPTunerAnnouncementXRBProxy, public IDabEventConsumer {
public:
    // Registers with the event service (which starts it when it is not running).
    explicit CTKPTunerAnnouncementDBusGateway(const char* package);
    // Stops taking events and leaves the bus before the server goes.
    ~CTKPTunerAnnouncementDBusGateway() override;
    CTKPTunerAnnouncementDBusGateway(const CTKPTunerAnnouncementDBusGateway&) = delete;
    CTKPTunerAnnouncementDBusGateway& operator=(const CTKPTunerAnnouncementDBusGateway&) = delete;

    void componentConnected() override;
    void componentDisconnected() override;

    void onFiltersUpdate(const TVQVector<TKPTunerAnnouncement::Filter>& value, XRB::DataStateType state) override;
    void onAnnouncementsUpdate(const TVQVector<TKPTunerAnnouncement::Announcement>& value,
                               XRB::DataStateType state) override;
    void onCurrentStationUpdate(const TKPTunerAnnouncement::Station& value, XRB::DataStateType state) override;
    void onTunerStateUpdate(const TKPTunerAnnouncement::TunerState& value, XRB::DataStateType state) override;
    void responseSetFilter(unsigned int handle, TKPTunerTypes::Feedback feedback) override;
    void responseAbort(unsigned int handle, TKPTunerTypes::Feedback feedback) override;
    void responseStartTune(unsigned int handle, TKPTunerTypes::Feedback feedback) override;
    void informationCurrentAnnouncement(const TKPTunerAnnouncement::Announcement& announcement) override;

    void processDabEvent(const CDabEvent* event) override;

    bool currentStationReceived() const { return mCurrentReception.load(); }

private:
    CDBGWTKPTunerAnnouncementServer mServer;
    std::atomic<bool> mCurrentReception{false};
};
