// Messages of any shape on a connection's two receive channels: the input is
// cut into messages (2-byte length before each), the first goes to the first
// channel and the rest to the second, as continuations would. The receiver
// refuses or joins them and never reads past what was sent.
#include "platform/QnxMsg.h"
#include "xrb/CXRBIStream.h"

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <vector>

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
    if (messages.empty()) {
        return 0;
    }
    CXRBChannel receive;
    CXRBChannel link;
    if (!receive.create() || !link.attach(0, ::getpid(), receive.getFirst(), receive.getSecond())) {
        receive.destroy();
        return 0;
    }
    std::thread sender([&messages, &link] {
        for (size_t i = 0; i < messages.size(); ++i) {
            const int coid = i == 0 ? link.getFirst() : link.getSecond();
            if (qnx::MsgSend(coid, messages[i].data(), messages[i].size(), nullptr, 0) == -1) {
                break;
            }
        }
    });
    CXRBIStream stream(receive);
    const int rcvid = stream.receive(20);
    if (rcvid > 0) {
        if (stream.getSize() > stream.getCapacity()) {
            std::abort();
        }
        (void)qnx::MsgReply(rcvid, 0, nullptr, 0);
    }
    // Releases a sender still waiting for an answer.
    receive.destroy();
    sender.join();
    link.detach();
    return 0;
}
