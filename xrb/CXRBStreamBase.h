// One XRB message in memory: header, event info and a growing payload buffer
// with a sticky error word. Base of the outgoing and incoming streams.
#pragma once

#include "xrb/XRB.h"

class CXRBStreamBase {
public:
    CXRBStreamBase();
    virtual ~CXRBStreamBase();
    CXRBStreamBase(const CXRBStreamBase&) = delete;
    CXRBStreamBase& operator=(const CXRBStreamBase&) = delete;

    // Grows (128, then doubling) to hold n bytes, keeping the contents. False
    // and error ENOMEM when the buffer cannot grow; false at once when the
    // error is already set.
    [[nodiscard]] bool setCapacity(unsigned int n);
    // Error, size and read position 0, room for n bytes; contents not kept.
    void reset(unsigned int n);
    void close() { reset(0); }

    unsigned int getCapacity() const { return mCapacity; }
    unsigned int getSize() const { return mSize; }
    unsigned int getReadPosition() const { return mReadPosition; }
    // 0, ENOMEM after a failed growth, ERANGE after a read past the payload,
    // EIO for a message that did not arrive whole.
    int getError() const { return mError; }
    const unsigned char* getBuffer() const { return mpBuffer; }

    XRB::MessageHeader& getHeader() { return mHeader; }
    const XRB::MessageHeader& getHeader() const { return mHeader; }
    XRB::EventInfo& getEventInfo() { return mEventInfo; }
    const XRB::EventInfo& getEventInfo() const { return mEventInfo; }

    XRB::Command getCommand() const { return static_cast<XRB::Command>(mHeader.command); }
    const SPartyID& getServerParty() const { return mHeader.server; }
    const SPartyID& getClientParty() const { return mHeader.client; }
    XRB::RequestType getRequestType() const { return static_cast<XRB::RequestType>(mEventInfo.type); }
    XRB::ResultType getResultType() const { return static_cast<XRB::ResultType>(mEventInfo.type); }
    unsigned int getUpdateId() const { return mEventInfo.updateId; }
    int getSequenceNumber() const { return static_cast<int>(mEventInfo.sequence); }

protected:
    unsigned int mCapacity = 0;
    unsigned int mSize = 0;
    mutable unsigned int mReadPosition = 0;
    unsigned char* mpBuffer = nullptr;
    XRB::MessageHeader mHeader;
    XRB::EventInfo mEventInfo;
    mutable int mError = 0;
};
