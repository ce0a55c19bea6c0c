// Update ids, their names and the identities of the six interfaces, exactly.
#include "xrb/interfaces/TKPDabTunerControl.h"
#include "xrb/interfaces/TKPTunerAnnouncement.h"
#include "xrb/interfaces/TKPTunerAudioControl.h"
#include "xrb/interfaces/TKPTunerFollowingMaster.h"
#include "xrb/interfaces/TKPTunerFollowingSlave.h"
#include "xrb/interfaces/TKPTunerStation.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the name table. The function pointer takes a plain unsigned int, which lets the
// toString functions of six different enum types share one array; interface serves only the
// failure message.
struct IdName {
    const char* interface;
    const char* (*name)(unsigned int);
    unsigned int id;
    const char* expected;
};

// Gives each toString the common signature that IdName stores. The function is a template
// argument, so every interface gets its own nameOf with nothing to capture. The cast lets numbers
// without an enumerator, such as 14, reach toString as well.
template <class E, const char* (*F)(E)>
const char* nameOf(unsigned int id)
{
    return F(static_cast<E>(id));
}

// Fills the first two fields of a row, so a row needs only the id and the name after it.
// NAMES_OF(TKPTunerStation) yields the string "TKPTunerStation" and the nameOf instance for that
// namespace.
#define NAMES_OF(Ns) #Ns, nameOf < Ns::UpdateIdEnum, Ns::toString>

// Requests count up from 0, responses from 0x80000000 and attributes from 0xC0000000. Many rows
// sit on the edge of such a range: for TKPDabTunerControl 13 is the last request and 14 already
// gives UPD_ID_NOP, as do 0x80000006 and 0xC000000A. TKPTunerStation has no attributes, so its
// 0xC0000000 is UPD_ID_NOP too. The version id 0xFFFFFFFE lies outside the counted ranges but has
// a name. When an interface gains an id, its row one past the end must move.
const IdName kIdNames[] = {
    {NAMES_OF(TKPDabTunerControl), 0, "UPD_ID_requestGetPoolVersion"},
    {NAMES_OF(TKPDabTunerControl), 13, "UPD_ID_requestSetFrequencyTable"},
    {NAMES_OF(TKPDabTunerControl), 14, "UPD_ID_NOP"},
    {NAMES_OF(TKPDabTunerControl), 0x80000000, "UPD_ID_responseStatusPoolVersion"},
    {NAMES_OF(TKPDabTunerControl), 0x80000004, "UPD_ID_responseFrequencyLabel"},
    {NAMES_OF(TKPDabTunerControl), 0x80000005, "UPD_ID_responseTunerParameter"},
    {NAMES_OF(TKPDabTunerControl), 0x80000006, "UPD_ID_NOP"},
    {NAMES_OF(TKPDabTunerControl), 0xC0000000, "UPD_ID_deviceState"},
    {NAMES_OF(TKPDabTunerControl), 0xC0000001, "UPD_ID_DAB2DABLinkingSwitch"},
    {NAMES_OF(TKPDabTunerControl), 0xC0000006, "UPD_ID_lBandSwitch"},
    {NAMES_OF(TKPDabTunerControl), 0xC0000009, "UPD_ID_diagSwitch"},
    {NAMES_OF(TKPDabTunerControl), 0xC000000A, "UPD_ID_NOP"},
    {NAMES_OF(TKPDabTunerControl), 0xFFFFFFFE, "UPD_ID_implVersion"},
    {NAMES_OF(TKPDabTunerControl), 0xFFFFFFFF, "UPD_ID_NOP"},
    {NAMES_OF(TKPTunerFollowingMaster), 1, "UPD_ID_requestSetDebugEvent"},
    {NAMES_OF(TKPTunerFollowingMaster), 6, "UPD_ID_requestGetEngineeringParam"},
    {NAMES_OF(TKPTunerFollowingMaster), 0x80000000, "UPD_ID_responseGetEngineeringParam"},
    {NAMES_OF(TKPTunerFollowingMaster), 0x80000001, "UPD_ID_NOP"},
    {NAMES_OF(TKPTunerFollowingMaster), 0xC0000004, "UPD_ID_followingModes"},
    {NAMES_OF(TKPTunerFollowingMaster), 0xFFFFFFFE, "UPD_ID_implVersion"},
    {NAMES_OF(TKPTunerStation), 4, "UPD_ID_requestSetSourceActivity"},
    {NAMES_OF(TKPTunerStation), 0x80000000, "UPD_ID_informationCurrentStation"},
    {NAMES_OF(TKPTunerStation), 0x80000002, "UPD_ID_informationSeek"},
    {NAMES_OF(TKPTunerStation), 0x80000003, "UPD_ID_responseStartTune"},
    {NAMES_OF(TKPTunerStation), 0x80000006, "UPD_ID_responseSetSourceActivity"},
    {NAMES_OF(TKPTunerStation), 0x80000007, "UPD_ID_NOP"},
    {NAMES_OF(TKPTunerStation), 0xC0000000, "UPD_ID_NOP"},
    {NAMES_OF(TKPTunerAnnouncement), 3, "UPD_ID_requestUnblockStation"},
    {NAMES_OF(TKPTunerAnnouncement), 0x80000003, "UPD_ID_informationCurrentAnnouncement"},
    {NAMES_OF(TKPTunerAnnouncement), 0xC0000000, "UPD_ID_filters"},
    {NAMES_OF(TKPTunerAnnouncement), 0xC0000003, "UPD_ID_tunerState"},
    {NAMES_OF(TKPTunerAnnouncement), 0xC0000004, "UPD_ID_NOP"},
    {NAMES_OF(TKPTunerFollowingSlave), 0, "UPD_ID_requestStartTune"},
    {NAMES_OF(TKPTunerFollowingSlave), 4, "UPD_ID_requestSetCurrentFollowingState"},
    {NAMES_OF(TKPTunerFollowingSlave), 0x80000002, "UPD_ID_responseUnblockStation"},
    {NAMES_OF(TKPTunerFollowingSlave), 0x80000003, "UPD_ID_informationMuteRequest"},
    {NAMES_OF(TKPTunerFollowingSlave), 0xC0000002, "UPD_ID_alternatives"},
    {NAMES_OF(TKPTunerFollowingSlave), 0xC0000004, "UPD_ID_tunerValues"},
    {NAMES_OF(TKPTunerAudioControl), 2, "UPD_ID_requestStartCorrelation"},
    {NAMES_OF(TKPTunerAudioControl), 5, "UPD_ID_requestSetMuteState"},
    {NAMES_OF(TKPTunerAudioControl), 6, "UPD_ID_NOP"},
    {NAMES_OF(TKPTunerAudioControl), 0x80000002, "UPD_ID_informationCorrelation"},
    {NAMES_OF(TKPTunerAudioControl), 0x80000003, "UPD_ID_responseSetDelay"},
    {NAMES_OF(TKPTunerAudioControl), 0x80000005, "UPD_ID_responseSetMuteState"},
    {NAMES_OF(TKPTunerAudioControl), 0xFFFFFFFE, "UPD_ID_implVersion"},
};

// Compares the characters and not the pointers, and goes on after a mismatch, so one run lists
// every wrong name with its interface and its id in hex.
TEST(UpdateIdTableTest, NamesOfIds)
{
    for (const IdName& c : kIdNames) {
        EXPECT_STREQ(c.name(c.id), c.expected) << c.interface << " 0x" << std::hex << c.id;
    }
}

// The static_asserts are checked while compiling, so a shifted enumerator breaks the build before
// any test runs.
TEST(UpdateIdTableTest, EnumeratorsAndCounts)
{
    static_assert(TKPDabTunerControl::UPD_ID_requestSetFrequencyTable == 13);
    static_assert(TKPDabTunerControl::UPD_ID_diagSwitch == 0xC0000009);
    // Counts and ids must agree, since the last id of a range is its start plus the count minus
    // one: 14 requests end at 13, and 10 attributes end at 0xC0000009.
    static_assert(TKPDabTunerControl::REQUEST_COUNT == 14 && TKPDabTunerControl::RESPONSE_COUNT == 6 &&
                  TKPDabTunerControl::ATTRIBUTE_COUNT == 10);
    static_assert(TKPTunerStation::UPD_ID_responseStartTune == 0x80000003);
    static_assert(TKPTunerStation::ATTRIBUTE_COUNT == 0);
    static_assert(TKPTunerAudioControl::UPD_ID_informationCorrelation == 0x80000002);
    static_assert(TKPTunerAudioControl::RESPONSE_COUNT == 6);
    static_assert(TKPTunerFollowingSlave::UPD_ID_tunerValues == 0xC0000004);
    // Informations are counted with the responses: the fourth one here is informationMuteRequest
    // at 0x80000003.
    static_assert(TKPTunerFollowingSlave::RESPONSE_COUNT == 4);
    static_assert(TKPTunerFollowingMaster::UPD_ID_followingModes == 0xC0000004);
    static_assert(TKPTunerAnnouncement::UPD_ID_informationCurrentAnnouncement == 0x80000003);
    // Ids reach up to 0xFFFFFFFE and so need all 32 bits; a narrower or wider enum would also
    // change the size of a value copied as raw bytes.
    static_assert(sizeof(TKPTunerAnnouncement::UpdateIdEnum) == 4 && sizeof(TKPTunerTypes::DeviceType) == 4);
    SUCCEED();
}

TEST(UpdateIdTableTest, Identities)
{
    // Holds the constants of an interface beside the literals they must equal, so that one loop
    // can check all six.
    struct Identity {
        const char* service;
        int major;
        int minor;
        const char* expectedService;
        int expectedMajor;
        int expectedMinor;
    };
    // The expected numbers are written out on purpose: a version change in an interface header
    // fails here until this table is changed as well.
    const Identity identities[] = {
        {TKPDabTunerControl::SERVICE_NAME, TKPDabTunerControl::MAJOR_VERSION, TKPDabTunerControl::MINOR_VERSION,
         "TKPDabTunerControl", 4, 2},
        {TKPTunerFollowingMaster::SERVICE_NAME, TKPTunerFollowingMaster::MAJOR_VERSION,
         TKPTunerFollowingMaster::MINOR_VERSION, "TKPTunerFollowingMaster", 2, 0},
        {TKPTunerStation::SERVICE_NAME, TKPTunerStation::MAJOR_VERSION, TKPTunerStation::MINOR_VERSION,
         "TKPTunerStation", 3, 1},
        {TKPTunerAnnouncement::SERVICE_NAME, TKPTunerAnnouncement::MAJOR_VERSION, TKPTunerAnnouncement::MINOR_VERSION,
         "TKPTunerAnnouncement", 1, 1},
        {TKPTunerFollowingSlave::SERVICE_NAME, TKPTunerFollowingSlave::MAJOR_VERSION,
         TKPTunerFollowingSlave::MINOR_VERSION, "TKPTunerFollowingSlave", 5, 2},
        {TKPTunerAudioControl::SERVICE_NAME, TKPTunerAudioControl::MAJOR_VERSION, TKPTunerAudioControl::MINOR_VERSION,
         "TKPTunerAudioControl", 0, 2},
    };
    for (const Identity& i : identities) {
        // The messages below use the expected name, which stays right even when the name constant
        // itself is wrong.
        EXPECT_STREQ(i.service, i.expectedService);
        EXPECT_EQ(i.major, i.expectedMajor) << i.expectedService;
        EXPECT_EQ(i.minor, i.expectedMinor) << i.expectedService;
    }
}

} // namespace
