/*
 * Hands out statistics slots from a table of kSlots entries that is allocated when ENABLE_RAMWATCH
 * is set. getElement scans the claimed slots for the size and thread, and claims the next one
 * through mIndex when none matches.
 */
#include "framework/CVQRamwatcher.h"

#include "framework/CVQCriticalSection.h"
#include "framework/TVQAutoLock.h"
#include "framework/VQMemory.h"
#include "framework/VQOperatingSystem.h"

#include <cstdlib>
#include <new>

CVQRamwatcher::Element* CVQRamwatcher::elements = nullptr;
std::atomic<unsigned int> CVQRamwatcher::mIndex{0};
CVQRamwatcher::Element CVQRamwatcher::dummyElement;

namespace {
std::atomic<int>* sThreadIds = nullptr;
}

bool CVQRamwatcher::isEnabled()
{
    static const bool enabled = evalIsEnabled();
    return enabled;
}

bool CVQRamwatcher::evalIsEnabled()
{
    if (std::getenv("ENABLE_RAMWATCH") == nullptr) {
        return false;
    }
    static CVQCriticalSection sTableLock;
    TVQAutoLock<CVQCriticalSection> guard(sTableLock);
    if (elements == nullptr) {
        // Set before elements, whose non-null value is getElement's sign that the tables exist.
        sThreadIds = new (VQMemory::allocChecked(sizeof(std::atomic<int>) * kSlots)) std::atomic<int>[kSlots];
        elements = new (VQMemory::allocChecked(sizeof(Element) * kSlots)) Element[kSlots];
    }
    return true;
}

CVQRamwatcher::Element* CVQRamwatcher::getElement(unsigned int elementSize)
{
    if (elements == nullptr) {
        return &dummyElement;
    }
    const int tid = VQOperatingSystem::getCurrentTID();
    unsigned int used = mIndex.load();
    // mIndex keeps growing after the table is full, so it can exceed kSlots.
    if (used > kSlots) {
        used = kSlots;
    }
    for (unsigned int i = 0; i < used; ++i) {
        if (elements[i].elementSize.load(std::memory_order_acquire) == elementSize &&
            sThreadIds[i].load(std::memory_order_relaxed) == tid) {
            elements[i].instanceCount.fetch_add(1);
            return &elements[i];
        }
    }
    // A slot carries the id of the thread that claimed it, so two threads scanning at once cannot
    // add the same entry twice.
    unsigned int index = mIndex.fetch_add(1);
    if (index >= kSlots) {
        dummyElement.instanceCount.fetch_add(1);
        return &dummyElement;
    }
    Element& slot = elements[index];
    slot.elementCount.store(0);
    slot.capacitySum.store(0);
    slot.instanceCount.store(1);
    sThreadIds[index].store(tid, std::memory_order_relaxed);
    // Stored last, with release: a scan that sees this size also sees the thread id stored before
    // it.
    slot.elementSize.store(elementSize, std::memory_order_release);
    return &slot;
}
