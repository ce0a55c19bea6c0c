// Helpers over the message-passing calls that the XRB middleware builds on:
// connections, sends, receives with a time-out in ms, pulses and error replies.
// Every result of -1 leaves errno as the failed call set it.
#pragma once

#include "platform/QnxMsg.h"

#include <sys/uio.h>

namespace VQChannelAccess {

// Attaches a side-channel connection, closed on exec, to channel chid of process
// pid on node nd; the id goes to coid (-1 on failure).
bool attach(int& coid, int const& chid, int pid, unsigned int nd);
// attach; the name is not used.
bool attachEx(int& coid, int const& chid, int pid, unsigned int nd, char const* name);

// Sends one message and waits for its reply: the replied status or -1.
int send(int const& coid, void const* msg, int length, void* reply, int replyLength);
int sendv(int const& coid, iovec const* parts, int partCount, iovec const* replyParts, int replyPartCount);

// Receives a message, discarding pulses; time-out -1 waits for ever. The receive
// id or -1 (ETIMEDOUT once the time-out has passed).
int receive(int const& chid, void* buffer, int size, int timeoutMs, qnx::_msg_info* info);
// As receive, but a pulse is returned too, with the receive id 0.
int receiveMessageOrPulse(int const& chid, void* buffer, int size, int timeoutMs, qnx::_msg_info* info);

// Queues a pulse at the calling thread's priority; never blocks.
bool sendPulse(int const& coid, signed char code, int value);
bool errorReply(int rcvid, int error);
// More bytes of a received message, from offset on: the count or -1.
int read(int rcvid, void* buffer, int size, int offset);

} // namespace VQChannelAccess
