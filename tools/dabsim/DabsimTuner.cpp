/*
 * Simulates a DAB tuner on top of a band of ensembles and services. The constructor creates a
 * server for each served interface and a client for each other one, start() runs the connection
 * loop on its own thread, and requests then arrive in the on... handlers. These answer at once,
 * while the end of a tune is sent later through the scheduler. Handlers, delayed actions and
 * control calls share the band, the current index and the stored settings under mMutex; the
 * private helpers expect the caller to hold it already.
 */
#include "tools/dabsim/DabsimTuner.h"

#include <chrono>

namespace dabsim {

namespace {

const unsigned int DAB = TKPTunerTypes::DEVICE_TYPE_DAB;
const unsigned int FLAGS_TUNING = 0xF0000;
const unsigned int FLAGS_TUNED = 0x60000;
const unsigned int TYPE_PRIMARY_SERVICE = 0x11; // receivable, primary service
const unsigned int TYPE_ENSEMBLE = 0x05;        // receivable, ensemble
const unsigned int TYPE_AUTOSTORE = 0x13;       // receivable primary services found by a refresh
const unsigned int NAME_COUNT = 10;
// Enough entries to carry any list past one fragment (4040 payload bytes).
const int LONG_LIST = 700;

// Labels travel as the device pads them: blanks up to the label width.
CVQString padded(const std::string& text, size_t width)
{
    std::string out = text;
    if (out.size() < width) {
        out.append(width - out.size(), ' ');
    }
    return CVQString(out.c_str());
}

// Packs the arguments, in order, into one payload. Callers pass the request for its own response
// and null for information that answers no particular request.
template <class... A>
void reply(SimServer& server, unsigned int id, const RequestRef* request, const A&... args)
{
    server.answer(id, encode(args...), request);
}

} // namespace

// Everything is wired up here, before start() runs the connection loop, so no request can meet a
// server without its handler or first attributes.
Tuner::Tuner(const Band& band, unsigned int tuneDelayMs, Pool pool) : mBand(band), mTuneDelayMs(tuneDelayMs)
{
    for (const InterfaceInfo* info : allInterfaces()) {
        if (info->served) {
            mServers[info->which].reset(new SimServer(*info, mRecorder, mFaults, mScheduler));
            (void)mConnection.add(*mServers[info->which]);
            // Remembered so that registerInterface() and unregisterInterface() can refuse a call
            // that would change nothing.
            mRegistered[info->which] = true;
        } else {
            mClients[info->which].reset(new SimClient(*info, mRecorder));
            (void)mConnection.add(*mClients[info->which]);
        }
    }
    // The handlers lock mMutex themselves, so these lambdas only forward.
    server(Iface::Station).setHandler([this](const CXRBIStream& s, const RequestRef& r) { onStation(s, r); });
    server(Iface::TunerControl).setHandler([this](const CXRBIStream& s, const RequestRef& r) { onTunerControl(s, r); });
    server(Iface::Announcement).setHandler([this](const CXRBIStream& s, const RequestRef& r) { onAnnouncement(s, r); });
    server(Iface::FollowingMaster).setHandler([this](const CXRBIStream& s, const RequestRef& r) {
        onFollowingMaster(s, r);
    });
    if (pool == Pool::Double) {
        // The background tuner keeps the lists: a new subscriber has them at once.
        server(Iface::Station)
            .setGreeting(TKPTunerStation::UPD_ID_informationStationList, [this](const SPartyID& client) {
                // The greeting runs outside the handlers and reads mBand, which loadBand() can
                // replace, so it needs the lock as well. The lists are addressed to the new client
                // alone.
                std::lock_guard<std::mutex> lock(mMutex);
                sendStationLists(nullptr, &client);
            });
    }
    // These must be set before setInitialAttributes(), which encodes mCodingData into an
    // attribute.
    mCodingData.regionCode = TKPDabTunerControl::RegionCode(0);
    mCodingData.codingFlags = 0x601F;
    setInitialAttributes();
}

// stop() has to join mLoop here, because destroying a std::thread that is still joinable
// terminates the process.
Tuner::~Tuner()
{
    stop();
}

// at() throws for an interface that dabsim does not serve, so push() and the register calls test
// info.served before they come here.
SimServer& Tuner::server(Iface which)
{
    return *mServers.at(which);
}

// Returns true once the connection is live and every server has a party. It returns false after
// about ten seconds without a live connection, or when a server was left without a party. In both
// failure cases the loop thread may still be running, and stop() ends it.
bool Tuner::start()
{
    mLoop = std::thread([this] { (void)mConnection.start(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Servers register before the clients go live, so a running
        // connection has tried every registration.
        if (mConnection.getMainLoopChannel() >= 1 && mConnection.isRunning()) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // The state is polled, with a short sleep so that the wait does not take a whole processor
        // core.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The control thread already runs and may unregister an interface as soon
    // as "dabsim ready" is out: read the parties under its lock.
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& entry : mServers) {
        if (entry.second->getServerParty().isNone()) {
            return false;
        }
    }
    return true;
}

// Must not be called with mMutex held: the scheduler waits for a running action, and that action
// may itself be waiting for mMutex. A second call is harmless, since mLoop is no longer joinable
// after the first.
void Tuner::stop()
{
    // Delayed answers refer to the servers: none may run once they go.
    mScheduler.stop();
    if (mLoop.joinable()) {
        (void)mConnection.stop(0);
        mLoop.join();
    }
}

// Flattens the band into one list, ensemble by ensemble. With two services in the first ensemble
// and three in the second, index 2 is {1, 0}. mCurrent and the result of find() are indexes into
// this order, so they mean something only for the band they were computed from.
std::vector<Tuner::Position> Tuner::positions() const
{
    std::vector<Position> out;
    for (size_t e = 0; e < mBand.size(); ++e) {
        for (size_t s = 0; s < mBand[e].services.size(); ++s) {
            out.push_back({e, s});
        }
    }
    return out;
}

// The id list holds the ensemble word, the service's sid and a zero, in that order. find() relies
// on the first two positions when a client sends a selector back.
TKPTunerStation::StationSelector Tuner::selector(const Position& p) const
{
    const Ensemble& e = mBand[p.ensemble];
    TVQVector<unsigned int> ids;
    (void)ids.push_back(ensembleWord(e));
    (void)ids.push_back(e.services[p.service].sid);
    (void)ids.push_back(0);
    return TKPTunerStation::StationSelector(DAB, e.frequency, ids);
}

TKPTunerStation::Station Tuner::station(const Position& p, unsigned int flags) const
{
    const Service& service = mBand[p.ensemble].services[p.service];
    TKPTunerStation::Station s;
    s.sel = selector(p);
    s.stationType = TYPE_PRIMARY_SERVICE;
    (void)s.name.push_back(padded(service.label, 16));
    (void)s.name.push_back(padded(service.shortLabel, 8));
    // The name list has a fixed length of NAME_COUNT: the two labels are followed by eight empty
    // strings.
    while (static_cast<unsigned int>(s.name.getSize()) < NAME_COUNT) {
        (void)s.name.push_back(CVQString());
    }
    // A service without text gets no metadata entry at all, rather than an empty one.
    if (!service.text.empty()) {
        TKPTunerStation::Metadata text;
        text.type = 1;
        text.str = service.text.c_str();
        (void)s.meta.push_back(text);
    }
    (void)s.genre.push_back(service.genre);
    (void)s.genre.push_back(service.genre2);
    s.flags = flags;
    for (unsigned int q : service.quality) {
        (void)s.quality.push_back(q);
    }
    return s;
}

// Returns the index in positions() of the first service that fits the selector, or -1 when none
// does.
int Tuner::find(const TKPTunerStation::StationSelector& sel) const
{
    const std::vector<Position> all = positions();
    for (size_t i = 0; i < all.size(); ++i) {
        const Ensemble& e = mBand[all[i].ensemble];
        // The size test comes first, because both id.get(1) here and id.get(0) below need at least
        // two entries.
        if (sel.id.getSize() < 2 || *sel.id.get(1) != e.services[all[i].service].sid) {
            continue;
        }
        // The ensemble part decides; a frequency of 0 or a low byte of 0 leaves it open.
        const unsigned int word = *sel.id.get(0);
        // The upper 16 bits must equal the ensemble id and the lowest byte the ecc. For example
        // 0x10E100E0 asks for id 0x10E1 with ecc 0xE0, while 0x10E10000 accepts that id with any
        // ecc. Bits 8 to 15 are not compared.
        if ((word >> 16) == e.id && ((word & 0xFF) == 0 || (word & 0xFF) == e.ecc) &&
            (sel.frequency == 0 || sel.frequency == e.frequency)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Reports the service at mCurrent, with flags that tell whether the tune is still pending or done.
// An index outside the band, as with an empty band, sends nothing.
void Tuner::sendCurrentStation()
{
    const std::vector<Position> all = positions();
    if (mCurrent < 0 || static_cast<size_t>(mCurrent) >= all.size()) {
        return;
    }
    const TKPTunerStation::Station s = station(all[static_cast<size_t>(mCurrent)], mTuned ? FLAGS_TUNED : FLAGS_TUNING);
    reply(server(Iface::Station), TKPTunerStation::UPD_ID_informationCurrentStation, nullptr, s);
}

// Reports the new station as tuning at once and as tuned after mTuneDelayMs. The index must come
// from the present positions(), and the caller holds mMutex.
void Tuner::beginTune(int index)
{
    mCurrent = index;
    mTuned = false;
    // Each tune takes a new number, and the delayed action keeps its own copy. If one tune takes 5
    // and a second takes 6 before the delay is over, the first action finds 6 instead of 5 and
    // does nothing. An abort and loadBand() raise the number for the same effect.
    const unsigned int generation = ++mGeneration;
    sendCurrentStation();
    mScheduler.after(mTuneDelayMs, [this, generation] {
        // The action runs on the scheduler's thread after the caller has let go of its lock, so it
        // takes its own. Even with a delay of 0 it therefore waits until the handler that began
        // the tune has finished.
        std::lock_guard<std::mutex> lock(mMutex);
        if (generation != mGeneration) {
            return; // another tune or an abort came first
        }
        mTuned = true;
        sendCurrentStation();
        const std::vector<Position> all = positions();
        if (static_cast<size_t>(mCurrent) < all.size()) {
            const TKPTunerStation::StationSelector sel = selector(all[static_cast<size_t>(mCurrent)]);
            // The announcement interface has a selector type of its own, so the fields are copied
            // one by one. Its current station changes only here, when the tune is done, and not
            // while tuning.
            TKPTunerAnnouncement::Station current;
            current.sel.deviceType = sel.deviceType;
            current.sel.frequency = sel.frequency;
            current.sel.id = sel.id;
            current.activeSource = true;
            server(Iface::Announcement).setAttribute(TKPTunerAnnouncement::UPD_ID_currentStation, encode(current));
        }
    });
}

// Sends one list of all ensembles, then one list of services per ensemble: a band of three
// ensembles gives four messages. An ensemble without services still gets its list, an empty one.
// The caller passes either the request that asked for the lists or, for a greeting, the client in
// to.
void Tuner::sendStationLists(const RequestRef* request, const SPartyID* to)
{
    using namespace TKPTunerStation;
    SimServer& stations = server(Iface::Station);
    // A configured Long fault asks for lists that need more than one fragment.
    const bool padLists = stations.faultFor(UPD_ID_informationStationList, request).kind == FaultKind::Long;
    StationList ensembles;
    ensembles.deviceType = DAB;
    ensembles.stationType = TYPE_ENSEMBLE;
    for (const Ensemble& e : mBand) {
        Station s;
        TVQVector<unsigned int> ids;
        (void)ids.push_back(ensembleWord(e));
        (void)ids.push_back(0);
        (void)ids.push_back(0);
        s.sel = StationSelector(DAB, e.frequency, ids);
        s.stationType = TYPE_ENSEMBLE;
        (void)s.name.push_back(padded(e.label, 16));
        (void)ensembles.stations.push_back(s);
    }
    stations.answer(UPD_ID_informationStationList, encode(ensembles), request, to);
    const std::vector<Position> all = positions();
    for (size_t e = 0; e < mBand.size(); ++e) {
        StationList services;
        services.deviceType = DAB;
        services.stationType = TYPE_PRIMARY_SERVICE;
        for (const Position& p : all) {
            if (p.ensemble == e) {
                (void)services.stations.push_back(station(p, 0));
            }
        }
        // Repeats the first service until the list has 700 / 10 = 70 entries, so three services
        // gain 67 copies. A station carries many more fields than a version number, so a tenth of
        // LONG_LIST is used. The test for a size above 0 keeps get(0) from being used on an empty
        // list.
        while (padLists && services.stations.getSize() > 0 && services.stations.getSize() < LONG_LIST / 10) {
            (void)services.stations.push_back(*services.stations.get(0));
        }
        stations.answer(UPD_ID_informationStationList, encode(services), request, to);
    }
}

// Gives the attributes a first value, so that they hold something before any request sets them. It
// is called from the constructor, before the connection runs, and so takes no lock.
void Tuner::setInitialAttributes()
{
    using namespace TKPDabTunerControl;
    SimServer& control = server(Iface::TunerControl);
    control.setAttribute(UPD_ID_deviceState, encode(DeviceState(1)));
    control.setAttribute(UPD_ID_DAB2DABLinkingSwitch, encode(false));
    control.setAttribute(UPD_ID_dynamicRangeControlSwitch, encode(false));
    control.setAttribute(UPD_ID_codingData, encode(mCodingData));
    // An empty list is a proper value here: no module errors.
    control.setAttribute(UPD_ID_hwError, encode(TVQVector<ModuleError>()));
    DateAndTime now;
    now.date.year = 2026;
    now.date.month = 12;
    now.date.day = 16;
    now.time.hour = 12;
    control.setAttribute(UPD_ID_referenceTime, encode(now));
    control.setAttribute(UPD_ID_lBandSwitch, encode(false));
    TVQVector<TunerState> states;
    TunerState main;
    main.role = TunerRole(0);
    // The tuner starts on the first ensemble's frequency, or 0 when the band is empty.
    main.frequency.frequency = mBand.empty() ? 0 : mBand[0].frequency;
    main.frequency.locked = true;
    main.audio.valid = true;
    (void)states.push_back(main);
    control.setAttribute(UPD_ID_tunerState, encode(states));
    TVQVector<TunerQuality> qualities;
    TunerQuality quality;
    quality.ensemble = 80;
    quality.audio = 75;
    (void)qualities.push_back(quality);
    control.setAttribute(UPD_ID_tunerQuality, encode(qualities));
    control.setAttribute(UPD_ID_diagSwitch, encode(false));

    SimServer& master = server(Iface::FollowingMaster);
    master.setAttribute(TKPTunerFollowingMaster::UPD_ID_followingSwitch, encode(true));
    TKPTunerFollowingMaster::FollowingState state;
    state.master = TKPTunerTypes::DeviceType(DAB);
    state.slave = TKPTunerTypes::DeviceType(0);
    master.setAttribute(TKPTunerFollowingMaster::UPD_ID_followingState, encode(state));
    // The suffix makes this an unsigned int, the same type that the handler for new coding flags
    // encodes later.
    master.setAttribute(TKPTunerFollowingMaster::UPD_ID_codingFlags, encode(0u));
    master.setAttribute(TKPTunerFollowingMaster::UPD_ID_correlationDataList,
                        encode(TVQVector<TKPTunerFollowingMaster::CorrelationData>()));
    master.setAttribute(TKPTunerFollowingMaster::UPD_ID_followingModes, encode(mFollowingModes));

    SimServer& announcement = server(Iface::Announcement);
    announcement.setAttribute(TKPTunerAnnouncement::UPD_ID_filters, encode(mFilters));
    announcement.setAttribute(TKPTunerAnnouncement::UPD_ID_announcements,
                              encode(TVQVector<TKPTunerAnnouncement::Announcement>()));
    TKPTunerAnnouncement::Station current;
    TKPTunerAnnouncement::TunerState tuner;
    const std::vector<Position> all = positions();
    // Both structures start out on the first service of the band. With an empty band they keep
    // their default values and are still published below.
    if (!all.empty()) {
        const TKPTunerStation::StationSelector sel = selector(all[0]);
        current.sel.deviceType = tuner.sel.deviceType = sel.deviceType;
        current.sel.frequency = tuner.sel.frequency = sel.frequency;
        current.sel.id = tuner.sel.id = sel.id;
        current.activeSource = true;
        tuner.flags = FLAGS_TUNED;
    }
    announcement.setAttribute(TKPTunerAnnouncement::UPD_ID_currentStation, encode(current));
    announcement.setAttribute(TKPTunerAnnouncement::UPD_ID_tunerState, encode(tuner));
}

// Serves tune, seek, abort, update and source requests. A payload that cannot be read in full gets
// no answer and changes nothing.
void Tuner::onStation(const CXRBIStream& s, const RequestRef& r)
{
    using namespace TKPTunerStation;
    SimServer& stations = server(Iface::Station);
    std::lock_guard<std::mutex> lock(mMutex);
    switch (s.getUpdateId()) {
    case UPD_ID_requestStartTune: {
        StationSelector sel;
        unsigned int handle = 0;
        if (!XRBCodec::readAll(s, sel, handle)) {
            return;
        }
        const int index = find(sel);
        // The response goes out before beginTune() sends the station, so the client learns the
        // result of its request first. A selector that find() does not know is refused, and the
        // current station or pending tune stays as it was.
        reply(stations, UPD_ID_responseStartTune, &r, handle,
              index < 0 ? TKPTunerTypes::FEEDBACK_INVALID_PARAMETERS : TKPTunerTypes::FEEDBACK_SUCCESS);
        if (index >= 0) {
            beginTune(index);
        }
        return;
    }
    case UPD_ID_requestControlSeek: {
        SeekMode mode{};
        unsigned char step = 0;
        unsigned int param = 0;
        unsigned int handle = 0;
        if (!XRBCodec::readAll(s, mode, step, param, handle)) {
            return;
        }
        const int n = static_cast<int>(positions().size());
        // Modes 1 and 2 step forwards and backwards through positions(). n must be above 0 because
        // it is the divisor below.
        if ((mode == 1 || mode == 2) && n > 0) {
            // A step of 0 counts as one service.
            const int by = step == 0 ? 1 : step;
            // Wraps around at both ends. In C++ the remainder of a negative number is not
            // positive, hence the added n: from index 0, 7 steps back among 5 services give -7 % 5
            // = -2, then -2 + 5 = 3.
            const int next = ((mode == 1 ? mCurrent + by : mCurrent - by) % n + n) % n;
            reply(stations, UPD_ID_responseControlSeek, &r, handle, TKPTunerTypes::FEEDBACK_SUCCESS);
            SeekData seek;
            seek.mode = mode;
            seek.frequency = mBand[positions()[static_cast<size_t>(next)].ensemble].frequency;
            reply(stations, UPD_ID_informationSeek, nullptr, seek);
            beginTune(next);
        } else if (mode == 9) {
            // Mode 9 reports the frequency of each ensemble in turn and then all services of the
            // band in a single list. The current station is not touched.
            reply(stations, UPD_ID_responseControlSeek, &r, handle, TKPTunerTypes::FEEDBACK_SUCCESS);
            for (const Ensemble& e : mBand) {
                SeekData seek;
                seek.mode = mode;
                seek.frequency = e.frequency;
                reply(stations, UPD_ID_informationSeek, nullptr, seek);
            }
            StationList found;
            found.deviceType = DAB;
            found.stationType = TYPE_AUTOSTORE;
            for (const Position& p : positions()) {
                (void)found.stations.push_back(station(p, 0));
            }
            reply(stations, UPD_ID_informationStationList, nullptr, found);
        } else if (mode == 0) {
            reply(stations, UPD_ID_responseControlSeek, &r, handle, TKPTunerTypes::FEEDBACK_SUCCESS);
        } else if (mode == 1 || mode == 2) {
            reply(stations, UPD_ID_responseControlSeek, &r, handle, TKPTunerTypes::FEEDBACK_NO_EFFECT); // no stations
        } else {
            reply(stations, UPD_ID_responseControlSeek, &r, handle, TKPTunerTypes::FEEDBACK_NOT_SUPPORTED);
        }
        return;
    }
    case UPD_ID_requestAbortTune: {
        TKPTunerTypes::DeviceType device{};
        unsigned int handle = 0;
        if (!XRBCodec::readAll(s, device, handle)) {
            return;
        }
        // mTuned is false from beginTune() until its delayed action has run, so it tells whether
        // there is a tune to abort.
        const bool running = !mTuned;
        if (running) {
            ++mGeneration; // the pending tuned information is not sent
        }
        reply(stations, UPD_ID_responseAbortTune, &r, handle,
              running ? TKPTunerTypes::FEEDBACK_SUCCESS : TKPTunerTypes::FEEDBACK_NO_EFFECT);
        return;
    }
    case UPD_ID_requestForceUpdate: {
        unsigned int id = 0;
        if (!XRBCodec::readAll(s, id)) {
            return;
        }
        // Only these two kinds of information can be asked for again; another id is ignored
        // without an answer. The station lists carry the request along, the current station does
        // not.
        if (id == UPD_ID_informationCurrentStation) {
            sendCurrentStation();
        } else if (id == UPD_ID_informationStationList) {
            sendStationLists(&r);
        }
        return;
    }
    case UPD_ID_requestSetSourceActivity: {
        SourceActivity activity{};
        unsigned char number = 0;
        unsigned int handle = 0;
        // The activity and number are read only to check the payload and to reach the handle;
        // nothing is stored.
        if (XRBCodec::readAll(s, activity, number, handle)) {
            reply(stations, UPD_ID_responseSetSourceActivity, &r, handle, TKPTunerTypes::FEEDBACK_SUCCESS);
        }
        return;
    }
    default:
        return;
    }
}

// Requests that set a switch or the coding data store the value as an attribute and get no
// response of their own. Requests that get something are answered with a reply. flag, a and b are
// shared as read buffers by the cases below.
void Tuner::onTunerControl(const CXRBIStream& s, const RequestRef& r)
{
    using namespace TKPDabTunerControl;
    SimServer& control = server(Iface::TunerControl);
    std::lock_guard<std::mutex> lock(mMutex);
    const bool padLists = control.faultFor(UPD_ID_responseStatusFirmwareVersions, &r).kind == FaultKind::Long;
    bool flag = false;
    unsigned int a = 0;
    unsigned int b = 0;
    switch (s.getUpdateId()) {
    case UPD_ID_requestGetPoolVersion:
        reply(control, UPD_ID_responseStatusPoolVersion, &r, VersionNumber{4, 2, 0});
        return;
    case UPD_ID_requestGetRequiredFirmwareVersion:
        reply(control, UPD_ID_responseStatusRequiredFirmwareVersion, &r, VersionNumber{3, 1, 7});
        return;
    case UPD_ID_requestGetFirmwareVersions: {
        TVQVector<VersionNumber> versions;
        (void)versions.push_back(VersionNumber{3, 1, 7});
        (void)versions.push_back(VersionNumber{1, 4, 2});
        // Under a Long fault the list grows from 2 to 700 entries. The last number of each added
        // version is its index, 2 to 699, which fits an unsigned short and makes lost or swapped
        // entries visible.
        while (padLists && versions.getSize() < LONG_LIST) {
            (void)versions.push_back(VersionNumber{0, 0, static_cast<unsigned short>(versions.getSize())});
        }
        reply(control, UPD_ID_responseStatusFirmwareVersions, &r, versions);
        return;
    }
    case UPD_ID_requestSwapTunerRoles: {
        TunerRole role1{};
        TunerRole role2{};
        if (XRBCodec::readAll(s, role1, role2, flag)) {
            // The roles come back crossed: a request with role1 and role2 is answered with role2
            // first, then role1. No state changes.
            reply(control, UPD_ID_responseSwapTunerRoles, &r, TKPDabTunerControl::Tuner(role2),
                  TKPDabTunerControl::Tuner(role1));
        }
        return;
    }
    case UPD_ID_requestSetDAB2DABLinkingSwitch:
        if (XRBCodec::readAll(s, flag)) {
            control.setAttribute(UPD_ID_DAB2DABLinkingSwitch, encode(flag));
        }
        return;
    case UPD_ID_requestSetDynamicRangeControlSwitch:
        if (XRBCodec::readAll(s, flag)) {
            control.setAttribute(UPD_ID_dynamicRangeControlSwitch, encode(flag));
        }
        return;
    case UPD_ID_requestSetLBandSwitch:
        if (XRBCodec::readAll(s, flag)) {
            control.setAttribute(UPD_ID_lBandSwitch, encode(flag));
        }
        return;
    case UPD_ID_requestSetDiagSwitch:
        if (XRBCodec::readAll(s, flag)) {
            control.setAttribute(UPD_ID_diagSwitch, encode(flag));
        }
        return;
    case UPD_ID_requestSetRegionCode: {
        RegionCode region{};
        if (XRBCodec::readAll(s, region, a)) {
            // Both fields are kept together because they are published as one attribute, so each
            // change sends the pair.
            mCodingData.regionCode = region;
            mCodingData.codingFlags = a;
            control.setAttribute(UPD_ID_codingData, encode(mCodingData));
        }
        return;
    }
    case UPD_ID_requestSetFrequencyLabel: {
        CVQString label;
        if (XRBCodec::readAll(s, label)) {
            // Kept as sent and not published as an attribute; the client reads it back with the
            // request below.
            mFrequencyLabel = label;
        }
        return;
    }
    case UPD_ID_requestGetFrequencyLabel:
        reply(control, UPD_ID_responseFrequencyLabel, &r, mFrequencyLabel);
        return;
    case UPD_ID_requestSetTunerParameter:
        if (XRBCodec::readAll(s, a, b)) {
            // The value is stored under the parameter's number. The get request below returns the
            // number with the value, so a client can match the two.
            mTunerParameters[a] = b;
        }
        return;
    case UPD_ID_requestGetTunerParameter:
        if (XRBCodec::readAll(s, a)) {
            reply(control, UPD_ID_responseTunerParameter, &r, a, mTunerParameters[a]);
        }
        return;
    default:
        return; // the frequency table is taken without an answer
    }
}

// Only the filters have a lasting effect here. Abort and start tune are acknowledged with success
// once their payload has been read, but they do not touch mCurrent or a pending tune.
void Tuner::onAnnouncement(const CXRBIStream& s, const RequestRef& r)
{
    using namespace TKPTunerAnnouncement;
    SimServer& announcement = server(Iface::Announcement);
    std::lock_guard<std::mutex> lock(mMutex);
    unsigned int handle = 0;
    switch (s.getUpdateId()) {
    case UPD_ID_requestSetFilter: {
        Filter filter;
        if (!XRBCodec::readAll(s, filter, handle)) {
            return;
        }
        // One filter per source and type: a new one replaces the old.
        int i = 0;
        // Stops at the filter with the same source and type, or at getSize() when there is none.
        // The position then decides between replacing and appending, so the list never gains a
        // second filter for one pair.
        while (i < mFilters.getSize() &&
               !(mFilters.get(i)->source == filter.source && mFilters.get(i)->type == filter.type)) {
            ++i;
        }
        if (i < mFilters.getSize()) {
            *mFilters.get(i) = filter;
        } else {
            (void)mFilters.push_back(filter);
        }
        // The client gets its response first and the changed filter list after it.
        reply(announcement, UPD_ID_responseSetFilter, &r, handle, TKPTunerTypes::FEEDBACK_SUCCESS);
        announcement.setAttribute(UPD_ID_filters, encode(mFilters));
        return;
    }
    case UPD_ID_requestAbort: {
        StationSelector sel;
        AnnouncementType type{};
        if (XRBCodec::readAll(s, sel, type, handle)) {
            reply(announcement, UPD_ID_responseAbort, &r, handle, TKPTunerTypes::FEEDBACK_SUCCESS);
        }
        return;
    }
    case UPD_ID_requestStartTune: {
        StationSelector sel;
        bool block = false;
        if (XRBCodec::readAll(s, sel, block, handle)) {
            reply(announcement, UPD_ID_responseStartTune, &r, handle, TKPTunerTypes::FEEDBACK_SUCCESS);
        }
        return;
    }
    default:
        return; // unblocking has no answer
    }
}

// Set requests here get no response: the switch, coding flags, correlation data and modes show up
// as attributes, while engineering parameters are only stored and have to be asked for.
void Tuner::onFollowingMaster(const CXRBIStream& s, const RequestRef& r)
{
    using namespace TKPTunerFollowingMaster;
    SimServer& master = server(Iface::FollowingMaster);
    std::lock_guard<std::mutex> lock(mMutex);
    switch (s.getUpdateId()) {
    case UPD_ID_requestSetFollowingSwitch: {
        bool enable = false;
        if (XRBCodec::readAll(s, enable)) {
            master.setAttribute(UPD_ID_followingSwitch, encode(enable));
        }
        return;
    }
    case UPD_ID_requestSetCodingFlags: {
        unsigned int flags = 0;
        if (XRBCodec::readAll(s, flags)) {
            master.setAttribute(UPD_ID_codingFlags, encode(flags));
        }
        return;
    }
    case UPD_ID_requestSetCorrelationDataList: {
        TVQVector<CorrelationData> list;
        if (XRBCodec::readAll(s, list)) {
            master.setAttribute(UPD_ID_correlationDataList, encode(list));
        }
        return;
    }
    case UPD_ID_requestSetFollowingMode: {
        FollowingMode mode;
        bool enable = false;
        if (!XRBCodec::readAll(s, mode, enable)) {
            return;
        }
        // A negative index means that the mode is not in the list. Enabling a listed mode or
        // disabling an unlisted one leaves the list alone, so a mode appears at most once. The
        // attribute is set again in either case.
        const int at = mFollowingModes.find(mode);
        if (enable && at < 0) {
            (void)mFollowingModes.push_back(mode);
        } else if (!enable && at >= 0) {
            (void)mFollowingModes.erase(at);
        }
        master.setAttribute(UPD_ID_followingModes, encode(mFollowingModes));
        return;
    }
    case UPD_ID_requestSetEngineeringParam: {
        EngineeringParam param{};
        unsigned int value = 0;
        if (XRBCodec::readAll(s, param, value)) {
            mEngineeringParameters[param] = value;
        }
        return;
    }
    case UPD_ID_requestGetEngineeringParam: {
        EngineeringParam param{};
        if (XRBCodec::readAll(s, param)) {
            // The parameter is sent back in front of its value, since this request carries no
            // handle to match the answer by.
            reply(master, UPD_ID_responseGetEngineeringParam, &r, param, mEngineeringParameters[param]);
        }
        return;
    }
    default:
        return; // debug events are taken without an answer
    }
}

// Replaces the band and puts the tuner on its first service, as already tuned. Nothing is sent
// from here; clients see the new services when they next ask for an update, tune or seek. The
// empty string means success.
std::string Tuner::loadBand(const Band& band)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mBand = band;
    // A tune still pending from the old band must not report, as its index belongs to the old list
    // of services.
    ++mGeneration;
    mCurrent = 0;
    mTuned = true;
    return std::string();
}

// Changes the first service with this sid in band order; a later one with the same sid in another
// ensemble keeps its quality. Returns an empty string on success, otherwise the reason.
std::string Tuner::setQuality(unsigned int sid, const std::vector<unsigned int>& quality)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const std::vector<Position> all = positions();
    for (size_t i = 0; i < all.size(); ++i) {
        Service& service = mBand[all[i].ensemble].services[all[i].service];
        if (service.sid == sid) {
            service.quality = quality;
            // A change is sent only for the station that is tuned. During a tune nothing is sent
            // here, because the delayed report reads the band again and picks up the new values.
            if (static_cast<int>(i) == mCurrent && mTuned) {
                sendCurrentStation();
            }
            return std::string();
        }
    }
    return "no service with that sid";
}

// Applies from the next tune on; one already scheduled keeps its delay.
void Tuner::setTuneDelay(unsigned int ms)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mTuneDelayMs = ms;
}

// Sends a payload that the caller has already encoded, without decoding it here. Attributes go
// through setAttribute(), responses go out without a request to refer to, and requests are turned
// down. Returns an empty string on success, otherwise the reason.
std::string Tuner::push(const InterfaceInfo& info, const IdInfo& id, const Bytes& payload)
{
    if (!info.served) {
        return "dabsim is a client of this interface";
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (id.kind == IdKind::Attribute) {
        server(info.which).setAttribute(id.id, payload);
    } else if (id.kind == IdKind::Response) {
        server(info.which).answer(id.id, payload);
    } else {
        return "a request is not pushed";
    }
    return std::string();
}

// Returns -1 when dabsim has no client for the interface, otherwise the result of the client's
// request(). No lock is needed for the lookup, as mClients is filled in the constructor and not
// changed afterwards.
int Tuner::send(const InterfaceInfo& info, unsigned int id, const Bytes& payload)
{
    const auto it = mClients.find(info.which);
    return it == mClients.end() ? -1 : it->second->request(id, payload);
}

// Takes the interface off the connection but keeps its server object in mServers, so
// registerInterface() can add the same one again with its handler still set.
std::string Tuner::unregisterInterface(const InterfaceInfo& info)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!info.served) {
        return "dabsim does not serve this interface";
    }
    if (!mRegistered[info.which]) {
        return "not registered";
    }
    (void)mConnection.remove(server(info.which));
    mRegistered[info.which] = false;
    return std::string();
}

std::string Tuner::registerInterface(const InterfaceInfo& info)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!info.served) {
        return "dabsim does not serve this interface";
    }
    if (mRegistered[info.which]) {
        return "already registered";
    }
    (void)mConnection.add(server(info.which));
    mRegistered[info.which] = true;
    // A server without a party after add() was not accepted, the same test that start() makes for
    // all servers.
    return server(info.which).getServerParty().isNone() ? "the broker refused the registration" : std::string();
}

} // namespace dabsim
