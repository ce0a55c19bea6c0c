// The fixed numbers of the station engine that more than one unit needs: the device
// type it speaks to, the engine's force-update ids, the placeholder station type, the
// driver profiles and the trace group all its scopes share.
#pragma once

namespace StationConstants {

// The device type of the DAB tuner in selectors and device requests.
constexpr unsigned int kDabDeviceType = 0x3F00;

// The update ids requestForceUpdate asks the device for, and that come back in the
// updates: the current station and the station list.
constexpr unsigned int kUpdateIdCurrentStation = 0x80000000u;
constexpr unsigned int kUpdateIdStationList = 0x80000001u;

// The station type of the stand-in station shown while a selector or a preset is tuned.
constexpr unsigned int kPlaceholderType = 0x1D;

// The last driver profile the presets are kept for (profiles 0 and 1).
constexpr unsigned int kLastDriver = 1;

// The trace group of the station service's scopes.
constexpr char kTraceGroup[] = "radiomux_CVIVIZUTKPTunerStationServer";

} // namespace StationConstants
