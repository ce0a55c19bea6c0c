// The size of the largest message the bus passes on, and the check every message
// of ours passes before it is sent. A message above the bus daemon's limit is not
// refused politely: the daemon drops the sender's whole connection, and with it
// every service this process offers. Such a message is therefore never sent; the
// sender learns of it by its status (and a caller of ours by an error reply).
// Stateless: any thread.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace vivizu {

// dbus-daemon's default "max_message_size" (32 MiB), which the session bus of the
// system keeps.
constexpr std::size_t kBusMessageLimit = 32u * 1024u * 1024u;

// Room for a message's header: its fixed part, the names it carries (bus names,
// interface, member and error names are each at most 255 bytes, the sender is
// added by the bus), each field's code, signature and alignment. The object path,
// the one header field without a length limit, is counted on its own.
constexpr std::size_t kHeaderRoom = 4096;

// Whether a message whose body is the given strings (null counts as empty) and
// whose object path is path (null when it has none) stays within the bus's limit.
// Each string takes its bytes, its NUL, a 4-byte count and up to 3 bytes of
// alignment. A string is looked at only up to the limit.
bool fitsBus(std::initializer_list<char const*> bodyStrings, char const* path);

// What such a message may take at most on the wire, counted as fitsBus counts
// (so never less than libdbus counts in its outgoing queue); the count stops
// early once it is past the bus's limit.
std::size_t busMessageSize(std::initializer_list<char const*> bodyStrings, char const* path);

// The most bytes a connection may hold in libdbus's outgoing queue before a
// signal is dropped instead of queued. While the bus daemon does not read (it is
// stopped, or starved), every signal would otherwise stay in our memory until it
// reads again. Replies are always queued: each answers a caller that waits.
constexpr std::size_t kOutgoingQueueLimit = 16u * 1024u * 1024u;

// Whether a signal of size bytes may join a queue that holds queued bytes. An empty
// queue takes any signal the bus passes, so that one larger than the queue's bound
// can still go out; the queue then holds that one signal and nothing beside it.
constexpr bool fitsOutgoingQueue(std::size_t queued, std::size_t size)
{
    return queued == 0 || (queued <= kOutgoingQueueLimit && size <= kOutgoingQueueLimit - queued);
}

// The D-Bus error a caller receives in place of a reply that is too large.
constexpr char const* kLimitsExceededError = "org.freedesktop.DBus.Error.LimitsExceeded";

} // namespace vivizu
