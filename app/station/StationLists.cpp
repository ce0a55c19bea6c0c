// The station engine's lists: the device's station and ensemble lists turned
// into the display-sorted station list, the ensemble list and the genre list,
// with the primary-service table that names secondary services. Runs under the
// service's critical section (device lists on the DAB service thread, list
// requests on the dispatcher thread).
#include "app/station/CVIVIZUTKPTunerStationServer.h"

#include "framework/trace/CVQTraceScopeDef.h"

using namespace TKPTunerStation;

namespace {
CVQTraceScopeDef sTraceDispatch("radiomux_CVIVIZUTKPTunerStationServer", "informationStationList");
CVQTraceScopeDef sTraceUpdate("radiomux_CVIVIZUTKPTunerStationServer", "updateStationList");
CVQTraceScopeDef sTraceSignals("radiomux_CVIVIZUTKPTunerStationServer", "sendStationList");

// Bits tested with &, so they can be combined. This file tests the receivable bit on single
// stations and ensembles, and the other bits on whole lists.
constexpr unsigned int kTypeReceivable = 0x1;
constexpr unsigned int kTypeAutostore = 0x2;
constexpr unsigned int kTypeEnsembles = 0x4;
// A mask of two bits: a list with 0x10, 0x20 or both counts as a service list.
constexpr unsigned int kTypeServices = 0x30;
constexpr unsigned int kOwnStationListType = 8;
constexpr unsigned int kOwnEnsembleListType = 4;

// Longest name, in characters, that the engine takes from a device station into
// a display or full name: far above any broadcast label, short enough that a
// name built of two stays small.
constexpr unsigned int kMaxNameChars = 64;

// Reads the flag from the station's own type, not from the list's type.
bool isReceivable(Station const& s)
{
    return (s.stationType & kTypeReceivable) != 0;
}

// id i of a station's selector; 0 when the station has fewer ids.
unsigned int idOf(Station const& s, int i)
{
    // Checks the upper bound alone, so i must not be negative.
    unsigned int const* const id = i < s.sel.id.getSize() ? s.sel.id.get(i) : nullptr;
    // A missing id looks just like a real 0. Where 0 has a meaning, as with id 2, check
    // hasThreeIds first.
    return id != nullptr ? *id : 0;
}

bool hasThreeIds(TVQVector<unsigned int> const& ids)
{
    return ids.getSize() >= 3;
}

// Name i of a station, cut to the longest name the engine uses; empty when absent.
CVQString nameOf(Station const& s, int i)
{
    CVQString const* const name = i < s.name.getSize() ? s.name.get(i) : nullptr;
    if (name == nullptr)
        return CVQString();
    // Works on a copy, so the station itself keeps its full name.
    CVQString cut(*name);
    if (cut.getLength() > kMaxNameChars)
        cut.truncate(kMaxNameChars);
    return cut;
}

CVQString cutTo(CVQString const& text, unsigned int chars)
{
    CVQString cut(text);
    if (cut.getLength() > chars)
        cut.truncate(chars);
    return cut;
}

// "a - b"; built by appending so that no formatting limit cuts it.
CVQString joined(CVQString const& a, CVQString const& b)
{
    CVQString out(a);
    out.append(" - ");
    out.append(b);
    return out;
}

} // namespace

// ---- identity ----

bool CVIVIZUTKPTunerStationServer::sameEnsemble(unsigned int a0, unsigned int b0)
{
    // The upper 16 bits must be equal. The low byte must be equal too, unless one side has 0
    // there, which matches any value; bits 8 to 15 are ignored. For example 0x10010001 matches
    // 0x10010000 but not 0x10010002. The relation is not transitive: 0x10010000 matches both of
    // the others, so it can't serve as a sort or hash key.
    unsigned int const lowA = a0 & 0xFF;
    unsigned int const lowB = b0 & 0xFF;
    return (a0 >> 16) == (b0 >> 16) && (lowA == lowB || lowA == 0 || lowB == 0);
}

bool CVIVIZUTKPTunerStationServer::sameStation(TVQVector<unsigned int> const& a, TVQVector<unsigned int> const& b)
{
    // Selectors with fewer than three ids match nothing, not even an identical short selector.
    // This check also protects the dereferences below.
    if (!hasThreeIds(a) || !hasThreeIds(b))
        return false;
    return *a.get(2) == *b.get(2) && *a.get(1) == *b.get(1) && sameEnsemble(*a.get(0), *b.get(0));
}

bool NoQuality_eq(Station const& a, Station const& b)
{
    // Stations that differ just in quality are equal here. Because stationType is compared whole,
    // gaining or losing the receivable bit counts as a difference.
    return a.sel == b.sel && a.stationType == b.stationType && a.name == b.name && a.meta == b.meta &&
           a.genre == b.genre && a.flags == b.flags;
}

bool equalStation(Station const& a, Station const& b)
{
    return NoQuality_eq(a, b) && a.quality == b.quality;
}

unsigned int idAt(TVQVector<unsigned int> const& ids, int i)
{
    return i < ids.getSize() ? *ids.get(i) : 0u;
}

bool TVQStationBefore::operator()(Station const& a, Station const& b) const
{
    // A station without names sorts as an empty string, so ahead of the named ones. strcmp
    // compares bytes, which puts "Zed" before "abc".
    char const* const na = a.name.getSize() > 0 ? a.name.get(0)->c_str() : "";
    char const* const nb = b.name.getSize() > 0 ? b.name.get(0)->c_str() : "";
    return std::strcmp(na, nb) < 0;
}

// ---- dispatch ----

void CVIVIZUTKPTunerStationServer::informationStationList(StationList const& list)
{
    // An empty list changes nothing: no signal goes out and autostore mode stays as it was.
    if (list.stations.getSize() == 0)
        return;
    CVQTraceScope scope(sTraceDispatch);
    // Tested first, so a list with the autostore bit is not merged, whatever other bits it has. It
    // marks the end of autostore: the lists whose signals were held back meanwhile are sent as
    // they now stand, and then the mode is cleared.
    if ((list.stationType & kTypeAutostore) != 0) {
        scope.sendFormattedMessage(
            "informationStationList: this is an autostore list; seek_autostore is stopped by the list update");
        sendEnsembleList();
        sendStationList();
        mbInAutoStoreMode = 0;
    } else if ((list.stationType & kTypeServices) != 0) {
        // The order matters: the genre list is read from the station list that this call rebuilds.
        // During autostore the merge and the genre signal still happen; just the station list
        // signal waits.
        updateStationList(list);
        updateGenreList();
        sendGenreList();
        if (mbInAutoStoreMode == 0)
            sendStationList();
        // The rebuild can move stations to other positions, so the index is looked up again by the
        // current station's ids.
        syncStationIndex(mCurrentStation);
    } else if ((list.stationType & kTypeEnsembles) != 0) {
        updateEnsembleList(list);
        if (mbInAutoStoreMode == 0)
            sendEnsembleList();
    }
}

// ---- station list ----

void CVIVIZUTKPTunerStationServer::updateStationList(StationList const& list)
{
    if ((list.stationType & kTypeServices) == 0) {
        CVQTraceScope scope(sTraceUpdate);
        scope.sendFormattedMessage("updateStationList: list type 0x%x holds no services", list.stationType);
        return;
    }
    // Must run before the next call, which looks up the names of primary services in this table.
    // In the other order, a secondary service that arrives together with its new primary would be
    // left out.
    updatePrimaryStationTable(list);
    updateFullNameSortedStationList(list);
    StationList rebuilt;
    rebuilt.deviceType = 0;
    rebuilt.stationType = kOwnStationListType;
    rebuilt.stations.reserve(mFullNameSortedStations.getSize());
    for (int i = 0; i < mFullNameSortedStations.getSize(); ++i)
        (void)rebuilt.stations.push_back(mFullNameSortedStations.get(i)->station);
    // The list is built aside and assigned whole, after both tables are up to date.
    g_stationsList = rebuilt;
    // The browse position never points past the list, whatever happens before the next sync.
    if (g_stationCnt < 0 || g_stationCnt >= g_stationsList.stations.getSize())
        g_stationCnt = 0;
}

// Mark and sweep. Rows of the first station's ensemble are marked invalid, rows found again in the
// list become valid, and those still invalid at the end are erased. Rows of other ensembles stay,
// unless the list reports them as unreceivable.
void CVIVIZUTKPTunerStationServer::updatePrimaryStationTable(StationList const& list)
{
    CVQTraceScope scope(sTraceUpdate);
    Station const* const first = list.stations.get(0);
    // If the first station has too few ids, nothing is marked, and the list is merged without
    // dropping absent services.
    if (first != nullptr && hasThreeIds(first->sel.id)) {
        unsigned int const u = idOf(*first, 0);
        for (int r = 0; r < mPrimaryStationTable.getSize(); ++r) {
            StationIDnName* const row = mPrimaryStationTable.get(r);
            if (sameEnsemble(row->id0, u))
                row->valid = 0;
        }
    }

    for (int i = 0; i < list.stations.getSize(); ++i) {
        Station const& s = *list.stations.get(i);
        // Id 2 is 0 for a primary service. The count check comes first because idOf would also
        // return 0 for a missing id.
        if (!hasThreeIds(s.sel.id) || idOf(s, 2) != 0)
            continue;
        unsigned int const id0 = idOf(s, 0);
        unsigned int const id1 = idOf(s, 1);
        int found = -1;
        for (int r = 0; r < mPrimaryStationTable.getSize() && found < 0; ++r) {
            StationIDnName const* const row = mPrimaryStationTable.get(r);
            if (row->id1 == id1 && sameEnsemble(row->id0, id0))
                found = r;
        }
        // An unreceivable service loses its row at once; one without a row is passed over.
        if (found >= 0 && !isReceivable(s)) {
            scope.sendFormattedMessage("updatePrimaryStationTable: remove an unreceivable element: id=[%x, %x, 0]", id0,
                                       id1);
            (void)mPrimaryStationTable.erase(found);
        } else if (found >= 0) {
            StationIDnName* const row = mPrimaryStationTable.get(found);
            // The match may have come through a low byte of 0, so the row takes over the ids just
            // reported.
            row->id0 = id0;
            row->id1 = id1;
            row->id2 = 0;
            CVQString const name0 = nameOf(s, 0);
            CVQString const name1 = nameOf(s, 1);
            // An empty name in the update does not wipe out a name already known.
            if (!name0.isEmpty())
                row->name0 = name0;
            if (!name1.isEmpty())
                row->name1 = name1;
            row->valid = 1;
        } else if (isReceivable(s)) {
            StationIDnName row;
            row.id0 = id0;
            row.id1 = id1;
            row.id2 = 0;
            row.name0 = nameOf(s, 0);
            row.name1 = nameOf(s, 1);
            row.valid = 1;
            (void)mPrimaryStationTable.push_back(row);
        }
    }

    // Runs backwards because erasing shifts the later rows down; the rows still to be visited keep
    // their index.
    for (int r = mPrimaryStationTable.getSize() - 1; r >= 0; --r) {
        StationIDnName const* const row = mPrimaryStationTable.get(r);
        if (row->valid == 0) {
            scope.sendFormattedMessage("updatePrimaryStationTable: station [%x, %x, 0] is removed as it's invalid",
                                       row->id0, row->id1);
            (void)mPrimaryStationTable.erase(r);
        }
    }
}

// Replaces the rows of the first station's ensemble: all are erased, then the receivable ones are
// inserted again from the list. A service missing from the new list thereby disappears.
void CVIVIZUTKPTunerStationServer::updateFullNameSortedStationList(StationList const& list)
{
    CVQTraceScope scope(sTraceUpdate);
    Station const* const first = list.stations.get(0);
    if (first != nullptr && hasThreeIds(first->sel.id)) {
        unsigned int const u = idOf(*first, 0);
        for (int r = mFullNameSortedStations.getSize() - 1; r >= 0; --r) {
            if (sameEnsemble(mFullNameSortedStations.get(r)->id0, u))
                (void)mFullNameSortedStations.erase(r);
        }
    }

    for (int i = 0; i < list.stations.getSize(); ++i) {
        Station const& s = *list.stations.get(i);
        if (!hasThreeIds(s.sel.id))
            continue;
        // The loop above has cleared the first station's ensemble already. This search catches
        // rows of other ensembles and rows inserted earlier in this same pass.
        if (!isReceivable(s)) {
            for (int r = 0; r < mFullNameSortedStations.getSize(); ++r) {
                if (sameStation(mFullNameSortedStations.get(r)->station.sel.id, s.sel.id)) {
                    (void)mFullNameSortedStations.erase(r);
                    break;
                }
            }
            continue;
        }
        FullNameStation row;
        row.id0 = idOf(s, 0);
        row.station = s;
        // A primary service goes under its own name, a secondary one under "primary - own", such
        // as "Radio One - Traffic".
        if (idOf(s, 2) == 0) {
            row.fullName = nameOf(s, 0);
        } else {
            StationIDnName const* primary = nullptr;
            for (int r = 0; r < mPrimaryStationTable.getSize() && primary == nullptr; ++r) {
                StationIDnName const* const p = mPrimaryStationTable.get(r);
                if (p->id1 == idOf(s, 1) && sameEnsemble(p->id0, idOf(s, 0)))
                    primary = p;
            }
            if (primary == nullptr) {
                scope.sendFormattedWarning(
                    "updateFullNameSortedStationList: no primary station found for i=%d, id=[%x, %x, %x], name=%s", i,
                    idOf(s, 0), idOf(s, 1), idOf(s, 2), nameOf(s, 0).c_str());
                // Without its primary the service can't be named, so it stays out of the list
                // until a later list brings it while the primary is in the table.
                continue;
            }
            // Both parts are cut to 64 characters when read from a station, so the result has at
            // most 64 + 3 + 64 = 131.
            row.fullName = joined(primary->name0, nameOf(s, 0));
        }
        (void)mFullNameSortedStations.insert(row);
    }
}

// ---- ensemble list ----

void CVIVIZUTKPTunerStationServer::updateEnsembleList(StationList const& list)
{
    CVQTraceScope scope(sTraceUpdate);
    if ((list.stationType & kTypeEnsembles) == 0) {
        scope.sendFormattedMessage("updateEnsembleList: list type 0x%x holds no ensembles", list.stationType);
        return;
    }
    // Each reported ensemble replaces its old row by erase and insert, which puts it at its sorted
    // place even if its name changed. Unlike in the station list, ensembles that the list doesn't
    // mention are kept.
    for (int i = 0; i < list.stations.getSize(); ++i) {
        Station const& e = *list.stations.get(i);
        unsigned int const e0 = idOf(e, 0);
        unsigned int const e1 = idOf(e, 1);
        unsigned int const e2 = idOf(e, 2);
        for (int r = EnsembleSortedVec.getSize() - 1; r >= 0; --r) {
            // This reference points into the vector, so the trace must read it before the erase.
            Station const& row = *EnsembleSortedVec.get(r);
            if (idOf(row, 1) == e1 && idOf(row, 2) == e2 && sameEnsemble(idOf(row, 0), e0)) {
                scope.sendFormattedMessage("updateEnsembleList: erase ensemble freq =%d, id =%x",
                                           static_cast<int>(row.sel.frequency), idOf(row, 0));
                (void)EnsembleSortedVec.erase(r);
                break;
            }
        }
        if (isReceivable(e))
            (void)EnsembleSortedVec.insert(e);
        else
            scope.sendFormattedMessage("updateEnsembleList: ensemble freq =%u, id =%x is not receivable",
                                       e.sel.frequency, e0);
    }
    StationList rebuilt;
    rebuilt.deviceType = 0;
    rebuilt.stationType = kOwnEnsembleListType;
    rebuilt.stations.reserve(EnsembleSortedVec.getSize());
    for (int r = 0; r < EnsembleSortedVec.getSize(); ++r)
        (void)rebuilt.stations.push_back(*EnsembleSortedVec.get(r));
    mEnsembleList = rebuilt;
}

// ---- genre list ----

void CVIVIZUTKPTunerStationServer::updateGenreList()
{
    // Starts from an empty list each time, so genres of stations that are gone drop out.
    mGenreList = TVQSortedVector<CVQString, CGenreNameComp>(false);
    for (int i = 0; i < g_stationsList.stations.getSize(); ++i) {
        Station const& s = *g_stationsList.stations.get(i);
        // Just the first genre of a station counts; stations without one add nothing.
        if (s.genre.getSize() > 0)
            (void)mGenreList.insert(CVQString(PTyNumbertoString(*s.genre.get(0))));
    }
}

// ---- signals ----

void CVIVIZUTKPTunerStationServer::sendStationList()
{
    // Builds an object with the single key "StationList". The stream must live until emitSignal
    // returns, as the signal text is taken from its buffer. The result is discarded, so a failed
    // signal is not repeated here.
    CJSONOStream text;
    text << JSONToken::BEGIN_OBJECT << "StationList" << JSONToken::COLON;
    TKPTunerStation::toJSON(text, g_stationsList);
    text << JSONToken::END_OBJECT;
    (void)emitSignal("informationStationList", text.mBegin, "sendStationList");
}

void CVIVIZUTKPTunerStationServer::sendEnsembleList()
{
    CVQTraceScope scope(sTraceSignals);
    scope.sendFormattedMessage("==> [radiomux] Build Time: %s", getBuildTime());
    CJSONOStream text;
    text << JSONToken::BEGIN_OBJECT << "EnsembleList" << JSONToken::COLON;
    TKPTunerStation::toJSON(text, mEnsembleList);
    text << JSONToken::END_OBJECT;
    (void)emitSignal("informationEnsembleList", text.mBegin, "sendEnsembleList");
}

void CVIVIZUTKPTunerStationServer::sendGenreList()
{
    CJSONOStream text;
    text << JSONToken::BEGIN_OBJECT << "GenreList" << JSONToken::COLON;
    // Passes the sorted list as a plain string vector, the form toJSON is given here.
    TKPTunerTypes::toJSON(text, static_cast<TVQVector<CVQString> const&>(mGenreList));
    text << JSONToken::END_OBJECT;
    (void)emitSignal("informationGenreList", text.mBegin, "sendGenreList");
}

// ---- browse position, names, frequencies ----

void CVIVIZUTKPTunerStationServer::syncStationIndex(Station const& station)
{
    // The first match wins. A station with fewer than three ids matches nothing and so ends at
    // index 0.
    for (int i = 0; i < g_stationsList.stations.getSize(); ++i) {
        if (sameStation(g_stationsList.stations.get(i)->sel.id, station.sel.id)) {
            g_stationCnt = i;
            return;
        }
    }
    CVQTraceScope scope(sTraceUpdate);
    scope.sendFormattedMessage("syncStationIndex: can't find the station in g_stationsList, set g_stationCnt = 0");
    g_stationCnt = 0;
}

void CVIVIZUTKPTunerStationServer::buildDisplayName(Station const& s, CVQString& out)
{
    // Cleared before s is read, so out must not be one of the station's own names.
    out = CVQString();
    // A primary service, or a station with too few ids, shows its third name, or nothing if it has
    // fewer than three.
    if (!hasThreeIds(s.sel.id) || idOf(s, 2) == 0) {
        if (s.name.getSize() >= 3)
            out = nameOf(s, 2);
        return;
    }
    // p is the primary's part of the name and c the secondary service's own part; each may stay
    // empty.
    CVQString p;
    CVQString c;
    // Takes the first matching row and the first non-empty name in the order 1, 3, 0, 2. Names 0
    // and 2 are cut to 8 characters, so "Morning Show" becomes "Morning ". The search ends at that
    // row even if all its names are empty.
    for (int r = 0; r < mPrimaryStationTable.getSize(); ++r) {
        StationIDnName const* const row = mPrimaryStationTable.get(r);
        if (row->id1 != idOf(s, 1) || !sameEnsemble(row->id0, idOf(s, 0)))
            continue;
        if (!row->name1.isEmpty())
            p = row->name1;
        else if (!row->name3.isEmpty())
            p = row->name3;
        else if (!row->name0.isEmpty())
            p = cutTo(row->name0, 8);
        else if (!row->name2.isEmpty())
            p = cutTo(row->name2, 8);
        break;
    }
    // Fallback when the table gave no name: the station's own name 3, else name 2 cut to 8. Both
    // need at least four names, although name 2 alone would need three.
    if (p.isEmpty() && s.name.getSize() >= 4) {
        if (!nameOf(s, 3).isEmpty())
            p = nameOf(s, 3);
        else if (!nameOf(s, 2).isEmpty())
            p = cutTo(nameOf(s, 2), 8);
    }
    // The own part follows the same pattern: name 5 as it is, else name 4 cut to 8.
    if (s.name.getSize() >= 6) {
        if (!nameOf(s, 5).isEmpty())
            c = nameOf(s, 5);
        else if (!nameOf(s, 4).isEmpty())
            c = cutTo(nameOf(s, 4), 8);
    }
    // The separator appears only when both parts exist; otherwise the one present stands alone,
    // and with neither the result is empty.
    if (!p.isEmpty() && !c.isEmpty())
        out = joined(p, c);
    else if (!p.isEmpty())
        out = p;
    else
        out = c;
}

bool CVIVIZUTKPTunerStationServer::isAvailableFrequency(unsigned int frequency)
{
    // Exact comparison, in the unit the selectors use. The list holds ensembles that were
    // receivable when last reported, so this answers from the latest update without asking the
    // device; an empty list gives false.
    for (int i = 0; i < mEnsembleList.stations.getSize(); ++i) {
        if (mEnsembleList.stations.get(i)->sel.frequency == frequency)
            return true;
    }
    return false;
}
