// The checks of the containers: each reports a failed check as a framework
// assertion of the unit TVQVector and tells the caller to do nothing.
#pragma once

namespace VQContainerAssertions {

enum ErrorCode {
    IndexOutOfRange = 0,         // "Index our of range"
    InvalidParameter = 1,        // "Invalid parameter"
    InvalidIteratorPosition = 2, // "Invalid iterator position"
    InvalidInternalState = 3,    // "Invalid internal state"
};

void reportAssertion(ErrorCode code, const char* file, unsigned int line);

} // namespace VQContainerAssertions

namespace VQVectorAssertions {

// Each returns whether the check passed.
bool checkGet(int index, int size, unsigned int line);
bool checkResize(int n, unsigned int line);
bool checkErase(int first, int last, int size, unsigned int line);
bool checkInsert(int index, const void* element, int size, unsigned int line);

} // namespace VQVectorAssertions
