// The D-Bus side of the tuner-control bridge: sends each request of the service through
// the gateway's proxy and parks the requests that wait for a device response, every one
// of them, oldest first per response id.
// Threads: the request operations on the D-Bus dispatcher thread (inside onRequest); the
// take operations on the DAB service thread. All of them under mCriticalSection, which
// guards the parked requests with the rest of the service.
#pragma once

#include "app/bridges/CVIVIZUTKPDabTunerControlServer.h"
#include "app/bridges/TunerControlParkedRequest.h"

#include <deque>
#include <vector>

class CTKPDabTunerControlDBusGateway;

class CDBGWTKPDabTunerControlServer : public CVIVIZUTKPDabTunerControlServer {
public:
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
    std::vector<TunerControlParkedRequest> takeParked(unsigned int responseId);
    std::vector<TunerControlParkedRequest> takeParked(unsigned int responseId, unsigned int tag);
    // The oldest request parked for a response id, for the device's refusal of one request.
    std::vector<TunerControlParkedRequest> takeOldest(unsigned int responseId);
    // Every parked request, of every kind.
    std::vector<TunerControlParkedRequest> takeAll();

private:
    // After the device request was sent (seq its result): parks the current request for
    // the response id, or, when nothing was sent, answers it "interrupted" at once.
    void park(unsigned int responseId, int seq, const char* operation, unsigned int tag = 0);

    CTKPDabTunerControlDBusGateway& mGateway;
    std::deque<TunerControlParkedRequest> mParked[TKPDabTunerControl::RESPONSE_COUNT];
};
