// Records that travel on the message-passing sockets, and the check of a
// record received from a peer process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qnx {
namespace wire {

constexpr uint32_t MAGIC = 0x51504d31u; // "QPM1"
constexpr uint32_t KIND_MESSAGE = 1;
constexpr uint32_t KIND_PULSE = 2;
constexpr uint32_t KIND_REPLY = 3;
constexpr uint32_t KIND_ERROR = 4;

// Largest message body: a record is read in one piece into room of this size.
constexpr size_t MAX_BODY = 256u * 1024u;

// Leads every message and pulse from a sender to a channel.
struct SendHeader {
    uint32_t magic;
    uint32_t kind;
    uint64_t stamp; // CLOCK_MONOTONIC ns when sent: the channel's order
    int64_t value;  // pulse value
    int32_t coid;
    int32_t tid;
    int32_t priority;
    int32_t code;           // pulse code
    uint32_t replyCapacity; // bytes the sender's reply buffers hold
    uint32_t reserved;
};
static_assert(sizeof(SendHeader) == 48, "fixed record layout");

// Leads every answer from a receiver to a sender.
struct ReplyHeader {
    uint32_t magic;
    uint32_t kind;  // KIND_REPLY or KIND_ERROR
    int32_t status; // the reply status, or the error number
    uint32_t reserved;
};
static_assert(sizeof(ReplyHeader) == 16, "fixed record layout");

// Checks a record from a sender of recordLength bytes whose leading bytes are
// in header: true when it is a message or pulse this layer can deliver.
bool validSendRecord(const SendHeader& header, size_t recordLength);

} // namespace wire
} // namespace qnx
