// The two linking switches in the key/value store: written queued from the configuration,
// read back blocking into it.
#include "app/persistence/DABPersistency.h"

#include "app/core/CConfiguration.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CJSONIStream.h"
#include "vivizu/classes/CJSONOStream.h"

#include <cstring>

namespace {
CVQTraceScopeDef sTraceWriteDab("radiomux_DABPersistency", "writeDab2dabLinkingSwitchAsync");
CVQTraceScopeDef sTraceReadDab("radiomux_DABPersistency", "readDab2dabLinkingSwitch");
CVQTraceScopeDef sTraceWriteFm("radiomux_DABPersistency", "writeDab2fmLinkingSwitchAsync");
CVQTraceScopeDef sTraceReadFm("radiomux_DABPersistency", "readDab2fmLinkingSwitch");

// The switch name itself is the key, for example {"dab2fmLinkingSwitch":true}. Reading sends the
// name as a value instead: {"key":"dab2fmLinkingSwitch"}. The names must match in both, or a
// written switch is not found again.
void writeSwitch(CJSONOStream& text, char const* key, bool on)
{
    text << JSONToken::BEGIN_OBJECT << key << JSONToken::COLON << on << JSONToken::END_OBJECT;
}

void readRequest(CJSONOStream& text, char const* key)
{
    text << JSONToken::BEGIN_OBJECT << "key" << JSONToken::COLON << key << JSONToken::END_OBJECT;
}
} // namespace

// Writes the configuration's current value, so the configuration must be changed before this is
// called. The result is 0 even on an error, which is only traced.
int DABPersistency::writeDab2fmLinkingSwitchAsync()
{
    CallScope const call(*this);
    CVQTraceScope scope(sTraceWriteFm);
    CJSONOStream text;
    writeSwitch(text, "dab2fmLinkingSwitch", getDabSvcConfiguration().getDab2fmLinkingSwitch());
    // The success message below means that writeAsync reported no error. It does not confirm that
    // the store has kept the value.
    if (VIVIZU_IS_ERROR(writeAsync(text.mBegin))) {
        scope.sendFormattedError("DABPersistency::Write to persistency error\n");
    } else {
        scope.sendFormattedMessage("DABPersistency::Write to persistency success");
    }
    return 0;
}

// Twin of writeDab2fmLinkingSwitchAsync for the other switch; a change to the error handling
// belongs in both.
int DABPersistency::writeDab2dabLinkingSwitchAsync()
{
    CallScope const call(*this);
    CVQTraceScope scope(sTraceWriteDab);
    CJSONOStream text;
    writeSwitch(text, "dab2dabLinkingSwitch", getDabSvcConfiguration().getDab2dabLinkingSwitch());
    if (VIVIZU_IS_ERROR(writeAsync(text.mBegin))) {
        scope.sendFormattedError("DABPersistency::Write to persistency error\n");
    } else {
        scope.sendFormattedMessage("DABPersistency::Write to persistency success");
    }
    return 0;
}

// Parses the answer left in mResp by the preceding read and leaves releasing it to the caller.
// When it returns false, value may already have been overwritten, so callers use it only on true.
bool DABPersistency::readSwitchAnswer(char const* who, bool& value)
{
    // who selects the trace scope as well as the name in the warning: exactly "dab2dab" takes the
    // DAB scope, any other text the FM one.
    CVQTraceScope scope(std::strcmp(who, "dab2dab") == 0 ? sTraceReadDab : sTraceReadFm);
    char const* const result = mResp != nullptr ? mResp->result : nullptr;
    if (result == nullptr) {
        scope.sendFormattedMessage("DABPersistency::: m_resp->result = null \n");
        return false;
    }
    CJSONIStream in(result);
    bool found = false;
    // Both results are needed. An empty object {} reads without error but leaves found false,
    // while {"res":true without its closing brace sets found and then fails.
    fromJSON(in, value, &found);
    // Only a whole {"res":bool} is taken: a missing or unreadable answer must not switch
    // linking on or off.
    if (in.mErrorPos != nullptr || !found) {
        scope.sendFormattedWarning("DABPersistency: %s switch answer not used: %s", who, result);
        return false;
    }
    return true;
}

// Asks the store for the switch and copies a usable answer into the configuration. The answer is
// held in mResp, so each way out after the call goes through freeResponse. Returns 1 when the call
// fails or the answer is too long. Returns 0 otherwise, even when the answer was not usable and
// the configuration kept its value.
int DABPersistency::readDab2fmLinkingSwitch()
{
    CallScope const call(*this);
    CVQTraceScope scope(sTraceReadFm);
    CJSONOStream text;
    readRequest(text, "dab2fmLinkingSwitch");
    if (VIVIZU_IS_ERROR(invokeBlocking("read", text.mBegin))) {
        scope.sendFormattedError("DABPersistency:: - Read from persistency error");
        freeResponse();
        return 1;
    }
    // The length is checked before the answer is parsed or traced. An answer of exactly
    // MAX_REPLY_TEXT characters still passes.
    if (mResp != nullptr && mResp->result != nullptr && std::strlen(mResp->result) > MAX_REPLY_TEXT) {
        scope.sendFormattedError("DABPersistency:: - answer refused: %u bytes",
                                 static_cast<unsigned int>(std::strlen(mResp->result)));
        freeResponse();
        return 1;
    }
    scope.sendFormattedMessage("DABPersistency:: - Read to persistency success");
    // The starting value never reaches the configuration by itself: it is handed over only after
    // readSwitchAnswer has replaced it with the stored one.
    bool on = true;
    if (readSwitchAnswer("dab2fm", on)) {
        getDabSvcConfiguration().setDab2fmLinkingSwitch(on);
    }
    freeResponse();
    return 0;
}

int DABPersistency::readDab2dabLinkingSwitch()
{
    CallScope const call(*this);
    CVQTraceScope scope(sTraceReadDab);
    CJSONOStream text;
    readRequest(text, "dab2dabLinkingSwitch");
    if (VIVIZU_IS_ERROR(invokeBlocking("read", text.mBegin))) {
        scope.sendFormattedError("DABPersistency readDab2dabLinkingSwitch:: - Read from persistency error");
        freeResponse();
        return 1;
    }
    // result points into mResp and is valid only until freeResponse, so every use of it, traces
    // included, has to come before that call.
    char const* const result = mResp != nullptr ? mResp->result : nullptr;
    if (result != nullptr && std::strlen(result) > MAX_REPLY_TEXT) {
        scope.sendFormattedError("DABPersistency readDab2dabLinkingSwitch:: - answer refused: %u bytes",
                                 static_cast<unsigned int>(std::strlen(result)));
        freeResponse();
        return 1;
    }
    // The answer is traced after the length check, which bounds the trace line. A null result is
    // replaced because %s must not be given a null pointer.
    scope.sendFormattedMessage("DABPersistency readDab2dabLinkingSwitch:: - Read to persistency success %s",
                               result != nullptr ? result : "(null)");
    bool on = true;
    // An unusable answer leaves the configured switch alone and still ends in 0, as in
    // readDab2fmLinkingSwitch.
    if (readSwitchAnswer("dab2dab", on)) {
        getDabSvcConfiguration().setDab2dabLinkingSwitch(on);
    }
    freeResponse();
    return 0;
}
