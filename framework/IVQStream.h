// The abstract byte streams through which strings, containers, trace frames
// and trace commands are serialised, and the integer forms they carry.
#pragma once

#include <cstring>
#include <type_traits>

class IVQIStream {
public:
    virtual ~IVQIStream();
    virtual bool waitToRead(int timeoutMs) = 0;
    virtual void ready() = 0;
    virtual void align(unsigned int) const {}
    // Reads and discards n bytes in pieces of at most 512.
    virtual void readSkip(unsigned int n) const;
    // Returns the number of bytes moved.
    virtual unsigned int doRead(void* target, unsigned int n) const = 0;
    // True once a read came up short and the stream stopped delivering; the
    // readers of counted data stop there instead of trusting the count.
    virtual bool hasReadError() const { return false; }

    unsigned int read(void* target, unsigned int n) const { return doRead(target, n); }
};

class IVQOStream {
public:
    virtual ~IVQOStream();
    virtual bool flush() = 0;
    virtual bool waitToWrite(int timeoutMs) = 0;
    virtual void align(unsigned int) {}
    // Writes n zero bytes in pieces of at most 512.
    virtual void writeSkip(unsigned int n);
    // Returns the number of bytes moved.
    virtual unsigned int doWrite(const void* source, unsigned int n) = 0;

    unsigned int write(const void* source, unsigned int n) { return doWrite(source, n); }
};

class IVQIOStream : public IVQIStream, public IVQOStream {
public:
    ~IVQIOStream() override;
};

// Integers travel as their raw bytes in processor order (little-endian here).
// A short read leaves the value as the stream filled it (zero bytes for a
// byte stream past its end).
template <class T, class = std::enable_if_t<(std::is_integral<T>::value && !std::is_same<T, bool>::value) ||
                                            std::is_enum<T>::value>>
const IVQIStream& operator>>(const IVQIStream& stream, T& value)
{
    unsigned char bytes[sizeof(T)] = {};
    (void)stream.read(bytes, sizeof(T));
    std::memcpy(&value, bytes, sizeof(T));
    return stream;
}

template <class T, class = std::enable_if_t<(std::is_integral<T>::value && !std::is_same<T, bool>::value) ||
                                            std::is_enum<T>::value>>
IVQOStream& operator<<(IVQOStream& stream, const T& value)
{
    (void)stream.write(&value, sizeof(T));
    return stream;
}
