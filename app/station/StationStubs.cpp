// Placeholders of the tuning, browsing, timer and preset operations of the
// station engine, so the library links while they are written; each is
// replaced by its real definition and removed from here.
#include "app/station/CVIVIZUTKPTunerStationServer.h"

using namespace TKPTunerStation;

// Gives the station engine linkable bodies that have no effect: arguments are dropped, no member
// is read or written, no lock is taken and no other method is called. A caller therefore gets no
// signal, timer or device request out of these calls. Where a result is required, a fixed value is
// returned, and callers see just that value whatever the state of the engine.
void CVIVIZUTKPTunerStationServer::processTimerEvent(int const*) {}
void CVIVIZUTKPTunerStationServer::saveDriverSetting(unsigned int) {}
void CVIVIZUTKPTunerStationServer::restoreDriverSetting(unsigned int) {}

void CVIVIZUTKPTunerStationServer::informationCurrentStation(Station const&, bool) {}
void CVIVIZUTKPTunerStationServer::informationBrowsedStation(Station const&, eReceptionState, bool) {}
// The reference is left untouched, so the caller reads back whatever it stored in the flag before
// the call. A caller has to initialise it first.
void CVIVIZUTKPTunerStationServer::updateReceptionState(Station const&, bool&) {}
void CVIVIZUTKPTunerStationServer::processReceptionStateUpdate(eReceptionState) {}
void CVIVIZUTKPTunerStationServer::stopTuneTimer() {}
void CVIVIZUTKPTunerStationServer::selectStation(Station const&) {}
void CVIVIZUTKPTunerStationServer::manualControlSeek(SeekModeInternal) {}
void CVIVIZUTKPTunerStationServer::manualControlSeekWithoutTunerControl(SeekModeInternal) {}
// The result is -1 here and in autoControlSeekStop, while 0 stands for success in the tuning code.
// A caller that checks the result sees that no browse was started or stopped.
int CVIVIZUTKPTunerStationServer::autoControlSeekStart(CVIVIZUTKPTunerStationServer*, SeekModeInternal) { return -1; }
int CVIVIZUTKPTunerStationServer::autoControlSeekStop(CVIVIZUTKPTunerStationServer*) { return -1; }
void CVIVIZUTKPTunerStationServer::autoControlSeekWork() {}
// The argument is neither read nor freed, so ownership of whatever it points to stays with the
// caller.
void* CVIVIZUTKPTunerStationServer::threadAutoControlSeek(void*) { return nullptr; }
void CVIVIZUTKPTunerStationServer::seekStationByOffset(int) {}
void CVIVIZUTKPTunerStationServer::sendCurrentBrowsedStation() {}
void CVIVIZUTKPTunerStationServer::updateFollowingState(TKPTunerTypes::DeviceType, TKPTunerTypes::DeviceType) {}
void CVIVIZUTKPTunerStationServer::updateDabFoStation(StationSelector const&) {}
void CVIVIZUTKPTunerStationServer::updateDabFoStation(CDabPresetPersistency::PresetInfo const&) {}
void CVIVIZUTKPTunerStationServer::processStartTuneRequest(StationSelector const&) {}
void CVIVIZUTKPTunerStationServer::processControlSeekRequest(int) {}
void CVIVIZUTKPTunerStationServer::processForceUpdateRequest(unsigned int) {}
void CVIVIZUTKPTunerStationServer::processSourceActivityRequest(SourceActivity, unsigned char, unsigned int) {}

void CVIVIZUTKPTunerStationServer::requestStorePreset(unsigned char) {}
void CVIVIZUTKPTunerStationServer::requestRecallPreset(unsigned char) {}
void CVIVIZUTKPTunerStationServer::requestClearPreset(unsigned char) {}
void CVIVIZUTKPTunerStationServer::requestClearAllPresets() {}
void CVIVIZUTKPTunerStationServer::requestSeekPreset(signed char) {}
void CVIVIZUTKPTunerStationServer::requestGetPresetList() {}
void CVIVIZUTKPTunerStationServer::sendPresetList(unsigned char) {}
void CVIVIZUTKPTunerStationServer::syncReceivedStationPreset(StationSel const&) {}
void CVIVIZUTKPTunerStationServer::syncReceivedStationPreset(Station const&) {}
void CVIVIZUTKPTunerStationServer::syncSelectedStationPreset(StationSel const&) {}
void CVIVIZUTKPTunerStationServer::syncSelectedStationPreset(StationSelector const&) {}
// Returns false without touching the preset list, so the members keep their earlier contents.
bool CVIVIZUTKPTunerStationServer::loadPresetList() { return false; }
// Returns 1 without loading anything or changing mCurrPresetID.
unsigned int CVIVIZUTKPTunerStationServer::loadCurrPresetID() { return 1; }
void CVIVIZUTKPTunerStationServer::switchToDriverAB(unsigned int) {}
unsigned int CVIVIZUTKPTunerStationServer::cloneToDriverAB(unsigned int) { return 1; }
void CVIVIZUTKPTunerStationServer::cancelUserMute() {}
