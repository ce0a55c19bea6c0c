/*
 * Stores three version parts unchanged and defines the shared 0.0.0 value.
 */
#include "framework/CVQVersion.h"

CVQVersion const CVQVersion::invalid(0, 0, 0);

CVQVersion::CVQVersion(unsigned short major, unsigned short minor, unsigned short third)
    : mMajor(major), mMinor(minor), mThird(third)
{
}
