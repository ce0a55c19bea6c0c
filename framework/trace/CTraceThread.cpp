#include "framework/trace/CTraceThread.h"

#include "framework/CVQAsserter.h"
#include "framework/VQKernelTrace.h"
#include "framework/trace/CVQTraceChannel.h"
#include "framework/trace/CVQTraceHelper.h"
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

CTraceThread::CVQConfig::CVQConfig(int argc, char** argv, char const* programPath,
                                   IVQTracePersistence& persistence)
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
        (void)mHelper.requestRegister2();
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
        while (mRunning.load() && mHelper.requestRegister2() == -1) {
            sleepMs(kRetryMs);
        }
        mpChannel->flushBuffer();
    }
    while (mRunning.load() && mpChannel->isConnected()) {
        mpChannel->readMessage(kReadTimeoutMs);
        mpChannel->flushBuffer();
    }
}
