/*
 * Keeps the party table in one map behind one lock. add, get and remove each hold the lock for
 * their whole body, and get fills the caller's variables, so no reference to an entry is handed
 * out.
 */
#include "xrb/XRBServiceRegistry.h"

#include "framework/CVQCriticalSection.h"
#include "framework/TVQAutoLock.h"

#include <map>

namespace {

CVQCriticalSection sRegistryLock;

// Built on first use, so that registrations from static constructors find it.
std::map<unsigned int, XRBServiceRegistry::SRegistryData>& entries()
{
    static std::map<unsigned int, XRBServiceRegistry::SRegistryData> table;
    return table;
}

} // namespace

void XRBServiceRegistry::add(const SPartyID& party, const CVQString& name, int major, int minor)
{
    TVQAutoLock<CVQCriticalSection> lock(sRegistryLock);
    // The key is the first word alone: ids {5, 1} and {5, 2} share one entry, and the later add
    // wins.
    SRegistryData& entry = entries()[party.first];
    entry.name = name;
    entry.major = major;
    entry.minor = minor;
}

bool XRBServiceRegistry::get(const SPartyID& party, CVQString& name, int& major, int& minor)
{
    TVQAutoLock<CVQCriticalSection> lock(sRegistryLock);
    const auto it = entries().find(party.first);
    if (it == entries().end()) {
        return false;
    }
    name = it->second.name;
    major = it->second.major;
    minor = it->second.minor;
    return true;
}

void XRBServiceRegistry::remove(const SPartyID& party)
{
    TVQAutoLock<CVQCriticalSection> lock(sRegistryLock);
    // Erasing an absent key does nothing, so removing a party twice is harmless.
    entries().erase(party.first);
}
