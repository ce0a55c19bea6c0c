/*
 * Manages the heap buffer behind a stream: setCapacity() enlarges it, reset() empties it for
 * another message, and the destructor frees it.
 */
#include "xrb/CXRBStreamBase.h"

#include <cerrno>
#include <cstdlib>

namespace {

const unsigned int kFirstCapacity = 128;
const unsigned long long kLargestCapacity = 0x80000000ull;

} // namespace

CXRBStreamBase::CXRBStreamBase()
{
    mHeader.messageType = XRB::MESSAGE_TYPE;
}

CXRBStreamBase::~CXRBStreamBase()
{
    std::free(mpBuffer);
}

bool CXRBStreamBase::setCapacity(unsigned int n)
{
    if (mError != 0) {
        return false;
    }
    if (mCapacity >= n) {
        return true;
    }
    // Counted in 64 bits: a request above 2^31 would double past 32 bits.
    unsigned long long capacity = mCapacity == 0 ? kFirstCapacity : mCapacity;
    // For n = 300 an empty stream steps 128, 256, 512; anything above 2^31 reaches 2^32 and is
    // refused below.
    while (capacity < n) {
        capacity *= 2;
    }
    if (capacity > kLargestCapacity) {
        mError = ENOMEM;
        return false;
    }
    // A failed realloc leaves the old block valid, so mpBuffer and mCapacity change only after
    // success.
    void* grown = std::realloc(mpBuffer, capacity);
    if (grown == nullptr) {
        mError = ENOMEM;
        return false;
    }
    mpBuffer = static_cast<unsigned char*>(grown);
    mCapacity = static_cast<unsigned int>(capacity);
    return true;
}

void CXRBStreamBase::reset(unsigned int n)
{
    // Must come before setCapacity(), which refuses to work while an error is set.
    mError = 0;
    mSize = 0;
    mReadPosition = 0;
    if (n < mCapacity) {
        std::free(mpBuffer);
        mpBuffer = nullptr;
        mCapacity = 0;
    }
    if (n > mCapacity) {
        (void)setCapacity(n);
    }
}
