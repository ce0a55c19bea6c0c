// A D-Bus request a service parked until a neighbour answers it, and the bounded keeping of
// such requests by kind. The owner is move-only, like a deferred method result of sdbus-c++:
// whoever holds it either makes the request current again for an answer the service builds
// (resume) or answers it with a finished text (answer); an owner dropped while it still holds
// its request answers it with the service's dropped-request answer, so no caller waits for
// ever and every request context is answered once and released once.
// Threads: made, moved, used and dropped only under the service's mCriticalSection (on the
// dispatcher thread inside onRequest, or on the thread that handles the neighbour's answer).
// An owner must not outlive its service.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

class CVIVIZUService;

class CVIVIZUParkedRequest {
public:
    // Holds nothing.
    CVIVIZUParkedRequest() = default;
    // Parks the service's current request (CVIVIZUService::unblockRequest); holds nothing
    // when no request is current. tag: what the request asked for, where one answer of the
    // neighbour answers only some requests of its kind.
    static CVIVIZUParkedRequest park(CVIVIZUService& service, unsigned int tag = 0);

    ~CVIVIZUParkedRequest();
    CVIVIZUParkedRequest(CVIVIZUParkedRequest&& other) noexcept;
    CVIVIZUParkedRequest& operator=(CVIVIZUParkedRequest&& other) noexcept;
    CVIVIZUParkedRequest(const CVIVIZUParkedRequest&) = delete;
    CVIVIZUParkedRequest& operator=(const CVIVIZUParkedRequest&) = delete;

    explicit operator bool() const { return mService != nullptr; }
    int id() const { return mId; }
    unsigned int tag() const { return mTag; }

    // Makes the request the service's current one (CVIVIZUService::prepareResponse), for an
    // answer the service builds and releases; the owner lets go of it either way. False when
    // nothing is held, or when another request is current: the request then gets the
    // dropped-request answer, since nobody could make it current later.
    bool resume();
    // Answers the request with result ("{}" for null) and releases it, whatever request is
    // current; the owner lets go of it. False when nothing was held.
    bool answer(const char* result);

private:
    CVIVIZUParkedRequest(CVIVIZUService& service, int id, unsigned int tag) : mService(&service), mId(id), mTag(tag) {}
    // Answers with the service's dropped-request answer when something is still held.
    void drop();

    CVIVIZUService* mService = nullptr; // null once let go
    int mId = -1;
    unsigned int mTag = 0;
};

// Parked requests by kind (for example the response id a request waits for), oldest first,
// at most a bound of each kind: a neighbour that stops answering must not let callers pile
// their request messages up in the process without end. Dropping what it holds answers it.
// Not locked: used under the service's mCriticalSection like the owners it keeps.
class CVIVIZUParkedRequests {
public:
    // How many requests of one kind may wait. A neighbour that answers at all never lets
    // more than a few callers gather; a full kind means it has stopped answering, and a
    // further caller is answered at once instead of adding its message to the heap. Well
    // above a head unit's few clients asking each kind now and then, small against the
    // bus's own limit of a caller's unanswered calls.
    static constexpr std::size_t kDefaultBound = 32;

    explicit CVIVIZUParkedRequests(std::size_t kinds, std::size_t bound = kDefaultBound);

    std::size_t bound() const { return mBound; }
    // How many wait under kind (0 for a kind out of range).
    std::size_t size(std::size_t kind) const;
    // No room under kind (always for a kind out of range).
    bool full(std::size_t kind) const;

    // Keeps the request under kind. When the kind is full (or out of range) it is not kept:
    // the owner is dropped, which answers it, and the result is false. An empty owner is
    // not kept either (false).
    bool keep(std::size_t kind, CVIVIZUParkedRequest request);

    // The requests of a kind, oldest first, taken out of the keeping; with a tag, only those
    // that asked for it. Empty for a kind out of range.
    std::vector<CVIVIZUParkedRequest> take(std::size_t kind);
    std::vector<CVIVIZUParkedRequest> take(std::size_t kind, unsigned int tag);
    // The oldest request of a kind (none or one).
    std::vector<CVIVIZUParkedRequest> takeOldest(std::size_t kind);
    // Every request of every kind.
    std::vector<CVIVIZUParkedRequest> takeAll();

private:
    std::size_t mBound;
    std::vector<std::deque<CVIVIZUParkedRequest>> mKinds;
};
