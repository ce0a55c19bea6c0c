/*
 * Provides the protocol helpers for XRB messages: names for logging, ids, the local address,
 * headers, fragment arithmetic and header checks. A payload is split by taking fragmentCount and
 * asking fragmentAt for each index below it; the first fragment carries the event info ahead of
 * its payload. On the receiving side, two checks compare the header with the number of bytes that
 * arrived, and a third judges a stream header before its body is read. The only state is the id
 * counter and the address text, which is fixed at its first use.
 */
#include "xrb/XRB.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <string>

// The wire is little-endian and every layout above is read and written in place.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "XRB messages are laid out in host order");

namespace XRB {

// The switch has no default, so a compiler can warn when a new enumerator lacks a name. A value
// outside the enumeration, such as one read from a message, falls through to the final return. The
// results are literals and must not be freed.
const char* toString(Command command)
{
    switch (command) {
    case Invalid:
        return "Invalid";
    case Quit:
        return "Quit";
    case DataRequest:
        return "DataRequest";
    case DataResponse:
        return "DataResponse";
    case ConnectRequest:
        return "ConnectRequest";
    case DisconnectRequest:
        return "DisconnectRequest";
    case InternalUse:
        return "InternalUse";
    case InternalEvent:
        return "InternalEvent";
    }
    return "UNKNOWN";
}

const char* toString(RequestType type)
{
    switch (type) {
    case REQUEST_NOP:
        return "REQUEST_NOP";
    case REQUEST_CONNECT:
        return "REQUEST_CONNECT";
    case REQUEST:
        return "REQUEST";
    case REQUEST_NOTIFY:
        return "REQUEST_NOTIFY";
    case REQUEST_STOP_NOTIFY:
        return "REQUEST_STOP_NOTIFY";
    case REQUEST_LOAD_COMPONENT:
        return "REQUEST_LOAD_COMPONENT";
    case REQUEST_STOP_ALL_NOTIFY:
        return "REQUEST_STOP_ALL_NOTIFY";
    case REQUEST_REGISTER_NOTIFY:
        return "REQUEST_REGISTER_NOTIFY";
    case REQUEST_STOP_REGISTER_NOTIFY:
        return "REQUEST_STOP_REGISTER_NOTIFY";
    case REQUEST_STOP_ALL_REGISTER_NOTIFY:
        return "REQUEST_STOP_ALL_REGISTER_NOTIFY";
    }
    return "UNKNOWN";
}

const char* toString(ResultType type)
{
    switch (type) {
    case RESULT_NOP:
        return "RESULT_NOP";
    case RESULT_XRB_IMPORT:
        return "RESULT_XRB_IMPORT";
    case RESULT_OK:
        return "RESULT_OK";
    case RESULT_INVALID:
        return "RESULT_INVALID";
    case RESULT_DATA_OK:
        return "RESULT_DATA_OK";
    case RESULT_DATA_INVALID:
        return "RESULT_DATA_INVALID";
    case RESULT_REQUEST_ERROR:
        return "RESULT_REQUEST_ERROR";
    case RESULT_REQUEST_BUSY:
        return "RESULT_REQUEST_BUSY";
    }
    return "UNKNOWN";
}

// The fallback text differs from that of the other overloads.
const char* toString(PulseCode code)
{
    switch (code) {
    case PULSE_SERVER_AVAILABLE:
        return "PULSE_SERVER_AVAILABLE";
    case PULSE_SERVER_DISCONNECT:
        return "PULSE_SERVER_DISCONNECT";
    case PULSE_CLIENT_DETACHED:
        return "PULSE_CLIENT_DETACHED";
    case PULSE_INTERNAL_EVENT_CLIENT:
        return "PULSE_INTERNAL_EVENT_CLIENT";
    case PULSE_INTERNAL_EVENT_SERVER:
        return "PULSE_INTERNAL_EVENT_SERVER";
    case PULSE_MESSAGE:
        return "PULSE_MESSAGE";
    case PULSE_STOP:
        return "PULSE_STOP";
    case PULSE_IONOTIFY:
        return "PULSE_IONOTIFY";
    case PULSE_IONOTIFY_ARM:
        return "PULSE_IONOTIFY_ARM";
    case PULSE_START_TCPIP:
        return "PULSE_START_TCPIP";
    }
    return "PULSE_UNKNOWN";
}

// The first id is 1. Ids turn negative after 2147483647, and call number 2^32 returns 0 before the
// sequence repeats, so callers must not rely on positive or nonzero values.
int createId()
{
    // Relaxed order is enough: each increment is atomic, and no other data is published through
    // the counter.
    static std::atomic<unsigned int> counter{0};
    // Unsigned arithmetic so that the wrap after 2^32 ids is defined.
    return static_cast<int>(counter.fetch_add(1, std::memory_order_relaxed) + 1u);
}

// The environment is read once, on the first call, and that initialisation is thread-safe. Later
// changes to the variable have no effect, and because the text is copied into a static string the
// returned pointer stays valid.
const char* getLocalIpAddressString()
{
    static const std::string address = [] {
        const char* env = std::getenv("XRB_IP_ADDRESS");
        return std::string(env != nullptr ? env : "127.0.0.1");
    }();
    return address.c_str();
}

unsigned int getLocalIpAddress()
{
    return ntohl(inet_addr(getLocalIpAddressString()));
}

// Fields not set here, bodyLength among them, are left as MessageHeader initialises them.
MessageHeader makeHeader(Command command, const SPartyID& server, const SPartyID& client)
{
    MessageHeader header;
    header.majorVersion = PROTOCOL_MAJOR;
    header.minorVersion = PROTOCOL_MINOR;
    header.server = server;
    header.client = client;
    header.command = command;
    return header;
}

// An empty payload still needs one fragment, because the event info has to travel.
unsigned int fragmentCount(unsigned int payloadSize)
{
    if (payloadSize <= FIRST_PAYLOAD_SIZE) {
        return 1;
    }
    const unsigned int rest = payloadSize - FIRST_PAYLOAD_SIZE;
    // Dividing first and then adding one for a remainder cannot overflow, unlike rounding up
    // before the division. A rest of exactly MAX_BODY_SIZE gives 2 fragments in total, one byte
    // more gives 3.
    return 1 + rest / MAX_BODY_SIZE + (rest % MAX_BODY_SIZE != 0 ? 1 : 0);
}

Fragment fragmentAt(unsigned int payloadSize, unsigned int index)
{
    Fragment f;
    if (index == 0) {
        f.payloadOffset = 0;
        f.payloadLength = payloadSize <= FIRST_PAYLOAD_SIZE ? payloadSize : FIRST_PAYLOAD_SIZE;
        // bodyLength counts the event info, payloadLength does not; in later fragments the two are
        // equal.
        f.bodyLength = EVENT_INFO_SIZE + f.payloadLength;
        f.more = payloadSize > FIRST_PAYLOAD_SIZE;
        return f;
    }
    // The product is computed in 64 bits, since in 32 bits a large index could wrap around to an
    // offset that looks valid.
    const unsigned long long offset = FIRST_PAYLOAD_SIZE + static_cast<unsigned long long>(index - 1) * MAX_BODY_SIZE;
    if (offset >= payloadSize) {
        return f; // beyond the message: an empty, final fragment
    }
    f.payloadOffset = static_cast<unsigned int>(offset);
    const unsigned int rest = payloadSize - f.payloadOffset;
    f.payloadLength = rest < MAX_BODY_SIZE ? rest : MAX_BODY_SIZE;
    f.bodyLength = f.payloadLength;
    // A rest of exactly MAX_BODY_SIZE fills this fragment and ends the message, which agrees with
    // fragmentCount.
    f.more = rest > MAX_BODY_SIZE;
    return f;
}

// The order matters: no header field may be trusted before HEADER_SIZE bytes have arrived, and the
// version is settled before the command is interpreted.
HeaderFault checkFirstFragment(const MessageHeader& header, std::size_t srcmsglen)
{
    if (srcmsglen < HEADER_SIZE) {
        return HeaderFault::Short;
    }
    if (!header.hasProtocolVersion()) {
        return HeaderFault::Version;
    }
    if (header.command == DisconnectRequest) {
        return HeaderFault::None; // complete with its header
    }
    if (srcmsglen < HEADER_SIZE + EVENT_INFO_SIZE) {
        return HeaderFault::Short;
    }
    if (header.bodyLength < EVENT_INFO_SIZE || header.bodyLength > MAX_BODY_SIZE) {
        return HeaderFault::BodyLength;
    }
    // Only missing bytes are a fault; more bytes than the header announces are accepted.
    if (srcmsglen < HEADER_SIZE + static_cast<std::size_t>(header.bodyLength)) {
        return HeaderFault::Truncated;
    }
    return HeaderFault::None;
}

// Neither the version nor a minimum body is required here, because the event info came with the
// first fragment. An empty body passes.
HeaderFault checkContinuation(const MessageHeader& header, std::size_t srcmsglen)
{
    if (srcmsglen < HEADER_SIZE) {
        return HeaderFault::Short;
    }
    if (header.bodyLength > MAX_BODY_SIZE) {
        return HeaderFault::BodyLength;
    }
    if (srcmsglen < HEADER_SIZE + static_cast<std::size_t>(header.bodyLength)) {
        return HeaderFault::Truncated;
    }
    return HeaderFault::None;
}

// This works without a received length, so Short and Truncated cannot result. The upper limit
// holds for every fragment, so it bounds what a reader has to take for the body. Unlike in
// checkFirstFragment, a DisconnectRequest needs the event info here.
HeaderFault checkStreamHeader(const MessageHeader& header, bool first)
{
    if (first && !header.hasProtocolVersion()) {
        return HeaderFault::Version;
    }
    if (header.bodyLength > MAX_BODY_SIZE) {
        return HeaderFault::BodyLength;
    }
    // A TCP ConnectRequest carries its own 8-byte body; everything else that
    // starts a message carries the event info.
    if (first && header.command != ConnectRequest && header.bodyLength < EVENT_INFO_SIZE) {
        return HeaderFault::BodyLength;
    }
    return HeaderFault::None;
}

// Comparing with the room left avoids the overflow it tests for: at size 0xFFFFFFF0 an add of 0x0F
// gives 0xFFFFFFFF, while 0x10 is refused and sum stays unchanged.
bool addLength(unsigned int size, unsigned int add, unsigned int& sum)
{
    if (add > 0xFFFFFFFFu - size) {
        return false;
    }
    sum = size + add;
    return true;
}

} // namespace XRB
