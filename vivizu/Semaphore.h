// An unnamed process-private semaphore: the hand-over between a blocked caller and the dispatcher.
#pragma once

#include <semaphore.h>

namespace vivizu {

class Semaphore {
public:
    explicit Semaphore(unsigned int count);
    ~Semaphore();
    Semaphore(Semaphore const&) = delete;
    Semaphore& operator=(Semaphore const&) = delete;

    // Waits until posted; a signal interrupting the wait does not end it, so a
    // caller never returns while a queued command still points into its frame.
    void wait();
    void post();

private:
    sem_t mSemaphore;
};

} // namespace vivizu
