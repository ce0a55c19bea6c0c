// Builds the framework's vector from a braced list, for test tables that give
// list-valued fields inline. Header only; no state.
#pragma once

#include "framework/TVQVector.h"

#include <initializer_list>

namespace testsupport {

template <class T>
TVQVector<T> listOf(std::initializer_list<T> items)
{
    TVQVector<T> v;
    for (const T& item : items) {
        v.push_back(item);
    }
    return v;
}

} // namespace testsupport
