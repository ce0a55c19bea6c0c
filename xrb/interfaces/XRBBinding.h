// What proxies and stubs share: an attribute with its data state, the
// response-state bits, the parameter form of handlers, and the decoding of a
// payload into the arguments of a member operation before calling it.
//
// Threads of an attribute. A proxy's cache is written only on its
// connection's main-loop thread (store, setState), and read there freely:
// the handlers it calls get the cached member itself. Any other thread (a
// D-Bus handler on the dispatcher thread, a timer) reads it only through
// get(), a copy of value and state taken together under the attribute's own
// lock, which the writes take too. Reading `value` or `state` directly off
// the main loop is a data race. A stub's attributes are guarded by its
// server's list lock instead (XRBStub.h); their own lock is then unused.
#pragma once

#include "xrb/interfaces/XRBCodec.h"

#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

// An attribute's value followed by its data state (0 none yet, 1 invalid, 2 valid).
template <class T>
struct TXRBAttribute {
    // Value and state as they were together at one moment.
    struct Snapshot {
        T value{};
        XRB::DataStateType state = XRB::DATA_STATE_NONE;
    };

    T value{};
    XRB::DataStateType state = XRB::DATA_STATE_NONE;

    TXRBAttribute() = default;
    TXRBAttribute(const TXRBAttribute& other) : TXRBAttribute(other.get()) {}
    TXRBAttribute& operator=(const TXRBAttribute& other)
    {
        if (this != &other) {
            Snapshot s = other.get();
            std::lock_guard<std::mutex> lock(mLock);
            value = std::move(s.value);
            state = s.state;
        }
        return *this;
    }

    // Any thread: a copy of value and state taken under the lock.
    Snapshot get() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return Snapshot{value, state};
    }
    // The writing thread: a fresh valid value, moved in under the lock.
    void store(T&& fresh)
    {
        std::lock_guard<std::mutex> lock(mLock);
        value = std::move(fresh);
        state = XRB::DATA_STATE_VALID;
    }
    void setState(XRB::DataStateType fresh)
    {
        std::lock_guard<std::mutex> lock(mLock);
        state = fresh;
    }

private:
    explicit TXRBAttribute(Snapshot&& s) : value(std::move(s.value)), state(s.state) {}

    mutable std::mutex mLock;
};

// N bits, all clear at first; indexes of N or more read false and write nothing.
template <unsigned int N>
class TXRBBitMap {
public:
    bool get(unsigned int index) const { return index < N && (mWords[index / 32] & bit(index)) != 0; }
    void set(unsigned int index, bool value)
    {
        if (index >= N) {
            return;
        }
        if (value) {
            mWords[index / 32] |= bit(index);
        } else {
            mWords[index / 32] &= ~bit(index);
        }
    }

private:
    static unsigned int bit(unsigned int index) { return 1u << (index % 32); }
    unsigned int mWords[N / 32 + 1] = {};
};

namespace XRBBinding {

// How handlers and setters take a value: numbers, booleans and enumerations
// by value, everything else by const reference.
template <class T>
using Param = std::conditional_t<std::is_arithmetic_v<T> || std::is_enum_v<T>, T, const T&>;

template <class M>
struct MethodTraits;
template <class C, class R, class... A>
struct MethodTraits<R (C::*)(A...)> {
    using Args = std::tuple<std::remove_cv_t<std::remove_reference_t<A>>...>;
};

// Decodes the arguments of Method in order into default values and calls it
// only when the payload decoded cleanly.
template <auto Method, class C>
bool decodeAndCall(C& object, const CXRBIStream& s)
{
    typename MethodTraits<decltype(Method)>::Args args;
    if (!std::apply([&s](auto&... a) { return XRBCodec::readAll(s, a...); }, args)) {
        return false;
    }
    std::apply([&object](const auto&... a) { (void)(object.*Method)(a...); }, args);
    return true;
}

} // namespace XRBBinding

// Defines Class::getUpdateIDString as the interface's toString.
#define XRB_DEFINE_UPDATE_ID_STRING(Class, Namespace)                         \
    const char* Class::getUpdateIDString(unsigned int id) const               \
    {                                                                         \
        return Namespace::toString(static_cast<Namespace::UpdateIdEnum>(id)); \
    }
