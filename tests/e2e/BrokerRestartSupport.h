// What the broker-restart tests and their long run share: the device's
// services, the broker's book-keeping in counts and whether its links are
// whole, the requests that show the device answers, and a process's CPU time.
#pragma once

#include "tests/e2e/E2EFixture.h"
#include "tests/support/BrokerProcess.h"
#include "tests/support/CpuTime.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempPlatformRoot.h"

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace brokerrestart {

char const* const kDeviceServices[] = {testsupport::E2ESystem::kStationBus, testsupport::E2ESystem::kTunerControlBus,
                                       testsupport::E2ESystem::kFollowingMasterBus,
                                       testsupport::E2ESystem::kAnnouncementBus};

// How long the device's services may take to leave or return (ms).
constexpr int kBackBoundMs = 5000;

inline std::string brokerExecutable()
{
    return RADIOMUX_BINARY_DIR "/tools/broker/servicebroker";
}

inline std::string dabsimExecutable()
{
    return RADIOMUX_BINARY_DIR "/tools/dabsim/dabsim";
}

// The broker's entries by kind, all read from one answer of the broker, and
// whether they make whole links. Whole: every registration is used by exactly
// one attachment (each service of this system has one user), each attachment
// has its server's detach notification and its client's disconnect
// notification, one each and asked by that side, and nothing else is pending
// (no client waits for a server). While a link is being made the book is not
// whole, and its counts alone may equal those of another such moment.
struct BrokerBook {
    int registrations = -1;
    int attachments = -1;
    int notifications = -1;
    bool whole = false;
    std::string text;
    // The counts only.
    bool operator==(BrokerBook const& o) const
    {
        return registrations == o.registrations && attachments == o.attachments && notifications == o.notifications;
    }
};

// Reads the lines of BrokerState::describe(): "registration <party> name
// version chid pid owner=N", "attachment <client> server <server> owner=N",
// "notification handle kind <party>|name version code value pid chid owner=N".
inline BrokerBook readBrokerBook(std::string const& text)
{
    struct Link {
        std::string server;
        std::string owner;
        int detach = 0;
        int disconnect = 0;
    };
    std::map<std::string, std::string> serverOwner; // registration party -> owner
    std::map<std::string, Link> links;              // attachment's client party -> the link
    std::map<std::string, std::string> serverLink;  // attachment's server party -> client party
    std::vector<std::vector<std::string>> notifications;
    BrokerBook book;
    book.registrations = 0;
    book.attachments = 0;
    book.notifications = 0;
    book.text = text;
    bool whole = true;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
        if (words.size() < 5) {
            continue;
        }
        if (words[0] == "registration") {
            ++book.registrations;
            serverOwner[words[1]] = words.back();
        } else if (words[0] == "attachment") {
            ++book.attachments;
            links[words[1]] = Link{words[3], words[4]};
            whole = whole && serverLink.emplace(words[3], words[1]).second;
        } else if (words[0] == "notification") {
            ++book.notifications;
            notifications.push_back(words);
        }
    }
    for (std::vector<std::string> const& n : notifications) {
        bool known = false;
        if (n[2] == "detach" && links.count(n[3]) == 1) {
            Link& link = links[n[3]];
            known = serverOwner.count(link.server) == 1 && serverOwner[link.server] == n.back();
            link.detach += known ? 1 : 0;
        } else if (n[2] == "disconnect" && serverLink.count(n[3]) == 1) {
            Link& link = links[serverLink[n[3]]];
            known = link.owner == n.back();
            link.disconnect += known ? 1 : 0;
        }
        whole = whole && known;
    }
    whole = whole && book.registrations > 0 && serverLink.size() == serverOwner.size();
    for (auto const& entry : links) {
        Link const& link = entry.second;
        whole = whole && serverOwner.count(link.server) == 1 && link.detach == 1 && link.disconnect == 1;
    }
    book.whole = whole;
    return book;
}

inline BrokerBook brokerBook(testsupport::BrokerProcess const& broker)
{
    return readBrokerBook(broker.state());
}

// Waits at most timeoutMs until the broker's book is whole: the system's links
// are all made. book receives the last one read (its text shows what is missing).
inline bool waitWholeBook(testsupport::BrokerProcess const& broker, BrokerBook& book, int timeoutMs)
{
    return testsupport::eventually(
        [&] {
            book = brokerBook(broker);
            return book.whole;
        },
        timeoutMs);
}

// The broker's book whole again and as large as the settled one (bounded wait).
inline ::testing::AssertionResult wholeAgain(testsupport::BrokerProcess const& broker, BrokerBook const& settled)
{
    BrokerBook book;
    if (testsupport::eventually([&] {
            book = brokerBook(broker);
            return book.whole && book == settled;
        })) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the broker holds:\n"
                                         << book.text << "when the system settled it held:\n"
                                         << settled.text;
}

// Every device service has an owner (present) or none, within timeoutMs.
inline bool servicesOnBus(testsupport::E2ESystem& system, bool present, int timeoutMs)
{
    for (char const* name : kDeviceServices) {
        if (!system.bus().waitOwner(name, present, timeoutMs)) {
            return false;
        }
    }
    return true;
}

// Requests the tuner-control service parks until the device answers.
inline bool deviceAnswers(testsupport::E2ESystem& system)
{
    using testsupport::E2ESystem;
    return system.bus().invoke(E2ESystem::kTunerControlBus, "requestGetFirmwareVersions", "{}").answered &&
           system.bus().invoke(E2ESystem::kTunerControlBus, "requestGetPoolVersion", "{}").answered;
}

// The same once the tuner-control service is on the bus, at most timeoutMs per request:
// right after the broker's restart radiomux may hear that the old device went only
// after it linked to the new one, and the services leave and come back once more.
inline bool deviceAnswersOnceOnBus(testsupport::E2ESystem& system, int timeoutMs)
{
    using testsupport::E2ESystem;
    for (char const* method : {"requestGetFirmwareVersions", "requestGetPoolVersion"}) {
        testsupport::HeadUnitClient::Answer answer;
        (void)testsupport::eventually(
            [&] {
                answer = system.bus().invoke(E2ESystem::kTunerControlBus, method, "{}");
                return answer.errorName != "org.freedesktop.DBus.Error.ServiceUnknown";
            },
            timeoutMs, 10);
        if (!answer.answered) {
            return false;
        }
    }
    return true;
}

// User plus system CPU time of pid in seconds, -1 when unreadable.
inline double cpuSeconds(pid_t pid)
{
    return testsupport::processCpuSeconds(pid);
}

} // namespace brokerrestart
