// The process-wide client of the vehicle's key/value store ("com.kestro.service.PersistentKeyValue"):
// keeps the last tuned station, the two linking switches and one record per preset there, and
// offers the (method-less) service "com.kestro.service.DABPersistency" of its own.
// Every call to the store is bounded by STORE_CALL_TIMEOUT_MS.
// Threads: blocking reads on the DAB service thread; queued preset records (queuePreset) from
// the station engine's timer thread, written by the client's own writer thread
// (CPresetWriteQueue); blocking preset writes (writePreset) on the writer thread or the
// caller's; queued writes on the dispatcher or DAB service thread. mStatus is atomic because
// all of them write it; mResp is used only by the reads, all on the DAB service thread, so no
// lock (a preset write keeps its answer to itself). instance is atomic: other threads read it
// directly; mCallsInFlight lets removeInstance wait for the calls still running on another
// thread before it deletes the instance, after it has stopped and joined the writer thread.
#pragma once

#include "app/persistence/CDabPresetPersistency.h"
#include "app/persistence/CPresetWriteQueue.h"
#include "vivizu/vivizu_api.h"

#include <atomic>
#include <cstddef>

class CJSONIStream;
class CJSONOStream;
namespace TKPTunerStation {
struct Station;
}

// The persisted last station.
struct StationSel {
    unsigned int frequency = 0;
    unsigned int ensembleId = 0;
    unsigned int serviceId = 0;
    unsigned int componentId = 0;
};

class DABPersistency {
public:
    static char const* const KV_SERVICE_NAME;
    static char const* const KV_SERVICE_PATH;
    static char const* const OWN_SERVICE_NAME;
    static char const* const OWN_SERVICE_PATH;
    // Longest answer text of the store that is read; the answers read are some tens of bytes.
    static constexpr std::size_t MAX_REPLY_TEXT = 512;
    // The time-out of every call to the store, in milliseconds. The store answers from its
    // own memory within milliseconds; a second leaves a loaded system ample room while a
    // store that does not answer holds the DAB service thread (whose reads at connect hold
    // the device's responses behind them) no longer than that per read, so the three reads
    // at connect end within a few seconds. libdbus's default, about 25 s per call, would
    // keep the last services off the bus for most of a minute.
    static constexpr unsigned int STORE_CALL_TIMEOUT_MS = 1000;

    // Created with its connection on the first call (the instance stays without one).
    // The connection is the process's shared one: the client holds a reference and starts
    // the service library if nobody has, but never ends either; their owner does.
    static DABPersistency* getInstance();
    // Clears the instance, stops and joins the preset writer (after the write in progress;
    // records not yet written are dropped), waits for the calls other threads are still
    // making on it, then unregisters the client's own service, drops its reference to the
    // connection and deletes it.
    static void removeInstance();

    bool initConnection();
    bool disConnection();

    int writeStationSelectorAsync(StationSel const& sel);
    // 0 when the call succeeded, 1 when it failed; sel changes only by a valid answer.
    int readStationSelector(StationSel& sel);
    int writeDab2fmLinkingSwitchAsync();
    int writeDab2dabLinkingSwitchAsync();
    // 0 when the call succeeded, 1 when it failed; the configured switch changes only by a
    // valid {"res":bool} answer.
    int readDab2fmLinkingSwitch();
    int readDab2dabLinkingSwitch();
    // 0 on success, 0xFFFFFFFF on failure. Blocking: never on the dispatcher thread.
    unsigned int writePreset(unsigned int driver, unsigned int slot, TKPTunerStation::Station const& station);
    unsigned int writePreset(unsigned int driver, unsigned int slot, CDabPresetPersistency::PresetInfo const& preset);
    // The same record, queued for the writer thread: returns at once, on any thread. Records
    // are written oldest first; see CPresetWriteQueue::push for a full queue.
    void queuePreset(unsigned int driver, unsigned int slot, TKPTunerStation::Station const& station);
    void queuePreset(unsigned int driver, unsigned int slot, CDabPresetPersistency::PresetInfo const& preset);
    // True while no queued record waits or is being written.
    bool presetWritesIdle() const { return mPresetWriter.idle(); }

    // The preset record alone.
    static void outputPresetJSON(CJSONOStream& out, unsigned int slot, TKPTunerStation::Station const& station);
    static void outputPresetJSON(CJSONOStream& out, unsigned int slot, CDabPresetPersistency::PresetInfo const& preset);
    // {"persistedLastSituation":sel} into the caller's stream.
    static int StationSelector2String(CJSONOStream& out, StationSel& sel);

    static void toJSON(CJSONOStream& out, StationSel const& sel);
    // The object alone.
    static void fromJSON_(CJSONIStream& in, StationSel& sel);
    // {"res": object} and {"res": bool}. Both report by the stream's error; found tells
    // whether "res" was met.
    static void fromJSON(CJSONIStream& in, StationSel& sel, bool* found = nullptr);
    static void fromJSON(CJSONIStream& in, bool& value, bool* found = nullptr);

    static void onDABPersistencyRequest(void* context, char const* method, char const* parameters, int noReplyExpected,
                                        void* userData);

    // The status of the last call to the store.
    VIVIZU_tStatus lastStatus() const { return mStatus; }
    // True while the answer of a blocking call is held; it is released before each call returns.
    bool holdsResponse() const { return mResp != nullptr; }

    static std::atomic<DABPersistency*> instance;

private:
    // Counts one call to the store for as long as it uses the instance.
    class CallScope {
    public:
        explicit CallScope(DABPersistency& client) : mClient(client) { mClient.mCallsInFlight.fetch_add(1); }
        ~CallScope() { mClient.mCallsInFlight.fetch_sub(1); }
        CallScope(CallScope const&) = delete;
        CallScope& operator=(CallScope const&) = delete;

    private:
        DABPersistency& mClient;
    };

    DABPersistency();
    ~DABPersistency();
    DABPersistency(DABPersistency const&) = delete;
    DABPersistency& operator=(DABPersistency const&) = delete;

    // Queued "write" of text; stores the status.
    VIVIZU_tStatus writeAsync(char const* text);
    // Blocking "read" or "write"; the answer stays in mResp until freeResponse().
    VIVIZU_tStatus invokeBlocking(char const* method, char const* text);
    void freeResponse();
    // Reads {"res":bool} of a switch read into value; false when the answer is to be left alone.
    bool readSwitchAnswer(char const* who, bool& value);
    // Blocking "write" of a finished {key: record} text; its answer is its own.
    unsigned int writePresetText(bool fromStoredPreset, char const* text);
    void queuePresetText(bool fromStoredPreset, unsigned int driver, unsigned int slot, CJSONOStream const& text);

    std::atomic<VIVIZU_tStatus> mStatus;
    std::atomic<int> mCallsInFlight{0};
    VIVIZU_tResponse* mResp;
    VIVIZU_tRegistration mRegistration;
    VIVIZU_tConnection mConnection;
    // Last: its thread starts once everything it uses is there, and it is stopped first.
    CPresetWriteQueue mPresetWriter;
};
