// Remote trace callbacks: functions of the process that the trace tool lists
// and calls with typed parameters, receiving their result and return values.
#pragma once

#include "framework/CVQMutex.h"
#include "framework/CVQString.h"

#include <cstdint>
#include <vector>

class CVQByteStream;
class CVQTraceCallbackDef;

// Parameter and return-value types.
namespace VQTraceCallbackType {
constexpr uint8_t eInt = 1;
constexpr uint8_t eString = 2;
constexpr uint8_t eArray = 3;
} // namespace VQTraceCallbackType

class CVQTraceCallbackParam {
public:
    struct SVQRowOffset {
        uint32_t mRow;
        uint32_t mOffset;
        uint16_t mLength;
    };

    CVQTraceCallbackParam(CVQTraceCallbackDef& def, char const* name, unsigned char type);

    // The string value of a row; empty when there is none or the type is not a string.
    void getString(unsigned short row, CVQString& value) const;
    // Pointer and length of a row's value; false when the row was not sent.
    bool getParamData(unsigned short row, unsigned char const*& data, unsigned short& length) const;

    char const* getName() const { return mpName; }
    unsigned char getType() const { return mType; }

    void clearValues();
    void addValue(unsigned short row, uint8_t const* data, uint16_t length);

private:
    std::vector<uint8_t> mValues;
    std::vector<SVQRowOffset> mRows;
    char const* mpName;
    unsigned char mType;
};

class CVQTraceCallbackRetVal {
public:
    CVQTraceCallbackRetVal(CVQTraceCallbackDef& def, char const* name, unsigned char type);

    char const* getName() const { return mpName; }
    unsigned char getType() const { return mType; }

private:
    char const* mpName;
    unsigned char mType;
};

class CVQTraceCallbackDef {
public:
    typedef int (*tFunction)(int);

    CVQTraceCallbackDef(tFunction function, char const* name, char const* description);
    ~CVQTraceCallbackDef();
    CVQTraceCallbackDef(CVQTraceCallbackDef const&) = delete;
    CVQTraceCallbackDef& operator=(CVQTraceCallbackDef const&) = delete;

    unsigned int getParamCount() const { return unsigned(mParams.size()); }
    unsigned int getRetValCount() const { return unsigned(mRetVals.size()); }
    CVQTraceCallbackParam const* getParam(unsigned int index) const;
    CVQTraceCallbackRetVal const* getRetVal(unsigned int index) const;

    // The string value of a string parameter in row 0 of the current call.
    void getString(CVQTraceCallbackParam const& param, CVQString& value) const;
    // Send a return value of the call in progress.
    void returnString(CVQTraceCallbackRetVal const& retval, CVQString const& text) const;
    void returnArray(CVQTraceCallbackRetVal const& retval, unsigned char const* bytes, unsigned short size) const;

    tFunction mpFunction;
    char const* mpName;
    char const* mpDescription;
    uint16_t mRowCount;

private:
    friend class CVQTraceCallbackParam;
    friend class CVQTraceCallbackRetVal;
    friend class CVQTraceCallbackManager;
    std::vector<CVQTraceCallbackParam*> mParams;
    std::vector<CVQTraceCallbackRetVal*> mRetVals;
};

class CVQTraceCallbackContext {
public:
    // Token of the call in progress, 0 between calls; valid on the calling thread only.
    static uint16_t sCurrentACT;
    CVQMutex mMutex;
};

class CVQTraceCallbackManager {
public:
    static CVQTraceCallbackManager& getInstance();

    void add(CVQTraceCallbackDef& def);
    void remove(CVQTraceCallbackDef& def);
    unsigned int getNumberOfCallbacks() const;
    // The definition of an index, or the dummy beyond the list.
    CVQTraceCallbackDef& getCallbackDef(unsigned int index);
    // Runs a callback with the payload of command 9 (behind index and token);
    // false when the index is not one of the callbacks.
    bool executeCallback(unsigned short token, unsigned short index, CVQByteStream const& payload, int& result);

private:
    CVQTraceCallbackManager();
    mutable CVQMutex mListLock;
    std::vector<CVQTraceCallbackDef*> mCallbacks;
    CVQTraceCallbackContext mContext;
};
