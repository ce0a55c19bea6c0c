// Optional container statistics (environment ENABLE_RAMWATCH): per element
// size and creating thread, how many vectors, elements and slots exist. The
// counts are kept for inspection of the process memory only.
#pragma once

#include <atomic>

class CVQRamwatcher {
public:
    struct Element {
        std::atomic<unsigned int> instanceCount{0};
        std::atomic<unsigned int> elementCount{0};
        std::atomic<unsigned int> capacitySum{0};
        std::atomic<unsigned int> elementSize{0};
    };

    static constexpr unsigned int kSlots = 512;

    // Evaluates the environment once, then returns the cached flag.
    static bool isEnabled();
    static bool evalIsEnabled();
    // The slot for this element size and the calling thread (its instance
    // count grown by one), or the spare slot when the table is full.
    static Element* getElement(unsigned int elementSize);

    static Element* elements;
    static std::atomic<unsigned int> mIndex;
    static Element dummyElement;
};
