// The D-Bus side of the tuner-control bridge: sends each request of the service through
// the gateway's proxy and parks the requests that wait for a device response, oldest first
// per response id, up to kMaxParkedPerResponse of each (CVIVIZUParkedRequests): a device
// that stops answering must not let callers pile up request messages in the process
// without end.
// Threads: the request operations on the D-Bus dispatcher thread (inside onRequest); the
// take operations on the DAB service thread. All of them under mCriticalSection, which
// guards the parked requests with the rest of the service.
#pragma once

#include "app/bridges/CVIVIZUTKPDabTunerControlServer.h"
#include "vivizu/classes/CVIVIZUParkedRequest.h"

#include <cstddef>
#include <vector>

class CTKPDabTunerControlDBusGateway;

class CDBGWTKPDabTunerControlServer : public CVIVIZUTKPDabTunerControlServer {
public:
    // How many requests may wait for one response id. One response answers every waiting
    // request of its kind, so a device that answers at all never lets more than a few
    // callers gather; beyond it a caller hears "interrupted" at once.
    static constexpr std::size_t kMaxParkedPerResponse = CVIVIZUParkedRequests::kDefaultBound;

    CDBGWTKPDabTunerControlServer(CTKPDabTunerControlDBusGateway& gateway, const char* roleName);
    // Answers whatever is still parked ("interrupted").
    ~CDBGWTKPDabTunerControlServer() override;

    void requestGetPoolVersion() override;
    void requestGetRequiredFirmwareVersion() override;
    void requestGetFirmwareVersions() override;
    void requestSwapTunerRoles(TKPDabTunerControl::TunerRole role1, TKPDabTunerControl::TunerRole role2,
                               bool i2sRouting) override;
    void requestSetDAB2DABLinkingSwitch(bool enable) override;
    void requestSetDynamicRangeControlSwitch(bool enable) override;
    void requestSetRegionCode(TKPDabTunerControl::RegionCode regionCode, unsigned int flags) override;
    void requestSetFrequencyLabel(const CVQString& label) override;
    void requestGetFrequencyLabel() override;
    void requestSetLBandSwitch(bool enable) override;
    void requestSetDiagSwitch(bool enable) override;
    void requestSetTunerParameter(unsigned int tunerParameter, unsigned int value) override;
    void requestGetTunerParameter(unsigned int tunerParameter) override;
    void requestSetFrequencyTable(TKPDabTunerControl::BandType bandType,
                                  const TVQVector<TKPDabTunerControl::FrequencyElement>& table) override;
    bool isAvailableFrequency(unsigned int frequency) override;

    // The requests parked for a response id, oldest first, taken out of the service's
    // keeping; with a tag, only those that asked for it. Empty for any other id.
    std::vector<CVIVIZUParkedRequest> takeParked(unsigned int responseId);
    std::vector<CVIVIZUParkedRequest> takeParked(unsigned int responseId, unsigned int tag);
    // The oldest request parked for a response id, for the device's refusal of one request.
    std::vector<CVIVIZUParkedRequest> takeOldest(unsigned int responseId);
    // Every parked request, of every kind.
    std::vector<CVIVIZUParkedRequest> takeAll();

private:
    // Sends the device request (send() returns its sequence number or -1) and parks the
    // current request for the response id. Answers it "interrupted" at once instead when
    // the response id's queue is full (then nothing is sent) or nothing reached the device.
    template <class Send>
    void park(unsigned int responseId, const char* operation, Send send, unsigned int tag = 0);

    CTKPDabTunerControlDBusGateway& mGateway;
    // By response slot (the response id less the first one).
    CVIVIZUParkedRequests mParked;
};
