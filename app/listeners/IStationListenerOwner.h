// What the driver-profile and audio-manager listeners need of the station service that owns
// them: its lock and the three operations they call. The station service implements it.
// Called on the service-IPC dispatcher thread; every operation but stationLock() runs with
// stationLock() held by the caller.
#pragma once

#include "framework/CVQCriticalSection.h"

class IStationListenerOwner {
public:
    virtual ~IStationListenerOwner() = default;

    // The lock that guards the station engine's state (the service's critical section).
    virtual CVQCriticalSection& stationLock() = 0;
    // Preset lists of driver profile 0 or 1.
    virtual void saveDriverSetting(unsigned int driverIndex) = 0;
    virtual void restoreDriverSetting(unsigned int driverIndex) = 0;
    // The user-mute flag as the audio manager last reported it.
    virtual void setUserMute(bool muted) = 0;
};
