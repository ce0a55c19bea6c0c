// The process-wide configuration of radiomux: the tuner pool chosen on the
// command line and the two service-following switches the bridges share.
// Read and written from the main thread, the DAB service thread and the D-Bus
// dispatcher thread without a lock: each field is one word or byte, written
// whole (atomics, so every reader sees an old or a new value, never a torn one).
#pragma once

#include <atomic>
#include <cstdint>

// Which DAB tuner pool the device runs.
enum ETunerType : int32_t {
    eSingleDabTuner = 1,
    eDoubleDabTuner = 2,
};

class CConfiguration {
public:
    CConfiguration() = default;
    ~CConfiguration() {}
    CConfiguration(CConfiguration const&) = delete;
    CConfiguration& operator=(CConfiguration const&) = delete;

    void setTunerType(ETunerType type) { mTunerType.store(type, std::memory_order_relaxed); }
    ETunerType getTunerType() const { return mTunerType.load(std::memory_order_relaxed); }

    void setDab2dabLinkingSwitch(bool on) { mDab2dabLinking.store(on, std::memory_order_relaxed); }
    bool getDab2dabLinkingSwitch() const { return mDab2dabLinking.load(std::memory_order_relaxed); }

    void setDab2fmLinkingSwitch(bool on) { mDab2fmLinking.store(on, std::memory_order_relaxed); }
    bool getDab2fmLinkingSwitch() const { return mDab2fmLinking.load(std::memory_order_relaxed); }

private:
    std::atomic<ETunerType> mTunerType{eDoubleDabTuner};
    std::atomic<bool> mDab2dabLinking{false};
    std::atomic<bool> mDab2fmLinking{false};
};

// The one configuration of the process, built on first use and never freed.
CConfiguration& getDabSvcConfiguration();
