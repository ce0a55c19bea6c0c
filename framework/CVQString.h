// The framework's string: a handle to a shared, reference-counted,
// copy-on-write block of validated UTF-8 text with its byte and character
// counts. Counting operations count characters, comparing ones compare bytes.
#pragma once

#include <atomic>
#include <cstdarg>

class IVQIStream;
class IVQOStream;

class CVQString {
public:
    struct Data {
        std::atomic<unsigned int> refCount;
        unsigned int capacity; // text bytes without the NUL
        unsigned int byteLength;
        unsigned int charLength;
        char guard;   // always 0: backward steps stop here
        char text[1]; // capacity + 1 bytes in a real block
    };

    // Position of a character's first byte, the NUL (end) or the guard
    // (before the first character) in one string's text. Valid while that
    // string's block is unchanged.
    class const_iterator {
    public:
        const_iterator() = default;

        // The code point at the position; 0 at the end and at the guard.
        unsigned int operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int);
        const_iterator& operator--();
        const_iterator operator--(int);
        // k characters forward, or backward for negative k.
        const_iterator& operator+=(int k);

        bool operator==(const const_iterator& other) const { return mPos == other.mPos; }
        bool operator!=(const const_iterator& other) const { return mPos != other.mPos; }
        // The byte the position points at.
        const char* getPtr() const { return mPos; }

    private:
        friend class CVQString;
        const_iterator(const char* pos, const char* text) : mPos(pos), mText(text) {}

        const char* mPos = nullptr;
        const char* mText = nullptr; // the text start; its guard is the byte before
    };

    // The static empty block: never written, never freed.
    static Data nullData;
    // A static empty string.
    static const CVQString null;

    constexpr CVQString() noexcept : mData(&nullData) {}
    CVQString(const char* text); // NOLINT: implicit by design, like a C string
    CVQString(const char* text, unsigned int n);
    // An empty string whose own block has room for capacity bytes.
    explicit CVQString(unsigned int capacity);
    CVQString(const CVQString& other);
    ~CVQString();
    CVQString& operator=(const CVQString& other);
    CVQString& operator=(const char* text);

    const char* c_str() const { return mData->text; }
    unsigned int getLength() const { return mData->charLength; }
    unsigned int getByteLength() const { return mData->byteLength; }
    unsigned int getCapacity() const { return mData->capacity; }
    bool isEmpty() const { return mData->charLength == 0; }
    const_iterator begin() const { return const_iterator(mData->text, mData->text); }
    const_iterator end() const { return const_iterator(mData->text + mData->byteLength, mData->text); }

    // The code point of character index; 0 at or beyond the length.
    unsigned int operator[](unsigned int index) const;
    bool operator==(const CVQString& other) const;
    bool operator!=(const CVQString& other) const { return !(*this == other); }
    bool startsWith(const char* text, unsigned int n) const;
    bool startsWith(const char* text) const;
    const_iterator find(const CVQString& what) const;
    const_iterator find(const CVQString& what, const const_iterator& start) const;
    const_iterator findRev(const CVQString& what) const;
    CVQString getLeft(const const_iterator& pos) const;
    CVQString getRight(const const_iterator& pos) const;
    CVQString operator+(const CVQString& other) const;

    CVQString& append(const char* text);
    CVQString& append(const char* text, unsigned int n);
    CVQString& append(const CVQString& other);
    void insert(const_iterator& pos, const CVQString& s);
    void replace(const_iterator& pos, unsigned int n, const CVQString& s);
    CVQString& replaceAll(const CVQString& what, const CVQString& with);
    void truncate(unsigned int n);
    void trim();
    // At most 256 bytes of printf-style text; true when all of it fitted.
    bool format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    friend const IVQIStream& operator>>(const IVQIStream& stream, CVQString& s);

private:
    bool isOutside(const const_iterator& pos) const;
    // Replaces removedBytes (removedChars characters) at offset by srcBytes of
    // valid text; the block is made the handle's own, sized exactly when it
    // has to be replaced. False (nothing changed) when the result is too long.
    bool splice(unsigned int offset, unsigned int removedBytes, unsigned int removedChars, const char* src,
                unsigned int srcBytes, unsigned int srcChars, const char* what);
    // Appends the valid UTF-8 prefix of n bytes (logging a cut).
    void charConstruct(const char* src, unsigned int n);
    // Gives the handle its own block with at least capacity bytes, the text kept.
    bool reserveOwn(unsigned int capacity);
    void makeEmpty();
    void dropReference();

    Data* mData;
};

bool operator==(const char* text, const CVQString& s);

// The byte length as a raw u32, then the bytes without the NUL.
IVQOStream& operator<<(IVQOStream& stream, const CVQString& s);
// Reads a counted string; a count the stream cannot deliver fails the read
// and leaves the target empty.
const IVQIStream& operator>>(const IVQIStream& stream, CVQString& s);
