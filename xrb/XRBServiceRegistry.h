// Process-wide table from a party's first word to the interface it belongs
// to, so that message records can name the interface of any message.
#pragma once

#include "framework/CVQString.h"
#include "xrb/XRB.h"

class XRBServiceRegistry {
public:
    struct SRegistryData {
        CVQString name;
        int major = 0;
        int minor = 0;
    };

    // Sets the entry of the party, replacing one that was there.
    static void add(const SPartyID& party, const CVQString& name, int major, int minor);
    // Copies the entry out; false (outputs untouched) when there is none.
    [[nodiscard]] static bool get(const SPartyID& party, CVQString& name, int& major, int& minor);
    static void remove(const SPartyID& party);
};
