// Maps and multimaps: sorted vectors of key/value pairs ordered by key.
#pragma once

#include "framework/TVQSortedVector.h"

template <class K, class V>
struct TVQPair {
    TVQPair() = default;
    TVQPair(const K& key, const V& value) : first(key), second(value) {}

    bool operator==(const TVQPair& other) const { return first == other.first && second == other.second; }

    K first{};
    V second{};
};

template <class K, class V, class Less = TVQBefore<K>>
struct TVQMapCmp {
    bool operator()(const TVQPair<K, V>& a, const TVQPair<K, V>& b) const { return Less()(a.first, b.first); }
};

namespace VQPrivate {

// The operations by key that maps and multimaps share.
template <class K, class V, class Less>
class TVQMapBase : public TVQSortedVector<TVQPair<K, V>, TVQMapCmp<K, V, Less>> {
    using Base = TVQSortedVector<TVQPair<K, V>, TVQMapCmp<K, V, Less>>;

public:
    explicit TVQMapBase(bool allowDuplicates) : Base(allowDuplicates) {}

    // The index of the (first) pair with this key, or -1.
    int find(const K& key) const
    {
        const int index = lowerBoundOfKey(key);
        return index < this->getSize() && !Less()(key, this->elements()[index].first) ? index : -1;
    }

    // Adds the pair; a map refuses an existing key and never overwrites.
    bool insert(const K& key, const V& value) { return Base::insert(TVQPair<K, V>(key, value)); }

    // Overwrites the value of an existing key, or inserts the pair.
    void set(const K& key, const V& value)
    {
        const int index = find(key);
        if (index >= 0) {
            this->elements()[index].second = value;
        } else {
            (void)insert(key, value);
        }
    }

private:
    int lowerBoundOfKey(const K& key) const
    {
        return VQAlgorithm::lowerBound(this->elements(), this->getSize(), key,
                                       [](const TVQPair<K, V>& pair, const K& k) { return Less()(pair.first, k); });
    }
};

} // namespace VQPrivate

template <class K, class V, class Less = TVQBefore<K>>
class TVQMap : public VQPrivate::TVQMapBase<K, V, Less> {
public:
    TVQMap() : VQPrivate::TVQMapBase<K, V, Less>(false) {}
};

template <class K, class V, class Less = TVQBefore<K>>
class TVQMultiMap : public VQPrivate::TVQMapBase<K, V, Less> {
public:
    TVQMultiMap() : VQPrivate::TVQMapBase<K, V, Less>(true) {}
};
