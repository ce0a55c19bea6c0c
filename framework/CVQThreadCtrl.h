// Starts and controls the framework's kernel threads; a thread's whole life is
// the run() of an IRunnable.
#pragma once

class CVQThreadCtrl {
public:
    // Abstract thread body.
    class IRunnable {
    public:
        virtual ~IRunnable() {}
        virtual void run() = 0;
    };

    enum { DEFAULTPRIORITY = 10, DEFAULTSTACKSIZE = 32768 };

    // Starts a thread that runs body.run(). priority -1 keeps the creator's
    // priority. Returns the new thread's kernel id, 0 when it could not be made.
    static int startThread(IRunnable& body, bool detached, int priority, int stackSize);

    // Returns the previous priority, -1 when the thread's scheduling could not be read.
    static int setPriority(int tid, int priority);

    // Waits for the end of a joinable thread started by startThread; a time-out
    // above 0 limits the wait. Returns the exit value, -2 on time-out, -1 on failure.
    static int join(int tid, int timeoutMs);

    // Names a thread of this process; longer names are cut to what the kernel keeps.
    static bool setThreadName(int tid, char const* name);

    static int getCurrentThreadId();

private:
    CVQThreadCtrl();
};
