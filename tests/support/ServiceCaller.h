// A head unit that keeps many "Invoke" calls of one service in flight: each call is
// sent at once and its answer is waited for later by its serial, with a bound. The
// shape the parked-call tests read; the calls go through the tests' one head-unit client.
#pragma once

#include "tests/support/HeadUnitClient.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// The following master's engineering-parameter reads parked up to their bound while the
// device holds its answers back.
struct ParkedReads {
    std::size_t bound = 0;   // reads that wait for the device
    std::size_t over = 0;    // more reads beyond the bound, answered "interrupted" at once
    std::string interrupted; // that answer
    unsigned int setterParam = 0;
    // Waits, bounded, until the device got the setter whose args are given ("[4,<param>]").
    std::function<bool(const std::string& args)> deviceGotSetter;
    // How many reads the device has got by now.
    std::function<std::size_t()> deviceReads;

    // Sends the bound's worth of reads, then `over` more, each answered at once; then a
    // setter, which reaches the device after every read that went out: by then the device
    // holds readsBefore + bound reads and no waiting read is answered. The waiting serials.
    std::vector<dbus_uint32_t> fill(ServiceCaller& caller, std::size_t readsBefore) const
    {
        static const char* const kRead = "requestGetEngineeringParam";
        std::vector<dbus_uint32_t> waiting;
        for (std::size_t i = 0; i < bound; ++i) {
            waiting.push_back(caller.send(kRead, R"({"engineeringParam":4})"));
        }
        std::vector<dbus_uint32_t> refused;
        for (std::size_t i = 0; i < over; ++i) {
            refused.push_back(caller.send(kRead, R"({"engineeringParam":4})"));
        }
        for (dbus_uint32_t serial : refused) {
            EXPECT_EQ(caller.wait(serial).text, interrupted);
        }
        const std::string param = std::to_string(setterParam);
        caller.send("requestSetEngineeringParam", R"({"engineeringParam":4,"param":)" + param + "}");
        EXPECT_TRUE(deviceGotSetter("[4," + param + "]"));
        EXPECT_EQ(deviceReads(), readsBefore + bound);
        for (dbus_uint32_t serial : waiting) {
            EXPECT_FALSE(caller.wait(serial, 0).received);
        }
        return waiting;
    }
};

} // namespace testsupport
