// What the tests of the stub-side bridges (following slave, audio control) ask
// of the simulated device: send a request to radiomux's stub once dabsim has
// linked to it, and wait for what dabsim received. Test thread only.
#pragma once

#include "tests/support/DabsimProcess.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <string>

namespace stubdevice {

inline int occurrences(const std::string& text, const std::string& fragment)
{
    int n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
        ++n;
    }
    return n;
}

// The device sends request id of interface (once dabsim has linked to the stub,
// at most 10 s); args may also be a raw payload, "hex":"...".
inline bool send(testsupport::DabsimProcess& dabsim, const char* interface, const std::string& id,
                 const std::string& args)
{
    const std::string payload = args.rfind("\"hex\"", 0) == 0 ? args : "\"args\":" + args;
    const std::string json =
        std::string("{\"cmd\":\"send\",\"interface\":\"") + interface + "\",\"id\":\"" + id + "\"," + payload + "}";
    return dabsim.sendWhenLinked(json);
}

// Waits at most ms until the device has received fragment n times in all.
inline bool received(testsupport::DabsimProcess& dabsim, const std::string& fragment, int n, int ms)
{
    return dabsim.awaitReceived([&] { return occurrences(dabsim.receivedLog(), fragment) >= n; }, ms);
}

} // namespace stubdevice
