/*
 * Turns the arguments of broker calls into fixed-layout requests and turns received bytes back
 * into one common record. The builders that take a name first reset the request, so the head and
 * the reserved words come from the member defaults, then fill the numbers and let putName decide
 * the result. Decoding runs the other way: the bytes are copied and the head checked, the name is
 * bounded, and only then are the fields handed over. No state is kept between calls; everything
 * lives in the caller's objects.
 */
#include "xrb/SBRequests.h"

#include <cstring>

namespace SB {

// Both checks come before the first write, which is what leaves the field untouched on failure.
// The length limit applies to the uncut name, so 256 characters are refused with tcp as well,
// although the cut would have made them fit.
bool putName(char (&field)[NAME_FIELD], const char* name, bool tcp)
{
    if (name == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(name);
    if (length > MAX_NAME_LENGTH) {
        return false; // never sent without its NUL
    }
    // Clearing the whole field provides the terminating NUL for both copies below and keeps old
    // bytes out of a request that is sent in full.
    std::memset(field, 0, sizeof(field));
    if (tcp) {
        // A 5-character name keeps all 5 and the suffix follows at offset 5. A 255-character name
        // keeps 251, the suffix takes bytes 251 to 254, and byte 255 stays NUL.
        const std::size_t kept = length < TCP_NAME_LENGTH ? length : TCP_NAME_LENGTH;
        std::memcpy(field, name, kept);
        std::memcpy(field + kept, TCP_SUFFIX, sizeof(TCP_SUFFIX) - 1);
    } else {
        std::memcpy(field, name, length);
    }
    return true;
}

// The request is filled before the name is checked, so after false it holds numbers but no name
// and must not be sent. Versions keep only their low 16 bits: 65537 becomes 1.
bool makeRegister(RegisterRequest& r, const char* name, int major, int minor, int chid, int pid)
{
    r = RegisterRequest();
    r.major = static_cast<uint16_t>(major);
    r.minor = static_cast<uint16_t>(minor);
    r.chid = static_cast<uint32_t>(chid);
    r.pid = static_cast<uint32_t>(pid);
    return putName(r.name, name, false);
}

bool makeRegisterTCP(RegisterRequest& r, const char* name, int major, int minor, unsigned int address,
                     unsigned int port)
{
    r = RegisterRequest();
    r.major = static_cast<uint16_t>(major);
    r.minor = static_cast<uint16_t>(minor);
    // A port above 65535 loses its upper bits: 0x12345 goes out as 0x2345.
    r.chid = port & 0xFFFFu; // u16 port, u16 0
    r.pid = address;
    return putName(r.name, name, true);
}

// Unregister and detach share this layout; only the command word sent with it tells them apart.
PartyRequest makePartyRequest(const SPartyID& party)
{
    PartyRequest r;
    r.party = party;
    return r;
}

// The suffix on the name is the only thing that distinguishes a TCP attachment from a
// message-passing one.
bool makeAttach(AttachRequest& r, const char* name, int major, int minor, bool tcp)
{
    r = AttachRequest();
    r.major = static_cast<uint16_t>(major);
    r.minor = static_cast<uint16_t>(minor);
    return putName(r.name, name, tcp);
}

PartyNotifyRequest makePartyNotify(const SPartyID& party, int chid, int code, unsigned int value, int pid)
{
    PartyNotifyRequest r;
    r.party = party;
    r.code = static_cast<uint32_t>(code);
    r.value = value;
    r.chid = static_cast<uint32_t>(chid);
    r.pid = static_cast<uint32_t>(pid);
    return r;
}

bool makeAvailableNotify(AvailableNotifyRequest& r, const char* name, int major, int minor, int chid, int code,
                         unsigned int value, int pid)
{
    r = AvailableNotifyRequest();
    r.code = static_cast<uint32_t>(code);
    r.value = value;
    r.chid = static_cast<uint32_t>(chid);
    r.pid = static_cast<uint32_t>(pid);
    r.major = static_cast<uint16_t>(major);
    r.minor = static_cast<uint16_t>(minor);
    return putName(r.name, name, false);
}

ClearNotifyRequest makeClear(unsigned int handle)
{
    ClearNotifyRequest r;
    r.handle = handle;
    return r;
}

// For an unknown word both outputs keep their old values. A reply size of 0 means that the status
// is the whole answer.
bool sizes(unsigned int command, std::size_t& request, std::size_t& reply)
{
    switch (command) {
    case CMD_REGISTER:
        request = sizeof(RegisterRequest);
        reply = sizeof(SPartyID);
        return true;
    case CMD_UNREGISTER:
        request = sizeof(PartyRequest);
        reply = 0;
        return true;
    case CMD_ATTACH:
        request = sizeof(AttachRequest);
        reply = sizeof(SConnectionInfo);
        return true;
    case CMD_DETACH:
        request = sizeof(PartyRequest);
        reply = 0;
        return true;
    case CMD_SERVER_DISCONNECT_NOTIFY:
    case CMD_CLIENT_DETACH_NOTIFY:
        request = sizeof(PartyNotifyRequest);
        reply = 4;
        return true;
    case CMD_SERVER_AVAILABLE_NOTIFY:
        request = sizeof(AvailableNotifyRequest);
        reply = 4;
        return true;
    case CMD_CLEAR_NOTIFY:
        request = sizeof(ClearNotifyRequest);
        reply = 0;
        return true;
    default:
        return false;
    }
}

namespace {

// Copying instead of casting lets data have any alignment. Surplus bytes are ignored, so a
// 280-byte buffer still yields a 264-byte attach request. T must begin with a Head.
template <typename T>
bool take(const void* data, std::size_t size, T& out)
{
    if (data == nullptr || size < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, data, sizeof(T));
    return out.head.version == 4 && out.head.zero == 0;
}

// The search stops at the end of the field, so a name without NUL cannot be read past it. Bytes
// after the first NUL are dropped, and an empty name is accepted.
bool takeName(const char (&field)[NAME_FIELD], std::string& out)
{
    const void* nul = std::memchr(field, '\0', NAME_FIELD);
    if (nul == nullptr) {
        return false;
    }
    out.assign(field, static_cast<const char*>(nul));
    return true;
}

} // namespace

// The output is reset first, so fields that a command does not carry read as 0 or empty. In each
// case take runs before takeName, because the name may be examined only once the bytes are in
// place. After false the record may hold just the command word, or a name as well.
bool decode(unsigned int command, const void* data, std::size_t size, Request& out)
{
    out = Request();
    out.command = command;
    switch (command) {
    case CMD_REGISTER: {
        RegisterRequest r;
        if (!take(data, size, r) || !takeName(r.name, out.name)) {
            return false;
        }
        out.major = r.major;
        out.minor = r.minor;
        out.chid = r.chid;
        out.pid = r.pid;
        return true;
    }
    case CMD_UNREGISTER:
    case CMD_DETACH: {
        PartyRequest r;
        if (!take(data, size, r)) {
            return false;
        }
        out.party = r.party;
        return true;
    }
    case CMD_ATTACH: {
        AttachRequest r;
        if (!take(data, size, r) || !takeName(r.name, out.name)) {
            return false;
        }
        out.major = r.major;
        out.minor = r.minor;
        return true;
    }
    case CMD_SERVER_DISCONNECT_NOTIFY:
    case CMD_CLIENT_DETACH_NOTIFY: {
        PartyNotifyRequest r;
        if (!take(data, size, r)) {
            return false;
        }
        out.party = r.party;
        // The cast undoes the one in the builder: code -1 travels as 0xFFFFFFFF and comes back as
        // -1.
        out.code = static_cast<int>(r.code);
        out.value = r.value;
        out.chid = r.chid;
        out.pid = r.pid;
        return true;
    }
    case CMD_SERVER_AVAILABLE_NOTIFY: {
        AvailableNotifyRequest r;
        if (!take(data, size, r) || !takeName(r.name, out.name)) {
            return false;
        }
        out.code = static_cast<int>(r.code);
        out.value = r.value;
        out.chid = r.chid;
        out.pid = r.pid;
        out.major = r.major;
        out.minor = r.minor;
        return true;
    }
    case CMD_CLEAR_NOTIFY: {
        ClearNotifyRequest r;
        if (!take(data, size, r)) {
            return false;
        }
        out.handle = r.handle;
        return true;
    }
    default:
        return false;
    }
}

} // namespace SB
