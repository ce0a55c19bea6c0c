// The middleware's way to the service broker: one process-wide broker handle,
// opened on first use and again after a failed open, and the requests on it.
// Once a connection listens, a watch thread ("XRB_brokerWatch") notices when
// the broker's end of the handle closes (the broker died), closes the handle,
// looks for a broker at the path every 300 ms and tells the listeners when one
// serves again. The handle is guarded by a reader/writer lock: requests share
// it, only the watch and the opening take it alone.
#pragma once

#include "framework/CVQString.h"
#include "xrb/SBServicebroker.h"

class CXRBServer;

class CXRBServicebroker {
public:
    // Told on the watch thread that a broker serves again (and, a few times in
    // the seconds after, that it still does, so that a link waiting for its
    // server's new registration is looked at again). Must not block.
    class IListener {
    public:
        virtual ~IListener() = default;
        virtual void brokerReturned() = 0;
    };
    // The watch starts with the first listener and runs for the process's life.
    static void addListener(IListener& listener);
    // After it returns the listener is not called any more.
    static void removeListener(IListener& listener);

    // Counts the broker handles opened so far. A registration, attachment or
    // notification made under an older count belongs to a broker that is gone.
    static unsigned int generation();
    // The count of the handle that the calling thread's last request went to.
    static unsigned int usedGeneration();

    // The broker handle, opened under the broker lock when it is not open yet:
    // "XRBSERVICEBROKER", else "/srv/servicebroker" (SB_PATH overrides both). -1 when it cannot be opened.
    static int GetSBHandle();

    // Registration of a server's interface on its first receive channel; party
    // receives the server party. True when the broker accepted it.
    [[nodiscard]] static bool registerInterface(const SFNDInterfaceDescription& description, int chid,
                                                const CVQString& group, SPartyID& party);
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
