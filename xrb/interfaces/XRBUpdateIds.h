// One table per interface names its requests, responses and informations, and
// attributes in declaration order; these macros turn it into the interface's
// UpdateIdEnum, its toString and the per-kind counts, so that ids, names and
// the dispatch tables of proxies and stubs can never drift apart.
//
// An interface table is a macro taking three macro names:
//   #define TKPExample_UPDATE_IDS(REQUEST, RESPONSE, ATTRIBUTE)
//       REQUEST(requestDoIt)
//       RESPONSE(responseDoIt)
//       ATTRIBUTE(value, Value, unsigned int)
// ATTRIBUTE carries the attribute name, the name with an upper-case first
// letter (the stem of its handler, setter and member) and the value type.
#pragma once

#include "xrb/XRB.h"

#define XRB_UPD_IGNORE_(...)
#define XRB_UPD_INDEX_(name, ...) name,
#define XRB_UPD_REQUEST_MEMBER_(name) UPD_ID_##name = UpdateIdIndex::Requests::name,
#define XRB_UPD_RESPONSE_MEMBER_(name) UPD_ID_##name = XRB::UPD_ID_RESPONSE_BASE + UpdateIdIndex::Responses::name,
#define XRB_UPD_ATTRIBUTE_MEMBER_(name, ...) \
    UPD_ID_##name = XRB::UPD_ID_ATTRIBUTE_BASE + UpdateIdIndex::Attributes::name,
#define XRB_UPD_NAME_CASE_(name, ...) \
    case UPD_ID_##name:               \
        return "UPD_ID_" #name;

// Declares, inside the interface's namespace, UpdateIdEnum (requests from 0,
// responses and informations from 0x80000000, attributes from 0xC0000000, and
// UPD_ID_implVersion), the counts REQUEST_COUNT, RESPONSE_COUNT and
// ATTRIBUTE_COUNT, and toString.
#define XRB_DECLARE_UPDATE_IDS(TABLE)                                                                            \
    namespace UpdateIdIndex {                                                                                    \
    struct Requests {                                                                                            \
        enum : unsigned int { TABLE(XRB_UPD_INDEX_, XRB_UPD_IGNORE_, XRB_UPD_IGNORE_) COUNT };                   \
    };                                                                                                           \
    struct Responses {                                                                                           \
        enum : unsigned int { TABLE(XRB_UPD_IGNORE_, XRB_UPD_INDEX_, XRB_UPD_IGNORE_) COUNT };                   \
    };                                                                                                           \
    struct Attributes {                                                                                          \
        enum : unsigned int { TABLE(XRB_UPD_IGNORE_, XRB_UPD_IGNORE_, XRB_UPD_INDEX_) COUNT };                   \
    };                                                                                                           \
    }                                                                                                            \
    enum UpdateIdEnum : unsigned int {                                                                           \
        TABLE(XRB_UPD_REQUEST_MEMBER_, XRB_UPD_RESPONSE_MEMBER_, XRB_UPD_ATTRIBUTE_MEMBER_) UPD_ID_implVersion = \
            XRB::UPD_ID_implVersion                                                                              \
    };                                                                                                           \
    const unsigned int REQUEST_COUNT = UpdateIdIndex::Requests::COUNT;                                           \
    const unsigned int RESPONSE_COUNT = UpdateIdIndex::Responses::COUNT;                                         \
    const unsigned int ATTRIBUTE_COUNT = UpdateIdIndex::Attributes::COUNT;                                       \
    const char* toString(UpdateIdEnum id)

// Defines toString of the interface (in a source file, inside its namespace).
#define XRB_DEFINE_UPDATE_ID_NAMES(TABLE)                                     \
    const char* toString(UpdateIdEnum id)                                     \
    {                                                                         \
        switch (id) {                                                         \
            TABLE(XRB_UPD_NAME_CASE_, XRB_UPD_NAME_CASE_, XRB_UPD_NAME_CASE_) \
        case UPD_ID_implVersion:                                              \
            return "UPD_ID_implVersion";                                      \
        }                                                                     \
        return "UPD_ID_NOP";                                                  \
    }
