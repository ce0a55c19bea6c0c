/*
 * Turns the bindings' lists of update ids into tables that can be searched by id or name and that
 * convert payloads to and from JSON. DABSIM_INTERFACE expands one binding's list into makeId
 * calls, which take the argument types from the operation of the same name. The tables are built
 * on first use and not changed afterwards, so the pointers handed out by the lookups stay valid.
 */
#include "tools/dabsim/DabsimInterfaces.h"

#include "xrb/interfaces/CTKPDabTunerControlXRBProxy.h"
#include "xrb/interfaces/CTKPTunerAnnouncementXRBProxy.h"
#include "xrb/interfaces/CTKPTunerAudioControlXRBStub.h"
#include "xrb/interfaces/CTKPTunerFollowingMasterXRBProxy.h"
#include "xrb/interfaces/CTKPTunerFollowingSlaveXRBStub.h"
#include "xrb/interfaces/CTKPTunerStationXRBProxy.h"

namespace dabsim {

namespace {

// Single selects the JSON form: an attribute holding 5 is written as 5, while a request or
// response with that one argument is written as [5]. The lambdas capture nothing, which lets them
// be stored as plain function pointers; the types reach them through Tuple.
template <class Tuple, bool Single>
IdInfo makeId(unsigned int id, const char* name, IdKind kind)
{
    IdInfo info{id, name, kind, nullptr, nullptr};
    info.decode = [](const CXRBIStream& s, CJSONOStream& o) {
        Tuple args;
        // All arguments are read before any JSON is written, so a payload that fails leaves the
        // output stream untouched.
        if (!std::apply([&s](auto&... a) { return XRBCodec::readAll(s, a...); }, args)) {
            return false;
        }
        if constexpr (Single) {
            toJson(o, std::get<0>(args));
        } else {
            std::apply([&o](const auto&... a) { toJsonArray(o, a...); }, args);
        }
        return true;
    };
    info.encode = [](const std::string& text, Bytes& out) {
        Tuple args;
        CJSONIStream in(text.c_str());
        if constexpr (Single) {
            fromJson(in, std::get<0>(args));
        } else {
            std::apply([&in](auto&... a) { fromJsonArray(in, a...); }, args);
        }
        JSONToken rest;
        // A token left after the value counts as a failure too, so "[1] 2" is refused. out is
        // assigned only after this check and keeps its old content on failure.
        if (in.mErrorPos != nullptr || in.read(rest)) {
            return false;
        }
        out = std::apply([](const auto&... a) { return encode(a...); }, args);
        return true;
    };
    return info;
}

template <class M>
using ArgsOf = typename XRBBinding::MethodTraits<M>::Args;

// Each row ends in a comma so that the expanded list can stand directly inside the braces of ids.
// The binding class must have exactly one operation of the given name, or taking its address does
// not compile.
#define DABSIM_REQUEST_(name) makeId<ArgsOf<decltype(&Binding::name)>, false>(UPD_ID_##name, #name, IdKind::Request),
#define DABSIM_RESPONSE_(name) makeId<ArgsOf<decltype(&Binding::name)>, false>(UPD_ID_##name, #name, IdKind::Response),
#define DABSIM_ATTRIBUTE_(name, Name, Type) makeId<std::tuple<Type>, true>(UPD_ID_##name, #name, IdKind::Attribute),

// Each interface is built in a lambda called on the spot, which confines its using directive. The
// same names, such as SERVICE_NAME, can then come from a different namespace each time without
// clashing.
#define DABSIM_INTERFACE(Which, Key, Package, Namespace, BindingClass, Served)                              \
    [] {                                                                                                    \
        using namespace Namespace;                                                                          \
        using Binding = BindingClass;                                                                       \
        return InterfaceInfo{                                                                               \
            Iface::Which,  Key,                                                                             \
            Package,       SERVICE_NAME,                                                                    \
            MAJOR_VERSION, MINOR_VERSION,                                                                   \
            Served,        {Namespace##_UPDATE_IDS(DABSIM_REQUEST_, DABSIM_RESPONSE_, DABSIM_ATTRIBUTE_)}}; \
    }()

const std::vector<InterfaceInfo>& table()
{
    // The rows must stay in the order of the Iface enumerators, because interfaceInfo uses the
    // enumerator as an index. The proxy and stub classes only lend their signatures; no object of
    // them is created.
    static const std::vector<InterfaceInfo> interfaces = {
        DABSIM_INTERFACE(TunerControl, "tunerControl", "DABTunerXRBDevice", TKPDabTunerControl,
                         CTKPDabTunerControlXRBProxy, true),
        DABSIM_INTERFACE(Station, "station", "DABTunerXRBDevice", TKPTunerStation, CTKPTunerStationXRBProxy, true),
        DABSIM_INTERFACE(Announcement, "announcement", "DABTunerXRBDevice", TKPTunerAnnouncement,
                         CTKPTunerAnnouncementXRBProxy, true),
        DABSIM_INTERFACE(FollowingMaster, "followingMaster", "FollowingMaster", TKPTunerFollowingMaster,
                         CTKPTunerFollowingMasterXRBProxy, true),
        DABSIM_INTERFACE(FollowingSlave, "followingSlave", "AMFMTunerXRBDevice", TKPTunerFollowingSlave,
                         CTKPTunerFollowingSlaveXRBStub, false),
        DABSIM_INTERFACE(AudioControl, "audioControl", "AudioControl", TKPTunerAudioControl,
                         CTKPTunerAudioControlXRBStub, false),
    };
    return interfaces;
}

} // namespace

const IdInfo* InterfaceInfo::find(unsigned int id) const
{
    for (const IdInfo& info : ids) {
        if (info.id == id) {
            return &info;
        }
    }
    return nullptr;
}

const IdInfo* InterfaceInfo::find(const std::string& name) const
{
    for (const IdInfo& info : ids) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

// The ids come in table order, and the result is empty when the interface has none of that kind.
std::vector<unsigned int> InterfaceInfo::idsOf(IdKind kind) const
{
    std::vector<unsigned int> out;
    for (const IdInfo& info : ids) {
        if (info.kind == kind) {
            out.push_back(info.id);
        }
    }
    return out;
}

const InterfaceInfo& interfaceInfo(Iface which)
{
    // Not range checked, so which must be a declared enumerator: FollowingSlave has the value 4
    // and picks the fifth row.
    return table()[static_cast<size_t>(which)];
}

const InterfaceInfo* findInterface(const std::string& key)
{
    for (const InterfaceInfo& info : table()) {
        if (key == info.key) {
            return &info;
        }
    }
    return nullptr;
}

const std::vector<const InterfaceInfo*>& allInterfaces()
{
    // Points at the rows of the static table instead of copying them, so a row found here is the
    // same object that interfaceInfo and findInterface return.
    static const std::vector<const InterfaceInfo*> all = [] {
        std::vector<const InterfaceInfo*> v;
        for (const InterfaceInfo& info : table()) {
            v.push_back(&info);
        }
        return v;
    }();
    return all;
}

} // namespace dabsim
