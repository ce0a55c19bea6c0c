/*
 * Fills the fixed message array of each exception in place, without allocating, and cuts whatever
 * does not fit.
 */
#include "vivizu/VivIzuError.h"

#include <cstring>

namespace vivizu {

VivIzuError::VivIzuError(VIVIZU_tStatus status, char const* text) : mMessage{}, mStatus(status)
{
    setText(text);
}

VivIzuError::~VivIzuError() = default;

char const* VivIzuError::what() const noexcept
{
    return mMessage;
}

void VivIzuError::setText(char const* text)
{
    // strncat appends at the first NUL, so the array must start as an empty text. It also adds a
    // NUL after the copied bytes, hence the capacity less one.
    mMessage[0] = '\0';
    if (text != nullptr) {
        std::strncat(mMessage, text, sizeof(mMessage) - 1);
    }
}

DBusException::DBusException(char const* name, char const* message) : VivIzuError(VIVIZU_ERR_DBUS_ERROR, nullptr)
{
    bool const hasName = name != nullptr && name[0] != '\0';
    bool const hasMessage = message != nullptr && message[0] != '\0';
    size_t const room = sizeof(mMessage) - 1;
    if (hasName) {
        std::strncat(mMessage, name, room);
    }
    if (hasName && hasMessage) {
        std::strncat(mMessage, ": ", room - std::strlen(mMessage));
    }
    if (hasMessage) {
        std::strncat(mMessage, message, room - std::strlen(mMessage));
    }
}

VIVIZU_tStatus PosixError::statusOf(int errorNumber)
{
    // Error number 11 gives 0xA000000B. The mask keeps even a negative number out of the top four
    // bits.
    return 0xA0000000u | (static_cast<VIVIZU_tStatus>(errorNumber) & 0x0FFFFFFFu);
}

PosixError::PosixError(int errorNumber, char const* text) : VivIzuError(statusOf(errorNumber), text) {}

} // namespace vivizu
