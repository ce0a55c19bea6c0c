/*
 * Builds the identity that both ends of an interface share: a fresh id, a bounded name and a
 * version, which getDescription() packs for the broker.
 */
#include "xrb/CXRBBase.h"

#include <cstdio>

// A null part becomes empty but the dot stays: name "A" without a package gives ".A".
CXRBBase::CXRBBase(const char* name, const char* package, int major, int minor)
    : mId(XRB::createId()), mMajor(static_cast<unsigned short>(major)), mMinor(static_cast<unsigned short>(minor))
{
    (void)std::snprintf(mFullName, sizeof(mFullName), "%s.%s", package != nullptr ? package : "",
                        name != nullptr ? name : "");
}

CXRBBase::~CXRBBase()
{
    mpConnection = nullptr;
}

const char* CXRBBase::getUpdateIDString(unsigned int /*updateId*/) const
{
    return "";
}

SFNDInterfaceDescription CXRBBase::getDescription() const
{
    SFNDInterfaceDescription d;
    d.major = mMajor;
    d.minor = mMinor;
    d.name = mFullName;
    return d;
}
