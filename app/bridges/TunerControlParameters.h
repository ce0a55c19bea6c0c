// What the values of a tuner-control request can carry on their way to the device: the
// checking readers of its 32-bit words, enumerations and frequency table, used as member
// readers of the request parameter reader. Stateless: called on the dispatcher thread
// inside the service's request handler, with the service's critical section held.
#pragma once

#include "framework/TVQVector.h"
#include "xrb/interfaces/TKPDabTunerControl.h"

class CJSONIStream;

namespace TunerControlParameters {

// A frequency table is one band plan: Band III has 41 channels, L-band 23. Anything far
// beyond that is no band plan, and would only make the device request huge.
const int MAX_FREQUENCY_TABLE = 256;

// Each reads its value and returns false when the value does not fit its field; the
// stream's error marks a malformed value.
bool readWord(CJSONIStream& s, unsigned int& value);
bool readRole(CJSONIStream& s, TKPDabTunerControl::TunerRole& value);
bool readRegion(CJSONIStream& s, TKPDabTunerControl::RegionCode& value);
bool readBand(CJSONIStream& s, TKPDabTunerControl::BandType& value);
bool readTable(CJSONIStream& s, TVQVector<TKPDabTunerControl::FrequencyElement>& table);

} // namespace TunerControlParameters
