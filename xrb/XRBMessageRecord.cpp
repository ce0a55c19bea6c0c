#include "xrb/XRBMessageRecord.h"

#include "framework/CVQString.h"
#include "xrb/XRBServiceRegistry.h"

void XRBMessageRecord::openFor(const XRB::MessageHeader& header, unsigned int updateId, bool incoming)
{
    CVQString name;
    int major = 0;
    int minor = 0;
    if (XRBServiceRegistry::get(header.server, name, major, minor) ||
        XRBServiceRegistry::get(header.client, name, major, minor)) {
        open(name.c_str(), major, minor, updateId, incoming);
    }
}

// The recorder selects nothing until the message filters are part of the
// build: every message is passed over without a file access.
void XRBMessageRecord::open(const char* /*name*/, int /*major*/, int /*minor*/, unsigned int /*updateId*/,
                            bool /*incoming*/)
{
    mMode = 0;
}

void XRBMessageRecord::writev(const iovec* /*pieces*/, int /*count*/, bool /*last*/)
{
}
