// A bounded wait on a condition the test can only observe by asking (a state of
// another thread or process that sends no event): asked again every pollMs until
// it holds or the bound has passed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline bool eventually(std::function<bool()> const& cond, int ms = 10000, int pollMs = 10)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

} // namespace testsupport
