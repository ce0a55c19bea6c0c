#include "xrb/CXRBServicebroker.h"

#include "framework/CVQCriticalSection.h"
#include "framework/TVQAutoLock.h"
#include "framework/VQSyslog.h"
#include "platform/PlatformPaths.h"
#include "xrb/CXRBServer.h"
#include "xrb/XRB.h"

#include <cstdlib>
#include <string>

namespace {

CVQCriticalSection sBrokerLock;
int sBrokerHandle = -1;

} // namespace

int CXRBServicebroker::GetSBHandle()
{
    TVQAutoLock<CVQCriticalSection> lock(sBrokerLock);
    // Descriptor 0 is a valid handle too; only a failed open is retried.
    if (sBrokerHandle < 0) {
        const char* env = std::getenv("XRBSERVICEBROKER");
        const std::string path = env != nullptr ? std::string(env) : qnx::platformPath("/srv/servicebroker");
        sBrokerHandle = SBOpen(path.c_str());
        if (sBrokerHandle < 0) {
            VQSyslog::logMsg(0, VQSyslog::Error, "XRB: Error opening servivebroker (%s)", path.c_str());
            sBrokerHandle = -1;
        }
    }
    return sBrokerHandle;
}

bool CXRBServicebroker::registerInterface(const SFNDInterfaceDescription& description, int chid,
                                          const CVQString& /*group*/, SPartyID& party)
{
    return SBRegisterInterface(GetSBHandle(), description.name, description.major, description.minor, chid,
                               &party) == 0;
}

bool CXRBServicebroker::registerInterfaceTCP(const SFNDInterfaceDescription& description, unsigned int address,
                                             unsigned int port, SPartyID& party)
{
    return SBRegisterInterfaceTCP(GetSBHandle(), description.name, description.major, description.minor, address,
                                  port, &party) == 0;
}

bool CXRBServicebroker::registerInterface(CXRBServer& server, int chid, const CVQString& group)
{
    return registerInterface(server.getDescription(), chid, group, server.mServerParty);
}

bool CXRBServicebroker::registerInterfaceTCP(CXRBServer& server, unsigned int address, int port)
{
    return port >= 1 &&
           registerInterfaceTCP(server.getDescription(), address, static_cast<unsigned int>(port), server.mTCPParty);
}

int CXRBServicebroker::unregisterInterface(const SPartyID& party)
{
    return SBUnregisterInterface(GetSBHandle(), 0, party.first, party.second);
}

int CXRBServicebroker::attachInterface(const SFNDInterfaceDescription& description, SConnectionInfo& info)
{
    return SBAttachInterface(GetSBHandle(), description.name, description.major, description.minor, &info);
}

int CXRBServicebroker::attachInterfaceTCP(const SFNDInterfaceDescription& description, STCPConnectionInfo& info)
{
    return SBAttachInterfaceTCP(GetSBHandle(), description.name, description.major, description.minor, &info);
}

int CXRBServicebroker::detachInterface(const SPartyID& party)
{
    return SBDetachInterface(GetSBHandle(), 0, party.first, party.second);
}

unsigned int CXRBServicebroker::setServerAvailableNotification(const SFNDInterfaceDescription& description,
                                                               int chid, int value)
{
    unsigned int handle = 0;
    const int status =
        SBSetServerAvailableNotification(GetSBHandle(), description.name, description.major, description.minor, chid,
                                         XRB::PULSE_SERVER_AVAILABLE, static_cast<unsigned int>(value), &handle);
    return status == 0 ? handle : 0;
}

unsigned int CXRBServicebroker::setServerDisconnectNotification(const SPartyID& server, int chid, unsigned int value)
{
    unsigned int handle = 0;
    const int status = SBSetServerDisconnectNotification(GetSBHandle(), 0, server.first, server.second, chid,
                                                         XRB::PULSE_SERVER_DISCONNECT, value, &handle);
    return status == 0 ? handle : 0;
}

unsigned int CXRBServicebroker::setClientDetachNotification(const SPartyID& client, int chid, unsigned int value)
{
    unsigned int handle = 0;
    const int status = SBSetClientDetachNotification(GetSBHandle(), 0, client.first, client.second, chid,
                                                     XRB::PULSE_CLIENT_DETACHED, value, &handle);
    return status == 0 ? handle : 0;
}

int CXRBServicebroker::clearNotification(unsigned int handle)
{
    return SBClearNotification(GetSBHandle(), handle);
}
