// Presets and driver profiles of the station engine: the twelve presets of the
// current driver, their highlight, the preset list signal, the driver switch
// and copy, and the key/value copies of presets. Everything here runs with the
// service's critical section held, except writePresetCopies, which the timer
// thread calls after releasing it. It only queues the copies: the key/value
// client's own writer thread writes them, so a store that is slow to answer
// holds neither the section nor the timer thread, whose knob, tune and
// force-update expiries must go on.
#include "app/station/CVIVIZUTKPTunerStationServer.h"

#include "app/core/CSimpleTimer.h"
#include "app/station/StationConstants.h"
#include "framework/trace/CVQTraceScopeDef.h"

using namespace TKPTunerStation;

namespace {

using namespace StationConstants;

CVQTraceScopeDef gsStorePreset(kTraceGroup, "requestStorePreset");
CVQTraceScopeDef gsRecallPreset(kTraceGroup, "requestRecallPreset");
CVQTraceScopeDef gsClearPreset(kTraceGroup, "requestClearPreset");
CVQTraceScopeDef gsSeekPreset(kTraceGroup, "requestSeekPreset");
CVQTraceScopeDef gsSendPresetList(kTraceGroup, "sendPresetList");
CVQTraceScopeDef gsSyncPreset(kTraceGroup, "syncPreset");
CVQTraceScopeDef gsDriver(kTraceGroup, "switchToDriverAB");
CVQTraceScopeDef gsUserMute(kTraceGroup, "cancelUserMute");
CVQTraceScopeDef gsPresetCopy(kTraceGroup, "writePresetCopies");

using PresetInfo = CDabPresetPersistency::PresetInfo;

// With the twelve slots this passes 0 to 11. The methods below call it before they index mPresets
// with an id that a caller or the database supplied.
bool validSlot(unsigned int id)
{
    return id < static_cast<unsigned int>(CVIVIZUTKPTunerStationServer::kPresetCount);
}

StationSelector presetSelector(PresetInfo const& p)
{
    // The order is ensemble, service, component, the same positions syncReceivedStationPreset and
    // syncSelectedStationPreset read back with idAt. The component is 0 because a preset names a
    // whole service; both sync methods treat a non-zero component as something no preset stands
    // for.
    TVQVector<unsigned int> ids;
    (void)ids.push_back(p.eid);
    (void)ids.push_back(p.sid);
    (void)ids.push_back(0);
    return StationSelector(kDabDeviceType, p.freq, ids);
}

} // namespace

// ---- the preset list ----

void CVIVIZUTKPTunerStationServer::sendPresetList(unsigned char selected)
{
    CVQTraceScope trace(gsSendPresetList);
    CJSONOStream out;
    presetListToJSON(out, selected);
    // The highlight is stored only after the signal was accepted, so after a failed emit the
    // database keeps the previous one. This method does not touch mCurrPresetID: callers set it,
    // and change mPresets, before they call.
    if (!emitSignal("informationPresetList", out.mBegin, "sendPresetList")) {
        return;
    }
    if (mPresetPersistency.saveCurrentPresetID(mCurrentDriver, selected) != 0) {
        trace.sendFormattedWarning("sendPresetList: the highlight %u of driver %u was not stored", selected,
                                   mCurrentDriver);
    }
}

void CVIVIZUTKPTunerStationServer::requestGetPresetList()
{
    sendPresetList(mCurrPresetID);
}

// ---- store, recall, clear, seek ----

void CVIVIZUTKPTunerStationServer::requestStorePreset(unsigned char id)
{
    CVQTraceScope trace(gsStorePreset);
    if (isBrowsing()) {
        trace.sendFormattedWarning("requestStorePreset: can't store the preset during the browse mode");
        return;
    }
    if (!validSlot(id)) {
        trace.sendFormattedWarning("requestStorePreset: can't store the preset; id= %d is out of range.", id);
        return;
    }
    Station const& s = mCurrentStation;
    PresetInfo preset;
    preset.freq = s.sel.frequency;
    preset.eid = idAt(s.sel.id, 0);
    preset.sid = idAt(s.sel.id, 1);
    // Entry 3 exists only with four or more names. A shorter list gives a made-up name, for
    // example "Preset_4" for slot 4, because recall and seek take a slot with an empty name for an
    // unused one.
    if (s.name.getSize() > 3) {
        preset.name = *s.name.get(3);
    } else {
        (void)preset.name.format("Preset_%d", id);
    }
    // Genres are kept as text and turned back into numbers by updateDabFoStation. A station with
    // one genre fills gsname only, one with none leaves both fields at their defaults.
    if (s.genre.getSize() >= 1) {
        preset.gsname = PTyNumbertoString(*s.genre.get(0));
    }
    if (s.genre.getSize() >= 2) {
        preset.gdname = PTyNumbertoString(*s.genre.get(1));
    }

    *mPresets.get(id) = preset;
    mCurrPresetID = id;
    // A failed save is only traced: the slot in memory, the highlight and the queued copy all go
    // ahead, so the preset works until the list is next loaded from the database.
    if (mPresetPersistency.savePreset(mCurrentDriver, id, preset) != 0) {
        trace.sendFormattedWarning("requestStorePreset: failed save the preset %d into the database", id);
    }
    sendPresetList(mCurrPresetID);
    // The record is taken now, so a later store, recall or driver switch
    // within the copy delay cannot change what lands under this key.
    SPresetCopy copy;
    copy.driver = mCurrentDriver;
    copy.slot = id;
    // Tells writePresetCopies to hand over the full station record; copies made by a driver switch
    // carry the shorter preset record instead.
    copy.fromStation = true;
    copy.station = s;
    queuePresetCopy(copy);
    armStationTimer(mPresetCopyTimer, PRESET_TO_PERSIS_MGR_TIMER_DURATION);
}

void CVIVIZUTKPTunerStationServer::updateDabFoStation(PresetInfo const& preset)
{
    Station placeholder;
    placeholder.sel = presetSelector(preset);
    placeholder.stationType = kPlaceholderType;
    (void)placeholder.name.resize(10);
    // Fills name entries 2 to 5 with the one name a preset has. Entry 3 is among them, the one
    // requestStorePreset takes a preset's name from.
    for (int i = 2; i < 6; ++i) {
        *placeholder.name.get(i) = preset.name;
    }
    (void)placeholder.genre.push_back(PTyStringToNumber(preset.gsname.c_str()));
    (void)placeholder.genre.push_back(PTyStringToNumber(preset.gdname.c_str()));
    (void)placeholder.quality.push_back(0);
    (void)placeholder.quality.push_back(0);
    (void)placeholder.quality.push_back(99);
    // Only the selected station is replaced; mCurrentStation still describes what was there before
    // the tune.
    mSelectedStation = placeholder;
}

void CVIVIZUTKPTunerStationServer::tunePreset(unsigned char id)
{
    // Taken by value, so the placeholder and the selector describe the same preset whatever the
    // calls below do to mPresets.
    const PresetInfo p(*mPresets.get(id));
    updateDabFoStation(p);
    const StationSelector selector = presetSelector(p);
    mCurrPresetID = id;
    // Marks the slot as awaited. Until syncReceivedStationPreset is given this preset's service,
    // reports of other services leave the highlight where it was just put.
    mTunedPresetID = id;
    sendPresetList(id);
    startTune(selector, kHandlePresetBase + id);
}

void CVIVIZUTKPTunerStationServer::requestRecallPreset(unsigned char id)
{
    CVQTraceScope trace(gsRecallPreset);
    if (!validSlot(id)) {
        trace.sendFormattedWarning("requestRecallPreset: can't recall the preset; id= %d is out of range.", id);
        return;
    }
    PresetInfo const& p = *mPresets.get(id);
    // Shortcut for a preset whose service is the one already highlighted. Say slots 2 and 5 both
    // hold service 54036 and 2 is highlighted: recalling 5 moves the highlight without a new tune.
    // The range test must come first, since mCurrPresetID may be kNoPreset and is used as an index
    // here.
    if (validSlot(mCurrPresetID) && !p.name.isEmpty() && p.sid == mPresets.get(mCurrPresetID)->sid) {
        informationBrowsedStation(mCurrentStation, mReceptionState, true);
        mCurrPresetID = id;
        // The shortcut ends here only when no preset tune is still awaited. Otherwise the
        // highlighted service may not have arrived yet, so control falls through and the preset is
        // tuned again.
        if (mTunedPresetID == kNoPreset) {
            sendPresetList(id);
            cancelUserMute();
            return;
        }
    }
    tunePreset(id);
}

void CVIVIZUTKPTunerStationServer::requestClearPreset(unsigned char id)
{
    CVQTraceScope trace(gsClearPreset);
    if (!validSlot(id)) {
        trace.sendFormattedWarning("requestClearPreset: can't clear the preset; id= %d is out of range.", id);
        return;
    }
    *mPresets.get(id) = PresetInfo();
    if (mCurrPresetID == id) {
        mCurrPresetID = kNoPreset;
    }
    // syncReceivedStationPreset ignores every other service while a slot is awaited. An emptied
    // slot no longer holds the service it was tuned for, so leaving it awaited could keep the
    // highlight from following the station.
    if (mTunedPresetID == id) {
        mTunedPresetID = kNoPreset;
    }
    if (mPresetPersistency.savePreset(mCurrentDriver, id, PresetInfo()) != 0) {
        trace.sendFormattedWarning("requestClearPreset: failed to clear the preset %d in the database", id);
    }
    sendPresetList(mCurrPresetID);
}

void CVIVIZUTKPTunerStationServer::requestClearAllPresets()
{
    CVQTraceScope trace(gsClearPreset);
    for (int i = 0; i < kPresetCount; ++i) {
        *mPresets.get(i) = PresetInfo();
    }
    mTunedPresetID = kNoPreset;
    mCurrPresetID = kNoPreset;
    if (mPresetPersistency.savePresetList(mCurrentDriver, mPresets) != 0) {
        trace.sendFormattedWarning("requestClearAllPresets: failed to clear the presets in the database");
    }
    sendPresetList(kNoPreset);
}

void CVIVIZUTKPTunerStationServer::requestSeekPreset(signed char direction)
{
    CVQTraceScope trace(gsSeekPreset);
    auto named = [this](int i) { return !mPresets.get(i)->name.isEmpty(); };
    int found = -1;
    // Without a highlight there is no starting point, so the direction is ignored and the first
    // named slot from 0 upward is taken.
    if (mCurrPresetID == kNoPreset) {
        for (int i = 0; i < kPresetCount && found < 0; ++i) {
            if (named(i)) {
                found = i;
            }
        }
    } else if (direction == 0) {
        // Direction 0 tunes the highlighted preset again, provided its slot is in range and named.
        if (validSlot(mCurrPresetID) && named(mCurrPresetID)) {
            found = mCurrPresetID;
        }
    } else {
        // The remainder brings a highlight beyond the last slot back into range before it serves
        // as a starting point.
        const int c = mCurrPresetID % kPresetCount;
        for (int step = 1; step < kPresetCount && found < 0; ++step) {
            // Wraps at both ends. Going down from slot 1 of twelve, step 1 gives (1 + 12 - 1) % 12
            // = 0 and step 2 gives 11; adding the count keeps the left side positive. Steps stop
            // at eleven, so the starting slot itself is not tried and a lone highlighted preset is
            // not tuned again.
            const int k = direction > 0 ? (c + step) % kPresetCount : (c + kPresetCount - step) % kPresetCount;
            if (named(k)) {
                found = k;
            }
        }
    }
    if (found < 0) {
        trace.sendFormattedMessage("requestSeekPreset: no preset to tune, direction= %d", direction);
        return;
    }
    tunePreset(static_cast<unsigned char>(found));
}

// ---- the highlight follows the tuned station ----

void CVIVIZUTKPTunerStationServer::followHighlight(StationSel const& sel)
{
    // A highlight that is neither kNoPreset nor a real slot is left alone, which also keeps the
    // lookup below within mPresets.
    if (mCurrPresetID != kNoPreset && !validSlot(mCurrPresetID)) {
        return;
    }
    bool dropped = false;
    if (mCurrPresetID != kNoPreset) {
        // The highlighted slot is tested before the search, so when several slots hold the same
        // service the one the user chose stays lit. Only the service id is compared, not the
        // frequency or ensemble.
        if (mPresets.get(mCurrPresetID)->sid == sel.serviceId) {
            return;
        }
        mCurrPresetID = kNoPreset;
        dropped = true;
    }
    for (int i = 0; i < kPresetCount; ++i) {
        // With duplicates the lowest slot wins.
        if (mPresets.get(i)->sid == sel.serviceId) {
            mCurrPresetID = static_cast<uint8_t>(i);
            sendPresetList(mCurrPresetID);
            return;
        }
    }
    // Nothing is sent when there was no highlight before and none was found, so peers are not sent
    // an unchanged list.
    if (dropped) {
        sendPresetList(kNoPreset);
    }
}

void CVIVIZUTKPTunerStationServer::syncReceivedStationPreset(StationSel const& sel)
{
    CVQTraceScope trace(gsSyncPreset);
    // A received component leaves both the highlight and an awaited preset as they are, whereas
    // selecting one in syncSelectedStationPreset clears them.
    if (sel.componentId != 0) {
        return;
    }
    if (mTunedPresetID != kNoPreset) {
        if (!validSlot(mTunedPresetID)) {
            trace.sendFormattedMessage("syncReceivedStationPreset: awaited preset %u is out of range", mTunedPresetID);
            mTunedPresetID = kNoPreset;
            return;
        }
        // Waiting ends only with the awaited service. If slot 4 with service 54036 is awaited and
        // 54041 is reported, the return below skips followHighlight and slot 4 stays lit.
        if (mPresets.get(mTunedPresetID)->sid == sel.serviceId) {
            mCurrPresetID = mTunedPresetID;
            mTunedPresetID = kNoPreset;
            sendPresetList(mCurrPresetID);
        }
        return;
    }
    followHighlight(sel);
}

void CVIVIZUTKPTunerStationServer::syncReceivedStationPreset(Station const& station)
{
    StationSel sel;
    sel.frequency = station.sel.frequency;
    sel.ensembleId = idAt(station.sel.id, 0);
    sel.serviceId = idAt(station.sel.id, 1);
    sel.componentId = idAt(station.sel.id, 2);
    syncReceivedStationPreset(sel);
}

void CVIVIZUTKPTunerStationServer::syncSelectedStationPreset(StationSel const& sel)
{
    if (sel.componentId != 0) {
        // Signals only when there was something to clear, so repeated component selections send
        // the list once.
        if (mCurrPresetID != kNoPreset || mTunedPresetID != kNoPreset) {
            mCurrPresetID = kNoPreset;
            mTunedPresetID = kNoPreset;
            sendPresetList(kNoPreset);
        }
        return;
    }
    // Only the highlight can change in this call; an awaited preset stays awaited.
    followHighlight(sel);
}

void CVIVIZUTKPTunerStationServer::syncSelectedStationPreset(StationSelector const& selector)
{
    StationSel sel;
    sel.frequency = selector.frequency;
    sel.ensembleId = idAt(selector.id, 0);
    sel.serviceId = idAt(selector.id, 1);
    sel.componentId = idAt(selector.id, 2);
    syncSelectedStationPreset(sel);
}

// ---- database and driver profiles ----

bool CVIVIZUTKPTunerStationServer::loadPresetList()
{
    mDBState = 2;
    if (mPresetPersistency.retrievePresetList(mCurrentDriver, mPresets) != 0) {
        return false;
    }
    // The old highlight was an index into the previous list. The stored one is not read here but
    // by loadCurrPresetID.
    mCurrPresetID = kNoPreset;
    return true;
}

unsigned int CVIVIZUTKPTunerStationServer::loadCurrPresetID()
{
    // Starts from the present highlight and is taken over only on success, so a failed read
    // changes nothing.
    unsigned char id = mCurrPresetID;
    const unsigned int rc = mPresetPersistency.retrieveCurrentPresetID(mCurrentDriver, id);
    if (rc == 0) {
        mCurrPresetID = id;
    }
    return rc;
}

void CVIVIZUTKPTunerStationServer::switchToDriverAB(unsigned int driver)
{
    CVQTraceScope trace(gsDriver);
    if (driver > kLastDriver) {
        trace.sendFormattedWarning("switchToDriverAB: driver %u is out of range; driver %u stays", driver,
                                   mCurrentDriver);
        return;
    }
    // Connects only from state 0. A failed attempt leaves 0, which the next test catches, so a
    // later switch tries again.
    if (mDBState == 0 && mPresetPersistency.connectDB() == 0) {
        mDBState = 1;
    }
    if (mDBState == 0) {
        trace.sendFormattedWarning("switchToDriverAB: the preset database is not open; driver %u stays",
                                   mCurrentDriver);
        return;
    }
    // The driver changes only together with its presets: a failed load keeps
    // the previous driver and the presets that belong to it.
    TVQVector<PresetInfo> loaded(kPresetCount);
    (void)loaded.resize(kPresetCount);
    // Set before the read, so even after a failed load the state is not 0 and the next switch does
    // not connect again.
    mDBState = 2;
    if (mPresetPersistency.retrievePresetList(driver, loaded) != 0) {
        trace.sendFormattedError("switchToDriverAB: the presets of driver %u cannot be loaded; driver %u stays", driver,
                                 mCurrentDriver);
        return;
    }
    mPresets = loaded;
    // Must precede the sync and the list signal below, because sendPresetList stores the highlight
    // under mCurrentDriver.
    mCurrentDriver = driver;
    mCurrPresetID = kNoPreset;
    mDBState = 3;
    // While the current station is still the default one, there is nothing to match presets
    // against, so the driver's stored highlight is used. Otherwise the station decides, looked up
    // in the newly loaded list.
    if (equalStation(mCurrentStation, defaultStation())) {
        (void)loadCurrPresetID();
    } else {
        syncReceivedStationPreset(mCurrentStation);
    }
    // Sent even if the sync above already did, since the sync stays silent when no preset matches
    // and peers still need the new driver's names.
    sendPresetList(mCurrPresetID);
    if (DABPersistency::instance == nullptr) {
        return;
    }
    // Written by the timer thread in this order, after the section is released.
    for (int i = 0; i < kPresetCount; ++i) {
        SPresetCopy copy;
        copy.driver = driver;
        copy.slot = static_cast<unsigned int>(i);
        copy.fromStation = false;
        copy.preset = *mPresets.get(i);
        queuePresetCopy(copy);
    }
    armStationTimer(mPresetCopyTimer, PRESET_TO_PERSIS_MGR_TIMER_DURATION);
}

unsigned int CVIVIZUTKPTunerStationServer::cloneToDriverAB(unsigned int driver)
{
    if (mDBState == 0) {
        const unsigned int rc = mPresetPersistency.connectDB();
        if (rc != 0) {
            return rc;
        }
        mDBState = 1;
    }
    // Copies within the database from the current driver to the given one; mPresets and
    // mCurrentDriver stay as they are. The range and same-driver checks are made by
    // saveDriverSetting.
    const unsigned int rc = mPresetPersistency.copyPresetList(mCurrentDriver, driver);
    mDBState = 3;
    return rc;
}

void CVIVIZUTKPTunerStationServer::saveDriverSetting(unsigned int driver)
{
    if (driver > kLastDriver || driver == mCurrentDriver) {
        return;
    }
    (void)cloneToDriverAB(driver);
}

void CVIVIZUTKPTunerStationServer::restoreDriverSetting(unsigned int driver)
{
    if (driver > kLastDriver || driver == mCurrentDriver) {
        return;
    }
    switchToDriverAB(driver);
}

void CVIVIZUTKPTunerStationServer::cancelUserMute()
{
    CVQTraceScope trace(gsUserMute);
    trace.sendFormattedMessage("cancelUserMute: user mute= %d", mbUserMute);
    if (mbUserMute != 0) {
        mAudioManagerHandler.cancelUserMute();
    }
}

// ---- key/value copies ----

void CVIVIZUTKPTunerStationServer::queuePresetCopy(SPresetCopy const& copy)
{
    // One record per key of the store: an older one would only be overwritten there,
    // so however many switches and stores a peer makes before the copy timer expires,
    // no more than a record per driver and slot waits. The newest goes behind the
    // others, so what the store gets is the newest write of each key in the order
    // those writes were decided.
    for (int i = 0; i < mPendingPresetCopies.getSize(); ++i) {
        SPresetCopy const& pending = *mPendingPresetCopies.get(i);
        if (pending.driver == copy.driver && pending.slot == copy.slot) {
            (void)mPendingPresetCopies.erase(i);
            // Queuing this way leaves at most one record per key, so the first match is the only
            // one. The loop must end here: the erase has shifted the indices and the reference to
            // the erased record no longer holds.
            ++mSupersededPresetCopies;
            break;
        }
    }
    (void)mPendingPresetCopies.push_back(copy);
}

// Timer thread, section released; queued, never waited for.
void CVIVIZUTKPTunerStationServer::writePresetCopies(TVQVector<SPresetCopy> const& copies, unsigned int superseded)
{
    if (copies.getSize() == 0) {
        return;
    }
    CVQTraceScope trace(gsPresetCopy);
    if (superseded != 0) {
        trace.sendFormattedMessage("writePresetCopies: %u older copies of the same keys superseded", superseded);
    }
    // Checked here as well because requestStorePreset queues its copy without looking for a
    // client.
    DABPersistency* store = DABPersistency::instance;
    if (store == nullptr) {
        trace.sendFormattedMessage("writePresetCopies: no key/value client, %u copies dropped",
                                   static_cast<unsigned int>(copies.getSize()));
        return;
    }
    // Oldest first, as they were decided; the writer keeps that order.
    for (int i = 0; i < copies.getSize(); ++i) {
        SPresetCopy const& copy = *copies.get(i);
        // The flag picks the overload and says which of the two payloads was filled in; the other
        // was never set.
        if (copy.fromStation) {
            store->queuePreset(copy.driver, copy.slot, copy.station);
        } else {
            store->queuePreset(copy.driver, copy.slot, copy.preset);
        }
    }
}
