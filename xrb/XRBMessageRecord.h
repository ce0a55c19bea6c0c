// One message's record for the XRB message recorder: the streams open it with
// the message's interface and hand it each part as it goes out or comes in.
#pragma once

#include "xrb/XRB.h"

#include <sys/uio.h>

class XRBMessageRecord
{
public:
    // Mode bits: which direction is recorded, and whether payload is.
    static const unsigned int MODE_INPUT = 1;
    static const unsigned int MODE_OUTPUT = 2;
    static const unsigned int MODE_PAYLOAD = 4;

    XRBMessageRecord() = default;
    XRBMessageRecord(const XRBMessageRecord&) = delete;
    XRBMessageRecord& operator=(const XRBMessageRecord&) = delete;

    // Looks the header's server party up in the service registry, else its
    // client party; when either is known, opens the record for that interface.
    void openFor(const XRB::MessageHeader& header, unsigned int updateId, bool incoming);
    void open(const char* name, int major, int minor, unsigned int updateId, bool incoming);

    unsigned int getMode() const { return mMode; }
    bool has(unsigned int bits) const { return (mMode & bits) == bits; }

    void writev(const iovec* pieces, int count, bool last);

private:
    unsigned int mMode = 0;
};
