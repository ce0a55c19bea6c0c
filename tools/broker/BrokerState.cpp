/*
 * Keeps a service broker's books in memory: registered servers, attached clients and notifications
 * still waiting for their condition. handle() carries out one request for an owner, writes the
 * answer into the caller's buffer and returns 0 or an errno value. Pulses are not sent here but
 * appended to a vector for the caller to deliver. Removing a registration or attachment goes
 * through partyGone, which turns the matching notifications into pulses, and ownerGone does this
 * for everything a vanished owner held. The methods take no lock, so calls must not overlap.
 */
#include "tools/broker/BrokerState.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <sstream>

namespace {

// Copies the raw bytes of value, so T must be trivially copyable. With a null or too small buffer
// it writes nothing and leaves size alone, which is why handle() sets it to 0 first.
template <typename T>
bool putReply(const T& value, unsigned char* reply, std::size_t capacity, std::size_t& size)
{
    if (reply == nullptr || capacity < sizeof(T)) {
        return false;
    }
    std::memcpy(reply, &value, sizeof(T));
    size = sizeof(T);
    return true;
}

// The major number must be equal and the registered minor at least the wanted one: a server with
// 4.2 serves requests for 4.1 and 4.2, but not for 4.3 or 5.0.
bool versionMatches(unsigned int regMajor, unsigned int regMinor, unsigned int major, unsigned int minor)
{
    return regMajor == major && regMinor >= minor;
}

// Removes, through remove, every entry of table that owner owns.
template <typename Table, typename Remove>
void removeOwned(Table& table, unsigned int owner, Remove remove)
{
    for (auto it = table.begin(); it != table.end();) {
        // The successor is taken before remove erases the entry, as erasing invalidates that
        // iterator. In a std::map the others stay valid, provided remove erases nothing else from
        // this table.
        auto next = std::next(it);
        if (it->second.owner == owner) {
            remove(it);
        }
        it = next;
    }
}

// Milliseconds of the wall clock, never 0: a broker started later starts
// above the numbers an earlier one handed out unless it gave one per millisecond.
unsigned int clockStart()
{
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    // The sum is formed in 64 bits and then cut to its low 32, which can give 0; the return
    // replaces that by 1.
    const unsigned int start = static_cast<unsigned int>(static_cast<unsigned long long>(now.tv_sec) * 1000u +
                                                         static_cast<unsigned long long>(now.tv_nsec) / 1000000u);
    return start != 0 ? start : 1;
}

} // namespace

BrokerState::BrokerState() : mNextParty(clockStart()), mNextHandle(clockStart()) {}

// Servers and clients draw from the same counter, and the owner becomes the second half of the id.
// After 4294967295 the counter goes on with 1.
SPartyID BrokerState::newParty(unsigned int owner)
{
    SPartyID party;
    party.first = mNextParty++;
    if (mNextParty == 0) {
        mNextParty = 1; // 0 would read as "no party"
    }
    party.second = owner;
    return party;
}

// Returns the first match in ascending party number, not the one with the highest minor. The
// pointer leads into the map and is good only until that registration is erased.
const BrokerState::Registration* BrokerState::findMatch(const std::string& name, unsigned int major,
                                                        unsigned int minor) const
{
    for (const auto& entry : mRegistrations) {
        const Registration& r = entry.second;
        if (r.name == name && versionMatches(r.major, r.minor, major, minor)) {
            return &r;
        }
    }
    return nullptr;
}

// Compares the kind and both halves of the party, so a notification for another owner's party with
// the same number stays.
void BrokerState::partyGone(Kind kind, const SPartyID& party, std::vector<BrokerPulse>& pulses)
{
    for (auto it = mNotifications.begin(); it != mNotifications.end();) {
        if (it->second.kind == kind && it->second.party == party) {
            pulses.push_back(it->second.pulse);
            it = mNotifications.erase(it); // delivered once
        } else {
            ++it;
        }
    }
}

void BrokerState::removeRegistration(std::map<unsigned int, Registration>::iterator it,
                                     std::vector<BrokerPulse>& pulses)
{
    // Copied before the erase, because the iterator is dead afterwards and partyGone still needs
    // the party. Attachments to this server are left in place; they end by a detach or with their
    // owner.
    const SPartyID party = it->second.party;
    mRegistrations.erase(it);
    partyGone(Kind::ServerDisconnect, party, pulses);
}

void BrokerState::removeAttachment(std::map<unsigned int, Attachment>::iterator it, std::vector<BrokerPulse>& pulses)
{
    const SPartyID party = it->second.client;
    mAttachments.erase(it);
    partyGone(Kind::ClientDetach, party, pulses);
}

// Returns a handle even when the condition already holds and nothing is stored. Clearing such a
// handle later gives ENOENT, as it does for a notification that has fired.
unsigned int BrokerState::addNotification(const Notification& n, std::vector<BrokerPulse>& pulses)
{
    const unsigned int handle = mNextHandle++;
    if (mNextHandle == 0) {
        mNextHandle = 1;
    }
    // A condition that already holds is reported at once; the notification is then spent.
    bool now = false;
    switch (n.kind) {
    case Kind::Available:
        now = findMatch(n.name, n.major, n.minor) != nullptr;
        break;
    case Kind::ServerDisconnect: {
        const auto it = mRegistrations.find(n.party.first);
        // A party that was never registered counts as gone too, so its pulse is issued at once
        // instead of waiting forever.
        now = it == mRegistrations.end() || it->second.party != n.party;
        break;
    }
    case Kind::ClientDetach: {
        const auto it = mAttachments.find(n.party.first);
        now = it == mAttachments.end() || it->second.client != n.party;
        break;
    }
    }
    if (now) {
        pulses.push_back(n.pulse);
    } else {
        mNotifications[handle] = n;
    }
    return handle;
}

int BrokerState::handle(unsigned int owner, const SB::Request& request, unsigned char* reply, std::size_t replyCapacity,
                        std::size_t& replySize, std::vector<BrokerPulse>& pulses)
{
    replySize = 0;
    switch (request.command) {
    case SB::CMD_REGISTER: {
        Registration r;
        r.name = request.name;
        r.major = request.major;
        r.minor = request.minor;
        r.chid = request.chid;
        r.pid = request.pid;
        r.owner = owner;
        r.party = newParty(owner);
        // The answer is written before the registration is stored, so a buffer that is too small
        // leaves no server whose party the caller never learned. Only the party number is used up.
        if (!putReply(r.party, reply, replyCapacity, replySize)) {
            return EINVAL;
        }
        mRegistrations[r.party.first] = r;
        // Waiting clients learn of the new server.
        for (auto it = mNotifications.begin(); it != mNotifications.end();) {
            const Notification& n = it->second;
            // The registered version goes first and the wanted one second; swapped, a server with
            // 4.1 would wake a client waiting for 4.2.
            if (n.kind == Kind::Available && n.name == r.name && versionMatches(r.major, r.minor, n.major, n.minor)) {
                pulses.push_back(n.pulse);
                it = mNotifications.erase(it);
            } else {
                ++it;
            }
        }
        return 0;
    }
    case SB::CMD_UNREGISTER: {
        const auto it = mRegistrations.find(request.party.first);
        if (it == mRegistrations.end() || it->second.party != request.party) {
            return ENOENT;
        }
        removeRegistration(it, pulses);
        return 0;
    }
    case SB::CMD_ATTACH: {
        const Registration* server = findMatch(request.name, request.major, request.minor);
        if (server == nullptr) {
            return ENOENT;
        }
        Attachment a;
        a.server = server->party;
        a.owner = owner;
        a.client = newParty(owner);
        SConnectionInfo info;
        info.nd = 0;
        info.pid = server->pid;
        info.chid = server->chid;
        info.server = a.server;
        info.client = a.client;
        // Stored only after the reply fits, as for a registration.
        if (!putReply(info, reply, replyCapacity, replySize)) {
            return EINVAL;
        }
        mAttachments[a.client.first] = a;
        return 0;
    }
    case SB::CMD_DETACH: {
        const auto it = mAttachments.find(request.party.first);
        if (it == mAttachments.end() || it->second.client != request.party) {
            return ENOENT;
        }
        removeAttachment(it, pulses);
        return 0;
    }
    case SB::CMD_SERVER_DISCONNECT_NOTIFY:
    case SB::CMD_CLIENT_DETACH_NOTIFY:
    case SB::CMD_SERVER_AVAILABLE_NOTIFY: {
        Notification n;
        n.kind = request.command == SB::CMD_SERVER_AVAILABLE_NOTIFY    ? Kind::Available
                 : request.command == SB::CMD_SERVER_DISCONNECT_NOTIFY ? Kind::ServerDisconnect
                                                                       : Kind::ClientDetach;
        n.pulse.pid = request.pid;
        n.pulse.chid = request.chid;
        n.pulse.code = request.code;
        n.pulse.value = request.value;
        // Name and version matter only for Available and the party only for the other two kinds;
        // all are copied whatever the kind.
        n.name = request.name;
        n.major = request.major;
        n.minor = request.minor;
        n.party = request.party;
        n.owner = owner;
        // Checked ahead of addNotification, so that a short buffer neither stores a notification
        // nor issues a pulse.
        if (replyCapacity < sizeof(unsigned int)) {
            return EINVAL;
        }
        const unsigned int handle = addNotification(n, pulses);
        return putReply(handle, reply, replyCapacity, replySize) ? 0 : EINVAL;
    }
    case SB::CMD_CLEAR_NOTIFY:
        return mNotifications.erase(request.handle) == 1 ? 0 : ENOENT;
    default:
        return ENOSYS;
    }
}

void BrokerState::ownerGone(unsigned int owner, std::vector<BrokerPulse>& pulses)
{
    // Its own notifications first: a process that is gone gets no pulses.
    for (auto it = mNotifications.begin(); it != mNotifications.end();) {
        it = it->second.owner == owner ? mNotifications.erase(it) : std::next(it);
    }
    // The notifications still left belong to other owners, and these two passes fire those that
    // watched a server or client of the vanished one.
    removeOwned(mRegistrations, owner, [&](auto it) { removeRegistration(it, pulses); });
    removeOwned(mAttachments, owner, [&](auto it) { removeAttachment(it, pulses); });
}

// Parties are printed as owner, dot, number, the reverse of their field order. Each section
// follows the key order of its map.
std::string BrokerState::describe() const
{
    std::ostringstream out;
    for (const auto& e : mRegistrations) {
        const Registration& r = e.second;
        out << "registration <" << r.party.second << '.' << r.party.first << "> " << r.name << ' ' << r.major << '.'
            << r.minor << " chid=" << r.chid << " pid=" << r.pid << " owner=" << r.owner << '\n';
    }
    for (const auto& e : mAttachments) {
        const Attachment& a = e.second;
        out << "attachment <" << a.client.second << '.' << a.client.first << "> server <" << a.server.second << '.'
            << a.server.first << "> owner=" << a.owner << '\n';
    }
    for (const auto& e : mNotifications) {
        const Notification& n = e.second;
        // Indexed by the numeric value of Kind, so the strings must keep the order of that enum
        // and grow with it.
        static const char* const kinds[] = {"available", "disconnect", "detach"};
        out << "notification " << e.first << ' ' << kinds[static_cast<int>(n.kind)];
        if (n.kind == Kind::Available) {
            out << ' ' << n.name << ' ' << n.major << '.' << n.minor;
        } else {
            out << " <" << n.party.second << '.' << n.party.first << '>';
        }
        out << " code=" << n.pulse.code << " value=" << n.pulse.value << " pid=" << n.pulse.pid
            << " chid=" << n.pulse.chid << " owner=" << n.owner << '\n';
    }
    return out.str();
}
