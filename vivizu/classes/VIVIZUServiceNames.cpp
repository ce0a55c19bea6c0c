/*
 * Joins an interface and a role into a bus name, then derives the object path from it.
 */
#include "vivizu/classes/VIVIZUServiceNames.h"

namespace VIVIZU {

void makeServiceNames(const char* interfaceName, const char* roleName, CVQString& busName, CVQString& objectPath)
{
    busName = "com.kestro.service.";
    busName.append(interfaceName);
    busName.append(".");
    busName.append(roleName);

    objectPath = "/";
    objectPath.append(busName);
    // Names A and B give /com/kestro/service/A/B.
    objectPath.replaceAll(".", "/");
}

} // namespace VIVIZU
