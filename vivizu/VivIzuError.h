// The exception family that carries a status word and a short text through the
// service-IPC engine; the call interface turns each into its status at the border.
#pragma once

#include <exception>

#include "vivizu/vivizu_api.h"

namespace vivizu {

class VivIzuError : public std::exception {
public:
    VivIzuError(VIVIZU_tStatus status, char const* text);
    ~VivIzuError() override;
    char const* what() const noexcept override;

    char mMessage[128];
    VIVIZU_tStatus mStatus;

protected:
    void setText(char const* text);
};

// A D-Bus error: "name: message", cut to the message capacity.
class DBusException : public VivIzuError {
public:
    DBusException(char const* name, char const* message);
};

// An operating-system failure: 0xA0000000 with the error number in the low 28 bits.
class PosixError : public VivIzuError {
public:
    explicit PosixError(int errorNumber, char const* text = "Posix error");
    static VIVIZU_tStatus statusOf(int errorNumber);
};

class LockError : public PosixError {
public:
    explicit LockError(int errorNumber) : PosixError(errorNumber, "Failed to acquire lock") {}
};

class UnlockError : public PosixError {
public:
    explicit UnlockError(int errorNumber) : PosixError(errorNumber, "Failed to release lock") {}
};

} // namespace vivizu
