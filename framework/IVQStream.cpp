/*
 * Skips by moving throwaway bytes through doRead and doWrite, so a derived stream needs no skip
 * code of its own.
 */
#include "framework/IVQStream.h"

namespace {
constexpr unsigned int kPiece = 512;
}

IVQIStream::~IVQIStream() = default;
IVQOStream::~IVQOStream() = default;
IVQIOStream::~IVQIOStream() = default;

void IVQIStream::readSkip(unsigned int n) const
{
    unsigned char sink[kPiece];
    while (n > 0) {
        unsigned int piece = n < kPiece ? n : kPiece;
        // A short transfer ends the skip silently, which also keeps a stalled stream from looping
        // forever.
        if (doRead(sink, piece) != piece) {
            return;
        }
        n -= piece;
    }
}

void IVQOStream::writeSkip(unsigned int n)
{
    static const unsigned char zeros[kPiece] = {};
    while (n > 0) {
        unsigned int piece = n < kPiece ? n : kPiece;
        if (doWrite(zeros, piece) != piece) {
            return;
        }
        n -= piece;
    }
}
