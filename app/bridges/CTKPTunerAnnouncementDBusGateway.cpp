/*
 * Passes announcement data from the device proxy on to mServer, filtering on the way. Attribute
 * updates reach the server only with a valid data state, and the announcement list must also pass
 * the reception flag. That flag is the state shared between threads: processDabEvent stores it and
 * onAnnouncementsUpdate reads it after waiting for pending events. Responses to requests end here
 * as trace lines.
 */
#include "app/bridges/CTKPTunerAnnouncementDBusGateway.h"

#include "app/core/CDabEvent.h"
#include "app/core/CDabEventService.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CVIVIZUConnection.h"

using namespace TKPTunerAnnouncement;

namespace {

CVQTraceScopeDef gsGatewayDef("radiomux_CTKPTunerAnnouncementDBusGateway", "Process");
// Built from gsGatewayDef, so the definition has to stay above it: objects in one source file are
// initialized in the order they are written.
CVQTraceScope gsTrace(gsGatewayDef);

// How long a list waits for the reception the engine posted before it; the event thread
// only sets flags, so this is reached only when that thread is starved or gone.
constexpr int kReceptionWaitMs = 1000;

} // namespace

CTKPTunerAnnouncementDBusGateway::CTKPTunerAnnouncementDBusGateway(const char* package)
    : CTKPTunerAnnouncementXRBProxy(package), mServer(*this, package)
{
    // Registered in the body, when mServer and the flag already exist, because events may arrive
    // from here on. If registration fails the gateway still runs, but no event raises the flag
    // from its initial false, so lists are held back.
    const bool registered = CDabEventService::getMe()->registerConsumer(eDabEventTargetAnnouncement, *this);
    gsTrace.sendFormattedMessage("CTKPTunerAnnouncementDBusGateway: registration as event consumer %s",
                                 registered ? "succeeded" : "failed");
}

CTKPTunerAnnouncementDBusGateway::~CTKPTunerAnnouncementDBusGateway()
{
    (void)CDabEventService::getMe()->unregisterConsumer(*this);
    CVIVIZUConnection::getInstance()->remove(mServer);
}

void CTKPTunerAnnouncementDBusGateway::componentConnected()
{
    CVIVIZUConnection::getInstance()->add(mServer);
    // Both loops include their last id and rely on the ids between the two ends being contiguous.
    // This one subscribes the attributes, the next one the responses and the current-announcement
    // information.
    for (unsigned int id = UPD_ID_filters; id <= UPD_ID_tunerState; ++id) {
        setNotification(id);
    }
    for (unsigned int id = UPD_ID_responseSetFilter; id <= UPD_ID_informationCurrentAnnouncement; ++id) {
        setNotification(id);
    }
}

void CTKPTunerAnnouncementDBusGateway::componentDisconnected()
{
    CVIVIZUConnection::getInstance()->remove(mServer);
}

void CTKPTunerAnnouncementDBusGateway::onFiltersUpdate(const TVQVector<Filter>& value, XRB::DataStateType state)
{
    if (state == XRB::DATA_STATE_VALID) {
        (void)mServer.updateFilters(value);
    }
}

void CTKPTunerAnnouncementDBusGateway::onAnnouncementsUpdate(const TVQVector<Announcement>& value,
                                                             XRB::DataStateType state)
{
    // Checked before the wait below, so a list that would be dropped anyway does not hold up the
    // service thread.
    if (state != XRB::DATA_STATE_VALID) {
        return;
    }
    // The engine posts a lost or regained station through the event thread, so the flag
    // may still be the old one: a list that comes after the engine gave the station up
    // would pass. What the engine posted before this list is taken in first.
    if (!CDabEventService::getMe()->waitDelivered(kReceptionWaitMs)) {
        // A timeout does not drop the list; it is then judged by whatever the flag holds at that
        // moment.
        gsTrace.sendFormattedWarning("onAnnouncementsUpdate: reception events still undelivered after %d ms",
                                     kReceptionWaitMs);
    }
    // A list held back is not kept. When the flag later turns true, processDabEvent sends nothing,
    // so clients get a list with the next valid update.
    if (mCurrentReception.load()) {
        (void)mServer.updateAnnouncementList(value);
    }
}

void CTKPTunerAnnouncementDBusGateway::onCurrentStationUpdate(const Station& value, XRB::DataStateType state)
{
    if (state == XRB::DATA_STATE_VALID) {
        (void)mServer.updateCurrentStation(value);
    }
}

void CTKPTunerAnnouncementDBusGateway::onTunerStateUpdate(const TunerState& value, XRB::DataStateType state)
{
    if (state == XRB::DATA_STATE_VALID) {
        (void)mServer.updateTunerState(value);
    }
}

void CTKPTunerAnnouncementDBusGateway::responseSetFilter(unsigned int handle, TKPTunerTypes::Feedback feedback)
{
    gsTrace.sendFormattedMessage("    ::responseSetFilter: handle= %u, feedback= %d", handle,
                                 static_cast<int>(feedback));
}

void CTKPTunerAnnouncementDBusGateway::responseAbort(unsigned int handle, TKPTunerTypes::Feedback feedback)
{
    gsTrace.sendFormattedMessage("    ::responseAbort: handle= %u, feedback= %d", handle, static_cast<int>(feedback));
}

void CTKPTunerAnnouncementDBusGateway::responseStartTune(unsigned int handle, TKPTunerTypes::Feedback feedback)
{
    gsTrace.sendFormattedMessage("    ::responseStartTune: handle= %u, feedback= %d", handle,
                                 static_cast<int>(feedback));
}

// Comes without a data state and does not consult the reception flag, so an announcement is passed
// on even while lists are held back.
void CTKPTunerAnnouncementDBusGateway::informationCurrentAnnouncement(const Announcement& announcement)
{
    (void)mServer.updateCurrentAnnouncement(announcement);
}

void CTKPTunerAnnouncementDBusGateway::processDabEvent(const CDabEvent* event)
{
    if (event == nullptr) {
        return;
    }
    // Any nonzero data counts as received: 1 stores true, 0 stores false.
    if (event->id == CDabEvent::kReceptionState) {
        mCurrentReception.store(event->data != 0);
    } else {
        gsTrace.sendFormattedMessage("CTKPTunerAnnouncementDBusGateway::processDabEvent: event %u ignored", event->id);
    }
}
