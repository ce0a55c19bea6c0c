// The following-slave stub as the bridge serves it to the device: the device's requests
// are handed to the bridge, the following-mode requests stop here.
// Threads: the requests arrive on the following-slave thread (the stub's connection main
// loop); the stub's setters and senders, reached through the bridge, lock the server's
// list lock themselves.
#pragma once

#include "xrb/interfaces/CTKPTunerFollowingSlaveXRBStub.h"

class CDBGWTKPTunerFollowingSlaveXRBServer;

class CTKPTunerFollowingSlaveXRBGateway : public CTKPTunerFollowingSlaveXRBStub {
public:
    CTKPTunerFollowingSlaveXRBGateway(char const* package, CDBGWTKPTunerFollowingSlaveXRBServer& bridge);
    ~CTKPTunerFollowingSlaveXRBGateway() override = default;

    void requestStartTune(TKPTunerFollowingSlave::StationSelector const& station,
                          TKPTunerFollowingSlave::OccupationPriority occupationPriority, bool blockStation,
                          unsigned int handle) override;
    void requestUnblockStation() override;
    void requestSwitchSource() override;
    void requestSetFollowingMode(TKPTunerFollowingSlave::FollowingMode const& followingMode, bool enable) override;
    void requestSetCurrentFollowingState(bool isCurrentAudioSource) override;

private:
    CDBGWTKPTunerFollowingSlaveXRBServer& mBridge;
};
