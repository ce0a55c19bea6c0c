// Arbitrary bytes as counted lists of numbers and of strings.
#include "FuzzSetup.h"

#include "framework/CVQByteStream.h"
#include "framework/CVQString.h"
#include "framework/TVQVector.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzSetup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Each list gets its own stream filled from the same bytes, so the strings start at the first
    // byte whatever the numbers consumed.
    CVQByteStream numbersIn;
    numbersIn.write(data, static_cast<unsigned int>(size));
    TVQVector<unsigned int> numbers;
    numbers.fromStream(numbersIn);
    // Eight bytes of input allow at most two numbers of four bytes each. Widening before
    // multiplying keeps a huge count from wrapping past the check.
    if (static_cast<size_t>(numbers.getSize()) * 4 > size) {
        std::abort();
    }

    CVQByteStream textsIn;
    textsIn.write(data, static_cast<unsigned int>(size));
    TVQVector<CVQString> texts;
    texts.fromStream(textsIn);
    if (static_cast<size_t>(texts.getSize()) * 4 > size) {
        std::abort();
    }
    return 0;
}
