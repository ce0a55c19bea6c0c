// The two stubs with every request recorded as one line of text ("name
// arg arg ..."), for tests and fuzz targets that play the stub gateway.
#pragma once

#include "xrb/interfaces/CTKPTunerAudioControlXRBStub.h"
#include "xrb/interfaces/CTKPTunerFollowingSlaveXRBStub.h"

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// Collects one line of text per request behind a mutex, so a stub may add on one thread while a
// test reads on another.
class RequestLog {
public:
    template <class... A>
    void add(const char* name, const A&... args)
    {
        std::ostringstream line;
        // Unary plus promotes small integers, so a uint8_t prints as a number instead of a
        // character, and a bool as 0 or 1. A short of -5 under "requestSetDelay" gives
        // "requestSetDelay -5"; without arguments the line is the bare name, with no trailing
        // space.
        line << name;
        ((line << ' ' << +args), ...);
        // The text is finished before the lock is taken, so the mutex covers only the append.
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line.str());
    }
    // Returns a copy made under the lock; the caller can walk it while further requests arrive.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }

private:
    // Mutable because lines() is const and still has to lock.
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

// Its request overrides log their arguments and do nothing else: they send no response and change
// no attribute.
class RecordingFollowingSlaveStub : public CTKPTunerFollowingSlaveXRBStub {
public:
    explicit RecordingFollowingSlaveStub(const char* package = "AMFMTunerXRBDevice")
        : CTKPTunerFollowingSlaveXRBStub(package, false, false)
    {
    }

    void requestStartTune(const TKPTunerFollowingSlave::StationSelector& station,
                          TKPTunerFollowingSlave::OccupationPriority occupationPriority, bool blockStation,
                          unsigned int handle) override
    {
        // Only the size of the station id is logged, not its bytes, so two ids of equal length
        // give the same text.
        log.add("requestStartTune", station.deviceType, station.frequency, station.id.getSize(),
                static_cast<unsigned int>(occupationPriority), blockStation, handle);
    }
    void requestUnblockStation() override { log.add("requestUnblockStation"); }
    void requestSwitchSource() override { log.add("requestSwitchSource"); }
    void requestSetFollowingMode(const TKPTunerFollowingSlave::FollowingMode& mode, bool enable) override
    {
        log.add("requestSetFollowingMode", static_cast<unsigned int>(mode.master),
                static_cast<unsigned int>(mode.slave), enable);
    }
    void requestSetCurrentFollowingState(bool isCurrentAudioSource) override
    {
        log.add("requestSetCurrentFollowingState", isCurrentAudioSource);
    }

    // The stored value and state of an attribute, as a subscriber would get them.
    const TXRBAttribute<TKPTunerFollowingSlave::TunerValues>& tunerValues() const { return mTunerValues; }

    RequestLog log;
};

class RecordingAudioControlStub : public CTKPTunerAudioControlXRBStub {
public:
    explicit RecordingAudioControlStub(const char* package = "AudioControl")
        : CTKPTunerAudioControlXRBStub(package, false, false)
    {
    }

    void requestSetCurrentAudioSource(TKPTunerAudioControl::AudioSource source) override
    {
        log.add("requestSetCurrentAudioSource", static_cast<unsigned int>(source));
    }
    void requestSwitchAudioSource(TKPTunerAudioControl::AudioSource source) override
    {
        log.add("requestSwitchAudioSource", static_cast<unsigned int>(source));
    }
    void requestStartCorrelation() override { log.add("requestStartCorrelation"); }
    void requestSetDelay(short delay) override { log.add("requestSetDelay", delay); }
    void requestSwitchAudioSourceDab(TKPTunerAudioControl::AudioSourceDab source) override
    {
        log.add("requestSwitchAudioSourceDab", static_cast<unsigned int>(source));
    }
    void requestSetMuteState(TKPTunerAudioControl::AudioSource source, bool muted) override
    {
        // Enumerations are logged by number: source value 2 with muted true gives
        // "requestSetMuteState 2 1".
        log.add("requestSetMuteState", static_cast<unsigned int>(source), muted);
    }

    RequestLog log;
};

} // namespace testsupport
