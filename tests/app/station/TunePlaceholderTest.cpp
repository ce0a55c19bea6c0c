// The station a tune to a selector outside the list selects: whatever was
// selected before (a list station with names, metadata and its own quality, or
// an earlier stand-in), nothing of it may show through the stand-in.
#include "tests/app/station/TuningRig.h"

namespace tuningtest {
namespace {

constexpr unsigned int kFreq = 225648;
constexpr unsigned int kEid = 0xCE1500E1;

class TunePlaceholder : public TuningRig {};

std::vector<unsigned int> values(TVQVector<unsigned int> const& v)
{
    std::vector<unsigned int> out;
    for (int i = 0; i < v.getSize(); ++i) {
        out.push_back(*v.get(i));
    }
    return out;
}

TEST_F(TunePlaceholder, ReplacesEveryFieldOfTheStationSelectedBefore)
{
    Station rich = makeStation(kFreq, kEid, 0xC221, "Bravo", 0x60007, 0x11, 10, 12, {80, 75, 99, 4});
    TKPTunerStation::Metadata text;
    text.type = 1;
    text.str = CVQString("Now playing");
    (void)rich.meta.push_back(text);
    (void)rich.meta.push_back(text);
    setList({makeStation(kFreq, kEid, 0xC220, "Alpha"), rich});

    struct Case {
        char const* what;
        unsigned int sidBefore; // tuned first: a list station or another stand-in
        unsigned int sid;       // then this one, which the list does not hold
    };
    const Case cases[] = {
        {"after a list station", 0xC221, 0xBEEF},
        {"after another stand-in", 0xBEEE, 0xBEEF},
        {"after a list station again", 0xC221, 0xBEED},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        for (unsigned int sid : {c.sidBefore, c.sid}) {
            TVQVector<unsigned int> idv;
            (void)idv.push_back(kEid);
            (void)idv.push_back(sid);
            (void)idv.push_back(0);
            locked([&](RecordingStation& s) { s.processStartTuneRequest(StationSelector(0, kFreq, idv)); });
        }
        locked([&](RecordingStation& s) {
            Station const& p = s.mSelectedStation;
            EXPECT_EQ(p.sel.deviceType, 0x3F00u);
            EXPECT_EQ(p.sel.frequency, kFreq);
            EXPECT_EQ(values(p.sel.id), (std::vector<unsigned int>{kEid, c.sid, 0}));
            EXPECT_EQ(p.stationType, 0x1Du);
            ASSERT_EQ(p.name.getSize(), 10);
            for (int i = 0; i < 10; ++i) {
                EXPECT_EQ(p.name.get(i)->getByteLength(), 0u) << "name " << i;
            }
            EXPECT_EQ(p.meta.getSize(), 0);
            EXPECT_EQ(values(p.genre), (std::vector<unsigned int>{0, 0}));
            EXPECT_EQ(p.flags, 0u);
            EXPECT_EQ(values(p.quality), (std::vector<unsigned int>{0, 0, 99}));
        });
    }
}

} // namespace
} // namespace tuningtest
