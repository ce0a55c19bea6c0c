// The bus name and object path under which a service of the kestro convention is found.
#pragma once

#include "framework/CVQString.h"

namespace VIVIZU {

// "com.kestro.service.<interface>.<role>" and the same text as a path, "/" for every ".".
void makeServiceNames(const char* interfaceName, const char* roleName, CVQString& busName, CVQString& objectPath);

} // namespace VIVIZU
