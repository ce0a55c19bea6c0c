// The tuner-control interface of the DAB tuner device: identity, value types,
// update ids and codecs. The device serves it; CTKPDabTunerControlXRBProxy is
// the system's client side.
#pragma once

#include "xrb/interfaces/XRBCodec.h"
#include "xrb/interfaces/XRBUpdateIds.h"

namespace TKPDabTunerControl {

// Namespace-scope constants have internal linkage in C++, so several source files can include this
// header without duplicate definitions.
const char* const SERVICE_NAME = "TKPDabTunerControl";
// The same constant names exist in the other interface namespaces, so a source file should open
// only one of these namespaces with a using directive.
const int MAJOR_VERSION = 4;
const int MINOR_VERSION = 2;

// Device codes, passed through unchanged between the device and the car.
enum DeviceState : unsigned int {};
// An enum with a fixed underlying type and no enumerators accepts every unsigned int value, so a
// code unknown to this program survives a round trip. The separate types still stop a RegionCode
// from being passed where a TunerRole is expected.
enum RegionCode : unsigned int {};
enum TunerRole : unsigned int {};
enum Tuner : unsigned int {};
enum BandType : unsigned int {};

// XRB_FIELDS repeats the members in declaration order; keep the two lists in step when a member is
// added or moved, here and in the structs below.
struct VersionNumber {
    unsigned short majorVersion = 0;
    unsigned short minorVersion = 0;
    unsigned short patchVersion = 0;
    XRB_FIELDS(VersionNumber, majorVersion, minorVersion, patchVersion)
};

// The empty braces set regionCode to 0, as the enum has no named value to use as a default.
struct CodingData {
    RegionCode regionCode{};
    unsigned int codingFlags = 0;
    XRB_FIELDS(CodingData, regionCode, codingFlags)
};

// One entry of the hwError attribute. The three flags are independent, so one module can report
// several failures at once, and a default entry reports none.
struct ModuleError {
    unsigned char moduleId = 0;
    bool wrongFirmware = false;
    bool spiCommunicationFailed = false;
    bool uartCommunicationFailed = false;
    XRB_FIELDS(ModuleError, moduleId, wrongFirmware, spiCommunicationFailed, uartCommunicationFailed)
};

// The default of 0 for month and day is no calendar date, so an unfilled Date differs from a real
// one.
struct Date {
    unsigned short year = 0;
    unsigned char month = 0;
    unsigned char day = 0;
    XRB_FIELDS(Date, year, month, day)
};

// All zeros is a valid midnight here, so an unfilled Time cannot be recognised from its own
// fields.
struct Time {
    unsigned char hour = 0;
    unsigned char minute = 0;
    unsigned char second = 0;
    unsigned int fraction = 0;
    XRB_FIELDS(Time, hour, minute, second, fraction)
};

// The offset is signed and ranges from -128 to 127, so zones on both sides of the reference fit.
// It is a separate field: date and time are not adjusted by it in this type.
struct DateAndTime {
    Date date;
    Time time;
    signed char localTimeOffset = 0;
    XRB_FIELDS(DateAndTime, date, time, localTimeOffset)
};

// Adds the lock flag to the frequency and label pair that FrequencyElement also holds. The default
// is unlocked.
struct FrequencyState {
    unsigned int frequency = 0;
    CVQString label;
    bool locked = false;
    XRB_FIELDS(FrequencyState, frequency, label, locked)
};

// DAB ensemble ids are 16 bits wide and can repeat between countries, so ecc is needed beside id
// to tell two ensembles apart.
struct EnsembleState {
    unsigned short id = 0;
    unsigned char ecc = 0;
    CVQString label;
    unsigned short charSet = 0;
    XRB_FIELDS(EnsembleState, id, ecc, label, charSet)
};

// The id is wider than the one of an ensemble, because DAB service ids can take 32 bits; a 16-bit
// id simply leaves the upper half zero.
struct ServiceState {
    unsigned int id = 0;
    CVQString label;
    unsigned short charSet = 0;
    XRB_FIELDS(ServiceState, id, label, charSet)
};

// The charSet belongs to the label next to it. Ensemble, service and component each carry their
// own, so the three labels of one tuner may differ in encoding.
struct ComponentState {
    unsigned short id = 0;
    CVQString label;
    unsigned short charSet = 0;
    XRB_FIELDS(ComponentState, id, label, charSet)
};

// The default is neither muted nor valid, so muted being false does not by itself mean that audio
// is available.
struct AudioState {
    bool muted = false;
    bool valid = false;
    XRB_FIELDS(AudioState, muted, valid)
};

// Nests the whole reception chain of one tuner, from frequency down to audio. The attribute is a
// vector of these, and role tells the entries apart.
struct TunerState {
    TunerRole role{};
    FrequencyState frequency;
    EnsembleState ensemble;
    ServiceState service;
    ComponentState component;
    AudioState audio;
    XRB_FIELDS(TunerState, role, frequency, ensemble, service, component, audio)
};

struct Ber {
    float ber = 0.0f;
    bool viterbi = false;
    XRB_FIELDS(Ber, ber, viterbi)
};

// Carries the same role as TunerState, so entries of the two vectors can be paired by role instead
// of by position. The three one-byte ratings range from 0 to 255 and start at 0.
struct TunerQuality {
    TunerRole role{};
    Ber berFic;
    unsigned char ensemble = 0;
    unsigned char audio = 0;
    unsigned char following = 0;
    XRB_FIELDS(TunerQuality, role, berFic, ensemble, audio, following)
};

struct FrequencyElement {
    unsigned int frequency = 0;
    CVQString label;
    XRB_FIELDS(FrequencyElement, frequency, label)
};

// The single list from which ids, names and dispatch are generated; the caller supplies a macro
// for each kind, and an empty one skips that kind. ATTRIBUTE takes the attribute name, the form
// used in generated member names, and the value type. Types are fully qualified because classes
// outside this namespace expand the list too. A type with a top-level comma, such as a map with
// two arguments, would be split into extra macro arguments.
#define TKPDabTunerControl_UPDATE_IDS(REQUEST, RESPONSE, ATTRIBUTE)                    \
    REQUEST(requestGetPoolVersion)                                                     \
    REQUEST(requestGetRequiredFirmwareVersion)                                         \
    REQUEST(requestGetFirmwareVersions)                                                \
    REQUEST(requestSwapTunerRoles)                                                     \
    REQUEST(requestSetDAB2DABLinkingSwitch)                                            \
    REQUEST(requestSetDynamicRangeControlSwitch)                                       \
    REQUEST(requestSetRegionCode)                                                      \
    REQUEST(requestSetFrequencyLabel)                                                  \
    REQUEST(requestGetFrequencyLabel)                                                  \
    REQUEST(requestSetLBandSwitch)                                                     \
    REQUEST(requestSetDiagSwitch)                                                      \
    REQUEST(requestSetTunerParameter)                                                  \
    REQUEST(requestGetTunerParameter)                                                  \
    REQUEST(requestSetFrequencyTable)                                                  \
    RESPONSE(responseStatusPoolVersion)                                                \
    RESPONSE(responseStatusRequiredFirmwareVersion)                                    \
    RESPONSE(responseStatusFirmwareVersions)                                           \
    RESPONSE(responseSwapTunerRoles)                                                   \
    RESPONSE(responseFrequencyLabel)                                                   \
    RESPONSE(responseTunerParameter)                                                   \
    ATTRIBUTE(deviceState, DeviceState, TKPDabTunerControl::DeviceState)               \
    ATTRIBUTE(DAB2DABLinkingSwitch, DAB2DABLinkingSwitch, bool)                        \
    ATTRIBUTE(dynamicRangeControlSwitch, DynamicRangeControlSwitch, bool)              \
    ATTRIBUTE(codingData, CodingData, TKPDabTunerControl::CodingData)                  \
    ATTRIBUTE(hwError, HwError, TVQVector<TKPDabTunerControl::ModuleError>)            \
    ATTRIBUTE(referenceTime, ReferenceTime, TKPDabTunerControl::DateAndTime)           \
    ATTRIBUTE(lBandSwitch, LBandSwitch, bool)                                          \
    ATTRIBUTE(tunerState, TunerState, TVQVector<TKPDabTunerControl::TunerState>)       \
    ATTRIBUTE(tunerQuality, TunerQuality, TVQVector<TKPDabTunerControl::TunerQuality>) \
    ATTRIBUTE(diagSwitch, DiagSwitch, bool)

// Has to follow the list and stay inside the namespace, which keeps these ids apart from equally
// named ones of other interfaces.
XRB_DECLARE_UPDATE_IDS(TKPDabTunerControl_UPDATE_IDS);

// The first argument names the codec, the second is the C++ type. They differ for vectors, since a
// template type cannot form part of an identifier: TunerStates handles the vector and TunerState
// one element.
XRB_CODECS(DeviceState, DeviceState)
XRB_CODECS(RegionCode, RegionCode)
XRB_CODECS(TunerRole, TunerRole)
XRB_CODECS(Tuner, Tuner)
XRB_CODECS(BandType, BandType)
XRB_CODECS(VersionNumber, VersionNumber)
XRB_CODECS(VersionNumbers, TVQVector<VersionNumber>)
XRB_CODECS(CodingData, CodingData)
XRB_CODECS(ModuleError, ModuleError)
XRB_CODECS(HwError, TVQVector<ModuleError>)
XRB_CODECS(Date, Date)
XRB_CODECS(Time, Time)
XRB_CODECS(DateAndTime, DateAndTime)
XRB_CODECS(FrequencyState, FrequencyState)
XRB_CODECS(EnsembleState, EnsembleState)
XRB_CODECS(ServiceState, ServiceState)
XRB_CODECS(ComponentState, ComponentState)
XRB_CODECS(AudioState, AudioState)
XRB_CODECS(TunerState, TunerState)
XRB_CODECS(TunerStates, TVQVector<TunerState>)
XRB_CODECS(Ber, Ber)
XRB_CODECS(TunerQuality, TunerQuality)
XRB_CODECS(TunerQualities, TVQVector<TunerQuality>)
XRB_CODECS(FrequencyElement, FrequencyElement)
XRB_CODECS(FrequencyTable, TVQVector<FrequencyElement>)

} // namespace TKPDabTunerControl
