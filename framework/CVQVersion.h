// A three-part version number, laid out as the trace server sends it (three
// 16-bit words: major, minor, third).
#pragma once

#include <type_traits>

class CVQVersion {
public:
    CVQVersion(unsigned short major, unsigned short minor, unsigned short third);
    CVQVersion(CVQVersion const& other) = default;
    CVQVersion& operator=(CVQVersion const& other) = default;

    static CVQVersion const invalid; // 0.0.0

    unsigned short mMajor;
    unsigned short mMinor;
    unsigned short mThird;
};

static_assert(sizeof(CVQVersion) == 6 && std::is_trivially_copyable<CVQVersion>::value,
              "CVQVersion is read as six bytes from the trace server");
