#include "vivizu/Semaphore.h"

#include <cerrno>
#include <cstring>

#include "vivizu/VivIzuError.h"

namespace vivizu {

namespace {

[[noreturn]] void raiseErrno()
{
    int const error = errno;
    char buffer[128];
    // GNU strerror_r returns the text, which may or may not be the buffer.
    char const* const text = strerror_r(error, buffer, sizeof(buffer));
    throw PosixError(error, text != nullptr ? text : "");
}

} // namespace

Semaphore::Semaphore(unsigned int count) : mSemaphore()
{
    if (sem_init(&mSemaphore, 0, count) != 0) {
        raiseErrno();
    }
}

Semaphore::~Semaphore()
{
    sem_destroy(&mSemaphore);
}

void Semaphore::wait()
{
    while (sem_wait(&mSemaphore) != 0) {
        if (errno != EINTR) {
            raiseErrno();
        }
    }
}

void Semaphore::post()
{
    if (sem_post(&mSemaphore) != 0) {
        raiseErrno();
    }
}

} // namespace vivizu
