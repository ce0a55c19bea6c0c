// Service broker requests as bytes: command words, request and reply layouts,
// their builders and the broker's decoder.
#pragma once

#include "xrb/XRB.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Name and version of an interface as a server registers it and a client asks for it.
struct SFNDInterfaceDescription {
    unsigned short major = 0;
    unsigned short minor = 0;
    const char* name = nullptr; // full name, package and service joined with a dot; at most 255 bytes
};

// Reply to a message-passing attachment.
struct SConnectionInfo {
    unsigned int unused = 0;
    unsigned int nd = 0;   // server's node as seen from the client's node
    unsigned int pid = 0;  // server process
    unsigned int chid = 0; // server's first receive channel
    SPartyID server;
    SPartyID client; // the party of this attachment
};
static_assert(sizeof(SConnectionInfo) == 32, "attach reply layout");

// Reply to a TCP attachment, as the middleware uses it.
struct STCPConnectionInfo {
    unsigned int address = 0; // host order
    unsigned short port = 0;
    SPartyID server;
    SPartyID client;
};

namespace SB {

const unsigned int CMD_REGISTER = 0xC1180500u;
const unsigned int CMD_UNREGISTER = 0xC0100501u;
const unsigned int CMD_ATTACH = 0xC1080502u;
const unsigned int CMD_DETACH = 0xC0100503u;
const unsigned int CMD_SERVER_DISCONNECT_NOTIFY = 0xC0200504u;
const unsigned int CMD_SERVER_AVAILABLE_NOTIFY = 0xC1180505u;
const unsigned int CMD_CLIENT_DETACH_NOTIFY = 0xC0200506u;
const unsigned int CMD_CLEAR_NOTIFY = 0xC0080507u;

const std::size_t NAME_FIELD = 256;
// A name must fit the field with its NUL.
const std::size_t MAX_NAME_LENGTH = NAME_FIELD - 1;
const char TCP_SUFFIX[] = "_tcp";
const std::size_t TCP_NAME_LENGTH = MAX_NAME_LENGTH - (sizeof(TCP_SUFFIX) - 1); // 251

// Every request starts with these two 16-bit words.
struct Head {
    uint16_t version = 4;
    uint16_t zero = 0;
};

struct RegisterRequest {
    Head head;
    uint16_t major = 0;
    uint16_t minor = 0;
    char name[NAME_FIELD] = {0};
    uint32_t zero[2] = {0, 0};
    uint32_t chid = 0; // TCP: port in the low 16 bits
    uint32_t pid = 0;  // TCP: IPv4 address, host order
};

struct PartyRequest // unregister, detach
{
    Head head;
    uint32_t zero = 0;
    SPartyID party;
};

struct AttachRequest {
    Head head;
    uint16_t major = 0;
    uint16_t minor = 0;
    char name[NAME_FIELD] = {0};
};

struct PartyNotifyRequest // server disconnect, client detach
{
    Head head;
    uint32_t zero = 0;
    SPartyID party;
    uint32_t code = 0;
    uint32_t value = 0;
    uint32_t chid = 0;
    uint32_t pid = 0;
};

struct AvailableNotifyRequest {
    Head head;
    uint32_t code = 0;
    uint32_t value = 0;
    uint32_t chid = 0;
    uint32_t pid = 0;
    uint16_t major = 0;
    uint16_t minor = 0;
    char name[NAME_FIELD] = {0};
};

struct ClearNotifyRequest {
    Head head;
    uint32_t handle = 0;
};

static_assert(sizeof(RegisterRequest) == 280 && offsetof(RegisterRequest, chid) == 272, "register layout");
static_assert(sizeof(PartyRequest) == 16 && offsetof(PartyRequest, party) == 8, "party request layout");
static_assert(sizeof(AttachRequest) == 264 && offsetof(AttachRequest, name) == 8, "attach layout");
static_assert(sizeof(PartyNotifyRequest) == 32 && offsetof(PartyNotifyRequest, code) == 16, "notify layout");
static_assert(sizeof(AvailableNotifyRequest) == 280 && offsetof(AvailableNotifyRequest, name) == 24,
              "available layout");
static_assert(sizeof(ClearNotifyRequest) == 8, "clear layout");

// Copies name into a name field, NUL-filled. False (field untouched) when the
// name is missing or does not fit with its NUL; with tcp the name is cut to
// 251 characters and "_tcp" is appended.
bool putName(char (&field)[NAME_FIELD], const char* name, bool tcp);

// Request builders: false when the name is missing or too long.
bool makeRegister(RegisterRequest& r, const char* name, int major, int minor, int chid, int pid);
bool makeRegisterTCP(RegisterRequest& r, const char* name, int major, int minor, unsigned int address,
                     unsigned int port);
PartyRequest makePartyRequest(const SPartyID& party);
bool makeAttach(AttachRequest& r, const char* name, int major, int minor, bool tcp);
PartyNotifyRequest makePartyNotify(const SPartyID& party, int chid, int code, unsigned int value, int pid);
bool makeAvailableNotify(AvailableNotifyRequest& r, const char* name, int major, int minor, int chid, int code,
                         unsigned int value, int pid);
ClearNotifyRequest makeClear(unsigned int handle);

// Size in bytes of the request and of the reply of a command word; false for an unknown word.
bool sizes(unsigned int command, std::size_t& request, std::size_t& reply);

// A request as the broker reads it from the bytes it received.
struct Request {
    unsigned int command = 0;
    std::string name; // register, attach, available
    unsigned int major = 0;
    unsigned int minor = 0;
    SPartyID party;          // unregister, detach, disconnect/detach notifications
    unsigned int chid = 0;   // register (TCP: port), notifications
    unsigned int pid = 0;    // register (TCP: address), notifications
    int code = 0;            // notifications
    unsigned int value = 0;  // notifications
    unsigned int handle = 0; // clear
};

// Decodes one request; false when the command word is unknown, fewer bytes
// than its layout needs arrived, the head is not 4, 0, or a name lacks its NUL.
bool decode(unsigned int command, const void* data, std::size_t size, Request& out);

} // namespace SB
