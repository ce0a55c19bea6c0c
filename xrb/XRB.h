// XRB protocol vocabulary, party ids and the message layout (protocol 4.0):
// what goes on the wire between a client and a server, and how long messages are cut.
#pragma once

#include <cstddef>
#include <cstdint>

// Two-word identity of one side of one client-server link, handed out by the
// service broker. The first word alone identifies the party within a process.
struct SPartyID {
    unsigned int first = 0;
    unsigned int second = 0;

    bool isNone() const { return first == 0 && second == 0; }
    // Same party within the process (registry, server lookup, subscriptions).
    bool sameParty(const SPartyID& other) const { return first == other.first; }
    bool operator==(const SPartyID& other) const { return first == other.first && second == other.second; }
    bool operator!=(const SPartyID& other) const { return !(*this == other); }
};
static_assert(sizeof(SPartyID) == 8, "a party id is two 32-bit words on the wire");

namespace XRB {

enum Command : unsigned int {
    Invalid = 0,
    Quit = 6,
    DataRequest = 7,
    DataResponse = 8,
    ConnectRequest = 9,
    DisconnectRequest = 10,
    InternalUse = 15,
    InternalEvent = 100
};

enum RequestType : unsigned int {
    REQUEST_NOP = 0,
    REQUEST_CONNECT = 1,
    REQUEST = 256,
    REQUEST_NOTIFY = 257,
    REQUEST_STOP_NOTIFY = 258,
    REQUEST_LOAD_COMPONENT = 259,
    REQUEST_STOP_ALL_NOTIFY = 260,
    REQUEST_REGISTER_NOTIFY = 261,
    REQUEST_STOP_REGISTER_NOTIFY = 262,
    REQUEST_STOP_ALL_REGISTER_NOTIFY = 263
};

enum ResultType : unsigned int {
    RESULT_NOP = 0,
    RESULT_XRB_IMPORT = 1,
    RESULT_OK = 512,
    RESULT_INVALID = 513,
    RESULT_DATA_OK = 514,
    RESULT_DATA_INVALID = 515,
    RESULT_REQUEST_ERROR = 516,
    RESULT_REQUEST_BUSY = 517
};

// Validity of an attribute value held by a proxy or a stub.
enum DataStateType : unsigned int { DATA_STATE_NONE = 0, DATA_STATE_INVALID = 1, DATA_STATE_VALID = 2 };

// Kind of an attribute update; passed through unchanged (0 = the whole value).
typedef int UpdateType;

enum PulseCode : int {
    PULSE_SERVER_AVAILABLE = 100,
    PULSE_SERVER_DISCONNECT = 101,
    PULSE_CLIENT_DETACHED = 102,
    PULSE_INTERNAL_EVENT_CLIENT = 103,
    PULSE_INTERNAL_EVENT_SERVER = 104,
    PULSE_MESSAGE = 105,
    PULSE_STOP = 106,
    PULSE_IONOTIFY = 107,
    PULSE_IONOTIFY_ARM = 108,
    PULSE_START_TCPIP = 109
};

const char* toString(Command command);
const char* toString(RequestType type);
const char* toString(ResultType type);
const char* toString(PulseCode code);

// Update-id ranges of every interface.
const unsigned int UPD_ID_RESPONSE_BASE = 0x80000000u;
const unsigned int UPD_ID_ATTRIBUTE_BASE = 0xC0000000u;
const unsigned int UPD_ID_implVersion = 0xFFFFFFFEu;
const unsigned int UPD_ID_NONE = 0xFFFFFFFFu;

inline bool isAttributeId(unsigned int updateId)
{
    return updateId >= UPD_ID_ATTRIBUTE_BASE;
}

// Next value of the process-wide counter (1, 2, 3, ...) that numbers requests,
// clients, servers, client connections and sessions.
int createId();

// "XRB_IP_ADDRESS" (read once) or "127.0.0.1".
const char* getLocalIpAddressString();
// The same address as a host-order number (first octet most significant).
unsigned int getLocalIpAddress();

// Sizes of the message layout, in bytes.
const unsigned int MESSAGE_TYPE = 0x200;
const unsigned short PROTOCOL_MAJOR = 4;
const unsigned short PROTOCOL_MINOR = 0;
const unsigned int HEADER_SIZE = 40;
const unsigned int EVENT_INFO_SIZE = 16;
const unsigned int MAX_FRAGMENT_SIZE = 4096;
const unsigned int MAX_BODY_SIZE = MAX_FRAGMENT_SIZE - HEADER_SIZE;      // 4056
const unsigned int FIRST_PAYLOAD_SIZE = MAX_BODY_SIZE - EVENT_INFO_SIZE; // 4040
const unsigned int FLAG_MORE_FRAGMENTS = 1u;
const unsigned int CONNECT_INFO_SIZE = 16;
const unsigned int TCP_CONNECT_INFO_SIZE = 8;

struct MessageHeader {
    unsigned int messageType = MESSAGE_TYPE;
    unsigned short majorVersion = 0;
    unsigned short minorVersion = 0;
    SPartyID server;
    SPartyID client;
    unsigned int command = Invalid;
    unsigned int flags = 0;
    unsigned int bodyLength = 0;
    unsigned int reserved = 0;

    // Major and minor read together as the little-endian word at offset 4.
    unsigned int versionWord() const { return majorVersion | (static_cast<unsigned int>(minorVersion) << 16); }
    bool hasProtocolVersion() const { return majorVersion == PROTOCOL_MAJOR && minorVersion == PROTOCOL_MINOR; }
    bool moreFragments() const { return (flags & FLAG_MORE_FRAGMENTS) != 0; }
};

struct EventInfo {
    unsigned int reserved = 0;
    unsigned int type = 0; // RequestType of a DataRequest, ResultType of a DataResponse
    unsigned int updateId = 0;
    unsigned int sequence = 0;
};

// Body of a message-passing ConnectRequest and of its reply.
struct ConnectRequestInfo {
    int chid0 = -1; // first fragments and connect requests
    int chid1 = -1; // continuation fragments
    int pid = 0;
    int nd = 0; // the sender's node as seen from the receiver
};

// Body of a TCP ConnectRequest and of its reply (host order).
struct TCPConnectRequestInfo {
    unsigned int address = 0;
    unsigned int port = 0;
};

static_assert(sizeof(MessageHeader) == HEADER_SIZE, "header layout");
static_assert(offsetof(MessageHeader, server) == 8 && offsetof(MessageHeader, client) == 16 &&
                  offsetof(MessageHeader, command) == 24 && offsetof(MessageHeader, bodyLength) == 32,
              "header layout");
static_assert(sizeof(EventInfo) == EVENT_INFO_SIZE, "event info layout");
static_assert(sizeof(ConnectRequestInfo) == CONNECT_INFO_SIZE, "connect info layout");
static_assert(sizeof(TCPConnectRequestInfo) == TCP_CONNECT_INFO_SIZE, "TCP connect info layout");

// A header of this protocol version with the given parties and command.
MessageHeader makeHeader(Command command, const SPartyID& server, const SPartyID& client);

// One fragment of a message whose payload is payloadSize bytes long.
struct Fragment {
    unsigned int payloadOffset = 0; // first payload byte carried
    unsigned int payloadLength = 0; // payload bytes carried
    unsigned int bodyLength = 0;    // the header's body length (event info counted in the first)
    bool more = false;              // flag bit 0
};

unsigned int fragmentCount(unsigned int payloadSize);
// index must be below fragmentCount(payloadSize).
Fragment fragmentAt(unsigned int payloadSize, unsigned int index);

// Why a received header is refused (every fault but None is answered with EINVAL).
enum class HeaderFault {
    None,
    Short,      // fewer bytes than the header (and, for data, the event info) need
    Version,    // not protocol 4.0
    BodyLength, // body length above one fragment's body or below the event info
    Truncated   // the message holds fewer bytes than header plus body length
};

// First fragment as received over message passing: srcmsglen is the sender's whole length.
HeaderFault checkFirstFragment(const MessageHeader& header, std::size_t srcmsglen);
// Continuation fragment over message passing.
HeaderFault checkContinuation(const MessageHeader& header, std::size_t srcmsglen);
// A header read whole from a TCP socket (no length of the rest is known in advance).
HeaderFault checkStreamHeader(const MessageHeader& header, bool first);

// size + add, refused (false) when the sum does not fit 32 bits.
[[nodiscard]] bool addLength(unsigned int size, unsigned int add, unsigned int& sum);

} // namespace XRB
