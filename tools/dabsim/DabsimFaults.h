// The ways dabsim can answer, set per interface and update id from the control
// socket: every kind is one row of the table below (its name on the socket and
// what it does), and the whole behaviour of a kind lives in the server's one
// answering routine. Any thread; the settings are guarded by the object's mutex.
#pragma once

#include "tools/dabsim/DabsimInterfaces.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace dabsim {

enum class FaultKind {
    Answer,    // as the device would
    Withhold,  // no answer at all
    Late,      // the answer after delayMs
    Result,    // an error result (513, 515, 516, 517) instead of the answer
    Truncated, // the payload cut to half its bytes
    Garbled,   // the payload's first word set to 0x7FFFFFFF
    Long       // the lists of the answer padded past one XRB fragment
};

struct FaultKindInfo {
    FaultKind kind;
    const char* name;
    const char* what;
};

// Every kind, in declaration order.
extern const FaultKindInfo FAULT_KINDS[7];
// Null for an unknown name.
const FaultKindInfo* findFaultKind(const std::string& name);

struct Fault {
    FaultKind kind = FaultKind::Answer;
    unsigned int delayMs = 0;
    unsigned int result = 0;
};

class Faults {
public:
    // Answer removes the entry.
    void set(Iface which, unsigned int id, const Fault& fault);
    Fault get(Iface which, unsigned int id) const;
    void clear();

private:
    mutable std::mutex mMutex;
    std::map<std::pair<Iface, unsigned int>, Fault> mFaults;
};

// Applies a payload fault (truncated, garbled) to the bytes; other kinds leave them.
Bytes applyPayloadFault(FaultKind kind, const Bytes& payload);

} // namespace dabsim
