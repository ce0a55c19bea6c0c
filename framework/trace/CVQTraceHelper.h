// The process-wide trace singleton: stamps each message with time, process and
// thread and hands it to the output media (trace server, kernel trace events,
// system log, console); executes the commands of the trace tool.
#pragma once

#include "framework/CVQVersion.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class CVQTraceCallbackManager;
class CVQTraceCommand;
class CVQTraceMessageData;
class CVQTraceScopeManager;
class IVQTraceChannel;
class IVQTracePersistence;

class CVQTraceHelper {
public:
    struct tTraceMessageInfo {
        uint8_t mLevel;
        char const* mpText; // may be null
        uint32_t mTimeMs;
        uint32_t mProcessId;
        uint32_t mThreadId;
        CVQTraceScopeDef const& mDef;
    };
    typedef void (*tHandler)(tTraceMessageInfo const&);

    static CVQTraceHelper& getInstance();
    static CVQTraceHelper* getInstancePtr();

    static CVQVersion const sRequiredServerVersion;

    void setProcessName(char const* name);
    char const* getProcessName() const;

    void sendTraceMsg(unsigned char level, char const* text, CVQTraceScopeDef const& def);
    void sendTraceMsgEx(unsigned char level, char const* text, char const* id, CVQTraceScopeDef const& def);
    void sendFormattedMsg(char const* text, CVQTraceScopeDef const& def);
    void sendFormattedWarning(char const* text, CVQTraceScopeDef const& def);
    void sendFormattedError(char const* text, CVQTraceScopeDef const& def);

    // Installs the handler of one medium (bit 1, 2, 4 or 8).
    void setHandler(unsigned char medium, tHandler handler, char const* name);

    // Hands a finished frame to the channel; nothing without a channel.
    void sendTraceMessage(CVQTraceMessageData const& message);
    void setBufferSize(unsigned int frames);
    // 0 registered, -1 no server or connection failed, -2 version refused.
    // boundMs bounds the whole attempt, version query included (-1: only each
    // of its waits has a bound).
    int requestRegister2(int boundMs = -1);

    static void sendToTraceClient(tTraceMessageInfo const& info);
    static void sendToKernelTrace(tTraceMessageInfo const& info);
    static void sendToSysLog(tTraceMessageInfo const& info);
    static void sendToConsole(tTraceMessageInfo const& info);
    static void sendToNirvana(tTraceMessageInfo const& info);
    static char const* getLevelTag(uint8_t level);

    // Configuration by the trace thread.
    void setChannel(IVQTraceChannel* channel);
    IVQTraceChannel* getChannel() const { return mpChannel.load(); }
    void setPersistence(IVQTracePersistence* persistence);
    void initialize(int argc, char const* const* argv, bool keep);
    unsigned int getStartupDelay() const { return mStartupDelayMs; }
    CVQVersion const& getTraceServerVersion() const { return mServerVersion; }

    // Commands of the trace tool.
    void execute(CVQTraceCommand const& command);
    void executeCmd(unsigned int command, int data);
    void executeCallback(CVQTraceCommand const& command);
    void replyProcessInfo();
    void replyScopeList();
    void replyCallbackCount();
    void replyCallbackList();
    void replyMediaHandlers();
    void sendProgressMsg(unsigned char subtype, unsigned int value);
    void sendScopeInfo(CVQTraceScopeDef const& def, unsigned char subtype);
    // Log frame 38 with a level, a code and a short text.
    void sendLogMsg(unsigned char level, unsigned short code, char const* text);

    // Trace settings.
    void reloadPersistence();
    void loadPersistent();
    void storePersistent();
    void killPersistent();

private:
    CVQTraceHelper();
    bool hasStore() const;

    struct SMediaHandler {
        std::atomic<tHandler> mHandler;
        char const* mpName;
    };

    std::string mProcessName;
    bool mHasProcessName;
    uint32_t mProcessId;
    std::atomic<IVQTraceChannel*> mpChannel;
    CVQVersion mServerVersion;
    SMediaHandler mHandlers[4];
    CVQTraceScopeManager& mScopeManager;
    CVQTraceCallbackManager& mCallbackManager;
    IVQTracePersistence* mpPersistence;
    std::vector<std::string> mPersistenceOptions;
    unsigned int mStartupDelayMs;

    static std::atomic<CVQTraceHelper*> sInstance;
};
