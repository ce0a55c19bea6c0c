// Static description of one traced function: its name, which kinds of message
// pass (level mask) and where they go (media mask).
#pragma once

#include <atomic>
#include <cstdint>

// Levels: the bits of a level mask and the subtype of a trace frame.
namespace VQTraceLevel {
constexpr uint8_t eError = 0x02;
constexpr uint8_t eEnter = 0x04; // as a mask bit it gates the exit too
constexpr uint8_t eExit = 0x08;
constexpr uint8_t eWarning = 0x20;
constexpr uint8_t eMessage = 0x40;
} // namespace VQTraceLevel

// Media: the bits of a media mask.
namespace VQTraceMedia {
constexpr uint8_t eTraceServer = 0x01;
constexpr uint8_t eKernelTrace = 0x02;
constexpr uint8_t eSysLog = 0x04;
constexpr uint8_t eConsole = 0x08;
constexpr uint8_t eConsoleScopeName = 0x80;
} // namespace VQTraceMedia

class CVQTraceScopeDef {
public:
    CVQTraceScopeDef(char const* group, char const* function);
    CVQTraceScopeDef(char const* group, char const* function, unsigned char filter);
    ~CVQTraceScopeDef();
    CVQTraceScopeDef(CVQTraceScopeDef const&) = delete;
    CVQTraceScopeDef& operator=(CVQTraceScopeDef const&) = delete;

    // The full name "group_function" (the group alone without function), snprintf rules.
    void getScopeName(char* buffer, unsigned int size) const;

    char const* mpGroup;
    char const* mpFunction;
    // Written by the trace thread while every other thread reads them.
    std::atomic<uint8_t> mFilter;
    std::atomic<uint8_t> mMedia;
    std::atomic<uint8_t> mEventClass;
    std::atomic<uint8_t> mSentFlags;
    uint16_t mScopeId;
    std::atomic<uint8_t> mEffectiveMask;
    std::atomic<uint8_t> mSilentMask;

    // Longest full scope name, with its NUL.
    static constexpr unsigned int kMaxNameSize = 512;
};

// Opened on the stack of a traced function: enter and exit messages, and the
// printf-style messages, warnings and errors of that function.
class CVQTraceScope {
public:
    explicit CVQTraceScope(CVQTraceScopeDef const& def);
    ~CVQTraceScope();
    CVQTraceScope(CVQTraceScope const&) = delete;
    CVQTraceScope& operator=(CVQTraceScope const&) = delete;

    void sendFormattedMessage(char const* format, ...) const __attribute__((format(printf, 2, 3)));
    void sendFormattedWarning(char const* format, ...) const __attribute__((format(printf, 2, 3)));
    void sendFormattedError(char const* format, ...) const __attribute__((format(printf, 2, 3)));

    void enter() const;
    void exit() const;

private:
    CVQTraceScopeDef const& mDef;
};
