// JSON form of the shared tuner types: the tuner string writer, number and
// string lists, the device code and the request feedback; and the readers of
// narrow integers in namespace JSON that every codec of the tuner types uses.
// Free functions over the caller's streams: any thread, no state of their own.
#pragma once

#include "framework/CVQString.h"
#include "framework/TVQVector.h"
#include "xrb/interfaces/TKPTunerTypes.h"

class CJSONIStream;
class CJSONOStream;

namespace TKPTunerTypes {

// A JSON string of the text: control bytes as \b \t \n \f \r or a space,
// quote and slash escaped, a lone backslash doubled, and an escape already in
// the text (backslash and one of b t n f r " / \) kept as it stands.
void toJSON(CJSONOStream& s, const CVQString& text);
void toJSON(CJSONOStream& s, const TVQVector<CVQString>& list);
void toJSON(CJSONOStream& s, const TVQVector<unsigned int>& list);
void toJSON(CJSONOStream& s, Feedback feedback);
void toJSON(CJSONOStream& s, DeviceType deviceType);

void fromJSON(CJSONIStream& s, DeviceType& deviceType);
void fromJSON(CJSONIStream& s, TVQVector<CVQString>& list);
void fromJSON(CJSONIStream& s, TVQVector<unsigned int>& list);
// The same, refusing a list of more than maxElements elements: the read fails
// where the first one too many starts, before it is added.
void fromJSON(CJSONIStream& s, TVQVector<CVQString>& list, int maxElements);

} // namespace TKPTunerTypes

namespace JSON {

// Read one integer as the stream reads an int and store it in the narrower
// target. A value outside the target's range fails the read at its token and
// leaves the target as it was: a wrapped value would name another preset,
// slot or correlation than the one sent.
void fromJSON(CJSONIStream& s, unsigned char& value);
void fromJSON(CJSONIStream& s, unsigned short& value);
void fromJSON(CJSONIStream& s, signed char& value);
void fromJSON(CJSONIStream& s, short& value);
void fromJSON(CJSONIStream& s, int& value);

// Read one signed 32-bit number of a request. The stream's own reader (and
// fromJSON above) clamps what lies beyond to the nearest end of the range; here
// such a number fails the read at its token and leaves the target as it was, so
// that no clamped value reaches the device.
void fromJSONInRange(CJSONIStream& s, int& value);

// Read one unsigned 32-bit number. The stream's own reader takes a minus sign
// modulo 2^32 and gives 0xFFFFFFFF for anything larger; here a negative number
// or one beyond 0xFFFFFFFF fails the read at its token and leaves the target as
// it was, so that no wrapped or clamped id or frequency reaches the device.
// Enumerations of the tuner interfaces travel as such words and are read by the
// same rule.
void fromJSON(CJSONIStream& s, unsigned int& value);

} // namespace JSON
