// The station service as the bridge runs it: the engine's eight device
// operations sent through the bridge's station proxy, and the record of which
// D-Bus request (if any) waits for each device response.
// Threads: the device operations run wherever the engine runs them (dispatcher,
// timer, auto-browse thread); getSessionId and the parked replies on the DAB
// service thread. Everything is guarded by the service's critical section.
#pragma once

#include "app/station/CVIVIZUTKPTunerStationServer.h"
#include "framework/TVQMap.h"

class CTKPTunerStationDBusGateway;

class CDBGWTKPTunerStationServer : public CVIVIZUTKPTunerStationServer {
public:
    CDBGWTKPTunerStationServer(CTKPTunerStationDBusGateway& gateway, char const* instance);
    ~CDBGWTKPTunerStationServer() override;

    void requestStartTune(TKPTunerStation::StationSelector const& selector, unsigned int handle) override;
    void requestControlSeek(TKPTunerStation::SeekMode mode, unsigned char step, unsigned int param,
                            unsigned int handle) override;
    void requestAbortTune(TKPTunerTypes::DeviceType device, unsigned int handle) override;
    void requestForceUpdate(unsigned int updateId) override;
    void requestSetSourceActivity(TKPTunerStation::SourceActivity activity, unsigned char sourceNumber,
                                  unsigned int handle) override;
    void requestGetPersistedLastSituation(CJSONOStream& stream) override;
    void requestResetFactoryDefaults() override;
    void persistLastStationSelector() override;

    // The parked request id recorded for a response id, taken out; -1 when none.
    int getSessionId(int responseId);
    // The whole record (read under the section).
    TVQMap<int, int> const& sessionIds() const { return mSessionIds; }

    // The answers to a request parked under a real id (the caller holds the section).
    // {"code":<feedback>,"description":<text>}; who names the response in traces.
    void answerParkedFeedback(int responseId, TKPTunerTypes::Feedback feedback, char const* who);
    // {"handle":<handle>,"feedback":<feedback>}.
    void answerParkedSourceActivity(int responseId, unsigned int handle, TKPTunerTypes::Feedback feedback);

    // Called by the bridge on the DAB service thread right after registering and
    // right before unregistering: signals go out only while the service is on the bus.
    void publishRegistration() { setEmitRegistration(mRegistration); }
    void withdrawRegistration() { setEmitRegistration(nullptr); }

    // The "description" of a device feedback.
    static char const* feedbackText(TKPTunerTypes::Feedback feedback);

private:
    // Records the current request (or -1 when none is current) against the response id.
    void park(int responseId);

    CTKPTunerStationDBusGateway& mGateway;
    TVQMap<int, int> mSessionIds;
};
