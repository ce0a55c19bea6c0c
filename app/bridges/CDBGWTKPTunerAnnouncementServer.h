// The D-Bus side of the announcement bridge: sends the service's requests to the device
// through the gateway. Threads: the D-Bus dispatcher thread, inside onRequest; no state.
#pragma once

#include "app/bridges/CVIVIZUTKPTunerAnnouncementServer.h"

class CTKPTunerAnnouncementDBusGateway;

class CDBGWTKPTunerAnnouncementServer : public CVIVIZUTKPTunerAnnouncementServer {
public:
    CDBGWTKPTunerAnnouncementServer(CTKPTunerAnnouncementDBusGateway& gateway, const char* roleName);
    ~CDBGWTKPTunerAnnouncementServer() override = default;

    int requestSetFilter(const TKPTunerAnnouncement::Filter& filter, unsigned int handle) override;
    int requestAbort(const TKPTunerAnnouncement::StationSelector& sel, TKPTunerAnnouncement::AnnouncementType type,
                     unsigned int handle) override;
    int requestStartTune(const TKPTunerAnnouncement::StationSelector& sel, bool blockStation,
                         unsigned int handle) override;
    int requestUnblockStation() override;

private:
    CTKPTunerAnnouncementDBusGateway& mGateway;
};
