/*
 * Connects XRB traffic to the JSON record and to the device model. A message received by either
 * endpoint becomes one JSON text in the shared Recorder, where another thread can take it or wait
 * for it. On the server a request then goes on to the handler, and answer picks the fault and
 * sends through deliver, at once or from the scheduler. Attributes go another way: their bytes are
 * stored first, and writeAttribute supplies them when XRB sends the value.
 */
#include "tools/dabsim/DabsimEndpoints.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>

#include "xrb/CXRBIStream.h"
#include "xrb/interfaces/XRBStub.h"

namespace dabsim {

// The text is put together from three pieces because the arguments are decoded on a stream of
// their own. All formatting is done before the lock is taken, so the mutex covers only the append.
void Recorder::add(const InterfaceInfo& info, const CXRBIStream& s, bool isRequest)
{
    // Taken first: a waiter measures the arrival, not the recording.
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t atNs = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    // Null for an id the interface table does not hold; the message is still recorded, with an
    // empty name, null arguments and its bytes in hex.
    const IdInfo* id = info.find(s.getUpdateId());
    CJSONOStream head;
    head << JSONToken::BEGIN_OBJECT << "interface" << JSONToken::COLON << info.key;
    head << JSONToken::COMMA << "id" << JSONToken::COLON << (id != nullptr ? id->name : "");
    head << JSONToken::COMMA << "updateId" << JSONToken::COLON << s.getUpdateId();
    head << JSONToken::COMMA << "sequence" << JSONToken::COLON << s.getSequenceNumber();
    if (!isRequest) {
        head << JSONToken::COMMA << "result" << JSONToken::COLON << static_cast<unsigned int>(s.getResultType());
    }
    head << JSONToken::COMMA << "args" << JSONToken::COLON;
    // Decoded from a copy: the handler after us reads the stream from its start.
    const PayloadReader copy(s.getBuffer(), s.getSize());
    CJSONOStream args;
    const std::string decoded = id != nullptr && id->decode(copy, args) ? text(args) : std::string("null");
    CJSONOStream tail;
    tail << JSONToken::COMMA << "hex" << JSONToken::COLON << toHex(s.getBuffer(), s.getSize()).c_str()
         << JSONToken::END_OBJECT;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A device left running without anyone asking keeps only the newest entries.
        if (mEntries.size() >= MAX_ENTRIES) {
            // One entry goes for each one that comes, so the record never grows beyond
            // MAX_ENTRIES.
            mEntries.erase(mEntries.begin());
        }
        mEntries.push_back(Entry{text(head) + decoded + text(tail), info.key, s.getUpdateId(), atNs});
    }
    // Every waiter is woken, since they may wait for different entries and a single wake-up could
    // reach one that this entry does not satisfy.
    mAdded.notify_all();
}

// Needs no lock because its callers pass entries they have already moved out of the record. Each
// text is a complete JSON object and goes in unescaped; an empty range gives "[]".
std::string Recorder::join(std::vector<Entry>::const_iterator begin, std::vector<Entry>::const_iterator end)
{
    std::string out = "[";
    for (auto it = begin; it != end; ++it) {
        out += (it == begin ? "" : ",") + it->text;
    }
    return out + "]";
}

std::string Recorder::take()
{
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The swap empties the record at once, so a receiving thread is not held up while the
        // texts are joined.
        entries.swap(mEntries);
    }
    return join(entries.begin(), entries.end());
}

bool Recorder::awaitEntry(const std::string& interfaceKey, unsigned int updateId, unsigned int timeoutMs,
                          std::string& received, uint64_t& atNs)
{
    std::vector<Entry> taken;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        auto match = mEntries.end();
        // The search leaves its result in match. wait_for runs it with the mutex held, and the
        // mutex stays held after a true result, so match still points into the unchanged vector
        // below.
        const auto found = [&] {
            match = std::find_if(mEntries.begin(), mEntries.end(), [&](const Entry& e) {
                return e.updateId == updateId && e.interfaceKey == interfaceKey;
            });
            return match != mEntries.end();
        };
        // With a timeout of 0 the record is searched once and the call returns without waiting.
        if (!mAdded.wait_for(lock, std::chrono::milliseconds(timeoutMs), found)) {
            return false;
        }
        atNs = match->atNs;
        // The search finds the oldest match, and match + 1 includes it: from entries a, b, match,
        // c the first three are taken and c stays for the next caller. The erase below invalidates
        // match, so its time is read first.
        taken.assign(std::make_move_iterator(mEntries.begin()), std::make_move_iterator(match + 1));
        mEntries.erase(mEntries.begin(), match + 1);
    }
    received = join(taken.begin(), taken.end());
    return true;
}

bool Recorder::awaitAny(unsigned int timeoutMs, std::string& received, uint64_t& atNs)
{
    std::vector<Entry> taken;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mAdded.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !mEntries.empty(); })) {
            return false;
        }
        taken.swap(mEntries);
    }
    // The wait succeeded only with an entry present, and the swap came under the same lock, so
    // front() exists.
    atNs = taken.front().atNs;
    received = join(taken.begin(), taken.end());
    return true;
}

// The four references are kept and not copied, so their objects must outlive the server. Delayed
// sends capture this, so the server must also still exist when the scheduler runs them.
SimServer::SimServer(const InterfaceInfo& info, Recorder& recorder, Faults& faults, Scheduler& scheduler)
    : CXRBServer(info.service, info.package, info.major, info.minor, false, false),
      mInfo(info),
      mRecorder(recorder),
      mFaults(faults),
      mScheduler(scheduler)
{
}

const char* SimServer::getUpdateIDString(unsigned int id) const
{
    const IdInfo* info = mInfo.find(id);
    return info != nullptr ? info->name : "UPD_ID_NOP";
}

// A fault on the answer's own id wins, and the request's id is consulted only when there is none.
// With Late on the answer and Withhold on the request, the answer is late.
Fault SimServer::faultFor(unsigned int id, const RequestRef* request) const
{
    const Fault own = mFaults.get(mInfo.which, id);
    if (own.kind != FaultKind::Answer || request == nullptr) {
        return own;
    }
    return mFaults.get(mInfo.which, request->id);
}

void SimServer::setGreeting(unsigned int id, Greeting greeting)
{
    mGreetingId = id;
    mGreeting = std::move(greeting);
}

bool SimServer::takeGreeting(const SPartyID& client)
{
    TVQAutoLock<CVQMutex> lock(getListLock());
    bool subscribed = false;
    for (int i = 0; i < getNotifications().getSize() && !subscribed; ++i) {
        const Notification& n = *getNotifications().get(i);
        // Sequence 0 marks a subscription, as opposed to an entry for a pending request. A client
        // not yet subscribed is refused without being noted, so a later request can still bring
        // its greeting.
        subscribed = n.updateId == mGreetingId && n.sequence == 0 && n.client.sameParty(client);
    }
    const auto greeted = [&client](const SPartyID& p) { return p.sameParty(client); };
    if (!subscribed || std::any_of(mGreeted.begin(), mGreeted.end(), greeted)) {
        return false;
    }
    // Clients that have gone are forgotten, so the list holds the linked ones.
    ClientConnection unused;
    mGreeted.erase(std::remove_if(mGreeted.begin(), mGreeted.end(),
                                  [&](const SPartyID& p) { return !findClientConnection(p, unused); }),
                   mGreeted.end());
    mGreeted.push_back(client);
    return true;
}

void SimServer::answer(unsigned int id, const Bytes& payload, const RequestRef* request, const SPartyID* to)
{
    // The fault is read once, when the answer is made; changing the setting later does not alter a
    // send already queued.
    const Fault fault = faultFor(id, request);
    switch (fault.kind) {
    case FaultKind::Withhold:
        return;
    case FaultKind::Late:
        // The party is copied into the task because the pointer may no longer be valid when the
        // delay ends. A null pointer cannot be copied that way, hence the second form.
        if (to != nullptr) {
            mScheduler.after(fault.delayMs,
                             [this, id, payload, client = *to] { deliver(id, XRB::RESULT_OK, payload, &client); });
        } else {
            mScheduler.after(fault.delayMs, [this, id, payload] { deliver(id, XRB::RESULT_OK, payload, nullptr); });
        }
        return;
    case FaultKind::Result:
        // A Result fault on the request's id is reported to the asking client under that request's
        // id and sequence. One set only on the answer's id goes out under the answer's id with an
        // empty payload.
        if (request != nullptr && mFaults.get(mInfo.which, request->id).kind == FaultKind::Result) {
            sendErrorToClient(request->client, request->id, static_cast<XRB::ResultType>(fault.result),
                              static_cast<unsigned int>(request->sequence));
        } else {
            deliver(id, static_cast<XRB::ResultType>(fault.result), Bytes(), to);
        }
        return;
    case FaultKind::Truncated:
    case FaultKind::Garbled:
        deliver(id, XRB::RESULT_OK, applyPayloadFault(fault.kind, payload), to);
        return;
    // Long changes nothing here: the payload must already have been padded by whoever built it,
    // which is why faultFor is public.
    case FaultKind::Answer:
    case FaultKind::Long:
        deliver(id, XRB::RESULT_OK, payload, to);
        return;
    }
}

void SimServer::deliver(unsigned int id, XRB::ResultType result, const Bytes& payload, const SPartyID* to)
{
    const auto writePayload = [&payload](CXRBOStream& s) {
        if (!payload.empty()) {
            s.write(payload.data(), static_cast<unsigned int>(payload.size()));
        }
    };
    if (to != nullptr) {
        // As a subscription is answered: sequence 0, nobody's pending request taken.
        TVQAutoLock<CVQMutex> lock(getListLock());
        ClientConnection connection;
        // A client that has gone, for instance during a Late delay, is skipped without an error.
        if (findClientConnection(*to, connection)) {
            (void)sendToClient(connection, result, id, 0, writePayload);
        }
        return;
    }
    const TVQVector<Notification> recipients = XRBStub::takeRecipients(*this, id);
    for (int i = 0; i < recipients.getSize(); ++i) {
        const Notification& recipient = *recipients.get(i);
        // The lock is taken anew for each recipient, so other threads can get in between sends. A
        // client that left after the recipients were collected fails the lookup and is passed
        // over.
        TVQAutoLock<CVQMutex> lock(getListLock());
        ClientConnection connection;
        if (findClientConnection(recipient.client, connection)) {
            (void)sendToClient(connection, result, id, recipient.sequence, writePayload);
        }
    }
}

void SimServer::setAttribute(unsigned int id, const Bytes& value)
{
    {
        // Stored before the notification, because writeAttribute reads the bytes from this map;
        // the other way round subscribers could be sent the old value.
        TVQAutoLock<CVQMutex> lock(getListLock());
        mAttributes[id] = value;
    }
    notifyAttribute(id);
}

// Only the faults that stop or delay a notification act here. Truncated and Garbled are applied in
// writeAttribute, and Result and Long leave an attribute as it is.
void SimServer::notifyAttribute(unsigned int id)
{
    const Fault fault = mFaults.get(mInfo.which, id);
    if (fault.kind == FaultKind::Withhold) {
        return;
    }
    if (fault.kind == FaultKind::Late) {
        // The task holds the id and no bytes, so it sends whatever is stored when it runs: if A
        // and then B are set within the delay, both notifications carry B.
        mScheduler.after(fault.delayMs, [this, id] { sendNotification(id, 0, -1, -1); });
        return;
    }
    sendNotification(id, 0, -1, -1);
}

void SimServer::processRequest(CXRBIStream& s)
{
    if (mGreeting && takeGreeting(s.getClientParty())) {
        mGreeting(s.getClientParty());
    }
    // Recorded before the handler runs, so the request is in the record before the handler can
    // answer it. Without a handler it is recorded and nothing more.
    mRecorder.add(mInfo, s, true);
    RequestRef request;
    request.id = s.getUpdateId();
    request.sequence = s.getSequenceNumber();
    request.client = s.getClientParty();
    if (mHandler) {
        mHandler(s, request);
    }
}

XRB::DataStateType SimServer::getAttributeState(unsigned int id)
{
    TVQAutoLock<CVQMutex> lock(getListLock());
    // An attribute becomes valid with its first setAttribute and stays so, as nothing removes
    // entries from the map.
    return mAttributes.count(id) != 0 ? XRB::DATA_STATE_VALID : XRB::DATA_STATE_NONE;
}

void SimServer::writeAttribute(unsigned int id, CXRBOStream& s, XRB::UpdateType, short, short)
{
    TVQAutoLock<CVQMutex> lock(getListLock());
    const auto it = mAttributes.find(id);
    if (it == mAttributes.end()) {
        return;
    }
    // The fault mutex is taken here inside the list lock; code holding the fault mutex must
    // therefore never ask for the list lock.
    const Bytes bytes = applyPayloadFault(mFaults.get(mInfo.which, id).kind, it->second);
    if (!bytes.empty()) {
        s.write(bytes.data(), static_cast<unsigned int>(bytes.size()));
    }
}

SimClient::SimClient(const InterfaceInfo& info, Recorder& recorder)
    : CXRBClient(info.service, info.package, info.major, info.minor), mInfo(info), mRecorder(recorder)
{
}

const char* SimClient::getUpdateIDString(unsigned int id) const
{
    const IdInfo* info = mInfo.find(id);
    return info != nullptr ? info->name : "UPD_ID_NOP";
}

int SimClient::request(unsigned int id, const Bytes& payload)
{
    if (!mSubscribed) {
        return -1;
    }
    return sendRequest(id, [&payload](CXRBOStream& s) {
        if (!payload.empty()) {
            s.write(payload.data(), static_cast<unsigned int>(payload.size()));
        }
    });
}

void SimClient::componentConnected()
{
    // Requests are left out because they travel from client to server; responses and attributes
    // are what a client receives.
    for (const IdInfo& id : mInfo.ids) {
        if (id.kind != IdKind::Request) {
            setNotification(id.id);
        }
    }
    // Set last, so that a request from another thread, which checks this flag, cannot go out
    // before the subscriptions are made.
    mSubscribed = true;
}

void SimClient::processResponse(CXRBIStream& s)
{
    mRecorder.add(mInfo, s, false);
}

} // namespace dabsim
