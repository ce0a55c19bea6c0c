#include "app/station/CVIVIZUTKPTunerStationServer.h"

using namespace TKPTunerStation;

bool CVIVIZUTKPTunerStationServer::emitSignal(char const* signal, char const* text, char const*)
{
    return !VIVIZU_IS_ERROR(VIVIZU_asyncEmit(mRegistration, signal, text, nullptr, nullptr));
}
void CVIVIZUTKPTunerStationServer::sendPreStartTuneMsg(StationSelector const&) {}
void CVIVIZUTKPTunerStationServer::sendReleaseActiveAnnouncementsMsg() {}
void CVIVIZUTKPTunerStationServer::informationSeek(SeekData const&) {}
void CVIVIZUTKPTunerStationServer::informationPersistedLastSituation(CJSONOStream&) {}
void CVIVIZUTKPTunerStationServer::simulationDataEmit(unsigned int) {}
int CVIVIZUTKPTunerStationServer::writeStationList() { return -1; }
int CVIVIZUTKPTunerStationServer::clearPersistedStationList() { return -1; }
int CVIVIZUTKPTunerStationServer::readStationList() { return -1; }
int CVIVIZUTKPTunerStationServer::replaceStationListFile(char const*) { return -1; }
