/*
 * Keeps a parked request from being answered twice through its owner: a non-null mService means an
 * answer is still owed, and resume, refuse and a move each clear it.
 */
#include "app/bridges/TunerControlParkedRequest.h"

#include "app/bridges/CVIVIZUTKPDabTunerControlServer.h"
#include "app/bridges/TunerControlFeedback.h"

TunerControlParkedRequest::~TunerControlParkedRequest()
{
    refuse(TunerControlFeedback::eInterrupted);
}

TunerControlParkedRequest& TunerControlParkedRequest::operator=(TunerControlParkedRequest&& other) noexcept
{
    if (this != &other) {
        // The request held so far is answered before its id is overwritten, or its caller would
        // get no reply.
        refuse(TunerControlFeedback::eInterrupted);
        mService = other.mService;
        mId = other.mId;
        mTag = other.mTag;
        other.mService = nullptr;
    }
    return *this;
}

bool TunerControlParkedRequest::resume()
{
    CVIVIZUTKPDabTunerControlServer* const service = mService;
    mService = nullptr;
    return service != nullptr && service->prepareResponse(mId);
}

void TunerControlParkedRequest::refuse(unsigned int feedback)
{
    CVIVIZUTKPDabTunerControlServer* const service = mService;
    mService = nullptr;
    if (service != nullptr) {
        (void)service->answerParked(mId, feedback);
    }
}
