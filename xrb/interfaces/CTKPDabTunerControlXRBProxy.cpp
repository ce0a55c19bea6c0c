/*
 * Turns each tuner-control request into one sendRequest call: the method pairs its update id with
 * the arguments packed by XRBProxy::args and returns sendRequest's result unchanged. Incoming
 * messages take the other path, through processResponse to the virtual handlers that a derived
 * class overrides. The methods here check no argument and keep no state of their own.
 */
#include "xrb/interfaces/CTKPDabTunerControlXRBProxy.h"

using namespace TKPDabTunerControl;

CTKPDabTunerControlXRBProxy::CTKPDabTunerControlXRBProxy(const char* package)
    : CXRBClient(SERVICE_NAME, package, MAJOR_VERSION, MINOR_VERSION)
{
}

// Expands over the same update-id list that declares the attribute handlers and caches in the
// header, so an attribute added to that list reaches all of them.
XRB_DEFINE_PROXY_DISPATCH(CTKPDabTunerControlXRBProxy, TKPDabTunerControl, TKPDabTunerControl_UPDATE_IDS)

int CTKPDabTunerControlXRBProxy::requestGetPoolVersion()
{
    // The int is not the pool version; a VersionNumber arrives as the argument of
    // responseStatusPoolVersion.
    return sendRequest(UPD_ID_requestGetPoolVersion, XRBProxy::args());
}

int CTKPDabTunerControlXRBProxy::requestGetRequiredFirmwareVersion()
{
    return sendRequest(UPD_ID_requestGetRequiredFirmwareVersion, XRBProxy::args());
}

int CTKPDabTunerControlXRBProxy::requestGetFirmwareVersions()
{
    return sendRequest(UPD_ID_requestGetFirmwareVersions, XRBProxy::args());
}

int CTKPDabTunerControlXRBProxy::requestSwapTunerRoles(TunerRole role1, TunerRole role2, bool i2sRouting)
{
    // Both roles have the same type, so exchanging them here would still compile.
    return sendRequest(UPD_ID_requestSwapTunerRoles, XRBProxy::args(role1, role2, i2sRouting));
}

int CTKPDabTunerControlXRBProxy::requestSetDAB2DABLinkingSwitch(bool enable)
{
    // Leaves mDAB2DABLinkingSwitch as it is: sending the request does not itself change the cached
    // attribute.
    return sendRequest(UPD_ID_requestSetDAB2DABLinkingSwitch, XRBProxy::args(enable));
}

int CTKPDabTunerControlXRBProxy::requestSetDynamicRangeControlSwitch(bool enable)
{
    return sendRequest(UPD_ID_requestSetDynamicRangeControlSwitch, XRBProxy::args(enable));
}

int CTKPDabTunerControlXRBProxy::requestSetRegionCode(RegionCode regionCode, unsigned int flags)
{
    return sendRequest(UPD_ID_requestSetRegionCode, XRBProxy::args(regionCode, flags));
}

int CTKPDabTunerControlXRBProxy::requestSetFrequencyLabel(const CVQString& label)
{
    return sendRequest(UPD_ID_requestSetFrequencyLabel, XRBProxy::args(label));
}

int CTKPDabTunerControlXRBProxy::requestGetFrequencyLabel()
{
    return sendRequest(UPD_ID_requestGetFrequencyLabel, XRBProxy::args());
}

int CTKPDabTunerControlXRBProxy::requestSetLBandSwitch(bool enable)
{
    return sendRequest(UPD_ID_requestSetLBandSwitch, XRBProxy::args(enable));
}

int CTKPDabTunerControlXRBProxy::requestSetDiagSwitch(bool enable)
{
    return sendRequest(UPD_ID_requestSetDiagSwitch, XRBProxy::args(enable));
}

int CTKPDabTunerControlXRBProxy::requestSetTunerParameter(unsigned int tunerParameter, unsigned int value)
{
    // Order matters, as both are unsigned int: parameter 3 with value 7 must be packed as (3, 7).
    return sendRequest(UPD_ID_requestSetTunerParameter, XRBProxy::args(tunerParameter, value));
}

int CTKPDabTunerControlXRBProxy::requestGetTunerParameter(unsigned int tunerParameter)
{
    return sendRequest(UPD_ID_requestGetTunerParameter, XRBProxy::args(tunerParameter));
}

int CTKPDabTunerControlXRBProxy::requestSetFrequencyTable(BandType bandType, const TVQVector<FrequencyElement>& table)
{
    // The whole table goes into one request, even when empty; a payload above 4040 bytes needs
    // more than one fragment.
    return sendRequest(UPD_ID_requestSetFrequencyTable, XRBProxy::args(bandType, table));
}
