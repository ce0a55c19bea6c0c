/*
 * Sets up and tears down the single client of the key/value store and moves the last station to
 * and from the store as JSON text. getInstance() creates and connects the client on first use.
 * removeInstance() undoes this in a fixed order: the writer stops, running calls end, the service
 * and connection are given up, and the object is deleted. Station writes go through writeAsync()
 * without waiting for an answer, while reads go through invokeBlocking(), which parks the answer
 * in mResp until freeResponse(). Both leave their status in mStatus, and the station calls hold a
 * CallScope so that removal waits for them.
 */
#include "app/persistence/DABPersistency.h"

#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CJSONIStream.h"
#include "vivizu/classes/CJSONOStream.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {
CVQTraceScopeDef sTraceInit("radiomux_DABPersistency", "initConnection");
// Shared by disConnection() and by removeInstance(), which reports its unwritten records under it.
CVQTraceScopeDef sTraceDisconnect("radiomux_DABPersistency", "disConnection");
CVQTraceScopeDef sTraceWriteSel("radiomux_DABPersistency", "writeStationSelector");
CVQTraceScopeDef sTraceReadSel("radiomux_DABPersistency", "readStationSelector");

// Flushes after each text, so the line appears at once even when stdout is a pipe or a file and
// therefore fully buffered.
void say(char const* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}
} // namespace

char const* const DABPersistency::KV_SERVICE_NAME = "com.kestro.service.PersistentKeyValue";
char const* const DABPersistency::KV_SERVICE_PATH = "/com/kestro/service/PersistentKeyValue";
char const* const DABPersistency::OWN_SERVICE_NAME = "com.kestro.service.DABPersistency";
char const* const DABPersistency::OWN_SERVICE_PATH = "/com/kestro/service/DABPersistency";
std::atomic<DABPersistency*> DABPersistency::instance{nullptr};

// The writer's function drops the result of writePresetText(). The queue has already removed the
// record by then, so a failed write is not tried again from here.
DABPersistency::DABPersistency()
    : mStatus(0),
      mResp(nullptr),
      mRegistration(nullptr),
      mConnection(nullptr),
      mPresetWriter([this](CPresetWriteQueue::Record const& record) {
          (void)writePresetText(record.fromStoredPreset, record.text.c_str());
      })
{
}

DABPersistency::~DABPersistency()
{
    // Nothing may write through a client that goes.
    (void)mPresetWriter.stop();
    freeResponse();
}

// The pointer is published only after the connection attempt, so a thread that reads instance
// directly doesn't meet a client still being set up. A failed attempt is published too, and later
// calls return that client without connecting again.
DABPersistency* DABPersistency::getInstance()
{
    DABPersistency* client = instance.load();
    if (client == nullptr) {
        client = new DABPersistency();
        (void)client->initConnection();
        instance.store(client);
    }
    return client;
}

void DABPersistency::removeInstance()
{
    // Taking the pointer out in one atomic step means that a second removal finds null and
    // returns, and that getInstance() no longer hands out this client.
    DABPersistency* const client = instance.exchange(nullptr);
    if (client == nullptr) {
        return;
    }
    // The writer thread first: it ends after the write in progress, which is bounded.
    std::size_t const unwritten = client->mPresetWriter.stop();
    if (unwritten != 0) {
        CVQTraceScope scope(sTraceDisconnect);
        scope.sendFormattedWarning("DABPersistency::removeInstance: %u preset records not written",
                                   static_cast<unsigned int>(unwritten));
    }
    // Another thread may be in a call right now (a read on the DAB service thread, or a
    // blocking preset write): it keeps the instance until its call is done, which ends by
    // STORE_CALL_TIMEOUT_MS at the latest.
    while (client->mCallsInFlight.load() != 0) {
        ::usleep(1000);
    }
    (void)client->disConnection();
    // The destructor calls stop() once more. That is harmless, because the thread is already
    // joined and the queue is empty.
    delete client;
}

// Runs three steps that build on each other: library, connection, service registration. The first
// failure is traced, printed and ends the sequence with false.
bool DABPersistency::initConnection()
{
    CVQTraceScope scope(sTraceInit);
    char line[96];
    say("DABPersistency::initConnection +\n");
    VIVIZU_tStatus rc = VIVIZU_initialize();
    if (VIVIZU_IS_ERROR(rc)) {
        scope.sendFormattedError("Failed to initialize: 0x%x", rc);
        std::snprintf(line, sizeof line, "Failed to initialize: 0x%x\n", rc);
        say(line);
        return false;
    }
    rc = VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &mConnection);
    if (VIVIZU_IS_ERROR(rc)) {
        // Whatever the failed call left in the handle is discarded, so null means that there is no
        // connection.
        mConnection = nullptr;
        scope.sendFormattedError("Failed to get connection: 0x%x", rc);
        std::snprintf(line, sizeof line, "Failed to get connection: 0x%x\n", rc);
        say(line);
        return false;
    }
    rc = VIVIZU_registerService(mConnection, OWN_SERVICE_NAME, OWN_SERVICE_PATH, 0,
                                &DABPersistency::onDABPersistencyRequest, nullptr, &mRegistration);
    if (VIVIZU_IS_ERROR(rc)) {
        mRegistration = nullptr;
        std::snprintf(line, sizeof line, "Failed to register service: 0x%x\n", rc);
        say(line);
        scope.sendFormattedError("Failed to register service: 0x%x", rc);
        return false;
    }
    say("DABPersistency::initConnection -\n");
    return true;
}

bool DABPersistency::disConnection()
{
    CVQTraceScope scope(sTraceDisconnect);
    // Without a registration there is nothing to unregister, so an error status is put in its
    // place and the function takes the failure branch below.
    VIVIZU_tStatus rc = mRegistration != nullptr ? VIVIZU_unregisterService(mRegistration) : VIVIZU_ERR_BAD_ARGS;
    // Cleared whatever the outcome, so the same handle is never unregistered twice.
    mRegistration = nullptr;
    say("DABPersistency::disConnection +\n");
    if (VIVIZU_IS_ERROR(rc)) {
        scope.sendFormattedError("Failed to unregister with VIVIZU!!!");
        return false;
    }
    // Gives back this client's reference only: the session-bus connection and the service
    // library belong to the process (main, or a test), which ends them itself once every
    // other service on them is gone. Shutting the library down here would close them
    // under the feet of the bridges that still use them.
    rc = VIVIZU_closeConnection(mConnection);
    mConnection = nullptr;
    if (VIVIZU_IS_ERROR(rc)) {
        scope.sendFormattedError("Failed to close VIVIZU connection!!!");
        return false;
    }
    say("DABPersistency::disConnection -\n");
    return true;
}

void DABPersistency::onDABPersistencyRequest(void* context, char const*, char const*, int, void*)
{
    // The service offers no method; every call is still answered and its context released.
    (void)VIVIZU_asyncReturnResult(context, "{\"code\":8,\"description\":\"invalid method\"}", nullptr, nullptr);
    // Comes last because the reply above still needs the context.
    VIVIZU_freeReqContext(context);
}

// Nothing here receives the store's answer, so mStatus tells only what the invoke call itself
// returned, not whether the store kept the value.
VIVIZU_tStatus DABPersistency::writeAsync(char const* text)
{
    VIVIZU_tStatus const rc = VIVIZU_asyncInvoke(mConnection, KV_SERVICE_NAME, KV_SERVICE_PATH, "write", text, 0,
                                                 STORE_CALL_TIMEOUT_MS, nullptr, nullptr, nullptr);
    mStatus = rc;
    return rc;
}

// An answer left from an earlier call is released first, because the invoke overwrites mResp and
// the old pointer would be lost. The caller has to call freeResponse() on each of its return
// paths, also after an error.
VIVIZU_tStatus DABPersistency::invokeBlocking(char const* method, char const* text)
{
    freeResponse();
    VIVIZU_tStatus const rc =
        VIVIZU_invoke(mConnection, KV_SERVICE_NAME, KV_SERVICE_PATH, method, text, STORE_CALL_TIMEOUT_MS, &mResp);
    mStatus = rc;
    return rc;
}

void DABPersistency::freeResponse()
{
    VIVIZU_freeResponse(mResp);
    // Null keeps a later call from releasing the same answer again, and makes holdsResponse()
    // false.
    mResp = nullptr;
}

// Sends one object of the form {"STATION_SELECTOR":{...}}, with the inner object written by
// toJSON(). The return value is 0 even when the send fails; the failure shows in the trace, on
// stdout and in lastStatus().
int DABPersistency::writeStationSelectorAsync(StationSel const& sel)
{
    // Declared first and so destroyed last: the client stays counted as in use until everything
    // else in this function is finished.
    CallScope const call(*this);
    CVQTraceScope scope(sTraceWriteSel);
    CJSONOStream text;
    text << JSONToken::BEGIN_OBJECT << "STATION_SELECTOR" << JSONToken::COLON;
    toJSON(text, sel);
    text << JSONToken::END_OBJECT;
    scope.sendFormattedMessage("DABPersistency::writeStationSelectorAsync: %s", text.mBegin);
    if (VIVIZU_IS_ERROR(writeAsync(text.mBegin))) {
        say("DABPersistency::writeStationSelectorAsync - Write to persistency error\n");
        scope.sendFormattedError("DABPersistency::writeStationSelectorAsync - Write to persistency error\n");
    } else {
        scope.sendFormattedMessage("DABPersistency::writeStationSelectorAsync - Write to persistency success");
    }
    return 0;
}

// Asks the store, checks the answer's length, parses it into a copy and takes the copy over only
// if it is valid. A missing or unusable answer still returns 0 and leaves sel as it was, so 0 does
// not prove that a station was read. A failed call or an overlong answer returns 1.
int DABPersistency::readStationSelector(StationSel& sel)
{
    CallScope const call(*this);
    CVQTraceScope scope(sTraceReadSel);
    // The store is asked with the bare key text here, unlike the switches' {"key":...}.
    if (VIVIZU_IS_ERROR(invokeBlocking("read", "STATION_SELECTOR"))) {
        scope.sendFormattedError("DABPersistency::readStationSelector - Read from persistency error");
        say("DABPersistency::readStationSelector - Read from persistency error\n");
        freeResponse();
        return 1;
    }
    scope.sendFormattedMessage("DABPersistency::readStationSelector - Read to persistency success");
    // Points into mResp, so the answer must not be released before parsing and tracing are done
    // with this text.
    char const* const result = mResp != nullptr ? mResp->result : nullptr;
    if (result == nullptr) {
        say("DABPersistency::readStationSelector: m_resp->result = null \n");
    } else if (std::strlen(result) > MAX_REPLY_TEXT) {
        // The limit itself is still accepted: 512 characters are parsed, 513 are refused before
        // the parser sees them.
        scope.sendFormattedError("DABPersistency::readStationSelector - answer refused: %u bytes",
                                 static_cast<unsigned int>(std::strlen(result)));
        freeResponse();
        return 1;
    } else {
        // Read into a copy: a station is taken only from an answer that reads whole.
        StationSel read = sel;
        CJSONIStream in(result);
        // Needed besides the stream's error, because text can parse without error and still have
        // no "res" member. Such an answer must not count as a station.
        bool found = false;
        fromJSON(in, read, &found);
        if (in.mErrorPos == nullptr && found) {
            sel = read;
        } else {
            scope.sendFormattedWarning("DABPersistency::readStationSelector - answer not used: %s", result);
        }
    }
    // These lines trace sel as the caller will get it, which is the previous station when the
    // answer was not used.
    scope.sendFormattedMessage("DABPersistency frequency: %d ", static_cast<int>(sel.frequency));
    scope.sendFormattedMessage("DABPersistency ensembleId: %d ", static_cast<int>(sel.ensembleId));
    scope.sendFormattedMessage("DABPersistency serviceId: %d ", static_cast<int>(sel.serviceId));
    scope.sendFormattedMessage("DABPersistency componentId: %d", static_cast<int>(sel.componentId));
    freeResponse();
    return 0;
}
