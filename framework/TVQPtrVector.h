// A vector of pointers it does not own: it never deletes what it holds.
#pragma once

#include "framework/TVQVector.h"

template <class T>
class TVQPtrVector : public TVQVector<T*> {
public:
    TVQPtrVector() = default;
    explicit TVQPtrVector(int capacity) : TVQVector<T*>(capacity) {}
};
