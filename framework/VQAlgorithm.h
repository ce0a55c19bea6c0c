// Binary search over plain arrays and the in-place quicksort of indexable
// containers.
#pragma once

#include <utility>

template <class T>
struct TVQLess {
    bool operator()(const T& a, const T& b) const { return a < b; }
};

namespace VQAlgorithm {

// The first position whose element is not before value.
template <class T, class V, class Cmp>
int lowerBound(const T* array, int count, const V& value, Cmp cmp)
{
    int first = 0;
    while (count > 0) {
        const int step = count / 2;
        if (cmp(array[first + step], value)) {
            first += step + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return first;
}

// The first position whose element value stands before.
template <class T, class V, class Cmp>
int upperBound(const T* array, int count, const V& value, Cmp cmp)
{
    int first = 0;
    while (count > 0) {
        const int step = count / 2;
        if (!cmp(value, array[first + step])) {
            first += step + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return first;
}

// Sorts the elements first..last (inclusive) of a container reached through
// get(index). Every pass moves both scans past a swapped pair, so runs of
// equal elements end; the smaller half recurses, the larger one loops.
template <class Container, class Less>
void quicksort(Container& container, int first, int last, Less less)
{
    while (first < last) {
        const auto pivot = *container.get(first + (last - first) / 2);
        int i = first;
        int j = last;
        while (i <= j) {
            while (less(*container.get(i), pivot)) {
                ++i;
            }
            while (less(pivot, *container.get(j))) {
                --j;
            }
            if (i <= j) {
                if (i != j) {
                    using std::swap;
                    swap(*container.get(i), *container.get(j));
                }
                ++i;
                --j;
            }
        }
        if (j - first < last - i) {
            quicksort(container, first, j, less);
            first = i;
        } else {
            quicksort(container, i, last, less);
            last = j;
        }
    }
}

} // namespace VQAlgorithm
