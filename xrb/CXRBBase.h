// What both ends of an XRB interface have: full name and version, an id, the
// two parties of the current link and the connection it belongs to.
#pragma once

#include "xrb/SBRequests.h"
#include "xrb/XRB.h"

class CXRBConnection;

class CXRBBase {
public:
    // The full name is package "." name, cut to MAX_NAME characters.
    CXRBBase(const char* name, const char* package, int major, int minor);
    virtual ~CXRBBase();
    CXRBBase(const CXRBBase&) = delete;
    CXRBBase& operator=(const CXRBBase&) = delete;

    // The interface's name of an update id, for traces; empty here.
    virtual const char* getUpdateIDString(unsigned int updateId) const;

    int getId() const { return mId; }
    unsigned short getMajor() const { return mMajor; }
    unsigned short getMinor() const { return mMinor; }
    const char* getFullName() const { return mFullName; }
    // Name and version as the broker knows the interface.
    SFNDInterfaceDescription getDescription() const;
    CXRBConnection* getConnection() const { return mpConnection; }
    // During the handling of one message: its sequence number; 0 otherwise.
    int getCurrentSequenceNumber() const { return mCurrentSequenceNumber; }

    static const unsigned int MAX_NAME = 259;

protected:
    friend class CXRBConnection;

    int mId;
    unsigned short mMajor;
    unsigned short mMinor;
    char mFullName[MAX_NAME + 1];
    SPartyID mClientParty;
    SPartyID mServerParty;
    CXRBConnection* mpConnection = nullptr;
    int mCurrentSequenceNumber = 0;
};
