// In-memory XRB streams for codec tests and fuzz targets: an output stream
// that is never sent and whose payload bytes can be taken, and an input
// stream holding given payload bytes under a given result or request type
// and update id, as if just received.
#pragma once

#include "xrb/CXRBIStream.h"
#include "xrb/CXRBOStream.h"
#include "xrb/interfaces/XRBCodec.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

class PayloadOStream : public CXRBOStream {
public:
    PayloadOStream()
        : CXRBOStream(CXRBChannel(), CXRBTCPSocket(), XRB::RESULT_OK, XRB::DataResponse, 0, 0, SPartyID(), SPartyID())
    {
    }
    Bytes bytes() const { return getBuffer() == nullptr ? Bytes() : Bytes(getBuffer(), getBuffer() + getSize()); }
};

class PayloadIStream : public CXRBIStream {
public:
    explicit PayloadIStream(const Bytes& payload, unsigned int updateId = 0, unsigned int type = XRB::RESULT_OK)
        : PayloadIStream(payload.data(), payload.size(), updateId, type)
    {
    }
    PayloadIStream(const uint8_t* data, size_t size, unsigned int updateId = 0, unsigned int type = XRB::RESULT_OK)
    {
        reset(static_cast<unsigned int>(size));
        if (size != 0) {
            std::memcpy(mpBuffer, data, size);
        }
        mSize = static_cast<unsigned int>(size);
        mEventInfo.type = type;
        mEventInfo.updateId = updateId;
    }
    bool atEnd() const { return getReadPosition() == getSize(); }
};

// The payload a list of values encodes to.
template <class... A>
Bytes encode(const A&... values)
{
    PayloadOStream s;
    XRBCodec::writeAll(s, values...);
    return s.bytes();
}

} // namespace testsupport
