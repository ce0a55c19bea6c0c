// The server-side pattern of every interface, written once: requests are
// dispatched through a table built from the interface's update-id table,
// attribute setters store and notify, and response senders deliver to the
// subscribers of their id.
//
// Attribute values, their states and the response bits are guarded by the
// server's list lock, the one the server base holds while it reads them for
// a new subscriber or a notification.
#pragma once

#include "framework/CVQAsserter.h"
#include "xrb/CXRBServer.h"
#include "xrb/interfaces/XRBBinding.h"

#include <array>

namespace XRBStub {

template <class S>
struct RequestEntry {
    unsigned int id;
    void (*handle)(S& stub, const CXRBIStream& s);
};

// A request whose payload does not decode is dropped unanswered.
template <class S, auto Method>
RequestEntry<S> request(unsigned int id)
{
    return {id, [](S& stub, const CXRBIStream& s) { (void)XRBBinding::decodeAndCall<Method>(stub, s); }};
}

template <class S>
struct AttributeEntry {
    unsigned int id;
    XRB::DataStateType& (*state)(S& stub);
    void (*write)(S& stub, CXRBOStream& s);
};

template <class S, auto Member>
AttributeEntry<S> attribute(unsigned int id)
{
    return {id, [](S& stub) -> XRB::DataStateType& { return (stub.*Member).state; },
            [](S& stub, CXRBOStream& s) { XRBCodec::write(s, (stub.*Member).value); }};
}

// Stores the value; notifies the subscribers unless an equal value was
// already valid. A list is notified on every call: its receivers count on it.
template <class T>
void setAttribute(CXRBServer& server, unsigned int id, TXRBAttribute<T>& attribute, const T& value)
{
    {
        TVQAutoLock<CVQMutex> lock(server.getListLock());
        const bool unchanged = attribute.state == XRB::DATA_STATE_VALID && attribute.value == value;
        attribute.value = value;
        attribute.state = XRB::DATA_STATE_VALID;
        if (unchanged && !XRBCodec::IsList<T>::value) {
            return;
        }
    }
    server.sendNotification(id, 0, -1, -1);
}

// The subscribers of a response id, the most recent first (entries bound to
// an inactive session left out); clears the response's pending bit.
TVQVector<CXRBServer::Notification> takeRecipients(CXRBServer& server, unsigned int id);

// Delivers one response to one recipient with result 512 under the entry's
// sequence number. The client's link is looked up and used under the list
// lock (the link stays valid only while it is held), one recipient at a time,
// so the main loop is never shut out for a whole walk. A client that has gone
// is dropped with all its entries and the walk goes on.
void deliver(CXRBServer& server, const CXRBServer::Notification& recipient,
             void (*writePayload)(CXRBOStream& s, const void* values), const void* values);

// A response or information to every subscriber of its id; nobody else, not
// even a client that subscribes while it is sent, receives it.
template <class... A>
void send(CXRBServer& server, unsigned int id, const A&... args)
{
    using Values = std::tuple<const A&...>;
    const Values values(args...);
    const TVQVector<CXRBServer::Notification> recipients = takeRecipients(server, id);
    for (int i = 0; i < recipients.getSize(); ++i) {
        deliver(
            server, *recipients.get(i),
            [](CXRBOStream& s, const void* v) {
                std::apply([&s](const auto&... a) { XRBCodec::writeAll(s, a...); }, *static_cast<const Values*>(v));
            },
            &values);
    }
}

} // namespace XRBStub

// Inside a stub class: the overrides of the server base that the dispatch
// below defines.
#define XRB_STUB_BASE_OPERATIONS                                                                           \
    const char* getUpdateIDString(unsigned int id) const override;                                         \
    void processInternalEvent(int /*event*/, void* /*data*/) override {}                                   \
    void processRequest(CXRBIStream& s) override;                                                          \
    XRB::DataStateType getAttributeState(unsigned int id) override;                                        \
    void setAttributeState(unsigned int id, XRB::DataStateType state) override;                            \
    void writeAttribute(unsigned int id, CXRBOStream& s, XRB::UpdateType type, short x, short y) override; \
    /* No request names a response that the server base should track. */                                   \
    int getResponse(unsigned int /*requestId*/) override                                                   \
    {                                                                                                      \
        return -1;                                                                                         \
    }                                                                                                      \
    bool getResponseState(unsigned int responseId) override;                                               \
    void setResponseState(unsigned int responseId, bool pending) override;                                 \
                                                                                                           \
private:                                                                                                   \
    struct XRBAttributeTable;                                                                              \
                                                                                                           \
public:

// Inside a stub class: set<Name>(value) of each attribute of the table.
#define XRB_STUB_ATTRIBUTE_SETTER(name, Name, Type) virtual void set##Name(XRBBinding::Param<Type> value);
// Inside a stub class: the value and state of each attribute of the table, m<Name>.
#define XRB_STUB_ATTRIBUTE_MEMBER(name, Name, Type) TXRBAttribute<Type> m##Name;
#define XRB_STUB_NONE(...)

#define XRB_STUB_REQUEST_ENTRY_(name) XRBStub::request<XRBStubSelf_, &XRBStubSelf_::name>(UPD_ID_##name),
#define XRB_STUB_ATTRIBUTE_ENTRY_(name, Name, Type) \
    XRBStub::attribute<XRBStubSelf_, &XRBStubSelf_::m##Name>(UPD_ID_##name),
#define XRB_STUB_SETTER_DEFINITION_(name, Name, Type)                      \
    void XRBStubSelf_::set##Name(XRBBinding::Param<Type> value)            \
    {                                                                      \
        XRBStub::setAttribute<Type>(*this, UPD_ID_##name, m##Name, value); \
    }

// Defines, in the stub's source file after `using namespace Namespace;`, the
// base operations, the request dispatch and the attribute setters of Class
// from the interface's update-id table. Attribute ids that the interface does
// not have: a peer's subscription gets state 0 with a warning; our own code
// asking to set or write one raises the framework's cheap assertion.
#define XRB_DEFINE_STUB_DISPATCH(Class, Namespace, TABLE)                                                 \
    namespace {                                                                                           \
    using XRBStubSelf_ = Class;                                                                           \
    }                                                                                                     \
    struct Class::XRBAttributeTable {                                                                     \
        static const XRBStub::AttributeEntry<Class>* find(unsigned int id)                                \
        {                                                                                                 \
            static const std::array<XRBStub::AttributeEntry<Class>, Namespace::ATTRIBUTE_COUNT> table = { \
                {TABLE(XRB_STUB_NONE, XRB_STUB_NONE, XRB_STUB_ATTRIBUTE_ENTRY_)}};                        \
            for (const XRBStub::AttributeEntry<Class>& entry : table) {                                   \
                if (entry.id == id) {                                                                     \
                    return &entry;                                                                        \
                }                                                                                         \
            }                                                                                             \
            return nullptr;                                                                               \
        }                                                                                                 \
    };                                                                                                    \
    XRB_DEFINE_UPDATE_ID_STRING(Class, Namespace)                                                         \
    void Class::processRequest(CXRBIStream& s)                                                            \
    {                                                                                                     \
        static const XRBStub::RequestEntry<Class> table[] = {                                             \
            TABLE(XRB_STUB_REQUEST_ENTRY_, XRB_STUB_NONE, XRB_STUB_NONE)};                                \
        for (const XRBStub::RequestEntry<Class>& entry : table) {                                         \
            if (entry.id == s.getUpdateId()) {                                                            \
                entry.handle(*this, s);                                                                   \
                return;                                                                                   \
            }                                                                                             \
        }                                                                                                 \
    }                                                                                                     \
    XRB::DataStateType Class::getAttributeState(unsigned int id)                                          \
    {                                                                                                     \
        const XRBStub::AttributeEntry<Class>* entry = XRBAttributeTable::find(id);                        \
        if (entry == nullptr) {                                                                           \
            return id == XRB::UPD_ID_implVersion ? XRB::DATA_STATE_NONE : unknownAttribute(id);           \
        }                                                                                                 \
        TVQAutoLock<CVQMutex> lock(getListLock());                                                        \
        return entry->state(*this);                                                                       \
    }                                                                                                     \
    void Class::setAttributeState(unsigned int id, XRB::DataStateType state)                              \
    {                                                                                                     \
        const XRBStub::AttributeEntry<Class>* entry = XRBAttributeTable::find(id);                        \
        if (entry == nullptr) {                                                                           \
            if (id != XRB::UPD_ID_implVersion) {                                                          \
                doCheapAssert(__LINE__, __FILE__);                                                        \
            }                                                                                             \
            return;                                                                                       \
        }                                                                                                 \
        TVQAutoLock<CVQMutex> lock(getListLock());                                                        \
        entry->state(*this) = state;                                                                      \
    }                                                                                                     \
    void Class::writeAttribute(unsigned int id, CXRBOStream& s, XRB::UpdateType, short, short)            \
    {                                                                                                     \
        const XRBStub::AttributeEntry<Class>* entry = XRBAttributeTable::find(id);                        \
        if (entry == nullptr) {                                                                           \
            doCheapAssert(__LINE__, __FILE__);                                                            \
            return;                                                                                       \
        }                                                                                                 \
        TVQAutoLock<CVQMutex> lock(getListLock());                                                        \
        entry->write(*this, s);                                                                           \
    }                                                                                                     \
    bool Class::getResponseState(unsigned int responseId)                                                 \
    {                                                                                                     \
        TVQAutoLock<CVQMutex> lock(getListLock());                                                        \
        return mResponseStates.get(responseId & 0x0FFFFFFFu);                                             \
    }                                                                                                     \
    void Class::setResponseState(unsigned int responseId, bool pending)                                   \
    {                                                                                                     \
        TVQAutoLock<CVQMutex> lock(getListLock());                                                        \
        mResponseStates.set(responseId & 0x0FFFFFFFu, pending);                                           \
    }                                                                                                     \
    TABLE(XRB_STUB_NONE, XRB_STUB_NONE, XRB_STUB_SETTER_DEFINITION_)
