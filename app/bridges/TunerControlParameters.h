// Reads the parameter object of a tuner-control D-Bus request: a fixed set of keys per
// method, each read with the reader of its field's type and checked against what the
// field can carry on its way to the device. Stateless: called on the dispatcher thread
// inside the service's request handler, with the service's critical section held.
#pragma once

#include "framework/CVQString.h"
#include "framework/TVQVector.h"
#include "xrb/interfaces/TKPDabTunerControl.h"

#include <cstddef>

class CJSONIStream;

namespace TunerControlParameters {

enum class Outcome {
    Ok,         // every key read; the values may go to the device
    Malformed,  // the text does not parse: the method's own answer to a parse error
    OutOfRange, // it parses, but a value does not fit its field: answered 6, nothing sent
};

// A frequency table is one band plan: Band III has 41 channels, L-band 23. Anything far
// beyond that is no band plan, and would only make the device request huge.
const int MAX_FREQUENCY_TABLE = 256;

// One key of a method and where its value goes. read sets the stream's error when the
// text is malformed and returns false when the value does not fit its field.
struct Key {
    const char* name;
    bool (*read)(CJSONIStream& s, void* target);
    void* target;
};

Key key(const char* name, bool& target);
Key key(const char* name, unsigned int& target);
Key key(const char* name, CVQString& target);
Key key(const char* name, TKPDabTunerControl::TunerRole& target);
Key key(const char* name, TKPDabTunerControl::RegionCode& target);
Key key(const char* name, TKPDabTunerControl::BandType& target);
Key key(const char* name, TVQVector<TKPDabTunerControl::FrequencyElement>& target);

// Where a key that the method does not know is reported: to the trace or to the system
// log (severity 4), with the method's own text.
struct UnknownKeyReport {
    const char* method;
    bool toSyslog;
    bool validateForm; // "<service>::<method>: Unknown Parameter - <key>"
};

// Parses text: "{", then keys with their values, commas skipped, "}". An unknown key is
// reported and its value is then taken as if it were the next key.
Outcome parse(const char* text, const Key* keys, std::size_t count, const UnknownKeyReport& report);

template <std::size_t N>
Outcome parse(const char* text, const Key (&keys)[N], const UnknownKeyReport& report)
{
    return parse(text, keys, N, report);
}

} // namespace TunerControlParameters
