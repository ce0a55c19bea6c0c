// One key/value record per preset ("Presets_<driver+1>dab<slot>"), written blocking from a
// station or from a stored preset.
#include "app/persistence/DABPersistency.h"

#include "app/json/JSONTKPTunerStation.h"
#include "app/json/JSONTKPTunerTypes.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CJSONOStream.h"
#include "xrb/interfaces/TKPTunerStation.h"

#include <cstdio>
#include <string>
#include <utility>

namespace {
CVQTraceScopeDef sTraceStation("radiomux_DABPersistency", "writePreset");
CVQTraceScopeDef sTraceInfo("radiomux_DABPersistency", "writePresetInfo");

// The record's members in their fixed order; ids written as the array "EnsembID".
template <class WriteIds>
void writeRecord(CJSONOStream& out, unsigned int slot, WriteIds writeIds, unsigned int frequency,
                 CVQString const& genre, CVQString const& name)
{
    // The commas are written by hand between the members, so a new member needs its own comma and
    // must stay before the END_OBJECT at the end.
    out << JSONToken::BEGIN_OBJECT << "Active" << JSONToken::COLON << true << JSONToken::COMMA << "Band"
        << JSONToken::COLON << "dab" << JSONToken::COMMA << "EnsembID" << JSONToken::COLON;
    // writeIds must write exactly one complete JSON value: the key and colon are already out, and
    // a comma follows directly.
    writeIds(out);
    out << JSONToken::COMMA << "Freq_Channel" << JSONToken::COLON << frequency << JSONToken::COMMA << "Genre"
        << JSONToken::COLON;
    TKPTunerTypes::toJSON(out, genre);
    // PID, and SubChannel below, are the constant 1 for every preset. Only the ids, frequency,
    // genre, slot and name differ between records.
    out << JSONToken::COMMA << "PID" << JSONToken::COLON << 1u << JSONToken::COMMA << "Position" << JSONToken::COLON
        << slot << JSONToken::COMMA << "StationName" << JSONToken::COLON;
    TKPTunerTypes::toJSON(out, name);
    out << JSONToken::COMMA << "SubChannel" << JSONToken::COLON << 1u << JSONToken::END_OBJECT;
}

// The store's key of one preset slot: "Presets_%udab%02u" with the driver counted from 1.
std::string presetKey(unsigned int driver, unsigned int slot)
{
    // The longest key fits: 8 characters for "Presets_", up to 10 digits, 3 for "dab", up to 10
    // digits and the terminating zero make 32 bytes with 32-bit numbers. Driver 0 with slot 5
    // gives "Presets_1dab05". The 02 is a minimum width, so slot 123 is written in full.
    char key[48];
    std::snprintf(key, sizeof key, "Presets_%udab%02u", driver + 1u, slot);
    return key;
}

void writeKey(CJSONOStream& out, unsigned int driver, unsigned int slot)
{
    // The key comes from presetKey, as does the key of a queued record, so the key in the text and
    // the one the queue sees cannot drift apart.
    TKPTunerTypes::toJSON(out, CVQString(presetKey(driver, slot).c_str()));
    out << JSONToken::COLON;
}

// {"Presets_<driver>dab<slot>": <preset>}: the one text a preset is kept under in the store,
// whether it is written at once or queued for the writer thread.
template <class Preset>
void writePresetObject(CJSONOStream& out, unsigned int driver, unsigned int slot, Preset const& writePreset)
{
    // Driver 0 and slot 5 give {"Presets_1dab05":{"Active":true,...}}. writePreset runs once,
    // before this function returns, so callers may capture their locals by reference.
    out << JSONToken::BEGIN_OBJECT;
    writeKey(out, driver, slot);
    writePreset(out);
    out << JSONToken::END_OBJECT;
}
} // namespace

void DABPersistency::outputPresetJSON(CJSONOStream& out, unsigned int slot, TKPTunerStation::Station const& station)
{
    // A station without programme type writes the name of type 0.
    unsigned int const* const firstGenre = station.genre.getSize() > 0 ? station.genre.get(0) : nullptr;
    // The pointer is tested as well as the size, so a null element also falls back to type 0 and
    // is not dereferenced.
    CVQString const genre(TKPTunerStation::PTyNumbertoString(firstGenre != nullptr ? *firstGenre : 0u));
    CVQString name;
    // The name is taken from index 3, so at least four entries are needed. With fewer, a name is
    // made from the slot: slot 7 becomes "Preset_7".
    if (station.name.getSize() > 3) {
        name = *station.name.get(3);
    } else {
        char text[32];
        std::snprintf(text, sizeof text, "Preset_%u", slot);
        name = text;
    }
    // The station's id vector is written as it stands, with as many elements as it holds. The
    // variant for a stored preset writes three every time.
    writeRecord(
        out, slot, [&station](CJSONOStream& o) { TKPTunerTypes::toJSON(o, station.sel.id); }, station.sel.frequency,
        genre, name);
}

void DABPersistency::outputPresetJSON(CJSONOStream& out, unsigned int slot,
                                      CDabPresetPersistency::PresetInfo const& preset)
{
    writeRecord(
        out, slot,
        [&preset](CJSONOStream& o) {
            // A stored preset supplies two ids here, eid and sid. The third element is filled with
            // 0, so eid 10 and sid 20 become [10,20,0].
            o << JSONToken::BEGIN_ARRAY << preset.eid << JSONToken::COMMA << preset.sid << JSONToken::COMMA << 0u
              << JSONToken::END_ARRAY;
        },
        preset.freq, preset.gsname, preset.name);
}

// Shared end of both writePreset variants: it sends the finished text to the store and waits for
// the answer. The flag selects only the trace scope and wording; the store gets the same kind of
// text either way. Returns 0 on success and 0xFFFFFFFF when the call reports an error.
unsigned int DABPersistency::writePresetText(bool fromStoredPreset, char const* text)
{
    CallScope const call(*this);
    CVQTraceScope scope(fromStoredPreset ? sTraceInfo : sTraceStation);
    char const* const name = fromStoredPreset ? "writePresetInfo" : "writePreset";
    scope.sendFormattedMessage("DABPersistency::%s: %s", name, text);
    // The answer is this call's own: the writer thread and a read on the DAB service thread
    // may be waiting for the store at the same time.
    VIVIZU_tResponse* response = nullptr;
    // The response pointer is local, unlike mResp used by the switch reads, so this call cannot
    // release or replace an answer that another call is still reading.
    VIVIZU_tStatus const rc =
        VIVIZU_invoke(mConnection, KV_SERVICE_NAME, KV_SERVICE_PATH, "write", text, STORE_CALL_TIMEOUT_MS, &response);
    // mStatus only records the outcome. The decisions below use the local rc, so they judge this
    // call even if the member is written again meanwhile.
    mStatus = rc;
    // Only the status is used; the answer is released on every path.
    VIVIZU_freeResponse(response);
    if (VIVIZU_IS_ERROR(rc)) {
        if (fromStoredPreset) {
            scope.sendFormattedError("DABPersistency::writePresetInfo - Write to persistency error: rc=%d",
                                     static_cast<int>(rc));
        } else {
            scope.sendFormattedError("DABPersistency::writePreset - Write to persistency error: rc=0x%x", rc);
        }
        return 0xFFFFFFFFu;
    }
    scope.sendFormattedMessage("DABPersistency::%s - Write to persistency success", name);
    return 0;
}

unsigned int DABPersistency::writePreset(unsigned int driver, unsigned int slot,
                                         TKPTunerStation::Station const& station)
{
    CVQTraceScope scope(sTraceStation);
    scope.sendFormattedMessage("DABPersistency::writePreset is called");
    CJSONOStream text;
    // The text is built completely before the store is called. The stream must live until
    // writePresetText returns, because mBegin points into it.
    writePresetObject(text, driver, slot, [&](CJSONOStream& out) { outputPresetJSON(out, slot, station); });
    return writePresetText(false, text.mBegin);
}

unsigned int DABPersistency::writePreset(unsigned int driver, unsigned int slot,
                                         CDabPresetPersistency::PresetInfo const& preset)
{
    CVQTraceScope scope(sTraceInfo);
    scope.sendFormattedMessage("DABPersistency::writePresetInfo is called");
    CJSONOStream text;
    writePresetObject(text, driver, slot, [&](CJSONOStream& out) { outputPresetJSON(out, slot, preset); });
    return writePresetText(true, text.mBegin);
}

// Hands a finished text to the writer queue and returns without a result: neither a displaced
// record nor a later failed write is reported to the caller. Use writePreset where the outcome
// matters.
void DABPersistency::queuePresetText(bool fromStoredPreset, unsigned int driver, unsigned int slot,
                                     CJSONOStream const& text)
{
    std::string const key = presetKey(driver, slot);
    CPresetWriteQueue::Record record;
    // The key is copied, not moved: the record is moved into the queue below, and the warning
    // still has to name the key afterwards.
    record.key = key;
    // A null mBegin is replaced by an empty object, so the record is never given a null text.
    record.text = text.mBegin != nullptr ? text.mBegin : "{}";
    record.fromStoredPreset = fromStoredPreset;
    // Any outcome other than QUEUED means that a full queue gave up an older record for this one.
    // SUPERSEDED is the milder case, as the lost record's key was queued again; otherwise the
    // oldest record is gone and its preset is not written from it. Both are only traced.
    CPresetWriteQueue::Push const outcome = mPresetWriter.push(std::move(record));
    if (outcome != CPresetWriteQueue::Push::QUEUED) {
        CVQTraceScope scope(fromStoredPreset ? sTraceInfo : sTraceStation);
        scope.sendFormattedWarning(outcome == CPresetWriteQueue::Push::SUPERSEDED
                                       ? "DABPersistency::queuePreset: queue full, an older record of a key queued "
                                         "again made room for %s"
                                       : "DABPersistency::queuePreset: queue full, the oldest record made room "
                                         "for %s",
                                   key.c_str());
    }
}

void DABPersistency::queuePreset(unsigned int driver, unsigned int slot, TKPTunerStation::Station const& station)
{
    CVQTraceScope scope(sTraceStation);
    scope.sendFormattedMessage("DABPersistency::writePreset is called");
    CJSONOStream text;
    // This is the same builder as in writePreset, so a queued preset and one written at once have
    // identical text. It is built on the caller's thread, and the station need not outlive this
    // call.
    writePresetObject(text, driver, slot, [&](CJSONOStream& out) { outputPresetJSON(out, slot, station); });
    queuePresetText(false, driver, slot, text);
}

void DABPersistency::queuePreset(unsigned int driver, unsigned int slot,
                                 CDabPresetPersistency::PresetInfo const& preset)
{
    CVQTraceScope scope(sTraceInfo);
    scope.sendFormattedMessage("DABPersistency::writePresetInfo is called");
    CJSONOStream text;
    // As in the station variant, the preset is turned into text here and not read again when the
    // record is written. The flag true in the next call marks its origin.
    writePresetObject(text, driver, slot, [&](CJSONOStream& out) { outputPresetJSON(out, slot, preset); });
    queuePresetText(true, driver, slot, text);
}
