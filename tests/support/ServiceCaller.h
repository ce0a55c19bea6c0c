// A head unit that keeps many "Invoke" calls of one service in flight: each call is
// sent at once and its answer is waited for later by its serial, with a bound. The
// shape the parked-call tests read; the calls go through the tests' one head-unit client.
#pragma once

#include "tests/support/HeadUnitClient.h"

#include <cstddef>
#include <string>
#include <utility>

namespace testsupport {

class ServiceCaller {
public:
    struct Reply {
        bool received = false;
        bool error = false;
        std::string text; // the result, or the error name
    };

    explicit ServiceCaller(std::string busName) : mBusName(std::move(busName)) {}

    // Connects to the bus at address; the service's own "Emit" signals are recorded.
    bool connect(const std::string& address) { return mClient.connect(address, HeadUnitClient::pathOf(mBusName)); }

    // Sends one "Invoke"; its serial (0 when it could not be sent).
    dbus_uint32_t send(const std::string& method, const std::string& parameters, bool noReply = false)
    {
        return mClient.send(mBusName, method, parameters, noReply);
    }

    // The answer to serial, waited for at most ms (0: only what has come by now); taken.
    Reply wait(dbus_uint32_t serial, int ms = 10000)
    {
        HeadUnitClient::Answer const answer = mClient.wait(serial, ms);
        Reply reply;
        reply.received = answer.received();
        reply.error = !answer.errorName.empty();
        reply.text = reply.error ? answer.errorName : answer.result;
        return reply;
    }
    Reply call(const std::string& method, const std::string& parameters = "{}", int ms = 10000)
    {
        return wait(send(method, parameters), ms);
    }
    // How many answers came in all, taken or not, a second one to a call included.
    std::size_t answers() const { return mClient.answers(); }

    const std::string& busName() const { return mBusName; }
    HeadUnitClient& client() { return mClient; }
    const HeadUnitClient& client() const { return mClient; }

private:
    std::string mBusName;
    HeadUnitClient mClient;
};

} // namespace testsupport
