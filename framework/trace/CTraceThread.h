// The trace thread "FWC_traceThread": owns the trace configuration, registers
// at the trace server and executes the commands of the trace tool.
#pragma once

#include "framework/CVQThreadCtrl.h"

#include <atomic>

class CVQTraceChannel;
class CVQTraceHelper;
class IVQTracePersistence;

class CTraceThread : public CVQThreadCtrl::IRunnable {
public:
    class CVQConfig {
    public:
        CVQConfig(int argc, char** argv, char const* programPath, IVQTracePersistence& persistence);

        int mArgc;
        char** mArgv;
        char const* mpProcessName;
        IVQTracePersistence& mPersistence;
        CVQTraceChannel* mpChannel; // lives as long as the process
    };

    explicit CTraceThread(CVQConfig const& config);
    ~CTraceThread() override;

    void run() override;
    void stop();

    // Bound of the registration made by the constructor, on the starting
    // thread: a server that does not answer costs the start no more, and the
    // thread's attempts link it later.
    static constexpr unsigned int kStartRegisterBoundMs = 500;
    // Time between registration attempts while no trace server is there.
    static constexpr unsigned int kRetryMs = 500;
    static constexpr int kReadTimeoutMs = 2000;

private:
    CVQTraceChannel* mpChannel;
    CVQTraceHelper& mHelper;
    std::atomic<bool> mRunning;
};
