/*
 * Whether an owner still owes its request an answer hangs on mService alone: moving, resuming,
 * answering and dropping all clear it, so the debt is settled once. The service keeps the request
 * itself, found by mId. The second class queues such owners by kind and moves them out to the
 * caller; those left unanswered are answered by their destructors.
 */
#include "vivizu/classes/CVIVIZUParkedRequest.h"

#include "vivizu/classes/CVIVIZUService.h"

#include <utility>

CVIVIZUParkedRequest CVIVIZUParkedRequest::park(CVIVIZUService& service, unsigned int tag)
{
    // Also -1 when the service could not store the request; it then stays current and the caller
    // must still answer it.
    const int id = service.unblockRequest();
    if (id == -1) {
        return CVIVIZUParkedRequest();
    }
    return CVIVIZUParkedRequest(service, id, tag);
}

CVIVIZUParkedRequest::~CVIVIZUParkedRequest()
{
    drop();
}

CVIVIZUParkedRequest::CVIVIZUParkedRequest(CVIVIZUParkedRequest&& other) noexcept
    : mService(other.mService), mId(other.mId), mTag(other.mTag)
{
    // The id stays behind as a stale copy. With mService still set, the source's destructor would
    // drop the request its new owner holds.
    other.mService = nullptr;
}

CVIVIZUParkedRequest& CVIVIZUParkedRequest::operator=(CVIVIZUParkedRequest&& other) noexcept
{
    if (this != &other) {
        // Must come before mId is overwritten, or the old request would stay parked with no owner
        // to answer it.
        drop();
        mService = other.mService;
        mId = other.mId;
        mTag = other.mTag;
        other.mService = nullptr;
    }
    return *this;
}

bool CVIVIZUParkedRequest::resume()
{
    CVIVIZUService* const service = mService;
    mService = nullptr;
    if (service == nullptr) {
        return false;
    }
    if (service->prepareResponse(mId)) {
        return true;
    }
    // Another request is current: this one would stay parked with nobody left to answer it.
    (void)service->dropParked(mId);
    return false;
}

bool CVIVIZUParkedRequest::answer(const char* result)
{
    CVIVIZUService* const service = mService;
    mService = nullptr;
    return service != nullptr && service->answerParked(mId, result);
}

void CVIVIZUParkedRequest::drop()
{
    CVIVIZUService* const service = mService;
    mService = nullptr;
    if (service != nullptr) {
        (void)service->dropParked(mId);
    }
}

// ---------------------------------------------------------------- by kind

CVIVIZUParkedRequests::CVIVIZUParkedRequests(std::size_t kinds, std::size_t bound) : mBound(bound), mKinds(kinds) {}

std::size_t CVIVIZUParkedRequests::size(std::size_t kind) const
{
    return kind < mKinds.size() ? mKinds[kind].size() : 0;
}

bool CVIVIZUParkedRequests::full(std::size_t kind) const
{
    return kind >= mKinds.size() || mKinds[kind].size() >= mBound;
}

bool CVIVIZUParkedRequests::keep(std::size_t kind, CVIVIZUParkedRequest request)
{
    // With a bound of 2, the third request finds size 2 and is refused; the caller's owner is
    // already empty then, so it cannot retry.
    if (!request || full(kind)) {
        return false;
    }
    mKinds[kind].push_back(std::move(request));
    return true;
}

std::vector<CVIVIZUParkedRequest> CVIVIZUParkedRequests::take(std::size_t kind)
{
    std::vector<CVIVIZUParkedRequest> taken;
    if (kind < mKinds.size()) {
        for (CVIVIZUParkedRequest& request : mKinds[kind]) {
            taken.push_back(std::move(request));
        }
        // Until removed here, the emptied owners would still count in size() and full().
        mKinds[kind].clear();
    }
    return taken;
}

std::vector<CVIVIZUParkedRequest> CVIVIZUParkedRequests::take(std::size_t kind, unsigned int tag)
{
    std::vector<CVIVIZUParkedRequest> taken;
    if (kind < mKinds.size()) {
        // Both lists keep arrival order: tags 5, 7, 5 taken by 5 give two owners and leave the 7.
        std::deque<CVIVIZUParkedRequest> kept;
        for (CVIVIZUParkedRequest& request : mKinds[kind]) {
            if (request.tag() == tag) {
                taken.push_back(std::move(request));
            } else {
                kept.push_back(std::move(request));
            }
        }
        mKinds[kind].swap(kept);
    }
    return taken;
}

std::vector<CVIVIZUParkedRequest> CVIVIZUParkedRequests::takeOldest(std::size_t kind)
{
    std::vector<CVIVIZUParkedRequest> taken;
    if (kind < mKinds.size() && !mKinds[kind].empty()) {
        // Moved out before pop_front, which would otherwise destroy a holding owner and so answer
        // its request as dropped.
        taken.push_back(std::move(mKinds[kind].front()));
        mKinds[kind].pop_front();
    }
    return taken;
}

std::vector<CVIVIZUParkedRequest> CVIVIZUParkedRequests::takeAll()
{
    std::vector<CVIVIZUParkedRequest> taken;
    for (std::size_t kind = 0; kind < mKinds.size(); ++kind) {
        // Grouped by kind, so the result is not in overall arrival order.
        for (CVIVIZUParkedRequest& request : take(kind)) {
            taken.push_back(std::move(request));
        }
    }
    return taken;
}
