// Message passing between threads and processes: channels, connections,
// blocking sends answered by replies, pulses and the per-thread kernel time-out.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>
#include <sys/uio.h>

namespace qnx {

// The only node there is; every other node descriptor is unreachable.
constexpr unsigned ND_LOCAL_NODE = 0;

// ChannelCreate flags. Both are accepted; received pulses never change the
// receiving thread's priority, and no unblock pulses are generated (a sender
// that gives up simply drops its connection socket).
constexpr unsigned CHF_FIXED_PRIORITY = 0x0001;
constexpr unsigned CHF_UNBLOCK = 0x0002;

// ConnectAttach index and flags. Every connection id is positive and unique in
// the process whatever the index; every connection socket is closed on exec.
constexpr unsigned SIDE_CHANNEL = 0x40000000;
constexpr int COF_CLOEXEC = 0x0001;

// Blocking states that TimerTimeout can cover, and its absolute-time flag.
constexpr unsigned TIMEOUT_SEND = 0x0010;
constexpr unsigned TIMEOUT_RECEIVE = 0x0020;
constexpr unsigned TIMEOUT_REPLY = 0x0040;
constexpr unsigned TIMEOUT_JOIN = 0x0200;
constexpr unsigned TIMEOUT_ABSTIME = 0x80000000u;

// Pulse codes that applications may use.
constexpr int PULSE_CODE_MINAVAIL = 0;
constexpr int PULSE_CODE_MAXAVAIL = 127;

// Filled by the receive calls, for messages and pulses alike.
struct _msg_info {
    int nd;         // node of the receiver, always 0
    int srcnd;      // node of the sender, always 0
    pid_t pid;      // the sender's process, as the kernel saw it connect
    int tid;        // the sending thread's kernel id, as it says
    int chid;       // the receiving channel
    int scoid;      // the receiver's id of the sender's connection socket
    int coid;       // the sender's connection id
    int msglen;     // bytes copied into the receive buffer
    int srcmsglen;  // bytes the sender sent
    int dstmsglen;  // bytes the sender's reply buffers hold (0 for a pulse)
    int priority;   // the priority the sender gave
    unsigned flags; // MI_PULSE for a pulse
};
constexpr unsigned MI_PULSE = 0x0001;

// A received pulse as it lies at the start of the receive buffer. The value is
// wide enough for a pointer; a pointer is meaningful only when info.pid is the
// receiver's own process.
struct _pulse {
    uint16_t type;    // 0
    uint16_t subtype; // 0
    int8_t code;
    uint8_t zero[3];
    union sigval value;
};
static_assert(sizeof(_pulse) == 16, "a pulse fits a 16-byte receive buffer");

// Channels: an id > 0, or -1 with errno. Ids are never reused in a process.
[[nodiscard]] int ChannelCreate(unsigned flags);
// Destroying releases every sender blocked on the channel with ESRCH and every
// thread blocked receiving on it with EBADF.
int ChannelDestroy(int chid);

// Connections: an id > 0, or -1 with errno (EHOSTUNREACH for nd != 0, ESRCH
// when no such channel exists, EBADF later for a detached id).
[[nodiscard]] int ConnectAttach(unsigned nd, pid_t pid, int chid, unsigned index, int flags);
int ConnectDetach(int coid);

// Node descriptor of a remote node as seen from a local one: always 0 here.
int netmgr_remote_nd(int remote_nd, int local_nd);

// Blocking send: returns the status the receiver replied with (the reply is
// copied up to the reply buffers' size), or -1 with errno: the error the
// receiver gave with MsgError, ESRCH when the receiver went away, ETIMEDOUT
// when an armed send/reply time-out passed, EBADF for an unknown connection,
// EMSGSIZE for a message of more than 256 KiB.
// Never EINTR: a message is sent exactly once. Several threads may send on one
// connection at the same time.
[[nodiscard]] int MsgSend(int coid, const void* smsg, size_t sbytes, void* rmsg, size_t rbytes);
[[nodiscard]] int MsgSendv(int coid, const iovec* siov, int sparts, const iovec* riov, int rparts);

// Receives the next message or pulse of the channel, in the order they were
// sent by all senders together. Returns a receive id > 0 for a message (it
// stays readable with MsgRead until replied), 0 for a pulse (an _pulse is
// copied), or -1 with errno (ETIMEDOUT, EBADF). At most the buffer's size is
// copied; info may be null.
[[nodiscard]] int MsgReceive(int chid, void* msg, size_t bytes, _msg_info* info);
[[nodiscard]] int MsgReceivev(int chid, const iovec* riov, int rparts, _msg_info* info);
// Receives pulses only; messages stay queued for MsgReceive.
[[nodiscard]] int MsgReceivePulse(int chid, void* pulse, size_t bytes, _msg_info* info);

// Answering a received message: 0, or -1 with errno ESRCH when the receive id
// is unknown or already answered or when its sender has gone.
int MsgReply(int rcvid, int status, const void* msg, size_t bytes);
int MsgReplyv(int rcvid, int status, const iovec* riov, int rparts);
int MsgError(int rcvid, int error);

// Copies up to bytes of a received, not yet answered message from offset on:
// the count (0 at or past the end), or -1 with errno ESRCH.
[[nodiscard]] int MsgRead(int rcvid, void* msg, size_t bytes, size_t offset);

// Queues a pulse at the channel behind the connection without blocking: 0, or
// -1 with errno (ESRCH when the receiver has gone, EAGAIN when its queue is
// full, EINVAL for a code outside int8_t, EBADF).
int MsgSendPulse(int coid, int priority, int code, intptr_t value);
int MsgSendPulsePtr(int coid, int priority, int code, void* value);

// Arms the calling thread's one-shot time-out for the next blocking call of
// this layer that waits in one of the given states (TIMEOUT_* bits): that call
// fails with ETIMEDOUT once the deadline passes, at once when it already has.
// ntime is in ns, absolute with TIMEOUT_ABSTIME and relative otherwise, on
// CLOCK_MONOTONIC or CLOCK_REALTIME; a null ntime is a deadline already passed.
// No state bits disarm. notify is accepted and ignored (the only notification
// is the unblock). otime, when given, receives the remaining ns of the time-out
// this replaces (0 when none). Returns 0, or -1 with errno EINVAL.
[[nodiscard]] int TimerTimeout(clockid_t id, unsigned flags, const struct sigevent* notify, const uint64_t* ntime,
                               uint64_t* otime);

// Takes the calling thread's armed time-out: true with the absolute
// CLOCK_MONOTONIC deadline in ns when it covers one of the states. Any armed
// time-out is consumed either way. For blocking calls of other stand-ins.
[[nodiscard]] bool takeKernelTimeout(unsigned states, uint64_t* deadlineNs);

} // namespace qnx
