// The D-Bus face of the DAB tuner control ("TKPDabTunerControl"): answers the "Invoke"
// methods, caches the device's ten attributes and signals their changes, builds the answers
// to device responses and validates frequency labels. Its request operations are empty
// here; CDBGWTKPDabTunerControlServer sends them to the device.
// Threads: onRequest on the D-Bus dispatcher thread; the attribute setters, the response
// builders and the parked-request answers on the DAB service thread. mCriticalSection
// (the base's) guards the cache, the current request context and the parked requests: the
// base holds it around onRequest, the bridge takes it around everything else.
#pragma once

#include "framework/CVQString.h"
#include "framework/TVQVector.h"
#include "vivizu/classes/CVIVIZUService.h"
#include "xrb/interfaces/TKPDabTunerControl.h"
#include "xrb/interfaces/XRBBinding.h"

class CJSONOStream;

class CVIVIZUTKPDabTunerControlServer : public CVIVIZUService {
public:
    explicit CVIVIZUTKPDabTunerControlServer(const char* roleName);
    ~CVIVIZUTKPDabTunerControlServer() override = default;

    // Attribute setters: store the value as valid and signal it when it was not valid
    // before or changed (the diagnostics switch on every update, the tuner state never).
    virtual void setDeviceState(TKPDabTunerControl::DeviceState value);
    virtual void setDAB2DABLinkingSwitch(bool value);
    virtual void setDynamicRangeControlSwitch(bool value);
    virtual void setCodingData(const TKPDabTunerControl::CodingData& value);
    virtual void setHwError(const TVQVector<TKPDabTunerControl::ModuleError>& value);
    virtual void setReferenceTime(const TKPDabTunerControl::DateAndTime& value);
    virtual void setLBandSwitch(bool value);
    virtual void setTunerState(const TVQVector<TKPDabTunerControl::TunerState>& value);
    virtual void setTunerQuality(const TVQVector<TKPDabTunerControl::TunerQuality>& value);
    virtual void setDiagSwitch(bool value);

    // The device requests behind the methods; empty here.
    virtual void requestGetPoolVersion() {}
    virtual void requestGetRequiredFirmwareVersion() {}
    virtual void requestGetFirmwareVersions() {}
    virtual void requestSwapTunerRoles(TKPDabTunerControl::TunerRole /*role1*/, TKPDabTunerControl::TunerRole /*role2*/,
                                       bool /*i2sRouting*/)
    {
    }
    virtual void requestSetDAB2DABLinkingSwitch(bool /*enable*/) {}
    virtual void requestSetDynamicRangeControlSwitch(bool /*enable*/) {}
    virtual void requestSetRegionCode(TKPDabTunerControl::RegionCode /*regionCode*/, unsigned int /*flags*/) {}
    virtual void requestSetFrequencyLabel(const CVQString& /*label*/) {}
    virtual void requestGetFrequencyLabel() {}
    virtual void requestSetLBandSwitch(bool /*enable*/) {}
    virtual void requestSetDiagSwitch(bool /*enable*/) {}
    virtual void requestSetTunerParameter(unsigned int /*tunerParameter*/, unsigned int /*value*/) {}
    virtual void requestGetTunerParameter(unsigned int /*tunerParameter*/) {}
    virtual void requestSetFrequencyTable(TKPDabTunerControl::BandType /*bandType*/,
                                          const TVQVector<TKPDabTunerControl::FrequencyElement>& /*table*/)
    {
    }
    virtual bool isAvailableFrequency(unsigned int frequency) = 0;

    // Emits the signal of one attribute from the cache; true when the call interface took it.
    bool sendNotification(TKPDabTunerControl::UpdateIdEnum id);

    // Answers to device responses, for the parked request made current again: each
    // answers and releases the current context; without one they do nothing.
    void responseStatusPoolVersion(const TKPDabTunerControl::VersionNumber& versionNumber);
    void responseStatusRequiredFirmwareVersion(const TKPDabTunerControl::VersionNumber& versionNumber);
    void responseStatusFirmwareVersions(const TVQVector<TKPDabTunerControl::VersionNumber>& versionNumbers);
    void responseSwapTunerRoles(TKPDabTunerControl::Tuner role1Tuner, TKPDabTunerControl::Tuner role2Tuner);
    void responseFrequencyLabel(const CVQString& label);
    void responseTunerParameter(unsigned int tunerParameter, unsigned int value);

    // Makes the parked request current and answers it with the device feedback reply;
    // false when it was no longer parked or another request was current.
    bool answerParked(CVIVIZUParkedRequest request, unsigned int feedback);

    void requestGetRadiomuxVersion(CJSONOStream& text);
    // Case-sensitive, whole text, against the Band III and L-band channel labels.
    bool isValidFrequencyLabel(const CVQString& label) const;

protected:
    void onRequest(void* requestContext, const char* method, const char* parameters, int noReplyExpected) override;

    // The device feedback reply for the current context, which is then released.
    void answerCurrentWithFeedback(unsigned int feedback);

    TXRBAttribute<TKPDabTunerControl::DeviceState> mDeviceState;
    TXRBAttribute<bool> mDAB2DABLinkingSwitch;
    TXRBAttribute<bool> mDynamicRangeControlSwitch;
    TXRBAttribute<TKPDabTunerControl::CodingData> mCodingData;
    TXRBAttribute<TVQVector<TKPDabTunerControl::ModuleError>> mHwError;
    TXRBAttribute<TKPDabTunerControl::DateAndTime> mReferenceTime;
    TXRBAttribute<bool> mLBandSwitch;
    TXRBAttribute<TVQVector<TKPDabTunerControl::TunerState>> mTunerState;
    TXRBAttribute<TVQVector<TKPDabTunerControl::TunerQuality>> mTunerQuality;
    TXRBAttribute<bool> mDiagSwitch;

private:
    static const TVIVIZUMethod<CVIVIZUTKPDabTunerControlServer> sMethodRows[];
    static const TVIVIZUMethodTable<CVIVIZUTKPDabTunerControlServer> sMethods;

    template <class T>
    void store(TXRBAttribute<T>& entry, const T& value, TKPDabTunerControl::UpdateIdEnum id, bool always);
    // The attribute read: [state] or [2,value], answered and released.
    template <class T>
    void answerAttribute(const char* name, const TXRBAttribute<T>& entry);

    void methodGetPoolVersion(const char* parameters);
    void methodGetRequiredFirmwareVersion(const char* parameters);
    void methodGetFirmwareVersions(const char* parameters);
    void methodSwapTunerRoles(const char* parameters);
    void methodGetDab2DabLinkingSwitch(const char* parameters);
    void methodGetDeviceState(const char* parameters);
    void methodSetDAB2DABLinkingSwitch(const char* parameters);
    void methodSetDynamicRangeControlSwitch(const char* parameters);
    void methodSetRegionCode(const char* parameters);
    void methodValidateFrequencyLabel(const char* parameters);
    void methodSetFrequencyLabel(const char* parameters);
    void methodGetFrequencyLabel(const char* parameters);
    void methodSetLBandSwitch(const char* parameters);
    void methodSetDiagSwitch(const char* parameters);
    void methodSetTunerParameter(const char* parameters);
    void methodGetTunerParameter(const char* parameters);
    void methodSetFrequencyTable(const char* parameters);
    void readDeviceState(const char* parameters);
    void readDAB2DABLinkingSwitch(const char* parameters);
    void readDynamicRangeControlSwitch(const char* parameters);
    void methodGetRadiomuxVersion(const char* parameters);
    void readCodingData(const char* parameters);
    void readHwError(const char* parameters);
    void readReferenceTime(const char* parameters);
    void readLBandSwitch(const char* parameters);
    void readTunerState(const char* parameters);
    void readTunerQuality(const char* parameters);
    void readDiagSwitch(const char* parameters);
};
