// The client-side pattern of every interface, written once: a request is
// encoded and sent in one call, and processResponse dispatches each incoming
// message through a table built from the interface's update-id table.
//
// Result matrix of an incoming message:
//   RESULT_INVALID (513), any id        -> responseInvalid(id) only
//   a request id, any other result      -> that request's ...Failed(result)
//   a response or information id, 512   -> decoded; the handler when clean
//   a response or information id, other -> traced and dropped
//   an attribute id, RESULT_DATA_OK     -> decoded; cached (state 2) and handled when clean
//   an attribute id, other results      -> state 1, handler with the last value
//   any other id                        -> ignored
#pragma once

#include "xrb/CXRBClient.h"
#include "xrb/interfaces/XRBBinding.h"

namespace XRBProxy {

template <class P>
struct Entry {
    unsigned int id;
    void (*handle)(P& proxy, const CXRBIStream& s, XRB::ResultType result);
};

// A message that claims to answer one of our requests names its failure.
template <class P, auto Failed>
Entry<P> request(unsigned int id)
{
    return {id, [](P& proxy, const CXRBIStream&, XRB::ResultType result) { (proxy.*Failed)(result); }};
}

void traceDroppedResponse(const CXRBClient& client, const CXRBIStream& s);

template <class P, auto Handler>
Entry<P> response(unsigned int id)
{
    return {id, [](P& proxy, const CXRBIStream& s, XRB::ResultType result) {
                // Only a server's OK carries the payload; a busy or error answer
                // has none that could be read as data.
                if (result != XRB::RESULT_OK) {
                    traceDroppedResponse(proxy, s);
                    return;
                }
                (void)XRBBinding::decodeAndCall<Handler>(proxy, s);
            }};
}

// An update is decoded aside and enters the cache only when it decoded
// cleanly, so a broken message never leaves a half-written value behind; it
// is moved in under the cache's lock, so that other threads' snapshots see
// the old value or the new one whole (XRBBinding.h). The handler runs on the
// main loop, the cache's only writer, and reads the cached member unlocked.
template <class P, auto Member, auto Handler>
Entry<P> attribute(unsigned int id)
{
    return {id, [](P& proxy, const CXRBIStream& s, XRB::ResultType result) {
                auto& cache = proxy.*Member;
                if (result == XRB::RESULT_DATA_OK) {
                    decltype(cache.value) fresh{};
                    if (!XRBCodec::readAll(s, fresh)) {
                        return;
                    }
                    cache.store(std::move(fresh));
                } else {
                    cache.setState(XRB::DATA_STATE_INVALID);
                }
                (proxy.*Handler)(cache.value, cache.state);
            }};
}

template <auto Invalid, class P, size_t N>
void dispatch(P& proxy, const CXRBIStream& s, const Entry<P> (&table)[N])
{
    const XRB::ResultType result = s.getResultType();
    const unsigned int id = s.getUpdateId();
    if (result == XRB::RESULT_INVALID) {
        using Id = std::tuple_element_t<0, typename XRBBinding::MethodTraits<decltype(Invalid)>::Args>;
        (proxy.*Invalid)(static_cast<Id>(id));
        return;
    }
    for (const Entry<P>& entry : table) {
        if (entry.id == id) {
            entry.handle(proxy, s, result);
            return;
        }
    }
}

// The payload writer of a request: the arguments in order, with the codecs
// of their types (CXRBClient::sendRequest calls it while the link is held).
template <class... A>
auto args(const A&... values)
{
    return [&values...](CXRBOStream& s) { XRBCodec::writeAll(s, values...); };
}

} // namespace XRBProxy

#define XRB_PROXY_REQUEST_ENTRY_(name) XRBProxy::request<Self, &Self::name##Failed>(UPD_ID_##name),
#define XRB_PROXY_RESPONSE_ENTRY_(name) XRBProxy::response<Self, &Self::name>(UPD_ID_##name),
#define XRB_PROXY_ATTRIBUTE_ENTRY_(name, Name, Type) \
    XRBProxy::attribute<Self, &Self::m##Name, &Self::on##Name##Update>(UPD_ID_##name),

// Inside a proxy class: one empty handler per attribute of the table,
// on<Name>Update(value, XRB::DataStateType), in the table's order.
#define XRB_PROXY_ATTRIBUTE_HANDLER(name, Name, Type) \
    virtual void on##Name##Update(XRBBinding::Param<Type> /*value*/, XRB::DataStateType /*state*/) {}
// Inside a proxy class: the cache of each attribute of the table, m<Name>;
// off the main loop read it with m<Name>.get() only (XRBBinding.h).
#define XRB_PROXY_ATTRIBUTE_CACHE(name, Name, Type) TXRBAttribute<Type> m##Name;
#define XRB_PROXY_NONE(...)

// Defines Class::getUpdateIDString and Class::processResponse from the
// interface's namespace and update-id table.
#define XRB_DEFINE_PROXY_DISPATCH(Class, Namespace, TABLE)                                           \
    XRB_DEFINE_UPDATE_ID_STRING(Class, Namespace)                                                    \
    void Class::processResponse(CXRBIStream& s)                                                      \
    {                                                                                                \
        using Self = Class;                                                                          \
        using namespace Namespace;                                                                   \
        static const XRBProxy::Entry<Self> table[] = {                                               \
            TABLE(XRB_PROXY_REQUEST_ENTRY_, XRB_PROXY_RESPONSE_ENTRY_, XRB_PROXY_ATTRIBUTE_ENTRY_)}; \
        XRBProxy::dispatch<&Self::responseInvalid>(*this, s, table);                                 \
    }
