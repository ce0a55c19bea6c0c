/*
 * Lets a remote tool call functions of this process by list index. Definitions with a function
 * enter the manager's list when constructed and leave it when destroyed; parameters and return
 * values append themselves to their definition, so construction order sets the indexes used in
 * messages. A call decodes its payload into the definition's parameters, then runs the function,
 * which reads them and sends return values tagged with the current call token. One mutex is held
 * from decoding until the function returns, because the parameter values and the token are shared
 * state.
 */
#include "framework/trace/CVQTraceCallback.h"
#include "framework/TVQAutoLock.h"

#include "framework/CVQAsserter.h"
#include "framework/CVQByteStream.h"
#include "framework/trace/CVQTraceCommand.h"
#include "framework/trace/CVQTraceHelper.h"
#include "framework/trace/CVQTraceMessageData.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <algorithm>
#include <cstring>

uint16_t CVQTraceCallbackContext::sCurrentACT = 0;

namespace {

constexpr unsigned int kMaxReturnBytes = 400;
constexpr unsigned int kMaxReturnChars = 252;

// Stands for every index beyond the list.
CVQTraceCallbackDef& dummyCallback()
{
    // Never deleted, so it stays usable while static objects are destroyed at exit. The null
    // function keeps it out of the manager's list.
    static CVQTraceCallbackDef* def = new CVQTraceCallbackDef(nullptr, nullptr, nullptr);
    return *def;
}

// Assembles the number byte by byte, so the result does not depend on the host's byte order: 34 12
// gives 0x1234. On a short read value is left untouched, so callers set their default beforehand.
template <typename T>
bool readLE(CVQByteStream const& stream, T& value)
{
    uint8_t bytes[sizeof(T)];
    if (stream.read(bytes, sizeof bytes) != sizeof bytes) {
        return false;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        v |= uint64_t(bytes[i]) << (8 * i);
    }
    value = T(v);
    return true;
}

// Byte count of the longest prefix of text that ends on a character boundary
// and holds at most maxBytes bytes.
size_t cutOnCharacter(char const* text, size_t length, size_t maxBytes)
{
    if (length <= maxBytes) {
        return length;
    }
    size_t n = maxBytes;
    // text[n] is the first byte left out. While it is a UTF-8 continuation byte the cut would
    // split a character, so the cut moves back: with maxBytes 399 and a three-byte character at
    // 398 to 400, the result is 398.
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) {
        --n;
    }
    return n;
}

} // namespace

bool CVQTraceCommand::readData(unsigned short& value) const
{
    // A payload that is too short then yields false and 0.
    value = 0;
    return readLE(mPayload, value);
}

CVQTraceCallbackParam::CVQTraceCallbackParam(CVQTraceCallbackDef& def, char const* name, unsigned char type)
    : mpName(name), mType(type)
{
    // The definition keeps this bare pointer, so it must be constructed first and the parameter
    // must stay at its address for as long as calls can reach it.
    def.mParams.push_back(this);
}

void CVQTraceCallbackParam::clearValues()
{
    mValues.clear();
    mRows.clear();
}

void CVQTraceCallbackParam::addValue(unsigned short row, uint8_t const* data, uint16_t length)
{
    // The offset is taken before the bytes are appended, and is an offset because growing mValues
    // may move them. Values of 4 and 3 bytes get offsets 0 and 4.
    mRows.push_back(SVQRowOffset{row, uint32_t(mValues.size()), length});
    mValues.insert(mValues.end(), data, data + length);
}

// The pointer refers into mValues and holds only until the next addValue or clearValues. On false
// the outputs are unchanged.
bool CVQTraceCallbackParam::getParamData(unsigned short row, unsigned char const*& data, unsigned short& length) const
{
    // The latest value of a row counts.
    for (auto it = mRows.rbegin(); it != mRows.rend(); ++it) {
        if (it->mRow == row) {
            data = mValues.data() + it->mOffset;
            length = it->mLength;
            return true;
        }
    }
    return false;
}

void CVQTraceCallbackParam::getString(unsigned short row, CVQString& value) const
{
    value = CVQString();
    if (mType != VQTraceCallbackType::eString) {
        doCheapAssert(__LINE__, __FILE__);
        return;
    }
    unsigned char const* data = nullptr;
    unsigned short length = 0;
    if (getParamData(row, data, length) && length > 0) {
        // Values lie back to back without a separator, so the length has to bound the text.
        value = CVQString(reinterpret_cast<char const*>(data), length);
    }
}

CVQTraceCallbackRetVal::CVQTraceCallbackRetVal(CVQTraceCallbackDef& def, char const* name, unsigned char type)
    : mpName(name), mType(type)
{
    def.mRetVals.push_back(this);
}

CVQTraceCallbackDef::CVQTraceCallbackDef(tFunction function, char const* name, char const* description)
    : mpFunction(function), mpName(name), mpDescription(description), mRowCount(0)
{
    if (function != nullptr) {
        CVQTraceCallbackManager::getInstance().add(*this);
    }
}

CVQTraceCallbackDef::~CVQTraceCallbackDef()
{
    if (mpFunction != nullptr) {
        CVQTraceCallbackManager::getInstance().remove(*this);
    }
}

CVQTraceCallbackParam const* CVQTraceCallbackDef::getParam(unsigned int index) const
{
    return index < mParams.size() ? mParams[index] : nullptr;
}

CVQTraceCallbackRetVal const* CVQTraceCallbackDef::getRetVal(unsigned int index) const
{
    return index < mRetVals.size() ? mRetVals[index] : nullptr;
}

void CVQTraceCallbackDef::getString(CVQTraceCallbackParam const& param, CVQString& value) const
{
    param.getString(0, value);
}

void CVQTraceCallbackDef::returnArray(CVQTraceCallbackRetVal const& retval, unsigned char const* bytes,
                                      unsigned short size) const
{
    // The search is by address: the position found becomes the index in the frame, and a return
    // value of another definition sends nothing.
    auto const it = std::find(mRetVals.begin(), mRetVals.end(), &retval);
    if (bytes == nullptr || it == mRetVals.end()) {
        return;
    }
    CVQTraceMessageData frame(31, uint8_t(it - mRetVals.begin()), 16);
    frame.writeUInt16(0);
    frame.writeUInt16(CVQTraceCallbackContext::sCurrentACT);
    frame.writeBytes(bytes, std::min<unsigned int>(size, kMaxReturnBytes));
    frame.setLength(uint16_t(frame.getBodyLength() + 4));
    CVQTraceHelper::getInstance().sendTraceMessage(frame);
}

void CVQTraceCallbackDef::returnString(CVQTraceCallbackRetVal const& retval, CVQString const& text) const
{
    CVQString value(text);
    // Two limits apply in turn, characters and then bytes. A text of 300 three-byte characters is
    // first cut to 252 characters, 756 bytes, and then to 399 bytes, 133 characters, plus the NUL.
    if (value.getLength() > kMaxReturnChars) {
        value.truncate(kMaxReturnChars);
        CVQTraceHelper::getInstance().sendLogMsg(VQTraceLevel::eWarning, 0, "Callback string retval truncated");
    }
    // Cut on a character boundary so that the text and its NUL fit the frame.
    size_t const length = cutOnCharacter(value.c_str(), value.getByteLength(), kMaxReturnBytes - 1);
    std::vector<unsigned char> bytes(value.c_str(), value.c_str() + length);
    bytes.push_back(0);
    returnArray(retval, bytes.data(), uint16_t(bytes.size()));
}

CVQTraceCallbackManager& CVQTraceCallbackManager::getInstance()
{
    // Created on first use and never deleted, so static definitions can register and deregister
    // whatever the order of their construction and destruction.
    static CVQTraceCallbackManager* instance = new CVQTraceCallbackManager();
    return *instance;
}

CVQTraceCallbackManager::CVQTraceCallbackManager()
{
    mCallbacks.reserve(100);
}

void CVQTraceCallbackManager::add(CVQTraceCallbackDef& def)
{
    TVQAutoLock<CVQMutex> lock(mListLock);
    mCallbacks.push_back(&def);
}

void CVQTraceCallbackManager::remove(CVQTraceCallbackDef& def)
{
    TVQAutoLock<CVQMutex> lock(mListLock);
    auto it = std::find(mCallbacks.rbegin(), mCallbacks.rend(), &def);
    if (it != mCallbacks.rend()) {
        // A reverse iterator's base lies one element further on, hence the step before the
        // conversion. Callbacks behind the erased entry move down one index.
        mCallbacks.erase(std::next(it).base());
    }
}

unsigned int CVQTraceCallbackManager::getNumberOfCallbacks() const
{
    TVQAutoLock<CVQMutex> lock(mListLock);
    return unsigned(mCallbacks.size());
}

CVQTraceCallbackDef& CVQTraceCallbackManager::getCallbackDef(unsigned int index)
{
    TVQAutoLock<CVQMutex> lock(mListLock);
    return index < mCallbacks.size() ? *mCallbacks[index] : dummyCallback();
}

bool CVQTraceCallbackManager::executeCallback(unsigned short token, unsigned short index, CVQByteStream const& payload,
                                              int& result)
{
    if (index >= getNumberOfCallbacks()) {
        return false;
    }
    // The count and the lookup lock the list separately. Should the list shrink in between, the
    // dummy is returned and the call ends with result 0.
    CVQTraceCallbackDef& def = getCallbackDef(index);
    TVQAutoLock<CVQMutex> lock(mContext.mMutex);
    CVQTraceCallbackContext::sCurrentACT = token;
    int32_t argument = 0;
    (void)readLE(payload, argument);
    if (def.mParams.empty()) {
        // The generated default parameter replaces the argument when it came.
        uint8_t param = 0;
        // The index and row are read just to reach the value behind them; the argument changes
        // only if all seven bytes are there.
        uint16_t row = 0;
        int32_t value = 0;
        if (readLE(payload, param) && readLE(payload, row) && readLE(payload, value)) {
            argument = value;
        }
    } else {
        // Without this, a parameter absent from this call would still show its value from the
        // previous one.
        for (CVQTraceCallbackParam* param : def.mParams) {
            param->clearValues();
        }
        def.mRowCount = 0;
        // Every record is bounded by the bytes really left in the payload; a
        // record of an unknown parameter cannot be sized, so it ends the list.
        uint8_t paramIndex = 0;
        uint16_t row = 0;
        while (readLE(payload, paramIndex) && readLE(payload, row) && paramIndex < def.mParams.size()) {
            CVQTraceCallbackParam& param = *def.mParams[paramIndex];
            uint16_t length = 4;
            // Integers carry no length field, being 4 bytes each. A three-byte string for
            // parameter 1, row 0 arrives as 01, 00 00, 03 00 and then its bytes.
            if (param.getType() != VQTraceCallbackType::eInt && !readLE(payload, length)) {
                break;
            }
            std::vector<uint8_t> value(length);
            if (length > 0 && payload.read(value.data(), length) != length) {
                break;
            }
            // Reached only with a complete value. A truncated record is dropped, but the function
            // still runs with the records before it.
            param.addValue(row, value.data(), length);
            def.mRowCount = uint16_t(row + 1);
        }
    }
    result = def.mpFunction == nullptr ? 0 : def.mpFunction(argument);
    CVQTraceCallbackContext::sCurrentACT = 0;
    return true;
}
