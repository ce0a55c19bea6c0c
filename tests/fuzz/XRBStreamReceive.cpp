// Messages of any shape on a connection's two receive channels: the input is
// cut into messages (2-byte length before each), the first goes to the first
// channel and the rest to the second, as continuations would. The receiver
// refuses or joins them and never reads past what was sent.
//
// Each input must cost microseconds, so the receiver never ends by its time-out:
// once the sender has no message left it ends the receive itself, with a
// continuation no receiver accepts (for a receiver waiting on the second
// channel) and a pulse on the first channel (for one waiting there). The time-out
// only bounds a receiver that would otherwise hang. The sending thread and the
// channels are made once (under the sanitizers a new thread or channel costs
// milliseconds of mappings); after each input everything still waiting on the
// channels is refused until the sender has finished, so every input starts on
// empty channels with an idle sender.
#include "FuzzSetup.h"

#include "framework/VQChannelAccess.h"
#include "platform/QnxMsg.h"
#include "xrb/CXRBIStream.h"
#include "xrb/XRB.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBoundMs = 5000;

void sendAll(const std::vector<std::vector<uint8_t>>& messages, const CXRBChannel& link)
{
    for (size_t i = 0; i < messages.size(); ++i) {
        const int coid = i == 0 ? link.getFirst() : link.getSecond();
        if (qnx::MsgSend(coid, messages[i].data(), messages[i].size(), nullptr, 0) == -1) {
            break;
        }
    }
    // Queued first, so that a receiver sent back to the first channel by the
    // refused continuation below finds it there.
    (void)qnx::MsgSendPulse(link.getFirst(), -1, 1, 0);
    const XRB::MessageHeader unversioned; // version 0.0: refused by every check
    (void)qnx::MsgSend(link.getSecond(), &unversioned, sizeof(unversioned), nullptr, 0);
}

// The one sending thread, handed one input's messages at a time by the fuzz
// thread; its state is guarded by mMutex.
class Sender {
public:
    static Sender& instance()
    {
        // Never destroyed: the thread waits for work until the process ends.
        static Sender* sender = new Sender;
        return *sender;
    }

    void start(const std::vector<std::vector<uint8_t>>& messages, const CXRBChannel& link)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mMessages = &messages;
        mLink = &link;
        mChanged.notify_all();
    }

    bool isDone()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMessages == nullptr;
    }

private:
    Sender()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mChanged.wait(lock, [this] { return mMessages != nullptr; });
            lock.unlock();
            sendAll(*mMessages, *mLink);
            lock.lock();
            mMessages = nullptr;
            mLink = nullptr;
            mChanged.notify_all();
        }
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    const std::vector<std::vector<uint8_t>>* mMessages = nullptr;
    const CXRBChannel* mLink = nullptr;
};

// Refuses every message and drops every pulse on the two channels until the
// sender has finished and nothing is left.
void drain(const CXRBChannel& receive, Sender& sender)
{
    for (;;) {
        // Whatever a finished sender sent is queued before this sweep starts.
        const bool done = sender.isDone();
        bool took = false;
        for (const int chid : {receive.getFirst(), receive.getSecond()}) {
            XRB::MessageHeader header;
            qnx::_msg_info info = {};
            int rcvid = 0;
            while ((rcvid = VQChannelAccess::receiveMessageOrPulse(chid, &header, sizeof header, 0, &info)) >= 0) {
                if (rcvid > 0) {
                    (void)qnx::MsgError(rcvid, EINVAL);
                }
                took = true;
            }
        }
        if (done && !took) {
            return;
        }
    }
}

struct Channels {
    CXRBChannel receive;
    CXRBChannel link;
    bool ready = false;
};

Channels& channels()
{
    static Channels* c = [] {
        Channels* made = new Channels; // used until the process ends
        made->ready = made->receive.create() &&
                      made->link.attach(0, ::getpid(), made->receive.getFirst(), made->receive.getSecond());
        return made;
    }();
    return *c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::vector<uint8_t>> messages;
    size_t at = 0;
    while (at + 2 <= size && messages.size() < 8) {
        size_t n = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
        at += 2;
        n = n > size - at ? size - at : n;
        messages.emplace_back(data + at, data + at + n);
        at += n;
    }
    Channels& c = channels();
    if (messages.empty() || !c.ready) {
        return 0;
    }
    Sender& sender = Sender::instance();
    sender.start(messages, c.link);
    CXRBIStream stream(c.receive);
    const int rcvid = stream.receive(kBoundMs);
    if (rcvid > 0) {
        if (stream.getSize() > stream.getCapacity()) {
            std::abort();
        }
        (void)qnx::MsgReply(rcvid, 0, nullptr, 0);
    }
    drain(c.receive, sender);
    return 0;
}
