// A tuner-control D-Bus request parked until the device answers: a move-only owner of
// the id under which the service parked the request context. Whoever takes it either
// makes the request current again for the device's answer (resume) or answers it with a
// device feedback reply (refuse); an owner dropped while it still holds the request
// answers "interrupted", so no D-Bus caller is left waiting for ever.
// Used, moved and destroyed only under the service's critical section, while no other
// request is current (the DAB service thread's callbacks, or the dispatcher thread's
// onRequest before it makes a request current).
#pragma once

class CVIVIZUTKPDabTunerControlServer;

class TunerControlParkedRequest {
public:
    // tag: what the request asked for, where one response answers only some of them.
    TunerControlParkedRequest(CVIVIZUTKPDabTunerControlServer& service, int id, unsigned int tag = 0)
        : mService(&service), mId(id), mTag(tag)
    {
    }
    ~TunerControlParkedRequest();
    TunerControlParkedRequest(TunerControlParkedRequest&& other) noexcept
        : mService(other.mService), mId(other.mId), mTag(other.mTag)
    {
        other.mService = nullptr;
    }
    TunerControlParkedRequest& operator=(TunerControlParkedRequest&& other) noexcept;
    TunerControlParkedRequest(const TunerControlParkedRequest&) = delete;
    TunerControlParkedRequest& operator=(const TunerControlParkedRequest&) = delete;

    // Makes the request the service's current one for an answer built there; the owner
    // lets go of it either way. False when the service no longer had it parked.
    bool resume();
    // Answers with the device feedback reply and lets go of the request.
    void refuse(unsigned int feedback);

    int id() const { return mId; }
    unsigned int tag() const { return mTag; }

private:
    CVIVIZUTKPDabTunerControlServer* mService; // null once let go
    int mId;
    unsigned int mTag;
};
