/*
 * Sends each trace message to those of four media that its scope selects, and answers the commands
 * of the trace tool. A message runs through sendTraceMsg() into the handler of each set media bit;
 * the trace client handler packs it into a frame, which finish() passes to the channel. Commands
 * enter through execute(), and their replies leave by the same finish() and channel, so both
 * directions depend on setChannel(). Channel, process name and persistence have to be set before
 * initialize(), which skips channel options without a channel and loads no stored settings without
 * a name.
 */
#include "framework/trace/CVQTraceHelper.h"
#include "framework/TVQAutoLock.h"

#include "framework/CVQAsserter.h"
#include "framework/CVQByteStream.h"
#include "framework/CVQCriticalSection.h"
#include "framework/VQKernelTrace.h"
#include "framework/VQOperatingSystem.h"
#include "framework/VQSyslog.h"
#include "framework/trace/CVQTraceCallback.h"
#include "framework/trace/CVQTraceChannel.h"
#include "framework/trace/CVQTraceCommand.h"
#include "framework/trace/CVQTraceMessageData.h"
#include "framework/trace/CVQTraceScopeManager.h"
#include "framework/trace/IVQTracePersistence.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

// The major number must match exactly and the minor be at least this one; the third number is only
// reported. So 1.9.0 is accepted, while 1.7.5 and 2.0.0 are refused.
CVQVersion const CVQTraceHelper::sRequiredServerVersion(1, 8, 0);
std::atomic<CVQTraceHelper*> CVQTraceHelper::sInstance{nullptr};
// Takes the place of a store until setPersistence() is called. hasStore() recognises it by its
// address, so there must be just this one object.
CVQNullTracePersistence CVQNullTracePersistence::sInstance;

namespace {

constexpr unsigned int kTextLimit = 400; // 399 characters and the NUL
constexpr unsigned int kKernelTextSize = 256;
constexpr unsigned int kShortTextLimit = 40; // names and log texts: 39 and the NUL

// Milliseconds of the monotonic clock, so a change of the wall time does not disturb them. The cut
// to 32 bits wraps after about 49.7 days; differences should be taken in unsigned arithmetic.
uint32_t nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before the multiplication, because seconds times 1000000000 overflows 32 bits from 5
    // seconds on.
    uint64_t const ns = uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
    return uint32_t(ns / 1000000);
}

// The kernel's thread id, the number that system tools show, not the pthread handle.
uint32_t currentTid()
{
    return uint32_t(::syscall(SYS_gettid));
}

// The argument is ignored, and 0 comes back even if nothing was loaded; the outcome is told by the
// log frame that loadPersistent() sends.
int loadPersistentCallback(int)
{
    CVQTraceHelper::getInstance().loadPersistent();
    return 0;
}

int storePersistentCallback(int)
{
    CVQTraceHelper::getInstance().storePersistent();
    return 0;
}

int killPersistentCallback(int)
{
    CVQTraceHelper::getInstance().killPersistent();
    return 0;
}

CVQTraceCallbackDef gsLoadPersistent(&loadPersistentCallback, "CVQTraceHelper_loadPersistent",
                                     "load trace settings from persistence");
CVQTraceCallbackDef gsStorePersistent(&storePersistentCallback, "CVQTraceHelper_storePersistent",
                                      "save trace settings to persistence");
CVQTraceCallbackDef gsKillPersistent(&killPersistentCallback, "CVQTraceHelper_killPersistent",
                                     "kill persistent trace settings");

// Guards sLastConsoleStream and keeps the flush and the line after it together when several
// threads print.
CVQCriticalSection sConsoleLock;

// Null until the first console line, so that there is nothing to flush then.
FILE* sLastConsoleStream = nullptr;

// Must be the last step on a frame: the length is taken from the body as it stands, so anything
// written later would not be counted. Without a channel the frame is dropped silently.
void finish(CVQTraceMessageData& frame)
{
    frame.setLength(uint16_t(frame.getBodyLength()));
    CVQTraceHelper::getInstance().sendTraceMessage(frame);
}

} // namespace

CVQTraceHelper& CVQTraceHelper::getInstance()
{
    return *getInstancePtr();
}

// The first call constructs the object, and the language makes other threads wait for it. Nothing
// the constructor calls may come back here, since re-entering the initialisation of a static is
// undefined.
CVQTraceHelper* CVQTraceHelper::getInstancePtr()
{
    // Never freed: static definitions trace until the very end of the process.
    static CVQTraceHelper* instance = new CVQTraceHelper();
    return instance;
}

// The order of the handler table is fixed: entry i serves media bit 1 << i, and sendTraceMsg(),
// setHandler() and replyMediaHandlers() all count on that. A server version of 0.0.0 stands for
// not yet asked.
CVQTraceHelper::CVQTraceHelper()
    : mHasProcessName(false),
      mProcessId(uint32_t(::getpid())),
      mpChannel(nullptr),
      mServerVersion(0, 0, 0),
      mHandlers{{{&sendToTraceClient}, "Trace Client"},
                {{&sendToKernelTrace}, "Kernel Trace"},
                {{&sendToSysLog}, "Slog"},
                {{&sendToConsole}, "Console"}},
      mScopeManager(CVQTraceScopeManager::getInstance()),
      mCallbackManager(CVQTraceCallbackManager::getInstance()),
      mpPersistence(&CVQNullTracePersistence::sInstance),
      mStartupDelayMs(0)
{
    sInstance.store(this);
}

// Null means no name, which blocks registration and persistence; an empty string counts as a name.
void CVQTraceHelper::setProcessName(char const* name)
{
    mHasProcessName = name != nullptr;
    mProcessName = name == nullptr ? "" : name;
}

// The pointer refers to the member string and is valid only until the next setProcessName().
char const* CVQTraceHelper::getProcessName() const
{
    return mHasProcessName ? mProcessName.c_str() : nullptr;
}

char const* CVQTraceHelper::getLevelTag(uint8_t level)
{
    switch (level) {
    case VQTraceLevel::eError:
        return "ERR";
    case VQTraceLevel::eEnter:
        return "-->";
    case VQTraceLevel::eExit:
        return "<--";
    case VQTraceLevel::eWarning:
        return "WRN";
    case VQTraceLevel::eMessage:
        return "MSG";
    default:
        return "???";
    }
}

// One info object serves all handlers, so every medium shows the same time and thread. It holds
// the caller's text pointer, not a copy, so a handler that needs the text after returning must
// copy it. A mask of 9, for example, has bits 0 and 3 set and reaches the trace client and the
// console; bits above 3 select no handler here.
void CVQTraceHelper::sendTraceMsg(unsigned char level, char const* text, CVQTraceScopeDef const& def)
{
    tTraceMessageInfo const info{level, text, nowMs(), mProcessId, currentTid(), def};
    // Read once, so that a change of the mask cannot split one message. Relaxed order is enough
    // because the mask publishes no other data.
    uint8_t const media = def.mMedia.load(std::memory_order_relaxed);
    for (unsigned int i = 0; i < 4; ++i) {
        if ((media & (1U << i)) != 0) {
            // Needs no null test: the constructor fills all four entries and setHandler() replaces
            // null by sendToNirvana().
            mHandlers[i].mHandler.load()(info);
        }
    }
}

void CVQTraceHelper::sendFormattedMsg(char const* text, CVQTraceScopeDef const& def)
{
    sendTraceMsg(VQTraceLevel::eMessage, text, def);
}

void CVQTraceHelper::sendFormattedWarning(char const* text, CVQTraceScopeDef const& def)
{
    sendTraceMsg(VQTraceLevel::eWarning, text, def);
}

void CVQTraceHelper::sendFormattedError(char const* text, CVQTraceScopeDef const& def)
{
    sendTraceMsg(VQTraceLevel::eError, text, def);
}

// Takes exactly one medium as its bit value; a combination such as 3 asserts and changes nothing.
// The name is kept as a pointer and must live as long as the entry uses it.
void CVQTraceHelper::setHandler(unsigned char medium, tHandler handler, char const* name)
{
    int index = -1;
    switch (medium) {
    case 1:
        index = 0;
        break;
    case 2:
        index = 1;
        break;
    case 4:
        index = 2;
        break;
    case 8:
        index = 3;
        break;
    default:
        doCheapAssert(__LINE__, __FILE__);
        return;
    }
    mHandlers[index].mpName = name;
    // Stored after the name, so a thread that loads the new handler also sees the name that
    // belongs to it.
    mHandlers[index].mHandler.store(handler == nullptr ? &sendToNirvana : handler);
}

void CVQTraceHelper::sendTraceMessage(CVQTraceMessageData const& message)
{
    // Loaded once into a local, so the null test and the call use the same channel even if
    // setChannel() runs in between.
    IVQTraceChannel* channel = mpChannel.load();
    if (channel != nullptr) {
        channel->writeMessage(message);
    }
}

void CVQTraceHelper::setBufferSize(unsigned int frames)
{
    IVQTraceChannel* channel = mpChannel.load();
    if (channel != nullptr) {
        channel->setBufferSize(frames);
    }
}

// Neither deletes the former channel nor waits for calls still running in it, so the caller has to
// keep that one alive until they are done.
void CVQTraceHelper::setChannel(IVQTraceChannel* channel)
{
    mpChannel.store(channel);
}

void CVQTraceHelper::setPersistence(IVQTracePersistence* persistence)
{
    mpPersistence = persistence;
}

// Describes a scope to the trace client, so that later frames need only its id. A scope with a
// function is sent by name as type 24, one without as type 41. Subtype 3 marks a description sent
// ahead of a message, 0 one that belongs to a scope list.
void CVQTraceHelper::sendScopeInfo(CVQTraceScopeDef const& def, unsigned char subtype)
{
    // Set before the frame goes out, and not taken back if the frame is lost: the bit says that a
    // description was attempted. The cast requires that no scope definition is itself a const
    // object.
    const_cast<CVQTraceScopeDef&>(def).mSentFlags.fetch_or(1);
    bool const noFunction = def.mpFunction == nullptr;
    CVQTraceMessageData frame(noFunction ? 41 : 24, subtype, 64);
    frame.writeUInt32(mProcessId);
    frame.writeUInt16(def.mScopeId);
    frame.writeUInt8(def.mEventClass.load());
    frame.writeUInt8(def.mMedia.load());
    frame.writeUInt8(def.mFilter.load());
    if (noFunction) {
        // Sends the low 32 bits of the address of the group text, not the text.
        frame.writeUInt32(uint32_t(reinterpret_cast<uintptr_t>(def.mpGroup)));
    } else {
        char name[CVQTraceScopeDef::kMaxNameSize];
        def.getScopeName(name, sizeof name);
        frame.writeString(name, 0, 0);
    }
    finish(frame);
}

void CVQTraceHelper::sendToTraceClient(tTraceMessageInfo const& info)
{
    CVQTraceHelper& helper = getInstance();
    if (helper.mpChannel.load() == nullptr) {
        return;
    }
    // The description has to precede the first message of its scope, because the message carries
    // nothing but the scope id.
    if ((info.mDef.mSentFlags.load() & 1) == 0) {
        helper.sendScopeInfo(info.mDef, 3);
    }
    CVQTraceMessageData frame(17, info.mLevel, 32);
    frame.writeUInt32(info.mTimeMs);
    frame.writeUInt32(info.mProcessId);
    frame.writeUInt32(info.mThreadId);
    frame.writeUInt16(0);
    frame.writeUInt16(info.mDef.mScopeId);
    // Enter and exit are told by the level alone, so a single zero byte takes the place of the
    // text.
    if (info.mLevel == VQTraceLevel::eEnter || info.mLevel == VQTraceLevel::eExit) {
        frame.writeUInt8(0);
    } else {
        frame.writeString(info.mpText == nullptr ? "" : info.mpText, kTextLimit, 0);
    }
    finish(frame);
}

// Goes straight to the channel, past the media mask and the handlers, so no other medium sees
// these messages. Beyond the fields of a type 17 frame it carries the low 32 bits of the id's
// address.
void CVQTraceHelper::sendTraceMsgEx(unsigned char level, char const* text, char const* id, CVQTraceScopeDef const& def)
{
    if (mpChannel.load() == nullptr) {
        return;
    }
    if ((def.mSentFlags.load() & 1) == 0) {
        sendScopeInfo(def, 3);
    }
    CVQTraceMessageData frame(40, level, 32);
    frame.writeUInt32(nowMs());
    frame.writeUInt32(mProcessId);
    frame.writeUInt32(currentTid());
    frame.writeUInt16(0);
    frame.writeUInt16(def.mScopeId);
    frame.writeUInt32(uint32_t(reinterpret_cast<uintptr_t>(id)));
    frame.writeString(text, kTextLimit, 0);
    finish(frame);
}

// The event number is 768 plus the event class, so class 5 becomes 773. Of the 255 usable
// characters the tag takes 6, as in "[ERR] ", and a text beyond the other 249 is cut.
void CVQTraceHelper::sendToKernelTrace(tTraceMessageInfo const& info)
{
    char text[kKernelTextSize];
    std::snprintf(text, sizeof text, "[%s] %s", getLevelTag(info.mLevel), info.mpText == nullptr ? "" : info.mpText);
    (void)VQKernelTrace::addStringUserEvent(768 + info.mDef.mEventClass.load(), text);
}

void CVQTraceHelper::sendToSysLog(tTraceMessageInfo const& info)
{
    // Each level is logged milder than its name: an error as Warning, a warning as Notice and
    // everything else as Info.
    VQSyslog::Severity severity = VQSyslog::Info;
    if (info.mLevel == VQTraceLevel::eError) {
        severity = VQSyslog::Warning;
    } else if (info.mLevel == VQTraceLevel::eWarning) {
        severity = VQSyslog::Notice;
    }
    VQSyslog::logMsg(0, severity, "[%s]@%d (%d.%d): %s", getLevelTag(info.mLevel), int(info.mTimeMs),
                     int(info.mProcessId), int(info.mThreadId), info.mpText == nullptr ? "" : info.mpText);
}

void CVQTraceHelper::sendToConsole(tTraceMessageInfo const& info)
{
    bool const toError = info.mLevel == VQTraceLevel::eError || info.mLevel == VQTraceLevel::eWarning;
    FILE* stream = toError ? stderr : stdout;
    char const* tag = getLevelTag(info.mLevel);
    char const* text = info.mpText == nullptr ? "" : info.mpText;
    CVQTraceScopeDef const& def = info.mDef;
    TVQAutoLock<CVQCriticalSection> lock(sConsoleLock);
    // The two streams are buffered separately. Flushing the former one on a change keeps the lines
    // in order when both lead to the same terminal: a message on stdout appears before the error
    // that follows it.
    if (stream != sLastConsoleStream) {
        if (sLastConsoleStream != nullptr) {
            std::fflush(sLastConsoleStream);
        }
        sLastConsoleStream = stream;
    }
    // The scope name needs both the flag in the media mask and a group; group "net" with function
    // "open" prints as <net_open>.
    if ((def.mMedia.load() & VQTraceMedia::eConsoleScopeName) != 0 && def.mpGroup != nullptr) {
        if (def.mpFunction != nullptr) {
            std::fprintf(stream, "[%s]@%u (%u.%u): <%s_%s> %s\n", tag, info.mTimeMs, info.mProcessId, info.mThreadId,
                         def.mpGroup, def.mpFunction, text);
        } else {
            std::fprintf(stream, "[%s]@%u (%u.%u): <%s> %s\n", tag, info.mTimeMs, info.mProcessId, info.mThreadId,
                         def.mpGroup, text);
        }
    } else {
        std::fprintf(stream, "[%s]@%u (%u.%u): %s\n", tag, info.mTimeMs, info.mProcessId, info.mThreadId, text);
    }
}

// Discards the message. Its address also marks a medium as switched off, which
// replyMediaHandlers() tests.
void CVQTraceHelper::sendToNirvana(tTraceMessageInfo const&) {}

// Returns 0 once connected, -2 for an unsuitable server version and -1 for any other failure. A
// missing channel or process name also asserts.
int CVQTraceHelper::requestRegister2(int boundMs)
{
    IVQTraceChannel* channel = mpChannel.load();
    if (channel == nullptr || !mHasProcessName) {
        doCheapAssert(__LINE__, __FILE__);
        return -1;
    }
    // One deadline covers both the version query and the connect, so the two together are bound by
    // boundMs.
    unsigned long long const deadline = VQOperatingSystem::calculateKernelTimeout(boundMs);
    // A version once received is kept, so a retry goes straight to the check and the connect.
    if (mServerVersion.mMajor == 0 && mServerVersion.mMinor == 0) {
        if (!channel->getTraceServerVersion(mServerVersion, deadline)) {
            return -1;
        }
    }
    // A server that reports 0.0.x passes without a check and is asked again on the next call.
    if (!(mServerVersion.mMajor == 0 && mServerVersion.mMinor == 0)) {
        CVQVersion const& need = sRequiredServerVersion;
        if (mServerVersion.mMajor != need.mMajor ||
            (mServerVersion.mMajor == need.mMajor && mServerVersion.mMinor < need.mMinor)) {
            VQSyslog::logMsg(0, VQSyslog::Error,
                             "Cannot use trace server: version is '%d.%d.%d', app requires '%d.%d.%d'.",
                             mServerVersion.mMajor, mServerVersion.mMinor, mServerVersion.mThird, need.mMajor,
                             need.mMinor, need.mThird);
            return -2;
        }
    }
    return channel->connect(deadline) ? 0 : -1;
}

// Options with values out of range are skipped without a message. With keep set, the persistence
// options stay for a later reloadPersistence() by command 17; otherwise that command finds an
// empty list and takes its fallbacks.
void CVQTraceHelper::initialize(int argc, char const* const* argv, bool keep)
{
    mPersistenceOptions.clear();
    IVQTraceChannel* channel = mpChannel.load();
    for (int i = 0; argv != nullptr && i < argc; ++i) {
        char const* arg = argv[i];
        if (arg == nullptr) {
            continue;
        }
        unsigned int value = 0;
        if (std::strncmp(arg, "--tp=", 5) == 0 || std::strncmp(arg, "--bp", 4) == 0) {
            mPersistenceOptions.emplace_back(arg);
        } else if (std::strncmp(arg, "--buffsize=", 11) == 0 || std::strncmp(arg, "--trcbuffsize=", 14) == 0) {
            // Both spellings contain the '=', so strchr() cannot return null here. Only 1 to 20
            // frames are taken; 0 or 21 leaves the buffer as it was.
            if (std::sscanf(std::strchr(arg, '=') + 1, "%u", &value) == 1 && value >= 1 && value <= 20 &&
                channel != nullptr) {
                channel->setBufferSize(value);
            }
        } else if (std::strncmp(arg, "--trace-startup-delay=", 22) == 0) {
            mStartupDelayMs = unsigned(std::atoi(arg + 22));
        } else if (std::strncmp(arg, "--trccachesize=", 15) == 0) {
            if (std::sscanf(arg + 15, "%u", &value) == 1 && value > 0 && channel != nullptr) {
                channel->setCacheSize(value);
            }
        } else if (std::strncmp(arg, "--trcringbuf", 12) == 0) {
            // Matched by its beginning alone; whatever follows in the argument is not read.
            if (channel != nullptr) {
                channel->setRingBufferingMode(true);
            }
        }
    }
    reloadPersistence();
    if (!keep) {
        mPersistenceOptions.clear();
        mPersistenceOptions.shrink_to_fit();
    }
}

// Applies the options in command line order. Without a --bp option the root comes from the
// environment; if that is missing too, the store is loaded only when there are no options at all,
// so a lone --tp= does not bring in the binary store.
void CVQTraceHelper::reloadPersistence()
{
    bool binaryOption = false;
    for (std::string const& option : mPersistenceOptions) {
        char value[256] = "";
        if (option.compare(0, 5, "--tp=") == 0) {
            if (std::sscanf(option.c_str() + 5, "%255s", value) == 1) {
                (void)mScopeManager.loadTextPersistence(value);
            }
        } else if (option.compare(0, 4, "--bp") == 0) {
            binaryOption = true;
            // "--bp=/data" gives the root "/data", while "--bp" and "--bp=" pass null to
            // setRoot(). The scan ends at the first blank, and 255 characters leave room for the
            // NUL.
            bool const hasRoot =
                option.size() > 5 && option[4] == '=' && std::sscanf(option.c_str() + 5, "%255s", value) == 1;
            mpPersistence->setRoot(hasRoot ? value : nullptr);
            loadPersistent();
        }
    }
    if (!binaryOption) {
        char const* root = std::getenv("TRACE_BINARY_PERSISTENCE_ROOT");
        if (root != nullptr) {
            mpPersistence->setRoot(root);
            loadPersistent();
        } else if (mPersistenceOptions.empty()) {
            loadPersistent();
        }
    }
}

// The process name is the key of the stored settings, so without one there is nothing to address.
bool CVQTraceHelper::hasStore() const
{
    return mHasProcessName && mpPersistence != nullptr && mpPersistence != &CVQNullTracePersistence::sInstance;
}

void CVQTraceHelper::loadPersistent()
{
    if (!hasStore()) {
        return;
    }
    CVQByteStream data;
    // Both outcomes are reported, 257 for loaded and 259 for failed; storing and killing report
    // only success, with 256 and 258.
    sendLogMsg(VQTraceLevel::eMessage, mpPersistence->load(mProcessName.c_str(), data) ? 257 : 259, nullptr);
}

void CVQTraceHelper::storePersistent()
{
    if (!hasStore()) {
        return;
    }
    CVQByteStream data;
    if (mpPersistence->store(mProcessName.c_str(), data)) {
        sendLogMsg(VQTraceLevel::eMessage, 256, nullptr);
    }
}

void CVQTraceHelper::killPersistent()
{
    if (!hasStore()) {
        return;
    }
    if (mpPersistence->kill(mProcessName.c_str())) {
        sendLogMsg(VQTraceLevel::eMessage, 258, nullptr);
    }
}

void CVQTraceHelper::sendLogMsg(unsigned char level, unsigned short code, char const* text)
{
    if (mpChannel.load() == nullptr) {
        return;
    }
    CVQTraceMessageData frame(38, level, 32);
    frame.writeUInt32(nowMs());
    frame.writeUInt32(mProcessId);
    frame.writeUInt16(code);
    frame.writeUInt8(1);
    frame.writeUInt8(0);
    frame.writeString(text, kShortTextLimit, 0);
    finish(frame);
}

void CVQTraceHelper::execute(CVQTraceCommand const& command)
{
    // Command 9 alone takes its arguments from the payload; the others have theirs packed into the
    // 32-bit data word.
    if (command.mCommand == 9) {
        executeCallback(command);
    } else {
        executeCmd(command.mCommand, int(command.mData));
    }
}

// The low 16 bits of the word are a scope id, the next 8 a value and the top 8 a count. For
// command 11, 0x03050010 sets filter 5 on the three scopes 16 to 18. Some commands read the word
// as a plain number instead.
void CVQTraceHelper::executeCmd(unsigned int command, int data)
{
    uint32_t const word = uint32_t(data);
    unsigned int const id = word & 0xFFFF;
    // Sign-extended, unlike id: 0xFFFF becomes 4294967295 here, while id stays 65535.
    auto const first = unsigned(int(int16_t(word & 0xFFFF)));
    unsigned int const count = word >> 24;
    auto const value = uint8_t(word >> 16);
    switch (command) {
    case 1:
        replyProcessInfo();
        break;
    case 2:
        replyScopeList();
        break;
    case 3:
        mScopeManager.setFilter(id, value);
        break;
    case 4:
        mScopeManager.setSilent(data != 0);
        break;
    case 7:
        replyCallbackCount();
        break;
    case 8:
        replyCallbackList();
        break;
    case 11:
        // A count of 0 would put the end before the start, and with first at 0 the end would wrap
        // to the largest unsigned value.
        if (count > 0) {
            mScopeManager.setFilter(first, first + count - 1, value);
        }
        break;
    case 13:
        if (data == 0) {
            killPersistent();
        } else if (data == 1) {
            storePersistent();
        }
        break;
    case 14:
        mScopeManager.setMedia(id, id, value);
        break;
    case 15:
        if (count > 0) {
            mScopeManager.setMedia(first, first + count - 1, value);
        }
        break;
    case 16:
        replyMediaHandlers();
        break;
    case 17:
        reloadPersistence();
        break;
    case 18:
        // With the sent bits cleared, each scope is described again ahead of its next message, as
        // a tool that knows no scopes yet needs.
        mScopeManager.resetScopeSentFlags();
        CVQTraceChannel::resetSidFlag();
        break;
    default:
        std::fprintf(stderr, "Unknown command %d:%d\n", int(command), data);
        break;
    }
}

// Subtype 0 opens a list with its total, subtype 1 reports the index reached.
void CVQTraceHelper::sendProgressMsg(unsigned char subtype, unsigned int value)
{
    if (mpChannel.load() == nullptr) {
        return;
    }
    CVQTraceMessageData frame(18, subtype, 12);
    frame.writeUInt32(mProcessId);
    frame.writeUInt32(value);
    frame.writeUInt32(mProcessId);
    finish(frame);
}

void CVQTraceHelper::replyProcessInfo()
{
    if (mpChannel.load() == nullptr) {
        return;
    }
    CVQTraceMessageData frame(23, mScopeManager.isPersisted() ? 1 : 0, 48);
    frame.writeUInt32(mProcessId);
    frame.writeUInt16(uint16_t(mScopeManager.getScopeCount()));
    frame.writeUInt8(mScopeManager.isSilent() ? 1 : 0);
    frame.writeString(mHasProcessName ? mProcessName.c_str() : "", kShortTextLimit, 0);
    finish(frame);
}

void CVQTraceHelper::replyScopeList()
{
    if (mpChannel.load() == nullptr) {
        return;
    }
    // The count is taken once, so scopes added while the list is being sent are left out and the
    // announced total stays true.
    unsigned int const count = mScopeManager.getScopeCount();
    CVQTraceMessageData frame(20, 6, 8);
    frame.writeUInt32(count);
    frame.writeUInt32(mProcessId);
    finish(frame);
    sendProgressMsg(0, count);
    // Keeps progress frames few in long lists: 60 scopes report at 0, 10 and so on to 50, and 200
    // scopes at 0, 50, 100 and 150.
    unsigned int const step = count <= 9 ? 1 : count <= 99 ? 10 : 50;
    for (unsigned int id = 0; id < count; ++id) {
        sendScopeInfo(mScopeManager.getScopeDef(id), 0);
        if (id % step == 0) {
            sendProgressMsg(1, id);
        }
    }
}

void CVQTraceHelper::replyCallbackCount()
{
    if (mpChannel.load() == nullptr) {
        return;
    }
    CVQTraceMessageData frame(20, 5, 8);
    frame.writeUInt32(mCallbackManager.getNumberOfCallbacks());
    frame.writeUInt32(mProcessId);
    finish(frame);
}

// Sends for each callback one type 26 frame, then a type 27 frame per parameter and a type 28
// frame per return value. Subtype 255 marks the last callback, but its parameter and return value
// frames still follow.
void CVQTraceHelper::replyCallbackList()
{
    if (mpChannel.load() == nullptr) {
        return;
    }
    unsigned int const count = mCallbackManager.getNumberOfCallbacks();
    sendProgressMsg(0, count);
    for (unsigned int index = 0; index < count; ++index) {
        CVQTraceCallbackDef& def = mCallbackManager.getCallbackDef(index);
        unsigned int const params = def.getParamCount();
        CVQTraceMessageData frame(26, index + 1 == count ? 255 : 0, 128);
        frame.writeUInt32(mProcessId);
        frame.writeUInt16(uint16_t(index));
        // A callback without parameters is announced with one, and the generated entry below must
        // be sent to match that count.
        frame.writeUInt8(uint8_t(params == 0 ? 1 : params));
        frame.writeUInt8(uint8_t(def.getRetValCount()));
        frame.writeUInt16(0);
        char const* name = def.mpName == nullptr ? "" : def.mpName;
        size_t nameLength = std::strlen(name);
        // The cap keeps the subtraction for the description from going below zero: a name of 439
        // characters leaves a limit of 1, room for the NUL alone.
        if (nameLength > 439) {
            nameLength = 439;
        }
        frame.writeString(name, 440, 40);
        // The description gets what the name left of 400 bytes.
        unsigned int const limit = nameLength > 40 ? unsigned(440 - nameLength) : 400;
        // Names of up to 40 characters leave the full 400 bytes; one of 100 characters leaves 340.
        frame.writeString(def.mpDescription == nullptr ? "" : def.mpDescription, limit, 0);
        finish(frame);
        auto sendEntry = [&](uint8_t type, uint8_t subtype, char const* entryName) {
            CVQTraceMessageData entry(type, subtype, 48);
            entry.writeUInt32(mProcessId);
            entry.writeUInt16(uint16_t(index));
            entry.writeString(entryName == nullptr ? "" : entryName, kShortTextLimit, 0);
            finish(entry);
        };
        if (params == 0) {
            sendEntry(27, VQTraceCallbackType::eInt, "Generated default parameter");
        }
        for (unsigned int p = 0; p < params; ++p) {
            sendEntry(27, def.getParam(p)->getType(), def.getParam(p)->getName());
        }
        for (unsigned int r = 0; r < def.getRetValCount(); ++r) {
            sendEntry(28, def.getRetVal(r)->getType(), def.getRetVal(r)->getName());
        }
        if (count <= 100 || index % 10 == 0) {
            sendProgressMsg(1, index);
        }
    }
}

// Lists the active media as pairs of a bit value and a handler name, all within a body of 400
// bytes.
void CVQTraceHelper::replyMediaHandlers()
{
    if (mpChannel.load() == nullptr) {
        return;
    }
    CVQTraceMessageData frame(45, 0, 64);
    frame.writeUInt32(mProcessId);
    for (unsigned int i = 0; i < 4; ++i) {
        tHandler handler = mHandlers[i].mHandler.load();
        if (handler == nullptr || handler == &sendToNirvana) {
            continue;
        }
        unsigned int const used = frame.getBodyLength();
        // A further pair needs at least two bytes, the bit value and the NUL of an empty name.
        if (used + 2 > kTextLimit) {
            break;
        }
        frame.writeUInt8(uint8_t(1U << i));
        // One byte less for the bit value just written, which used does not include: with 4 bytes
        // used the name may take 395, its NUL included.
        frame.writeString(mHandlers[i].mpName == nullptr ? "" : mHandlers[i].mpName, kTextLimit - used - 1, 0);
    }
    finish(frame);
}

// The payload starts with the callback index and a token; what remains are the arguments. The
// token goes back unchanged in the reply, so the tool can match the result to its request. A
// payload that is too short or a call that fails gets no reply.
void CVQTraceHelper::executeCallback(CVQTraceCommand const& command)
{
    unsigned short index = 0;
    unsigned short token = 0;
    // The order of the two reads matters, since each one consumes the next value of the payload.
    if (!command.readData(index) || !command.readData(token)) {
        return;
    }
    int result = 0;
    if (!mCallbackManager.executeCallback(token, index, command.mPayload, result)) {
        return;
    }
    // Tested only after the call, so the callback runs even when there is no channel to carry its
    // result.
    if (mpChannel.load() == nullptr) {
        return;
    }
    CVQTraceMessageData frame(30, 0, 16);
    frame.writeUInt32(mProcessId);
    frame.writeUInt32(index);
    frame.writeUInt16(token);
    frame.writeUInt16(0);
    frame.writeUInt32(uint32_t(result));
    finish(frame);
}
