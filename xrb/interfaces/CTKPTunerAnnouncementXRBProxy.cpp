/*
 * Sends the four announcement requests, each as its update id plus packed arguments through
 * sendRequest, whose result goes back to the caller; answers arrive separately through the
 * response handlers.
 */
#include "xrb/interfaces/CTKPTunerAnnouncementXRBProxy.h"

using namespace TKPTunerAnnouncement;

CTKPTunerAnnouncementXRBProxy::CTKPTunerAnnouncementXRBProxy(const char* package)
    : CXRBClient(SERVICE_NAME, package, MAJOR_VERSION, MINOR_VERSION)
{
}

XRB_DEFINE_PROXY_DISPATCH(CTKPTunerAnnouncementXRBProxy, TKPTunerAnnouncement, TKPTunerAnnouncement_UPDATE_IDS)

int CTKPTunerAnnouncementXRBProxy::requestSetFilter(const Filter& filter, unsigned int handle)
{
    return sendRequest(UPD_ID_requestSetFilter, XRBProxy::args(filter, handle));
}

int CTKPTunerAnnouncementXRBProxy::requestAbort(const StationSelector& sel, AnnouncementType type, unsigned int handle)
{
    // The handle is passed on as given; nothing here checks that it is unique.
    return sendRequest(UPD_ID_requestAbort, XRBProxy::args(sel, type, handle));
}

int CTKPTunerAnnouncementXRBProxy::requestStartTune(const StationSelector& sel, bool blockStation, unsigned int handle)
{
    return sendRequest(UPD_ID_requestStartTune, XRBProxy::args(sel, blockStation, handle));
}

int CTKPTunerAnnouncementXRBProxy::requestUnblockStation()
{
    // Carries no station or handle, and the class declares only a failure handler for it, no
    // response of its own.
    return sendRequest(UPD_ID_requestUnblockStation, XRBProxy::args());
}
