#include "app/station/CVIVIZUTKPTunerStationServer.h"

using namespace TKPTunerStation;

bool NoQuality_eq(Station const& a, Station const& b)
{
    return a.sel == b.sel && a.stationType == b.stationType && a.name == b.name && a.meta == b.meta &&
           a.genre == b.genre && a.flags == b.flags;
}

bool TVQStationBefore::operator()(Station const& a, Station const& b) const
{
    char const* const na = a.name.getSize() > 0 ? a.name.get(0)->c_str() : "";
    char const* const nb = b.name.getSize() > 0 ? b.name.get(0)->c_str() : "";
    return std::strcmp(na, nb) < 0;
}

void CVIVIZUTKPTunerStationServer::informationStationList(StationList const&) {}
void CVIVIZUTKPTunerStationServer::updateStationList(StationList const&) {}
void CVIVIZUTKPTunerStationServer::updatePrimaryStationTable(StationList const&) {}
void CVIVIZUTKPTunerStationServer::updateFullNameSortedStationList(StationList const&) {}
void CVIVIZUTKPTunerStationServer::updateEnsembleList(StationList const&) {}
void CVIVIZUTKPTunerStationServer::updateGenreList() {}
void CVIVIZUTKPTunerStationServer::sendStationList() {}
void CVIVIZUTKPTunerStationServer::sendEnsembleList() {}
void CVIVIZUTKPTunerStationServer::sendGenreList() {}
void CVIVIZUTKPTunerStationServer::syncStationIndex(Station const&) {}
void CVIVIZUTKPTunerStationServer::buildDisplayName(Station const&, CVQString& out) { out = CVQString(); }
bool CVIVIZUTKPTunerStationServer::isAvailableFrequency(unsigned int) { return false; }
