/*
 * Carries each broker call over a handle from SBOpen as a single exchange. The calls that have an
 * output or a name check them and build the request first, so a bad argument ends in refuse()
 * before anything is sent. All of them then go through brokerCall, which uses one buffer for both
 * directions and returns the broker's status. Nothing is remembered here: the handle, the parties
 * and the notification handles stay with the caller.
 */
#include "xrb/SBServicebroker.h"

#include "platform/ResourceManager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// This is 280 bytes, which AvailableNotifyRequest needs too. A larger layout added later fails the
// assertion in brokerCall until this constant grows.
const std::size_t kLargestRequest = sizeof(SB::RegisterRequest);

// One device-control call whose buffer is request and reply at once; the
// broker's status comes back in the info word, -1 when the call never reached it.
template <typename Request>
int brokerCall(int handle, unsigned int command, const Request& request, void* reply, std::size_t replySize)
{
    // The assertion covers the request only. A reply has to fit the same buffer; the largest one
    // used here is SConnectionInfo with 32 bytes.
    static_assert(sizeof(Request) <= kLargestRequest, "request buffer");
    unsigned char buffer[kLargestRequest] = {0};
    std::memcpy(buffer, &request, sizeof(Request));
    // The call gets one length for both directions, so it must cover the longer one: an attach
    // sends 264 bytes and receives 32, so 264 is passed.
    const std::size_t size = sizeof(Request) > replySize ? sizeof(Request) : replySize;
    // Starting at -1 makes a call that never fills in the status count as failed rather than as 0,
    // success.
    int info = -1;
    const int rc = qnx::devctl(handle, static_cast<int>(command), buffer, size, &info);
    // Only a status of 0 is overridden; a nonzero status from the broker is more specific and is
    // kept.
    if (rc != 0 && info == 0) {
        info = -1; // the exchange failed after all
    }
    // The caller's output is written on success only and otherwise keeps its previous content.
    if (info == 0 && reply != nullptr) {
        std::memcpy(reply, buffer, replySize);
    }
    return info;
}

int refuse()
{
    errno = EINVAL;
    return -1;
}

// Common body of the two notifications that are tied to a party; they differ only in the command
// word. The process id is sent along because a channel id has meaning only within its own process.
int partyNotification(int handle, unsigned int command, unsigned int party0, unsigned int party1, int chid, int code,
                      unsigned int value, unsigned int* handleOut)
{
    if (handleOut == nullptr) {
        return refuse();
    }
    const SB::PartyNotifyRequest r =
        SB::makePartyNotify(SPartyID{party0, party1}, chid, code, value, static_cast<int>(getpid()));
    return brokerCall(handle, command, r, handleOut, sizeof(*handleOut));
}

} // namespace

int SBOpen(const char* path)
{
    // The environment variable wins over the argument, even when the caller passed a path.
    if (const char* sb = std::getenv("SB_PATH")) {
        path = sb;
    }
    if (path == nullptr) {
        errno = ENOENT;
        return -1;
    }
    // O_CLOEXEC keeps programs started through exec from inheriting the broker handle.
    return qnx::open(path, O_WRONLY | O_CLOEXEC);
}

int SBRegisterInterface(int handle, const char* name, int major, int minor, int chid, SPartyID* out)
{
    SB::RegisterRequest r;
    if (out == nullptr || !SB::makeRegister(r, name, major, minor, chid, static_cast<int>(getpid()))) {
        return refuse();
    }
    return brokerCall(handle, SB::CMD_REGISTER, r, out, sizeof(*out));
}

// Address and port take the places of process and channel id, so getpid is not used here.
int SBRegisterInterfaceTCP(int handle, const char* name, int major, int minor, unsigned int address, unsigned int port,
                           SPartyID* out)
{
    SB::RegisterRequest r;
    if (out == nullptr || !SB::makeRegisterTCP(r, name, major, minor, address, port)) {
        return refuse();
    }
    return brokerCall(handle, SB::CMD_REGISTER, r, out, sizeof(*out));
}

// The kind is ignored; the two party words alone identify the registration.
int SBUnregisterInterface(int handle, int /*kind*/, unsigned int party0, unsigned int party1)
{
    return brokerCall(handle, SB::CMD_UNREGISTER, SB::makePartyRequest(SPartyID{party0, party1}), nullptr, 0);
}

int SBAttachInterface(int handle, const char* name, int major, int minor, SConnectionInfo* out)
{
    SB::AttachRequest r;
    if (out == nullptr || !SB::makeAttach(r, name, major, minor, false)) {
        return refuse();
    }
    return brokerCall(handle, SB::CMD_ATTACH, r, out, sizeof(*out));
}

int SBAttachInterfaceTCP(int handle, const char* name, int major, int minor, STCPConnectionInfo* out)
{
    SB::AttachRequest r;
    if (out == nullptr || !SB::makeAttach(r, name, major, minor, true)) {
        return refuse();
    }
    // The reply has the layout of a message-passing attachment; address and
    // port stand where the process and channel ids stand there.
    SConnectionInfo info;
    const int status = brokerCall(handle, SB::CMD_ATTACH, r, &info, sizeof(info));
    // The reply went into a local, so out changes only when the attachment succeeded.
    if (status == 0) {
        out->address = info.pid;
        // The port is the low half of the word: 0x1F90 gives 8080.
        out->port = static_cast<unsigned short>(info.chid & 0xFFFFu);
        out->server = info.server;
        out->client = info.client;
    }
    return status;
}

int SBDetachInterface(int handle, int /*kind*/, unsigned int party0, unsigned int party1)
{
    return brokerCall(handle, SB::CMD_DETACH, SB::makePartyRequest(SPartyID{party0, party1}), nullptr, 0);
}

int SBSetServerDisconnectNotification(int handle, int /*kind*/, unsigned int party0, unsigned int party1, int chid,
                                      int code, unsigned int value, unsigned int* handleOut)
{
    return partyNotification(handle, SB::CMD_SERVER_DISCONNECT_NOTIFY, party0, party1, chid, code, value, handleOut);
}

// This notification is keyed by name and version, where the other two take a party.
int SBSetServerAvailableNotification(int handle, const char* name, int major, int minor, int chid, int code,
                                     unsigned int value, unsigned int* handleOut)
{
    SB::AvailableNotifyRequest r;
    if (handleOut == nullptr ||
        !SB::makeAvailableNotify(r, name, major, minor, chid, code, value, static_cast<int>(getpid()))) {
        return refuse();
    }
    return brokerCall(handle, SB::CMD_SERVER_AVAILABLE_NOTIFY, r, handleOut, sizeof(*handleOut));
}

int SBSetClientDetachNotification(int handle, int /*kind*/, unsigned int party0, unsigned int party1, int chid,
                                  int code, unsigned int value, unsigned int* handleOut)
{
    return partyNotification(handle, SB::CMD_CLIENT_DETACH_NOTIFY, party0, party1, chid, code, value, handleOut);
}

// No reply buffer is passed, so the status is all that comes back.
int SBClearNotification(int handle, unsigned int notification)
{
    return brokerCall(handle, SB::CMD_CLEAR_NOTIFY, SB::makeClear(notification), nullptr, 0);
}
