/*
 * Checks how a settings text turns into the filter, media and event-class values of trace scopes.
 * Each text is written to a file below the temporary root and read by the scope manager, either
 * directly through load() or through the --tp option at initialisation; the tests then look at the
 * values of three scopes defined here and at the manager's silence. The scopes and the manager
 * belong to the whole process, and the fixture does not reset their filters or the silence.
 */
#include "tests/framework/trace/TraceTestSupport.h"

#include "framework/trace/CVQTraceScopeManager.h"

namespace {

// Two scopes share the prefix radiomux_ and the third does not, so one prefix line can be seen
// both to hit and to miss.
CVQTraceScopeDef gsTraceServerScopeDef_radiomux_CFoo_init("radiomux_CFoo", "init");
CVQTraceScopeDef gsTraceServerScopeDef_radiomux_CBar_run("radiomux_CBar", "run");
CVQTraceScopeDef gsTraceServerScopeDef_other_CBaz_run("other_CBaz", "run");
CVQTraceScopeDef& gFoo = gsTraceServerScopeDef_radiomux_CFoo_init;
CVQTraceScopeDef& gBar = gsTraceServerScopeDef_radiomux_CBar_run;
CVQTraceScopeDef& gBaz = gsTraceServerScopeDef_other_CBaz_run;

} // namespace

class TraceSettingsTest : public TraceRootTest {
protected:
    bool load(std::string const& text)
    {
        std::string const file = mRoot + "/settings.txt";
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before it is read. Binary mode keeps the bytes as given.
        std::ofstream(file, std::ios::binary) << text;
        // Sections such as [radiomux] are matched against this name, so it is set before the file
        // is read.
        CVQTraceHelper::getInstance().setProcessName("radiomux");
        return CVQTraceScopeManager::getInstance().loadTextPersistence(file.c_str());
    }
    // The reader's own messages show on standard error with this first line.
    static constexpr char const* kShowErrors = "imp_sys_tracesrv_CVQTraceScopeManager 22 08\n";
};

struct VersionCase {
    char const* header;
    bool accepted;
};

class SettingsVersionTest : public TraceSettingsTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(SettingsVersionTest, HeaderVersionGate)
{
    // With an empty header the filter line itself becomes the first line and is refused as a
    // header.
    std::string const text = std::string(GetParam().header) + "radiomux_ 46 0c\n";
    EXPECT_EQ(load(text), GetParam().accepted);
    EXPECT_EQ(CVQTraceScopeManager::getInstance().isSilent(), !GetParam().accepted);
    EXPECT_EQ(gFoo.mFilter.load(), GetParam().accepted ? 0x46 : 0);
}

// The reader's own version is 1.1.0: an older minor number (1.0.5) is accepted, a newer one
// (1.2.0) or another major number (2.0.0) is not. A refused file changes no filter and leaves the
// silence on.
INSTANTIATE_TEST_SUITE_P(Versions, SettingsVersionTest,
                         ::testing::Values(VersionCase{"VQTracePersistence 1.1.0\n", true},
                                           VersionCase{"VQTracePersistence 1.0.5\n", true},
                                           VersionCase{"VQTracePersistence 1.2.0\n", false},
                                           VersionCase{"VQTracePersistence 2.0.0\n", false},
                                           VersionCase{"no header\n", false}, VersionCase{"", false}));

TEST_F(TraceSettingsTest, MissingFileLeavesTracingSilent)
{
    EXPECT_FALSE(CVQTraceScopeManager::getInstance().loadTextPersistence((mRoot + "/none").c_str()));
    EXPECT_TRUE(CVQTraceScopeManager::getInstance().isSilent());
}

// The valid header alone lifts the silence; no line has to select a scope.
TEST_F(TraceSettingsTest, ValidFileLiftsSilenceEvenWithoutMatches)
{
    EXPECT_TRUE(load("VQTracePersistence 1.1.0\n# nothing here\n"));
    EXPECT_FALSE(CVQTraceScopeManager::getInstance().isSilent());
}

TEST_F(TraceSettingsTest, PrefixLinesSetFilterMediaAndEventClass)
{
    // The numbers are read as hexadecimal: "46 0c" gives filter 0x46 and media 0x0C. The third
    // number, the event class, may be left out. A full scope name works as a prefix of itself.
    ASSERT_TRUE(load("VQTracePersistence 1.1.0\n"
                     "# comment\n"
                     "[radiomux]\n"
                     "radiomux_ 46 0c\n"
                     "other_CBaz_run 02 01 05\n"));
    EXPECT_EQ(gFoo.mFilter.load(), 0x46);
    EXPECT_EQ(gFoo.mMedia.load(), 0x0C);
    // With the silence lifted the effective mask equals the filter; while tracing is silent it is
    // 0, as the last test shows.
    EXPECT_EQ(gFoo.mEffectiveMask.load(), 0x46);
    EXPECT_EQ(gBar.mFilter.load(), 0x46);
    EXPECT_EQ(gBaz.mFilter.load(), 0x02);
    EXPECT_EQ(gBaz.mMedia.load(), 0x01);
    EXPECT_EQ(gBaz.mEventClass.load(), 5);
}

TEST_F(TraceSettingsTest, StarPrefixSelectsEveryScope)
{
    ASSERT_TRUE(load("VQTracePersistence 1.1.0\n* 04 01\n"));
    EXPECT_EQ(gFoo.mFilter.load(), 0x04);
    EXPECT_EQ(gBaz.mFilter.load(), 0x04);
    EXPECT_EQ(gBaz.mMedia.load(), 0x01);
}

TEST_F(TraceSettingsTest, SectionsOfOtherProcessesAreSkipped)
{
    // The CFoo line would set 0x46 if the foreign section were read. [*] holds for every process,
    // so the CBar line after it applies.
    ASSERT_TRUE(load("VQTracePersistence 1.1.0\n"
                     "[someoneelse]\n"
                     "radiomux_CFoo 46 01\n"
                     "[*]\n"
                     "radiomux_CBar 40 01\n"));
    EXPECT_EQ(gFoo.mFilter.load(), 0);
    EXPECT_EQ(gBar.mFilter.load(), 0x40);
}

TEST_F(TraceSettingsTest, InvalidLineIsSkippedWithItsMessageAndTheRestApplies)
{
    ::testing::internal::CaptureStderr();
    bool const ok = load(std::string("VQTracePersistence 1.1.0\n") + kShowErrors +
                         "radiomux_CFoo 46\n"
                         "nomatch_ 40 01\n"
                         "radiomux_CBar 40 01\n");
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok);
    std::string const file = mRoot + "/settings.txt";
    EXPECT_NE(err.find(file + ":3: Skipping invalid text persistence line 'radiomux_CFoo 46'"), std::string::npos)
        << err;
    EXPECT_NE(err.find(file + ":4: No scope matches 'nomatch_'"), std::string::npos) << err;
    EXPECT_EQ(gFoo.mFilter.load(), 0);
    EXPECT_EQ(gBar.mFilter.load(), 0x40);
}

TEST_F(TraceSettingsTest, RefusedVersionIsReported)
{
    // The reader's scope must already show errors for the refusal to be seen.
    CVQTraceScopeManager::getInstance().configureScopesByName("imp_sys_tracesrv_CVQTraceScopeManager", 0x22, 0x08);
    ::testing::internal::CaptureStderr();
    // The header comes first in a file, so kShowErrors could not take effect ahead of this
    // refusal; the call above sets its values 22 and 08 directly.
    EXPECT_FALSE(load("VQTracePersistence 1.2.0\n"));
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("requires version 1.2.0, but current version is 1.1.0."), std::string::npos) << err;
}

TEST_F(TraceSettingsTest, LineLongerThanAChunkIsSkippedAndReadingGoesOn)
{
    std::string text = std::string("VQTracePersistence 1.1.0\n") + kShowErrors;
    text += std::string(9000, 'a') + " 46 01\n";
    text += "radiomux_CBar 40 01\n";
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(load(text));
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(":3: Skipping invalid text persistence line"), std::string::npos);
    EXPECT_EQ(gBar.mFilter.load(), 0x40);
}

TEST_F(TraceSettingsTest, OverlongPrefixWordFitsItsBuffer)
{
    // Only the outcome around the long word is checked: the load succeeds and the next line
    // applies.
    std::string text = "VQTracePersistence 1.1.0\n" + std::string(1000, 'r') + " 46 01\nradiomux_CBar 40 01\n";
    EXPECT_TRUE(load(text));
    EXPECT_EQ(gBar.mFilter.load(), 0x40);
}

TEST_F(TraceSettingsTest, TpOptionLoadsTheFileAtInitialisation)
{
    std::string const file = mRoot + "/tp.txt";
    std::ofstream(file) << "VQTracePersistence 1.1.0\nradiomux_CFoo 40 01\n";
    std::string const option = "--tp=" + file;
    char const* argv[] = {"radiomux", option.c_str()};
    CVQTraceHelper& helper = CVQTraceHelper::getInstance();
    helper.setProcessName("radiomux");
    // No load() here: the initialisation finds the option among the arguments and reads the file
    // itself.
    helper.initialize(2, argv, false);
    EXPECT_FALSE(CVQTraceScopeManager::getInstance().isSilent());
    EXPECT_EQ(gFoo.mFilter.load(), 0x40);
}

TEST_F(TraceSettingsTest, WithoutSettingsTracingStaysSilent)
{
    char const* argv[] = {"radiomux"};
    CVQTraceHelper::getInstance().initialize(1, argv, false);
    EXPECT_TRUE(CVQTraceScopeManager::getInstance().isSilent());
    EXPECT_EQ(gFoo.mEffectiveMask.load(), 0);
}
