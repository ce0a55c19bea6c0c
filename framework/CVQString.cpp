/*
 * Implements a UTF-8 string whose copies share one reference-counted block until one of them
 * changes. Raw bytes are cut to their valid prefix on the way in, and iteration, searching and
 * character counting rely on that. Edits go through splice, which works in place when this string
 * is the block's only holder and the room suffices, and otherwise builds a new block. Empty
 * strings may share the static nullData, which is never counted, written or freed. An edit can
 * replace the block, so iterators taken before it must not be used afterwards unless the method
 * updates them.
 */
#include "framework/CVQString.h"

#include "framework/CVQAsserter.h"
#include "framework/IVQStream.h"
#include "framework/TVQFormatString.h"
#include "framework/VQMemory.h"
#include "framework/VQSyslog.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

// The count of 2 makes this block look shared, so it also fails the sole-holder test (refCount <=
// 1) that precedes writing in place.
CVQString::Data CVQString::nullData{{2}, 0, 0, 0, 0, {0}};
const CVQString CVQString::null;

namespace {

// Exclusive bound: a request for this many bytes or more is refused with an assertion.
constexpr unsigned int kMaxCapacity = 0xFFFFFFECU;
constexpr unsigned int kFormatMax = 256;
constexpr unsigned int kReadPiece = 64 * 1024;

// Sequence length by lead byte; 0 marks a byte that cannot start a character.
struct LeadTable {
    unsigned char length[256];
    constexpr LeadTable() : length()
    {
        // Continuation bytes 0x80-0xBF and the bytes 0xFE and 0xFF get 0. Sequences of 5 and 6
        // bytes are accepted as well.
        for (int b = 0; b < 256; ++b) {
            length[b] = b < 0x80   ? 1
                        : b < 0xC0 ? 0
                        : b < 0xE0 ? 2
                        : b < 0xF0 ? 3
                        : b < 0xF8 ? 4
                        : b < 0xFC ? 5
                        : b < 0xFE ? 6
                                   : 0;
        }
    }
};
constexpr LeadTable UTF8LookUpTable;

inline unsigned int leadLength(char c)
{
    // The cast matters where char is signed: 0xE2 would otherwise become a negative index.
    return UTF8LookUpTable.length[static_cast<unsigned char>(c)];
}

// Only 0x80-0xBF continue a character; iteration skips exactly these, so a
// validated text can never make a step run past its NUL.
inline bool isContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The bytes of the valid prefix of src[0, n); a NUL ends the text.
unsigned int validPrefix(const char* src, unsigned int n, unsigned int& chars, bool& cut)
{
    chars = 0;
    cut = false;
    unsigned int pos = 0;
    while (pos < n && src[pos] != '\0') {
        unsigned int len = leadLength(src[pos]);
        // Comparing with n - pos cannot overflow, as pos < n here. For the bytes 61 E2 82 with n =
        // 3, the second character needs 3 bytes but 2 are left, so the result is 1 byte, 1
        // character and cut set.
        bool ok = len != 0 && len <= n - pos;
        for (unsigned int i = 1; ok && i < len; ++i) {
            ok = isContinuation(src[pos + i]);
        }
        if (!ok) {
            cut = true;
            break;
        }
        pos += len;
        ++chars;
    }
    return pos;
}

void reportCut()
{
    VQSyslog::logMsg(0, VQSyslog::Error, "%s", "The character sequence contains a wrong coded UTF-8 sequence !");
}

unsigned int validPrefixLogged(const char* src, unsigned int n, unsigned int& chars)
{
    bool cut = false;
    unsigned int kept = validPrefix(src, n, chars, cut);
    if (cut) {
        reportCut();
    }
    return kept;
}

// Prints the low 32 bits of the capacity as a signed number, so 0xFFFFFFEC appears as -20.
void capacityAssertion(unsigned int line, const char* what, unsigned long long capacity)
{
    TVQFormatString<256> text("CVQString::%s: Capacity %d not valid!", what,
                              static_cast<int>(static_cast<unsigned int>(capacity)));
    doAssert(line, "CVQString", text);
}

// The caller takes over the single reference. The header size already includes the first text
// byte, so a NUL at text[capacity] still fits.
CVQString::Data* allocBlock(unsigned int capacity)
{
    void* raw = VQMemory::allocChecked(static_cast<unsigned int>(sizeof(CVQString::Data)) + capacity);
    CVQString::Data* data = new (raw) CVQString::Data{{1}, capacity, 0, 0, 0, {0}};
    return data;
}

// Bytes of the first n characters from p (fewer when the text ends first).
unsigned int bytesOfChars(const char* p, unsigned int n, unsigned int& chars)
{
    unsigned int bytes = 0;
    chars = 0;
    // Jumps from lead byte to lead byte, so p must stand at the start of a character in validated
    // text. For a 1-byte, a 2-byte and a 3-byte character, n = 2 gives 3 bytes.
    while (chars < n && p[bytes] != '\0') {
        bytes += leadLength(p[bytes]);
        ++chars;
    }
    return bytes;
}

} // namespace

// ---- iterator ---------------------------------------------------------------

unsigned int CVQString::const_iterator::operator*() const
{
    // One byte before the text is the position before the first character, which operator--
    // reaches from the beginning; it reads as 0, like the end.
    if (mPos == nullptr || mPos + 1 == mText) {
        return 0;
    }
    unsigned char lead = static_cast<unsigned char>(*mPos);
    unsigned int len = leadLength(*mPos);
    if (len <= 1) {
        return lead;
    }
    static const unsigned char kMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
    // The mask keeps the lead byte's payload bits and each further byte adds 6. For E2 82 AC:
    // 0x02, then 0x82, then 0x20AC.
    unsigned int code = lead & kMask[len];
    for (unsigned int i = 1; i < len && isContinuation(mPos[i]); ++i) {
        code = (code << 6) | (static_cast<unsigned char>(mPos[i]) & 0x3F);
    }
    return code;
}

CVQString::const_iterator& CVQString::const_iterator::operator++()
{
    if (mPos == nullptr) {
        return *this;
    }
    // From before the beginning, one step leads to the first character; at the closing NUL the
    // iterator stays put.
    if (mPos + 1 == mText) {
        mPos = mText;
    } else if (*mPos != '\0') {
        ++mPos;
        while (isContinuation(*mPos)) {
            ++mPos;
        }
    }
    return *this;
}

CVQString::const_iterator CVQString::const_iterator::operator++(int)
{
    const_iterator before(*this);
    ++*this;
    return before;
}

CVQString::const_iterator& CVQString::const_iterator::operator--()
{
    if (mPos == nullptr || mPos + 1 == mText) {
        return *this;
    }
    // Stepping back from the first character parks one byte before the text, where further steps
    // back have no effect.
    if (mPos == mText) {
        mPos = mText - 1;
        return *this;
    }
    --mPos;
    // Testing against mText first keeps the walk over continuation bytes inside the block.
    while (mPos != mText && isContinuation(*mPos)) {
        --mPos;
    }
    return *this;
}

CVQString::const_iterator CVQString::const_iterator::operator--(int)
{
    const_iterator before(*this);
    --*this;
    return before;
}

// Moves by characters, one step at a time, so the cost grows with k; a negative k goes backwards,
// and both ends hold the iterator.
CVQString::const_iterator& CVQString::const_iterator::operator+=(int k)
{
    for (; k > 0; --k) {
        ++*this;
    }
    for (; k < 0; ++k) {
        --*this;
    }
    return *this;
}

// ---- construction -----------------------------------------------------------

CVQString::CVQString(const char* text) : mData(&nullData)
{
    if (text != nullptr) {
        size_t n = std::strlen(text);
        // Clamped before narrowing, because a plain cast would turn a length of 2^32 + 1 into 1. A
        // clamped length with that much valid text is then refused by splice.
        charConstruct(text, n < kMaxCapacity ? static_cast<unsigned int>(n) : kMaxCapacity);
    }
}

CVQString::CVQString(const char* text, unsigned int n) : mData(&nullData)
{
    if (text != nullptr) {
        charConstruct(text, n);
    }
}

// Reserves room only; the string stays empty. A refused capacity leaves it on nullData.
CVQString::CVQString(unsigned int capacity) : mData(&nullData)
{
    if (capacity >= kMaxCapacity) {
        capacityAssertion(__LINE__, "ctor", capacity);
        return;
    }
    if (capacity != 0) {
        mData = allocBlock(capacity);
    }
}

CVQString::CVQString(const CVQString& other) : mData(other.mData)
{
    if (mData != &nullData) {
        // Relaxed is enough, since the other string's reference keeps the block alive meanwhile.
        mData->refCount.fetch_add(1, std::memory_order_relaxed);
    }
}

CVQString::~CVQString()
{
    dropReference();
}

CVQString& CVQString::operator=(const CVQString& other)
{
    if (mData != other.mData) {
        // The copy takes the new reference first; after the swap its destructor drops the old
        // block.
        CVQString copy(other);
        Data* previous = mData;
        mData = copy.mData;
        copy.mData = previous;
    }
    return *this;
}

CVQString& CVQString::operator=(const char* text)
{
    // The temporary copies the bytes before the old block is dropped, so text may point into this
    // string.
    return *this = CVQString(text);
}

void CVQString::dropReference()
{
    if (mData == &nullData) {
        return;
    }
    Data* data = mData;
    // Detached first, so this object is a valid empty string whichever way the method ends.
    mData = &nullData;
    unsigned int count = data->refCount.load(std::memory_order_relaxed);
    // A count already at 0 would wrap on subtraction, so the block is left alone after the
    // assertion.
    if (count == 0) {
        doCheapAssert(__LINE__, "CVQString");
        return;
    }
    // Whoever takes the count from 1 to 0 frees the block; acquire-release makes the other
    // holders' earlier accesses complete before that.
    if (data->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        data->~Data();
        VQMemory::release(data);
    }
}

// A sole holder keeps its block, and so its capacity, for reuse; a shared block is only let go,
// which leaves the other holders' text untouched.
void CVQString::makeEmpty()
{
    if (mData != &nullData && mData->refCount.load() <= 1) {
        mData->text[0] = '\0';
        mData->byteLength = 0;
        mData->charLength = 0;
        return;
    }
    dropReference();
}

// Makes the block exclusively this string's, with at least the given capacity, and keeps the text.
// On refusal nothing changes.
bool CVQString::reserveOwn(unsigned int capacity)
{
    if (capacity >= kMaxCapacity) {
        capacityAssertion(__LINE__, "addReference", capacity);
        return false;
    }
    if (mData != &nullData && mData->refCount.load() <= 1 && mData->capacity >= capacity) {
        return true;
    }
    Data* fresh = allocBlock(capacity);
    unsigned int kept = mData->byteLength < capacity ? mData->byteLength : capacity;
    // Copied before dropReference, which may free the old block.
    std::memcpy(fresh->text, mData->text, kept);
    fresh->text[kept] = '\0';
    fresh->byteLength = kept;
    fresh->charLength = mData->charLength;
    dropReference();
    mData = fresh;
    return true;
}

// Replaces removedBytes at offset by srcBytes from src. The range must lie within the text and the
// character counts must match the bytes, since neither is checked. If src may lie in this string's
// own block, the caller must hold a second reference, which forces the new-block path. False means
// refused, with the string unchanged.
bool CVQString::splice(unsigned int offset, unsigned int removedBytes, unsigned int removedChars, const char* src,
                       unsigned int srcBytes, unsigned int srcChars, const char* what)
{
    const unsigned int oldBytes = mData->byteLength;
    // Computed in 64 bits, so the sum of two long texts cannot wrap past the limit check.
    const unsigned long long newBytes = static_cast<unsigned long long>(oldBytes) - removedBytes + srcBytes;
    if (newBytes >= kMaxCapacity) {
        capacityAssertion(__LINE__, what, newBytes);
        return false;
    }
    const unsigned int newChars = mData->charLength - removedChars + srcChars;
    if (newBytes == 0) {
        makeEmpty();
        return true;
    }
    // For "abcdef" with offset 2, 3 bytes removed and "XY" put in, newBytes is 5 and tail is 1:
    // the "f" moves from 5 to 4, giving "abXYf".
    const unsigned int tail = oldBytes - offset - removedBytes;
    if (mData != &nullData && mData->refCount.load() <= 1 && mData->capacity >= newBytes) {
        char* text = mData->text;
        // The tail moves first, because a longer src would overwrite it; memmove copes with the
        // overlap.
        std::memmove(text + offset + srcBytes, text + offset + removedBytes, tail);
        if (srcBytes != 0) {
            std::memmove(text + offset, src, srcBytes);
        }
    } else {
        // The new block has exactly the needed size, so a series of growing appends allocates each
        // time.
        Data* fresh = allocBlock(static_cast<unsigned int>(newBytes));
        std::memcpy(fresh->text, mData->text, offset);
        if (srcBytes != 0) {
            std::memcpy(fresh->text + offset, src, srcBytes);
        }
        std::memcpy(fresh->text + offset + srcBytes, mData->text + offset + removedBytes, tail);
        dropReference();
        mData = fresh;
    }
    mData->byteLength = static_cast<unsigned int>(newBytes);
    mData->charLength = newChars;
    mData->text[newBytes] = '\0';
    return true;
}

// Appends the valid prefix of src to whatever the string holds, so constructors and append share
// it. If no byte is valid, the string stays as it was.
void CVQString::charConstruct(const char* src, unsigned int n)
{
    if (n == 0) {
        return;
    }
    unsigned int chars = 0;
    unsigned int kept = validPrefixLogged(src, n, chars);
    if (kept == 0) {
        return;
    }
    // A source inside this string's block must outlive the block's replacement.
    const uintptr_t from = reinterpret_cast<uintptr_t>(src);
    // Compared as integers, since ordering pointers into unrelated blocks has no defined result.
    const uintptr_t own = reinterpret_cast<uintptr_t>(mData->text);
    CVQString keep;
    if (from >= own && from <= own + mData->capacity) {
        // The second reference lifts the count above 1, so splice copies into a new block instead
        // of shifting the bytes src points at.
        keep = *this;
    }
    (void)splice(mData->byteLength, 0, 0, src, kept, chars, "addReference");
}

// ---- reading ----------------------------------------------------------------

bool CVQString::isOutside(const const_iterator& pos) const
{
    // The end counts as inside. The position before the beginning is outside, as is an iterator
    // left pointing into a different block.
    return pos.mPos < mData->text || pos.mPos > mData->text + mData->byteLength;
}

// The index counts characters, so the access walks from the beginning; an index past the end gives
// 0.
unsigned int CVQString::operator[](unsigned int index) const
{
    const_iterator it = begin();
    for (unsigned int i = 0; i < index && *it.mPos != '\0'; ++i) {
        ++it;
    }
    return *it;
}

bool CVQString::operator==(const CVQString& other) const
{
    if (mData == other.mData) {
        return true;
    }
    if (mData->charLength != other.mData->charLength || mData->byteLength != other.mData->byteLength) {
        return false;
    }
    return std::memcmp(mData->text, other.mData->text, mData->byteLength) == 0;
}

bool operator==(const char* text, const CVQString& s)
{
    // A null text equals no string, not even an empty one.
    return text != nullptr && std::strlen(text) == s.getByteLength() &&
           std::memcmp(text, s.c_str(), s.getByteLength()) == 0;
}

// n counts bytes, not characters. If text ends before n bytes, its NUL differs from the string's
// byte there and the result is false.
bool CVQString::startsWith(const char* text, unsigned int n) const
{
    if (text == nullptr || mData->byteLength < n) {
        return false;
    }
    return std::strncmp(mData->text, text, n) == 0;
}

bool CVQString::startsWith(const char* text) const
{
    if (text == nullptr) {
        return false;
    }
    size_t n = std::strlen(text);
    // The length is compared at full width before the cast narrows it.
    return n <= mData->byteLength && startsWith(text, static_cast<unsigned int>(n));
}

CVQString::const_iterator CVQString::find(const CVQString& what) const
{
    return find(what, begin());
}

CVQString::const_iterator CVQString::find(const CVQString& what, const const_iterator& start) const
{
    const char* text = mData->text;
    const char* endPos = text + mData->byteLength;
    const unsigned int n = what.mData->byteLength;
    // An empty search text is never found, and a start at the end or outside this text gives end()
    // as well.
    if (n == 0 || start.mPos < text || start.mPos >= endPos) {
        return end();
    }
    const char* needle = what.mData->text;
    for (const char* p = start.mPos; p < endPos;) {
        // The remaining length is checked before memcmp, which would otherwise read past the text.
        if (*p == needle[0] && static_cast<unsigned int>(endPos - p) >= n && std::memcmp(p, needle, n) == 0) {
            return const_iterator(p, text);
        }
        ++p;
        // Skips to the next character start; the closing NUL is no continuation byte and stops the
        // loop.
        while (isContinuation(*p)) {
            ++p;
        }
    }
    return end();
}

CVQString::const_iterator CVQString::findRev(const CVQString& what) const
{
    const unsigned int n = what.mData->byteLength;
    if (n == 0 || mData->byteLength == 0) {
        return end();
    }
    const char* text = mData->text;
    const char* endPos = text + mData->byteLength;
    const char* needle = what.mData->text;
    const_iterator it = end();
    // Starts at the last character and tests each start going backwards, so overlapping matches
    // count: "aa" in "aaa" is found at byte 1.
    for (--it; it.mPos >= text; --it) {
        const char* p = it.mPos;
        if (*p == needle[0] && static_cast<unsigned int>(endPos - p) >= n && std::memcmp(p, needle, n) == 0) {
            return it;
        }
        if (p == text) {
            break;
        }
    }
    return end();
}

CVQString CVQString::getLeft(const const_iterator& pos) const
{
    if (isOutside(pos)) {
        return CVQString();
    }
    // Copies the bytes before pos into a new block; the character at pos is not included.
    return CVQString(mData->text, static_cast<unsigned int>(pos.mPos - mData->text));
}

CVQString CVQString::getRight(const const_iterator& pos) const
{
    if (isOutside(pos)) {
        return CVQString();
    }
    // Here the character at pos is included, so getLeft and getRight at one position split the
    // text without loss.
    return CVQString(pos.mPos, static_cast<unsigned int>(mData->text + mData->byteLength - pos.mPos));
}

CVQString CVQString::operator+(const CVQString& other) const
{
    // Shares this string's block at first; the append then sees a shared block and builds its own,
    // so the operands stay unchanged.
    CVQString result(*this);
    result.append(other);
    return result;
}

// ---- changing ---------------------------------------------------------------

CVQString& CVQString::append(const char* text)
{
    if (text != nullptr) {
        size_t n = std::strlen(text);
        charConstruct(text, n < kMaxCapacity ? static_cast<unsigned int>(n) : kMaxCapacity);
    }
    return *this;
}

CVQString& CVQString::append(const char* text, unsigned int n)
{
    if (text != nullptr) {
        charConstruct(text, n);
    }
    return *this;
}

// Takes the other string's byte and character counts as they are, without validating the text
// again.
CVQString& CVQString::append(const CVQString& other)
{
    if (!other.isEmpty()) {
        CVQString src(other); // other may be this string
        (void)splice(mData->byteLength, 0, 0, src.c_str(), src.getByteLength(), src.getLength(), "addReference");
    }
    return *this;
}

void CVQString::insert(const_iterator& pos, const CVQString& s)
{
    if (s.isEmpty() || isOutside(pos)) {
        return;
    }
    // Kept as an offset because splice may replace the block; pos is then rebuilt on the current
    // one and stands at the inserted text.
    const unsigned int offset = static_cast<unsigned int>(pos.mPos - mData->text);
    CVQString src(s);
    if (splice(offset, 0, 0, src.c_str(), src.getByteLength(), src.getLength(), "addReference")) {
        pos = const_iterator(mData->text + offset, mData->text);
    }
}

// n counts characters, and fewer are removed when the text ends first. At the end nothing happens,
// except that n = 0 inserts there.
void CVQString::replace(const_iterator& pos, unsigned int n, const CVQString& s)
{
    if (n == 0) {
        insert(pos, s);
        return;
    }
    if (isOutside(pos) || pos.mPos == mData->text + mData->byteLength) {
        return;
    }
    const unsigned int offset = static_cast<unsigned int>(pos.mPos - mData->text);
    unsigned int removedChars = 0;
    const unsigned int removedBytes = bytesOfChars(pos.mPos, n, removedChars);
    CVQString src(s); // s may be this string
    if (splice(offset, removedBytes, removedChars, src.c_str(), src.getByteLength(), src.getLength(), "replace")) {
        // Rebuilt from mData, which may now be a new block or, after everything was removed,
        // nullData.
        pos = const_iterator(mData->text + (mData->byteLength == 0 ? 0 : offset), mData->text);
    }
}

CVQString& CVQString::replaceAll(const CVQString& what, const CVQString& with)
{
    if (what.isEmpty()) {
        return *this;
    }
    // The copies keep both texts unchanged during the loop, even if an argument is this string
    // itself.
    const CVQString searched(what);
    const CVQString inserted(with);
    const unsigned int whatChars = searched.getLength();
    const unsigned int withBytes = inserted.getByteLength();
    const_iterator pos = find(searched);
    while (pos != end()) {
        const unsigned int offset = static_cast<unsigned int>(pos.mPos - mData->text);
        replace(pos, whatChars, inserted);
        // The search resumes behind the inserted text, so replacing "a" by "aa" ends: "aba"
        // becomes "aaba", the search goes on at byte 2, and the result is "aabaa".
        pos = find(searched, const_iterator(mData->text + offset + withBytes, mData->text));
    }
    return *this;
}

// n counts characters, so the cut never falls inside a multi-byte sequence.
void CVQString::truncate(unsigned int n)
{
    if (mData->charLength <= n) {
        return;
    }
    unsigned int chars = 0;
    const unsigned int bytes = bytesOfChars(mData->text, n, chars);
    (void)splice(bytes, mData->byteLength - bytes, mData->charLength - chars, nullptr, 0, 0, "addReference");
}

void CVQString::trim()
{
    // Each of these characters is one byte long, so the same number serves splice as byte and as
    // character count.
    auto isSpace = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    const char* text = mData->text;
    const unsigned int bytes = mData->byteLength;
    unsigned int lead = 0;
    while (lead < bytes && isSpace(text[lead])) {
        ++lead;
    }
    if (lead == bytes) {
        if (bytes != 0) {
            makeEmpty();
        }
        return;
    }
    unsigned int trail = 0;
    // Needs no lower bound: a non-space byte exists, or the branch above would have returned.
    while (isSpace(text[bytes - 1 - trail])) {
        ++trail;
    }
    // The tail goes first, while the offsets measured above still hold. For "  ab " it removes 1
    // byte at 4, then 2 bytes at 0.
    if (trail != 0 && !splice(bytes - trail, trail, trail, nullptr, 0, 0, "trim")) {
        return;
    }
    if (lead != 0) {
        (void)splice(0, lead, lead, nullptr, 0, 0, "trim");
    }
}

bool CVQString::format(const char* fmt, ...)
{
    // Formatting into a separate buffer lets the arguments point into this string, whose text is
    // replaced only afterwards.
    char work[kFormatMax + 1];
    int printed = -1;
    if (fmt != nullptr) {
        va_list args;
        va_start(args, fmt);
        printed = std::vsnprintf(work, sizeof(work), fmt, args);
        va_end(args);
    }
    if (printed < 0) {
        makeEmpty();
        return false;
    }
    // vsnprintf returns the length the full text would have had. With 300, the first 256 bytes are
    // taken and the method returns false; exactly 256 still returns true.
    const unsigned int length =
        static_cast<unsigned int>(printed) < kFormatMax ? static_cast<unsigned int>(printed) : kFormatMax;
    unsigned int chars = 0;
    // The cut at 256 bytes can split a character, whose partial bytes are dropped here.
    const unsigned int kept = validPrefixLogged(work, length, chars);
    (void)splice(0, mData->byteLength, mData->charLength, work, kept, chars, "addReference");
    return static_cast<unsigned int>(printed) <= kFormatMax;
}

// ---- stream form ------------------------------------------------------------

IVQOStream& operator<<(IVQOStream& stream, const CVQString& s)
{
    // The byte count goes first and the text follows without its NUL; an empty string is the count
    // alone.
    stream << s.getByteLength();
    if (s.getByteLength() != 0) {
        (void)stream.write(s.c_str(), s.getByteLength());
    }
    return stream;
}

// Reads the count and then the bytes into a separate string, so a short read or a refused capacity
// leaves s empty, not half filled.
const IVQIStream& operator>>(const IVQIStream& stream, CVQString& s)
{
    unsigned int count = 0;
    if (stream.read(&count, sizeof(count)) != sizeof(count)) {
        s.makeEmpty();
        return stream;
    }
    if (count == 0) {
        s.makeEmpty();
        return stream;
    }
    // The room grows with the bytes that really arrive, never with the count
    // alone: a count the stream cannot back fails the read after at most one
    // piece of allocation beyond the bytes it held.
    CVQString text(count < kReadPiece ? count : kReadPiece);
    unsigned int got = 0;
    while (got < count) {
        if (text.mData->capacity == got) {
            // Doubles the room but stops at count, and got * 2 cannot wrap because got is at most
            // count / 2. For a count of 150000 the steps are 65536, 131072 and 150000.
            unsigned int grown = got > count / 2 ? count : got * 2;
            if (!text.reserveOwn(grown)) {
                s.makeEmpty();
                return stream;
            }
        }
        unsigned int piece = text.mData->capacity - got;
        if (piece > count - got) {
            piece = count - got;
        }
        unsigned int read = stream.read(text.mData->text + got, piece);
        // Never advances by more than was asked for, whatever number the stream reports.
        got += read < piece ? read : piece;
        // Kept up to date in every round, because reserveOwn carries over only byteLength bytes.
        text.mData->byteLength = got;
        text.mData->text[got] = '\0';
        if (read < piece) {
            s.makeEmpty();
            return stream;
        }
    }
    unsigned int chars = 0;
    // Validated once all bytes are there, since a piece may end inside a character. The text may
    // end early at a NUL or a bad byte, yet the stream has moved past all count bytes.
    const unsigned int kept = validPrefixLogged(text.mData->text, got, chars);
    text.mData->byteLength = kept;
    text.mData->charLength = chars;
    text.mData->text[kept] = '\0';
    // Shares the block; when text goes out of scope, s keeps it alone.
    s = text;
    return stream;
}
