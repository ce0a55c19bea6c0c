// The framework's growable array. Bad indexes and arguments raise framework
// assertions (unit TVQVector) and the operation then does nothing.
#pragma once

#include "framework/CVQRamwatcher.h"
#include "framework/IVQStream.h"
#include "framework/VQContainerAssertions.h"
#include "framework/VQMemory.h"
#include "framework/VQVectorHelpers.h"

#include <climits>
#include <cstddef>
#include <functional>

// Elements lie in one heap block behind a header with size and capacity, so the vector itself is a
// single pointer, null until room is needed. Slots below size are constructed and those from size
// to capacity are raw memory; insertValue, resize and erase keep it so. A call that grows, trims
// or assigns may replace the block, which invalidates pointers obtained from get.
template <class T>
class TVQVector {
    static_assert(alignof(T) <= alignof(std::max_align_t), "elements live in heap blocks of fundamental alignment");

public:
    TVQVector() = default;
    explicit TVQVector(int capacity)
    {
        if (capacity > 0) {
            (void)internalReserve(capacity);
        }
    }
    // Takes over the capacity as well as the elements: 3 elements with room for 8 give another
    // block with room for 8.
    TVQVector(const TVQVector& other)
    {
        if (other.mBlock != nullptr && internalReserve(other.capacity())) {
            Helper::construct(elements(), other.elements(), other.size());
            mBlock->size = other.size();
            watch(other.size(), 0);
        }
    }
    TVQVector& operator=(const TVQVector& other)
    {
        if (this != &other) {
            // The copy is complete before this vector changes; after the swap its destructor frees
            // the old block.
            TVQVector copy(other);
            Block* mine = mBlock;
            mBlock = copy.mBlock;
            copy.mBlock = mine;
        }
        return *this;
    }
    ~TVQVector() { freeBlock(); }

    int getSize() const { return size(); }
    int getCapacity() const { return capacity(); }

    T* get(int index) { return VQVectorAssertions::checkGet(index, size(), __LINE__) ? elements() + index : nullptr; }
    const T* get(int index) const
    {
        return VQVectorAssertions::checkGet(index, size(), __LINE__) ? elements() + index : nullptr;
    }

    bool push_back(const T& value) { return insert(size(), value); }

    bool insert(int index, const T& value)
    {
        if (!VQVectorAssertions::checkInsert(index, &value, size(), __LINE__)) {
            return false;
        }
        // A value inside this vector would move (or vanish with the old
        // block) before it is copied in; take it first.
        if (contains(&value)) {
            const T copy(value);
            return insertValue(index, copy);
        }
        return insertValue(index, value);
    }

    // Removes the inclusive range first..last; the capacity stays.
    bool erase(int first, int last)
    {
        if (!VQVectorAssertions::checkErase(first, last, size(), __LINE__)) {
            return false;
        }
        const int n = last - first + 1;
        T* e = elements();
        const int oldSize = size();
        // Assigns the tail down over the gap, then destroys the leftover slots at the end. Erasing
        // 1..2 of 5 elements gives n = 2, copies 3 to 1 and 4 to 2, destroys slots 3 and 4 and
        // leaves size 3.
        for (int i = last + 1; i < oldSize; ++i) {
            e[i - n] = e[i];
        }
        Helper::destruct(e + oldSize - n, n);
        mBlock->size = oldSize - n;
        watch(-n, 0);
        return true;
    }
    bool erase(int index) { return erase(index, index); }

    bool resize(int n, const T& fill = T())
    {
        if (!VQVectorAssertions::checkResize(n, __LINE__)) {
            return false;
        }
        const int oldSize = size();
        if (n > oldSize) {
            // A fill inside this vector would dangle once grow replaces the block. The copy lies
            // outside, so the nested call does not come here again.
            if (contains(&fill)) {
                const T copy(fill);
                return resize(n, copy);
            }
            if (!grow(n)) {
                return false;
            }
            Helper::construct(elements() + oldSize, fill, n - oldSize);
        } else if (n < oldSize) {
            Helper::destruct(elements() + n, oldSize - n);
        } else {
            // Leaves before mBlock is written, because resize(0) on a vector without a block has
            // no header to update.
            return true;
        }
        mBlock->size = n;
        watch(n - oldSize, 0);
        return true;
    }

    void reserve(int capacity)
    {
        if (capacity > this->capacity()) {
            (void)internalReserve(capacity);
        }
    }

    // Shrinks the capacity to the size; an empty vector gives its block back.
    void trim()
    {
        // Beyond saving a pointless move, the null test matters because there may be no block to
        // shrink.
        if (mBlock == nullptr || size() == capacity()) {
            return;
        }
        if (size() == 0) {
            freeBlock();
            return;
        }
        (void)internalReserve(size());
    }

    // The index of the last equal element, or -1.
    int find(const T& value) const
    {
        for (int i = size() - 1; i >= 0; --i) {
            if (elements()[i] == value) {
                return i;
            }
        }
        return -1;
    }

    // Removes one element at most, the last equal one; earlier duplicates stay.
    void remove(const T& value)
    {
        const int index = find(value);
        if (index >= 0) {
            (void)erase(index);
        }
    }

    bool operator==(const TVQVector& other) const
    {
        // Capacity plays no part in equality. The size test comes first so that compare gets
        // equally long ranges, and two empty vectors match without their possibly null element
        // pointers being passed on.
        return size() == other.size() && (size() == 0 || VQ::compare(elements(), other.elements(), size()));
    }
    bool operator!=(const TVQVector& other) const { return !(*this == other); }

    void toStream(IVQOStream& stream) const
    {
        stream << static_cast<unsigned int>(size());
        Helper::toStream(stream, elements(), size());
    }

    // Reads a counted list. The vector grows with the elements that really
    // arrive: once the stream reports a read error the elements read before
    // it are kept and the rest of the count is not trusted.
    void fromStream(const IVQIStream& stream)
    {
        unsigned int count = 0;
        stream >> count;
        (void)resize(0);
        if (stream.hasReadError()) {
            return;
        }
        // Growing in batches bounds what a false count can cost: a count of 4000000000 with 10
        // elements delivered constructs 256 slots, not billions. A true count of 600 is read as
        // 256, 256 and 88.
        constexpr int kBatch = 256;
        int done = 0;
        // The second condition keeps done + batch within int, as the count may be larger than an
        // int can hold.
        while (static_cast<unsigned int>(done) < count && done <= INT_MAX - kBatch) {
            const unsigned int left = count - static_cast<unsigned int>(done);
            const int batch = left < static_cast<unsigned int>(kBatch) ? static_cast<int>(left) : kBatch;
            if (!resize(done + batch)) {
                return;
            }
            for (int i = 0; i < batch; ++i) {
                stream >> elements()[done];
                // The element just read is incomplete, so done is not yet advanced. The resize
                // that follows drops it together with the unread slots of the batch; a failure at
                // index 300 keeps elements 0 to 299.
                if (stream.hasReadError()) {
                    (void)resize(done);
                    return;
                }
                ++done;
            }
        }
    }

protected:
    T* elements()
    {
        return mBlock != nullptr ? reinterpret_cast<T*>(reinterpret_cast<char*>(mBlock) + kElementOffset) : nullptr;
    }
    const T* elements() const
    {
        return mBlock != nullptr ? reinterpret_cast<const T*>(reinterpret_cast<const char*>(mBlock) + kElementOffset)
                                 : nullptr;
    }

private:
    using Helper = CVQVectorHelperComplex<T>;

    // The header at the start of the heap block. A null statistics pointer means the block is not
    // counted.
    struct Block {
        int size;
        int capacity;
        CVQRamwatcher::Element* statistics;
    };
    // Rounds the header size up to the element alignment, so the first element is aligned: a
    // 12-byte header and alignment 8 give 19 / 8 * 8 = 16.
    static constexpr size_t kElementOffset = (sizeof(Block) + alignof(T) - 1) / alignof(T) * alignof(T);
    // The most elements one block can hold with 32-bit block sizes.
    static constexpr long long kMaxCapacity =
        (0xFFFFFFFFULL - kElementOffset) / sizeof(T) < static_cast<unsigned long long>(INT_MAX)
            ? static_cast<long long>((0xFFFFFFFFULL - kElementOffset) / sizeof(T))
            : INT_MAX;

    int size() const { return mBlock != nullptr ? mBlock->size : 0; }
    int capacity() const { return mBlock != nullptr ? mBlock->capacity : 0; }

    bool contains(const T* p) const
    {
        const T* e = elements();
        // Uses std::less because the built-in < gives no dependable order for pointers into
        // unrelated objects, and p may point anywhere. The end is exclusive.
        return e != nullptr && !std::less<const T*>()(p, e) && std::less<const T*>()(p, e + size());
    }

    // The value must lie outside this vector, since it is read after grow may have freed the old
    // block and after elements have shifted; insert sees to that.
    bool insertValue(int index, const T& value)
    {
        if (!grow(size() + 1)) {
            return false;
        }
        T* e = elements();
        const int oldSize = size();
        if (index == oldSize) {
            new (static_cast<void*>(e + oldSize)) T(value);
        } else {
            // The slot at oldSize is raw memory, so the last element is copy-constructed there;
            // the others move up by assignment, from the back so that none is overwritten before
            // it is copied. Inserting at 1 in a, b, c, d constructs d in slot 4, assigns c to 3
            // and b to 2, then puts the value in 1.
            new (static_cast<void*>(e + oldSize)) T(e[oldSize - 1]);
            for (int i = oldSize - 1; i > index; --i) {
                e[i] = e[i - 1];
            }
            e[index] = value;
        }
        mBlock->size = oldSize + 1;
        watch(1, 0);
        return true;
    }

    // Room for needed elements by the growth rule: from max(capacity, 4),
    // doubling, never beyond what a block can hold.
    bool grow(int needed)
    {
        if (needed <= capacity()) {
            return true;
        }
        if (needed > kMaxCapacity) {
            VQContainerAssertions::reportAssertion(VQContainerAssertions::InvalidParameter, "TVQVector", __LINE__);
            return false;
        }
        // Counts in long long so that doubling cannot overflow before the cap is applied. Needing
        // 5 with capacity 0 gives 4, then 8; needing 11 with capacity 10 gives 20.
        long long c = capacity() > 4 ? capacity() : 4;
        while (c < needed) {
            c *= 2;
        }
        return internalReserve(static_cast<int>(c < kMaxCapacity ? c : kMaxCapacity));
    }

    // Moves the elements into a block of exactly the capacity.
    bool internalReserve(int newCapacity)
    {
        // The new capacity must not be below the current size, because all elements are copied
        // over. Callers ask for more than the present capacity or, in trim, for exactly the size.
        if (newCapacity > kMaxCapacity) {
            VQContainerAssertions::reportAssertion(VQContainerAssertions::InvalidParameter, "TVQVector", __LINE__);
            return false;
        }
        const unsigned int bytes =
            static_cast<unsigned int>(kElementOffset + static_cast<size_t>(newCapacity) * sizeof(T));
        Block* fresh = static_cast<Block*>(VQMemory::allocChecked(bytes));
        fresh->size = 0;
        fresh->capacity = newCapacity;
        fresh->statistics = nullptr;
        Block* old = mBlock;
        if (old != nullptr) {
            // The choice made for the first block is carried along: a vector that started
            // unwatched stays so while it grows, until its block is given back and a new one is
            // made.
            fresh->statistics = old->statistics;
        } else if (CVQRamwatcher::isEnabled()) {
            fresh->statistics = CVQRamwatcher::getElement(static_cast<unsigned int>(sizeof(T)));
        }
        // Both are read through mBlock and so must be fetched before it is switched; afterwards
        // elements() means the new block.
        const int n = size();
        T* from = elements();
        mBlock = fresh;
        if (n != 0) {
            Helper::construct(elements(), from, n);
            Helper::destruct(from, n);
        }
        fresh->size = n;
        // Runs before the release because the old capacity is still needed; only the difference is
        // recorded, such as 4 for growth from 4 to 8.
        watch(0, newCapacity - (old != nullptr ? old->capacity : 0));
        VQMemory::release(old);
        return true;
    }

    void freeBlock()
    {
        if (mBlock == nullptr) {
            return;
        }
        Helper::destruct(elements(), size());
        // The statistics are reached through the block, so they are settled before it is released.
        watch(-size(), -capacity());
        if (mBlock->statistics != nullptr) {
            mBlock->statistics->instanceCount.fetch_sub(1);
        }
        VQMemory::release(mBlock);
        // Trim also ends here, and the vector must then work as an empty one and not free the
        // block twice.
        mBlock = nullptr;
    }

    void watch(int elementDelta, int capacityDelta)
    {
        if (mBlock != nullptr && mBlock->statistics != nullptr) {
            // A negative delta becomes its unsigned wraparound, so -1 is added as 0xFFFFFFFF,
            // which subtracts one in 32-bit arithmetic.
            mBlock->statistics->elementCount.fetch_add(static_cast<unsigned int>(elementDelta));
            mBlock->statistics->capacitySum.fetch_add(static_cast<unsigned int>(capacityDelta));
        }
    }

    // Owned by this vector alone; null stands for size 0 and capacity 0.
    Block* mBlock = nullptr;
};
