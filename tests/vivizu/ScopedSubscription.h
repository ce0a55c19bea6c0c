// A subscription of a test that ends (blocking) when the object goes: declared after the
// events its handler writes into, it is gone before they are.
#pragma once

#include "vivizu/vivizu_api.h"

namespace vivizutest {

struct ScopedSubscription {
    VIVIZU_tSubscription handle = nullptr;

    ScopedSubscription() = default;
    ScopedSubscription(ScopedSubscription const&) = delete;
    ScopedSubscription& operator=(ScopedSubscription const&) = delete;
    ~ScopedSubscription()
    {
        if (handle != nullptr) {
            (void)VIVIZU_unsubscribe(handle);
        }
    }
};

} // namespace vivizutest
