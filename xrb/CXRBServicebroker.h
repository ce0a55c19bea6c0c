// The middleware's way to the service broker: one process-wide broker handle,
// opened on first use and again after a failed open, and the requests on it.
#pragma once

#include "framework/CVQString.h"
#include "xrb/SBServicebroker.h"

class CXRBServer;

class CXRBServicebroker
{
public:
    // The broker handle, opened under the broker lock when it is not open yet:
    // "XRBSERVICEBROKER", else "/srv/servicebroker" (SB_PATH overrides both). -1 when it cannot be opened.
    static int GetSBHandle();

    // Registration of a server's interface on its first receive channel; party
    // receives the server party. True when the broker accepted it.
    [[nodiscard]] static bool registerInterface(const SFNDInterfaceDescription& description, int chid, const CVQString& group,
                                  SPartyID& party);
    // The "_tcp" twin registration with an IPv4 address and port (host order).
    [[nodiscard]] static bool registerInterfaceTCP(const SFNDInterfaceDescription& description, unsigned int address,
                                     unsigned int port, SPartyID& party);
    // The same for a server: its server party, or its TCP party, receives the result.
    [[nodiscard]] static bool registerInterface(CXRBServer& server, int chid, const CVQString& group);
    [[nodiscard]] static bool registerInterfaceTCP(CXRBServer& server, unsigned int address, int port);
    static int unregisterInterface(const SPartyID& party);

    // The broker's status, 0 on success.
    [[nodiscard]] static int attachInterface(const SFNDInterfaceDescription& description, SConnectionInfo& info);
    [[nodiscard]] static int attachInterfaceTCP(const SFNDInterfaceDescription& description, STCPConnectionInfo& info);
    static int detachInterface(const SPartyID& party);

    // Notification handles, 0 when the request failed.
    static unsigned int setServerAvailableNotification(const SFNDInterfaceDescription& description, int chid,
                                                       int value);
    static unsigned int setServerDisconnectNotification(const SPartyID& server, int chid, unsigned int value);
    static unsigned int setClientDetachNotification(const SPartyID& client, int chid, unsigned int value);
    static int clearNotification(unsigned int handle);
};
