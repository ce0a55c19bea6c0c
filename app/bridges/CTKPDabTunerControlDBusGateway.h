// The tuner side of the tuner-control bridge: the device's tuner-control proxy, which puts
// the D-Bus service on the bus while the device interface is connected, feeds the
// service's attribute cache, hands device responses and refusals to the parked D-Bus
// requests and keeps the device's DAB-DAB linking switch equal to the configured one.
// Threads: every callback on the DAB service thread (the connection's main loop); the
// proxy's requests also from the dispatcher thread, through mServer. Each callback that
// touches the service takes the service's mCriticalSection; none makes a blocking call
// while holding it.
#pragma once

#include "app/bridges/CDBGWTKPDabTunerControlServer.h"
#include "xrb/interfaces/CTKPDabTunerControlXRBProxy.h"

class CTKPTunerStationDBusGateway;

class CTKPDabTunerControlDBusGateway : public CTKPDabTunerControlXRBProxy {
public:
    explicit CTKPDabTunerControlDBusGateway(const char* package);
    // Takes the service off the bus; the server then answers what is still parked.
    ~CTKPDabTunerControlDBusGateway() override;

    void setTunerStation(CTKPTunerStationDBusGateway* station) { mpTunerStation = station; }
    bool isAvailableFrequency(unsigned int frequency);

    void componentConnected() override;
    void componentDisconnected() override;

    // Sends the region code with the flags of the configured tuner pool.
    void setRegionCode();

    void onDeviceStateUpdate(TKPDabTunerControl::DeviceState value, XRB::DataStateType state) override;
    void onDAB2DABLinkingSwitchUpdate(bool value, XRB::DataStateType state) override;
    void onDynamicRangeControlSwitchUpdate(bool value, XRB::DataStateType state) override;
    void onCodingDataUpdate(const TKPDabTunerControl::CodingData& value, XRB::DataStateType state) override;
    void onHwErrorUpdate(const TVQVector<TKPDabTunerControl::ModuleError>& value, XRB::DataStateType state) override;
    void onReferenceTimeUpdate(const TKPDabTunerControl::DateAndTime& value, XRB::DataStateType state) override;
    void onLBandSwitchUpdate(bool value, XRB::DataStateType state) override;
    void onTunerStateUpdate(const TVQVector<TKPDabTunerControl::TunerState>& value, XRB::DataStateType state) override;
    void onTunerQualityUpdate(const TVQVector<TKPDabTunerControl::TunerQuality>& value,
                              XRB::DataStateType state) override;
    void onDiagSwitchUpdate(bool value, XRB::DataStateType state) override;

    // The device refused a request: the oldest request parked for its answer gets the
    // feedback reply that fits.
    void requestGetPoolVersionFailed(XRB::ResultType result) override;
    void requestGetRequiredFirmwareVersionFailed(XRB::ResultType result) override;
    void requestGetFirmwareVersionsFailed(XRB::ResultType result) override;
    void requestSwapTunerRolesFailed(XRB::ResultType result) override;
    void requestGetFrequencyLabelFailed(XRB::ResultType result) override;
    void requestGetTunerParameterFailed(XRB::ResultType result) override;
    void responseInvalid(TKPDabTunerControl::UpdateIdEnum id) override;

    void responseStatusPoolVersion(const TKPDabTunerControl::VersionNumber& versionNumber) override;
    void responseStatusRequiredFirmwareVersion(const TKPDabTunerControl::VersionNumber& versionNumber) override;
    void responseStatusFirmwareVersions(const TVQVector<TKPDabTunerControl::VersionNumber>& versionNumbers) override;
    void responseSwapTunerRoles(TKPDabTunerControl::Tuner role1Tuner, TKPDabTunerControl::Tuner role2Tuner) override;
    void responseFrequencyLabel(const CVQString& label) override;
    void responseTunerParameter(unsigned int tunerParameter, unsigned int value) override;

private:
    // Answers every request parked for the response with the service's builder.
    template <class Build>
    void answerParked(std::vector<CVIVIZUParkedRequest> parked, unsigned int responseId, Build build);
    void refuse(unsigned int responseId, XRB::ResultType result);

    CDBGWTKPDabTunerControlServer mServer;
    CTKPTunerStationDBusGateway* mpTunerStation = nullptr;
};
