// A vector kept in the order of a comparator, with binary search; it may
// refuse or allow duplicates.
#pragma once

#include "framework/CVQString.h"
#include "framework/TVQVector.h"
#include "framework/VQAlgorithm.h"

#include <cstring>

// The key order of sorted vectors and maps: a before b when a < b.
template <class T>
struct TVQBefore {
    bool operator()(const T& a, const T& b) const { return a < b; }
};

// Texts stand in descending byte order: the greater text first.
template <>
struct TVQBefore<CVQString> {
    bool operator()(const CVQString& a, const CVQString& b) const { return std::strcmp(a.c_str(), b.c_str()) > 0; }
};

template <class T, class Cmp = TVQBefore<T>>
class TVQSortedVector : public TVQVector<T> {
public:
    explicit TVQSortedVector(bool allowDuplicates = false) : mAllowDuplicates(allowDuplicates) {}

    int lower_bound(const T& value) const
    {
        return VQAlgorithm::lowerBound(this->elements(), this->getSize(), value, Cmp());
    }
    int upper_bound(const T& value) const
    {
        return VQAlgorithm::upperBound(this->elements(), this->getSize(), value, Cmp());
    }

    // The lower_bound position when the element there is equal, else -1.
    int find(const T& value) const
    {
        const int index = lower_bound(value);
        return index < this->getSize() && !Cmp()(value, this->elements()[index]) ? index : -1;
    }

    // Inserts at the lower_bound position, so the newest of equal elements
    // stands first; false when an equal element exists and duplicates are refused.
    bool insert(const T& value)
    {
        const int index = lower_bound(value);
        if (!mAllowDuplicates && index < this->getSize() && !Cmp()(value, this->elements()[index])) {
            return false;
        }
        return TVQVector<T>::insert(index, value);
    }

    bool allowsDuplicates() const { return mAllowDuplicates; }

private:
    bool mAllowDuplicates;
};
