// Client side of the tuner-control interface: ten cached attributes,
// fourteen requests and six responses. The tuner-control bridge derives from
// it and overrides the handlers.
#pragma once

#include "xrb/interfaces/TKPDabTunerControl.h"
#include "xrb/interfaces/XRBProxy.h"

class CTKPDabTunerControlXRBProxy : public CXRBClient {
public:
    explicit CTKPDabTunerControlXRBProxy(const char* package);
    ~CTKPDabTunerControlXRBProxy() override = default;

    const char* getUpdateIDString(unsigned int id) const override;
    void processInternalEvent(int /*event*/, void* /*data*/) override {}
    void processResponse(CXRBIStream& s) override;

    // onDeviceStateUpdate, onDAB2DABLinkingSwitchUpdate, onDynamicRangeControlSwitchUpdate,
    // onCodingDataUpdate, onHwErrorUpdate, onReferenceTimeUpdate, onLBandSwitchUpdate,
    // onTunerStateUpdate, onTunerQualityUpdate, onDiagSwitchUpdate
    TKPDabTunerControl_UPDATE_IDS(XRB_PROXY_NONE, XRB_PROXY_NONE, XRB_PROXY_ATTRIBUTE_HANDLER)

        virtual int requestGetPoolVersion();
    virtual void requestGetPoolVersionFailed(XRB::ResultType /*result*/) {}
    virtual int requestGetRequiredFirmwareVersion();
    virtual void requestGetRequiredFirmwareVersionFailed(XRB::ResultType /*result*/) {}
    virtual int requestGetFirmwareVersions();
    virtual void requestGetFirmwareVersionsFailed(XRB::ResultType /*result*/) {}
    virtual int requestSwapTunerRoles(TKPDabTunerControl::TunerRole role1, TKPDabTunerControl::TunerRole role2,
                                      bool i2sRouting);
    virtual void requestSwapTunerRolesFailed(XRB::ResultType /*result*/) {}
    virtual int requestSetDAB2DABLinkingSwitch(bool enable);
    virtual void requestSetDAB2DABLinkingSwitchFailed(XRB::ResultType /*result*/) {}
    virtual int requestSetDynamicRangeControlSwitch(bool enable);
    virtual void requestSetDynamicRangeControlSwitchFailed(XRB::ResultType /*result*/) {}
    virtual int requestSetRegionCode(TKPDabTunerControl::RegionCode regionCode, unsigned int flags);
    virtual void requestSetRegionCodeFailed(XRB::ResultType /*result*/) {}
    virtual int requestSetFrequencyLabel(const CVQString& label);
    virtual void requestSetFrequencyLabelFailed(XRB::ResultType /*result*/) {}
    virtual int requestGetFrequencyLabel();
    virtual void requestGetFrequencyLabelFailed(XRB::ResultType /*result*/) {}
    virtual int requestSetLBandSwitch(bool enable);
    virtual void requestSetLBandSwitchFailed(XRB::ResultType /*result*/) {}
    virtual int requestSetDiagSwitch(bool enable);
    virtual void requestSetDiagSwitchFailed(XRB::ResultType /*result*/) {}
    virtual int requestSetTunerParameter(unsigned int tunerParameter, unsigned int value);
    virtual void requestSetTunerParameterFailed(XRB::ResultType /*result*/) {}
    virtual int requestGetTunerParameter(unsigned int tunerParameter);
    virtual void requestGetTunerParameterFailed(XRB::ResultType /*result*/) {}
    virtual int requestSetFrequencyTable(TKPDabTunerControl::BandType bandType,
                                         const TVQVector<TKPDabTunerControl::FrequencyElement>& table);
    virtual void requestSetFrequencyTableFailed(XRB::ResultType /*result*/) {}

    virtual void responseInvalid(TKPDabTunerControl::UpdateIdEnum /*id*/) {}

    virtual void responseStatusPoolVersion(const TKPDabTunerControl::VersionNumber& /*versionNumber*/) {}
    virtual void responseStatusRequiredFirmwareVersion(const TKPDabTunerControl::VersionNumber& /*versionNumber*/) {}
    virtual void responseStatusFirmwareVersions(const TVQVector<TKPDabTunerControl::VersionNumber>& /*versionNumbers*/)
    {
    }
    virtual void responseSwapTunerRoles(TKPDabTunerControl::Tuner /*role1Tuner*/,
                                        TKPDabTunerControl::Tuner /*role2Tuner*/)
    {
    }
    virtual void responseFrequencyLabel(const CVQString& /*label*/) {}
    virtual void responseTunerParameter(unsigned int /*tunerParameter*/, unsigned int /*value*/) {}

protected:
    // Written on the main loop; other threads read them with get() only (XRBBinding.h).
    // mDeviceState, mDAB2DABLinkingSwitch, mDynamicRangeControlSwitch, mCodingData, mHwError,
    // mReferenceTime, mLBandSwitch, mTunerState, mTunerQuality, mDiagSwitch
    TKPDabTunerControl_UPDATE_IDS(XRB_PROXY_NONE, XRB_PROXY_NONE, XRB_PROXY_ATTRIBUTE_CACHE)
};
