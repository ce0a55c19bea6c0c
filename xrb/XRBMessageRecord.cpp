/*
 * Finds a message's interface through its parties in the service registry and opens the console
 * record under that name and version.
 */
#include "xrb/XRBMessageRecord.h"

#include "framework/CVQString.h"
#include "xrb/XRBServiceRegistry.h"

void XRBMessageRecord::openFor(const XRB::MessageHeader& header, unsigned int updateId, bool incoming)
{
    CVQString name;
    int major = 0;
    int minor = 0;
    // The client is looked up only when the server misses; if both miss, no record is opened.
    if (XRBServiceRegistry::get(header.server, name, major, minor) ||
        XRBServiceRegistry::get(header.client, name, major, minor)) {
        open(name.c_str(), major, minor, updateId, incoming);
    }
}
