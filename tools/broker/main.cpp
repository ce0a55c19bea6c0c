// Service broker stand-in: registrations, attachments and pulse notifications
// for XRB servers and clients, served as a resource manager at the broker path.

#include "platform/PlatformPaths.h"
#include "platform/QnxMsg.h"
#include "platform/ResourceManager.h"
#include "tools/broker/BrokerCommands.h"
#include "tools/broker/BrokerState.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

qnx::ResourceManagerServer* gServer = nullptr;

// Does nothing while gServer is null, which covers a signal that arrives after main() has left
// run() and reset the pointer.
void onSignal(int)
{
    if (gServer != nullptr) {
        gServer->stop();
    }
}

// Opens and drops a connection for each pulse, as the target process and channel may differ from
// one to the next. A failure is logged and the loop goes on, so one dead receiver does not keep
// the others from their pulses.
void deliver(const std::vector<BrokerPulse>& pulses)
{
    for (const BrokerPulse& p : pulses) {
        const int coid = qnx::ConnectAttach(qnx::ND_LOCAL_NODE, static_cast<pid_t>(p.pid), static_cast<int>(p.chid),
                                            qnx::SIDE_CHANNEL, qnx::COF_CLOEXEC);
        if (coid == -1) {
            std::fprintf(stderr, "servicebroker: pulse %d to %u/%u not delivered: %s\n", p.code, p.pid, p.chid,
                         std::strerror(errno));
            continue;
        }
        if (qnx::MsgSendPulse(coid, 10, p.code, static_cast<intptr_t>(p.value)) == -1) {
            std::fprintf(stderr, "servicebroker: pulse %d to %u/%u failed: %s\n", p.code, p.pid, p.chid,
                         std::strerror(errno));
        }
        (void)qnx::ConnectDetach(coid);
    }
}

class Broker : public qnx::ResourceManagerServer::IHandler {
public:
    // Returns 0 on every path; the broker's own status travels in info, apart from transport
    // errors. data is request and reply buffer in one.
    int onDevctl(int client, uint32_t command, std::vector<uint8_t>& data, int& info) override
    {
        if (command == broker::CMD_STATE) {
            const std::string text = mState.describe();
            // One byte is held back for the terminating zero: a 65536-byte buffer takes at most
            // 65535 characters and the rest of the text is cut off.
            const size_t n = data.empty() ? 0 : std::min(text.size(), data.size() - 1);
            std::fill(data.begin(), data.end(), 0);
            std::memcpy(data.data(), text.data(), n);
            info = 0;
            return 0;
        }
        SB::Request request;
        if (!SB::decode(command, data.data(), data.size(), request)) {
            std::size_t req = 0;
            std::size_t rep = 0;
            // A command whose sizes are known but whose data did not decode gives EINVAL; an
            // unknown command gives ENOSYS.
            info = SB::sizes(command, req, rep) ? EINVAL : ENOSYS;
            return 0;
        }
        std::vector<BrokerPulse> pulses;
        // As large as the request buffer, so a reply within the capacity passed to handle() also
        // fits back into data.
        std::vector<unsigned char> reply(data.size(), 0);
        std::size_t replySize = 0;
        info = mState.handle(static_cast<unsigned int>(client), request, reply.data(), reply.size(), replySize, pulses);
        // The reply overwrites the start of the request buffer.
        std::memcpy(data.data(), reply.data(), replySize);
        deliver(pulses);
        return 0;
    }

    // client is the number handle() got as owner, so this releases what came in over that link and
    // sends the pulses its loss triggers.
    void onDisconnect(int client) override
    {
        std::vector<BrokerPulse> pulses;
        mState.ownerGone(static_cast<unsigned int>(client), pulses);
        deliver(pulses);
    }

private:
    BrokerState mState;
};

// Takes the first variable that is set, as it stands, even if empty; only the built-in default
// goes through platformPath(). main() lets --path override the result.
std::string brokerPath()
{
    if (const char* sb = std::getenv("SB_PATH")) {
        return sb;
    }
    if (const char* env = std::getenv("XRBSERVICEBROKER")) {
        return env;
    }
    return qnx::platformPath("/srv/servicebroker");
}

int printState(const std::string& path)
{
    const int fd = qnx::open(path.c_str(), O_WRONLY);
    if (fd == -1) {
        std::fprintf(stderr, "servicebroker: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<char> text(1u << 16, 0);
    // Starts as a failure value, so a call that leaves info untouched is not taken for success.
    int info = -1;
    const int rc = qnx::devctl(fd, static_cast<int>(broker::CMD_STATE), text.data(), text.size(), &info);
    (void)qnx::close(fd);
    if (rc != 0 || info != 0) {
        std::fprintf(stderr, "servicebroker: state request failed: %s\n", std::strerror(rc != 0 ? rc : info));
        return 1;
    }
    text.back() = '\0';
    std::fputs(text.data(), stdout);
    return 0;
}

void usage()
{
    std::fprintf(stderr, "usage: servicebroker [--path P] [--state]\n"
                         "  serves the broker at P (default: SB_PATH, XRBSERVICEBROKER, else /srv/servicebroker\n"
                         "  under VQ_PLATFORM_ROOT); --state prints the state of the running broker\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::string path = brokerPath();
    bool state = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A --path with no value after it fails this test and ends in usage() with exit code 2.
        if (arg == "--path" && i + 1 < argc) {
            path = argv[++i];
        } else if (arg == "--state") {
            state = true;
        } else {
            usage();
            return 2;
        }
    }
    if (state) {
        return printState(path);
    }

    Broker handler;
    qnx::ResourceManagerServer server(handler);
    if (!server.listen(path)) {
        std::fprintf(stderr, "servicebroker: cannot listen at %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    // Set before the handlers are installed, so a signal they catch finds the server to stop.
    gServer = &server;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGTERM, &sa, nullptr);
    (void)sigaction(SIGINT, &sa, nullptr);

    std::printf("%s %s\n", broker::READY_LINE, path.c_str());
    // Without the flush the ready line could sit in the buffer while run() blocks, if stdout is a
    // pipe.
    std::fflush(stdout);
    const bool ok = server.run();
    gServer = nullptr;
    return ok ? 0 : 1;
}
