// The six tuner interfaces as dabsim sees them, built from the binding tables:
// for every update id its name, kind, and the JSON form of its payload (the
// argument types come from the proxy's or stub's own operations, so the
// decoding here can never drift from the bindings). Immutable after the first
// call; readable from any thread.
#pragma once

#include "tools/dabsim/DabsimJson.h"

#include <string>
#include <vector>

class CXRBIStream;

namespace dabsim {

enum class IdKind { Request, Response, Attribute };

struct IdInfo {
    unsigned int id;
    const char* name;
    IdKind kind;
    // Decodes a payload and writes it: the argument array, or an attribute's
    // value; false (nothing written) when it does not decode cleanly.
    bool (*decode)(const CXRBIStream& s, CJSONOStream& o);
    // Reads that JSON form from a whole text and encodes it; false when the text does not fit.
    bool (*encode)(const std::string& text, Bytes& out);
};

enum class Iface { TunerControl, Station, Announcement, FollowingMaster, FollowingSlave, AudioControl };

struct InterfaceInfo {
    Iface which;
    const char* key; // the name on the control socket
    const char* package;
    const char* service;
    int major;
    int minor;
    bool served; // by dabsim; the others it uses as a client
    std::vector<IdInfo> ids;

    const IdInfo* find(unsigned int id) const;
    const IdInfo* find(const std::string& name) const;
    std::vector<unsigned int> idsOf(IdKind kind) const;
};

const InterfaceInfo& interfaceInfo(Iface which);
// Null for an unknown key.
const InterfaceInfo* findInterface(const std::string& key);
const std::vector<const InterfaceInfo*>& allInterfaces();

} // namespace dabsim
