/*
 * Lets a traced function send enter, exit and printf-style messages, at little cost while they are
 * switched off. A definition registers with the scope manager when constructed and deregisters
 * when destroyed; in between, the manager rewrites its masks. A scope object refers to such a
 * definition, tests the effective mask and passes what gets through to the trace helper. The
 * definition must therefore outlive the scopes opened on it.
 */
#include "framework/trace/CVQTraceScopeDef.h"

#include "framework/CVQAsserter.h"
#include "framework/trace/CVQTraceHelper.h"
#include "framework/trace/CVQTraceScopeManager.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr unsigned int kTextSize = 400;

void sendFormatted(CVQTraceScopeDef const& def, uint8_t level, char const* format, va_list args)
{
    // Testing the mask first skips the formatting for a level that is off.
    if ((def.mEffectiveMask.load(std::memory_order_relaxed) & level) == 0) {
        return;
    }
    char text[kTextSize];
    // Longer text is cut to 399 characters and a NUL; a null format or a formatting error sends an
    // empty text.
    if (format == nullptr || std::vsnprintf(text, sizeof text, format, args) < 0) {
        text[0] = '\0';
    }
    CVQTraceHelper::getInstance().sendTraceMsg(level, text, def);
}

void sendEnterExit(CVQTraceScopeDef const& def, uint8_t level)
{
    CVQTraceHelper& helper = CVQTraceHelper::getInstance();
    if (def.mpFunction == nullptr) {
        helper.sendTraceMsgEx(level, nullptr, def.mpGroup, def);
        return;
    }
    // A value of 2 or more means that some bit besides the trace server's is set, and the full
    // name goes along as text. With 0x01 alone the text stays null.
    if (def.mMedia.load(std::memory_order_relaxed) >= 2) {
        char name[CVQTraceScopeDef::kMaxNameSize];
        def.getScopeName(name, sizeof name);
        helper.sendTraceMsg(level, name, def);
        return;
    }
    helper.sendTraceMsg(level, nullptr, def);
}

} // namespace

CVQTraceScopeDef::CVQTraceScopeDef(char const* group, char const* function) : CVQTraceScopeDef(group, function, 0) {}

CVQTraceScopeDef::CVQTraceScopeDef(char const* group, char const* function, unsigned char filter)
    : mpGroup(group),
      mpFunction(function),
      mFilter(filter),
      mMedia(VQTraceMedia::eTraceServer),
      mEventClass(0),
      mSentFlags(0),
      mScopeId(0),
      mEffectiveMask(0),
      mSilentMask(0)
{
    // Compares the pointer, not the characters, so only the manager's own array marks the dummy.
    if (group == CVQTraceScopeManager::sDummyName) {
        return; // the registry's dummy is never registered and stays silent
    }
    CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
    mScopeId = manager.add(*this);
    // While the manager is silent both masks stay 0, and setSilent(false) later derives them from
    // mFilter.
    if (!manager.isSilent()) {
        mSilentMask.store(0xFF);
        mEffectiveMask.store(filter);
    }
}

CVQTraceScopeDef::~CVQTraceScopeDef()
{
    // The masks go to 0 before deregistration, so scopes that test them from here on send nothing.
    mEffectiveMask.store(0);
    mSilentMask.store(0);
    mFilter.store(0);
    if (mpGroup != CVQTraceScopeManager::sDummyName) {
        CVQTraceScopeManager::getInstance().remove(*this);
    }
    mScopeId = 0;
}

void CVQTraceScopeDef::getScopeName(char* buffer, unsigned int size) const
{
    if (buffer == nullptr || mpGroup == nullptr) {
        doCheapAssert(__LINE__, __FILE__);
        return;
    }
    if (mpFunction == nullptr) {
        std::snprintf(buffer, size, "%s", mpGroup);
    } else {
        std::snprintf(buffer, size, "%s_%s", mpGroup, mpFunction);
    }
}

CVQTraceScope::CVQTraceScope(CVQTraceScopeDef const& def) : mDef(def)
{
    if ((mDef.mEffectiveMask.load(std::memory_order_relaxed) & VQTraceLevel::eEnter) != 0) {
        enter();
    }
}

CVQTraceScope::~CVQTraceScope()
{
    // The mask is read anew, so a change while the function runs can yield an enter without its
    // exit, or the reverse.
    if ((mDef.mEffectiveMask.load(std::memory_order_relaxed) & VQTraceLevel::eEnter) != 0) {
        exit();
    }
}

void CVQTraceScope::enter() const
{
    sendEnterExit(mDef, VQTraceLevel::eEnter);
}

void CVQTraceScope::exit() const
{
    sendEnterExit(mDef, VQTraceLevel::eExit);
}

void CVQTraceScope::sendFormattedMessage(char const* format, ...) const
{
    va_list args;
    va_start(args, format);
    sendFormatted(mDef, VQTraceLevel::eMessage, format, args);
    va_end(args);
}

void CVQTraceScope::sendFormattedWarning(char const* format, ...) const
{
    va_list args;
    va_start(args, format);
    sendFormatted(mDef, VQTraceLevel::eWarning, format, args);
    va_end(args);
}

void CVQTraceScope::sendFormattedError(char const* format, ...) const
{
    va_list args;
    va_start(args, format);
    sendFormatted(mDef, VQTraceLevel::eError, format, args);
    va_end(args);
}
