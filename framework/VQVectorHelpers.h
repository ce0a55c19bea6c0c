// Element helpers of the containers: construction, destruction, copying,
// comparing and streaming of element ranges, overlap-safe where it matters.
#pragma once

#include "framework/CVQAsserter.h"

#include <cstring>
#include <functional>
#include <new>
#include <type_traits>

// Declared only: the stream operators are looked up when toStream or fromStream is instantiated.
class IVQIStream;
class IVQOStream;

// Helpers for elements that need their own constructors and destructor. No method checks its
// pointers; a count of 0 or less does nothing.
template <class T>
struct CVQVectorHelperComplex {
    // Copy-constructs n elements from src into raw slots; overlapping ranges are safe.
    static void construct(T* dst, const T* src, int n)
    {
        // Copying runs away from the overlap: with dst one slot above src and n = 3, the order 2,
        // 1, 0 reads each element before it is overwritten. std::less orders pointers even from
        // unrelated arrays, where a plain < need not.
        if (std::less<const T*>()(dst, src)) {
            for (int i = 0; i < n; ++i) {
                new (static_cast<void*>(dst + i)) T(src[i]);
            }
        } else {
            for (int i = n - 1; i >= 0; --i) {
                new (static_cast<void*>(dst + i)) T(src[i]);
            }
        }
    }
    static void construct(T* dst, const T& value, int n)
    {
        // value must live outside the slots being written.
        for (int i = 0; i < n; ++i) {
            new (static_cast<void*>(dst + i)) T(value);
        }
    }
    static void destruct(T* p, int n)
    {
        for (int i = 0; i < n; ++i) {
            p[i].~T();
        }
    }
    static void toStream(IVQOStream& stream, const T* p, int n)
    {
        for (int i = 0; i < n; ++i) {
            stream << p[i];
        }
    }
    static void fromStream(const IVQIStream& stream, T* p, int n)
    {
        for (int i = 0; i < n; ++i) {
            stream >> p[i];
        }
    }
};

// Plain 4-byte elements: word copies.
template <class T>
struct CVQVectorHelperSimple4ByteAligned {
    static_assert(sizeof(T) == 4 && std::is_trivially_copyable<T>::value, "plain 4-byte elements only");
    static void construct(T* dst, const T* src, int n)
    {
        // A negative n cast to size_t would ask for a huge copy.
        if (n > 0) {
            std::memmove(static_cast<void*>(dst), static_cast<const void*>(src), static_cast<size_t>(n) * 4);
        }
    }
};

namespace VQPrivate {

// Unlike construct, this assigns, so the destination must already hold live elements.
struct CVQCopyHelperComplex {
    // Assigns n elements; overlapping ranges are safe.
    template <class T>
    static void copy(T* dst, const T* src, int n)
    {
        if (std::less<const T*>()(dst, src)) {
            for (int i = 0; i < n; ++i) {
                dst[i] = src[i];
            }
        } else {
            for (int i = n - 1; i >= 0; --i) {
                dst[i] = src[i];
            }
        }
    }
};

struct CVQCompareHelperComplex {
    // Needs only operator== of T; n = 0 counts as equal.
    template <class T>
    static bool compare(const T* a, const T* b, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            if (!(a[i] == b[i])) {
                return false;
            }
        }
        return true;
    }
};

} // namespace VQPrivate

namespace VQ {

template <class T>
void copy(T* dst, const T* src, int n)
{
    if (dst == nullptr || src == nullptr || n < 0) {
        doCheapAssert(__LINE__, __FILE__);
        return;
    }
    VQPrivate::CVQCopyHelperComplex::copy(dst, src, n);
}

template <class T>
bool compare(const T* a, const T* b, int n)
{
    // The same address is equal without a look at the elements, also for two null pointers and
    // whatever n is.
    if (a == b) {
        return true;
    }
    if (a == nullptr || b == nullptr || n < 0) {
        return false;
    }
    return VQPrivate::CVQCompareHelperComplex::compare(a, b, n);
}

} // namespace VQ
