// Atomic counter helpers on plain words.
#pragma once

namespace VQAtomic {

// Atomically decrements the counter; true while the new value is not 0.
inline bool testDecrement(unsigned int& counter)
{
    return __atomic_sub_fetch(&counter, 1U, __ATOMIC_ACQ_REL) != 0;
}

} // namespace VQAtomic
