/*
 * Turns a failed vector check into a framework assertion and a false result. Each check calls fail
 * only when its condition does not hold; fail goes through reportAssertion, which picks the
 * message. The checks stop nothing themselves, so the caller must act on the result.
 */
#include "framework/VQContainerAssertions.h"

#include "framework/CVQAsserter.h"

namespace VQContainerAssertions {

void reportAssertion(ErrorCode code, const char* file, unsigned int line)
{
    static const char* const kMessages[] = {
        "Index our of range",
        "Invalid parameter",
        "Invalid iterator position",
        "Invalid internal state",
    };
    // As unsigned, a negative code also lands at 4 or above and gets the internal-state message.
    const unsigned int index = static_cast<unsigned int>(code);
    doAssert(line, file, index < 4 ? kMessages[index] : kMessages[InvalidInternalState]);
}

} // namespace VQContainerAssertions

namespace VQVectorAssertions {

namespace {
constexpr const char* kUnit = "TVQVector";

bool fail(VQContainerAssertions::ErrorCode code, unsigned int line)
{
    VQContainerAssertions::reportAssertion(code, kUnit, line);
    return false;
}
} // namespace

bool checkGet(int index, int size, unsigned int line)
{
    return (index >= 0 && index < size) || fail(VQContainerAssertions::InvalidParameter, line);
}

bool checkResize(int n, unsigned int line)
{
    return n >= 0 || fail(VQContainerAssertions::InvalidParameter, line);
}

bool checkErase(int first, int last, int size, unsigned int line)
{
    // last is inclusive: with size 5 the range 2 to 4 passes and 2 to 5 fails.
    if (first < 0 || last >= size) {
        return fail(VQContainerAssertions::IndexOutOfRange, line);
    }
    return first <= last || fail(VQContainerAssertions::InvalidParameter, line);
}

bool checkInsert(int index, const void* element, int size, unsigned int line)
{
    // index may equal size, which names the slot behind the last element.
    if (index < 0 || index > size) {
        return fail(VQContainerAssertions::IndexOutOfRange, line);
    }
    return element != nullptr || fail(VQContainerAssertions::InvalidParameter, line);
}

} // namespace VQVectorAssertions
