#include "framework/trace/CTraceThread.h"

#include "framework/CVQAsserter.h"
#include "framework/VQKernelTrace.h"
#include "framework/trace/CVQTraceChannel.h"
#include "framework/trace/CVQTraceHelper.h"
#include "framework/trace/CVQTraceScopeManager.h"
#include "framework/trace/IVQTracePersistence.h"

#include <cstring>
#include <ctime>

namespace {

void sleepMs(unsigned int ms)
{
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

char const* baseName(char const* path)
{
    char const* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

} // namespace

CTraceThread::CVQConfig::CVQConfig(int argc, char** argv, char const* programPath, IVQTracePersistence& persistence)
    : mArgc(argc), mArgv(argv), mpProcessName(""), mPersistence(persistence), mpChannel(nullptr)
{
    if (programPath == nullptr) {
        doCheapAssert(__LINE__, __FILE__);
        return;
    }
    mpProcessName = baseName(programPath);
    mpChannel = new CVQTraceChannel(programPath);
}

CTraceThread::CTraceThread(CVQConfig const& config)
    : mpChannel(config.mpChannel), mHelper(CVQTraceHelper::getInstance()), mRunning(true)
{
    mHelper.setPersistence(&config.mPersistence);
    mHelper.setChannel(mpChannel);
    mHelper.setProcessName(config.mpProcessName);
    mHelper.initialize(config.mArgc, config.mArgv, true);
    if (mpChannel != nullptr && mpChannel->getCacheSize() == 0) {
        (void)mHelper.requestRegister2(int(kStartRegisterBoundMs));
    }
    (void)VQKernelTrace::addStringUserEvent(4, "TraceThread started!");
}

CTraceThread::~CTraceThread()
{
    mRunning.store(false);
    if (mpChannel != nullptr) {
        mpChannel->disconnect();
    }
    mHelper.setChannel(nullptr);
    mHelper.setPersistence(nullptr);
}

void CTraceThread::stop()
{
    mRunning.store(false);
}

void CTraceThread::run()
{
    (void)CVQThreadCtrl::setThreadName(CVQThreadCtrl::getCurrentThreadId(), "FWC_traceThread");
    if (mpChannel == nullptr) {
        return;
    }
    if (mpChannel->getCacheSize() > 0) {
        sleepMs(mHelper.getStartupDelay());
    }
    // The trace server is a link the process lives without: while it is away
    // the thread tries again every kRetryMs, so that a server started late or
    // started again is joined without a restart of the process. Only a server
    // of a refused version ends the attempts.
    bool everConnected = mpChannel->isConnected();
    while (mRunning.load()) {
        if (!mpChannel->isConnected()) {
            int const result = mHelper.requestRegister2();
            if (result == -2) {
                break;
            }
            if (result != 0) {
                sleepMs(kRetryMs);
                continue;
            }
            if (everConnected) {
                // A server started again knows none of our scopes: each is
                // described anew before its next trace line.
                CVQTraceScopeManager::getInstance().resetScopeSentFlags();
            }
            everConnected = true;
            mpChannel->flushBuffer();
            continue;
        }
        mpChannel->readMessage(kReadTimeoutMs);
        mpChannel->flushBuffer();
    }
}
