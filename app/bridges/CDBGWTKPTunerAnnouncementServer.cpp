/*
 * Traces each announcement request and passes it with unchanged arguments to the gateway, whose
 * integer result goes straight back to the caller in the base service. Nothing is parked or
 * remembered between calls, so the order of the requests does not matter here.
 */
#include "app/bridges/CDBGWTKPTunerAnnouncementServer.h"

#include "app/bridges/CTKPTunerAnnouncementDBusGateway.h"
#include "framework/trace/CVQTraceScopeDef.h"

using namespace TKPTunerAnnouncement;

namespace {

CVQTraceScopeDef gsServerDef("radiomux_CDBGWTKPTunerAnnouncementServer", "Process");
// Shared by the methods below instead of a scope per call. It must stay after gsServerDef, which
// its constructor uses: objects in one source file are initialised in the order of their
// definition.
CVQTraceScope gsTrace(gsServerDef);

} // namespace

CDBGWTKPTunerAnnouncementServer::CDBGWTKPTunerAnnouncementServer(CTKPTunerAnnouncementDBusGateway& gateway,
                                                                 const char* roleName)
    : CVIVIZUTKPTunerAnnouncementServer(roleName), mGateway(gateway)
{
}

int CDBGWTKPTunerAnnouncementServer::requestSetFilter(const Filter& filter, unsigned int handle)
{
    gsTrace.sendFormattedMessage("CDBGWTKPTunerAnnouncementServer::requestSetFilter is called");
    return mGateway.requestSetFilter(filter, handle);
}

int CDBGWTKPTunerAnnouncementServer::requestAbort(const StationSelector& sel, AnnouncementType type,
                                                  unsigned int handle)
{
    gsTrace.sendFormattedMessage("CDBGWTKPTunerAnnouncementServer::requestAbort is called");
    return mGateway.requestAbort(sel, type, handle);
}

int CDBGWTKPTunerAnnouncementServer::requestStartTune(const StationSelector& sel, bool blockStation,
                                                      unsigned int handle)
{
    gsTrace.sendFormattedMessage("CDBGWTKPTunerAnnouncementServer::requestStartTune is called");
    return mGateway.requestStartTune(sel, blockStation, handle);
}

int CDBGWTKPTunerAnnouncementServer::requestUnblockStation()
{
    gsTrace.sendFormattedMessage("CDBGWTKPTunerAnnouncementServer::requestUnblockStation is called");
    return mGateway.requestUnblockStation();
}
