/*
 * Keeps the fault settings and makes the changes that a fault applies to bytes. Settings live in
 * one map under a mutex, keyed by interface and update id, and a missing entry means the normal
 * answer. applyPayloadFault reads no settings; its caller looks up the kind and passes it in.
 */
#include "tools/dabsim/DabsimFaults.h"

#include <cstring>

namespace dabsim {

const FaultKindInfo FAULT_KINDS[7] = {
    {FaultKind::Answer, "answer", "answers as the device would (clears a fault)"},
    {FaultKind::Withhold, "withhold", "sends no answer at all"},
    {FaultKind::Late, "late", "sends the answer after \"delayMs\" milliseconds"},
    {FaultKind::Result, "result",
     "answers with the error result \"result\" (513, 515, 516 or 517) and no payload; under the request's id "
     "when set on a request"},
    {FaultKind::Truncated, "truncated", "sends the first half of the payload's bytes"},
    {FaultKind::Garbled, "garbled",
     "overwrites the payload's first word with 0x7FFFFFFF: a leading list or string claims more than follows"},
    {FaultKind::Long, "long", "pads the lists of the answer (station list, firmware versions) past one fragment"},
};

const FaultKindInfo* findFaultKind(const std::string& name)
{
    for (const FaultKindInfo& info : FAULT_KINDS) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

void Faults::set(Iface which, unsigned int id, const Fault& fault)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (fault.kind == FaultKind::Answer) {
        mFaults.erase({which, id});
    } else {
        mFaults[{which, id}] = fault;
    }
}

Fault Faults::get(Iface which, unsigned int id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mFaults.find({which, id});
    // Returned by value, so the caller's fault stays valid when another thread changes the map.
    return it == mFaults.end() ? Fault() : it->second;
}

void Faults::clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFaults.clear();
}

Bytes applyPayloadFault(FaultKind kind, const Bytes& payload)
{
    if (kind == FaultKind::Truncated) {
        // The division rounds down: 7 bytes leave 3, and a single byte leaves none.
        return Bytes(payload.begin(), payload.begin() + static_cast<long>(payload.size() / 2));
    }
    if (kind == FaultKind::Garbled) {
        Bytes out = payload;
        // A payload shorter than one word is first filled up with zeros, so the copy below stays
        // inside the buffer; even an empty payload becomes four bytes.
        if (out.size() < 4) {
            out.resize(4, 0);
        }
        const unsigned int huge = 0x7FFFFFFFu;
        std::memcpy(out.data(), &huge, sizeof huge);
        return out;
    }
    return payload;
}

} // namespace dabsim
