// The service broker's book-keeping: registrations, attachments and pulse
// notifications, driven by decoded requests and by the loss of a client link.
#pragma once

#include "xrb/SBRequests.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// A pulse the broker owes some process's channel.
struct BrokerPulse {
    unsigned int pid = 0;
    unsigned int chid = 0;
    int code = 0;
    unsigned int value = 0;
};

class BrokerState {
public:
    // Parties and notification handles are numbered from a start taken from
    // the clock: links and handles of a broker that died live on in its
    // clients, and one started after it must not hand out the same numbers.
    BrokerState();

    // Handles one request of the client link `owner`. Returns the broker status
    // (0 or an errno value); the reply bytes go to reply (replySize set), and
    // the pulses the request triggers are appended to pulses.
    int handle(unsigned int owner, const SB::Request& request, unsigned char* reply, std::size_t replyCapacity,
               std::size_t& replySize, std::vector<BrokerPulse>& pulses);

    // The client link closed (its process died or let go): everything it owned goes.
    void ownerGone(unsigned int owner, std::vector<BrokerPulse>& pulses);

    // One line per registration, attachment and notification.
    std::string describe() const;

private:
    struct Registration {
        std::string name;
        unsigned int major = 0;
        unsigned int minor = 0;
        unsigned int chid = 0; // TCP: port
        unsigned int pid = 0;  // TCP: address
        SPartyID party;
        unsigned int owner = 0;
    };
    struct Attachment {
        SPartyID client;
        SPartyID server;
        unsigned int owner = 0;
    };
    enum class Kind { Available, ServerDisconnect, ClientDetach };
    struct Notification {
        Kind kind = Kind::Available;
        BrokerPulse pulse;
        std::string name; // Available
        unsigned int major = 0;
        unsigned int minor = 0;
        SPartyID party; // ServerDisconnect, ClientDetach
        unsigned int owner = 0;
    };

    SPartyID newParty(unsigned int owner);
    const Registration* findMatch(const std::string& name, unsigned int major, unsigned int minor) const;
    void partyGone(Kind kind, const SPartyID& party, std::vector<BrokerPulse>& pulses);
    void removeRegistration(std::map<unsigned int, Registration>::iterator it, std::vector<BrokerPulse>& pulses);
    void removeAttachment(std::map<unsigned int, Attachment>::iterator it, std::vector<BrokerPulse>& pulses);
    unsigned int addNotification(const Notification& n, std::vector<BrokerPulse>& pulses);

    unsigned int mNextParty;
    unsigned int mNextHandle;
    std::map<unsigned int, Registration> mRegistrations; // by the party's first word
    std::map<unsigned int, Attachment> mAttachments;     // by the client party's first word
    std::map<unsigned int, Notification> mNotifications; // by handle
};
