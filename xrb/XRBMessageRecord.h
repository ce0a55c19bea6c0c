// One message's record for the XRB message recorder: the streams open it with
// the message's interface and hand it each part as it goes out or comes in;
// the multicore console decides from the trace filters what is written.
#pragma once

#include "framework/trace/CMulticoreConsole.h"
#include "framework/trace/VQDebug.h"
#include "xrb/XRB.h"

#include <sys/uio.h>

class XRBMessageRecord {
public:
    // Mode bits: which direction is recorded, and whether payload is.
    static const unsigned int MODE_INPUT = VQDebug::eModeInput;
    static const unsigned int MODE_OUTPUT = VQDebug::eModeOutput;
    static const unsigned int MODE_PAYLOAD = VQDebug::eModePayload;

    XRBMessageRecord() = default;
    XRBMessageRecord(const XRBMessageRecord&) = delete;
    XRBMessageRecord& operator=(const XRBMessageRecord&) = delete;

    // Looks the header's server party up in the service registry, else its
    // client party; when either is known, opens the record for that interface.
    void openFor(const XRB::MessageHeader& header, unsigned int updateId, bool incoming);
    void open(const char* name, int major, int minor, unsigned int updateId, bool incoming)
    {
        mConsole.open(name, major, minor, updateId, incoming);
    }

    unsigned int getMode() const { return mConsole.getMode(); }
    bool has(unsigned int bits) const { return (getMode() & bits) == bits; }

    void writev(const iovec* pieces, int count, bool last) { mConsole.writev(pieces, count, last); }

private:
    CMulticoreConsole mConsole;
};
