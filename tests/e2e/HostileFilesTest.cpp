// Files radiomux finds by fixed names (the station-list file, the status file)
// where something other than a plain file was put: the dispatcher thread that
// reads or writes them never waits on it, every later method and the saving
// "shutdown" are still answered.
#include "tests/e2e/E2EFixture.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::E2ESystem;
using testsupport::HeadUnitClient;
using testsupport::readFile;

namespace {

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";

class E2EHostileFilesTest : public E2ETest {
protected:
    // The single pool's device sends no list of its own, so a force update has
    // only the station-list file to fall back on.
    testsupport::E2EOptions options() const override { return testsupport::E2EOptions::singlePoolDevice(); }

    void SetUp() override
    {
        E2ETest::SetUp();
        ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
        ASSERT_TRUE(mSystem.peers().awaitCalls("onoff", "registerShutdown", 1));
    }

    std::string listFile() const { return mSystem.root() + "/usr/var/dab/dab.pers"; }
    std::string statusFile() const { return mSystem.root() + "/dev/tuner/status/dab"; }

    // Every service still answers: the station service and another one.
    void servicesAnswer()
    {
        EXPECT_EQ(station("requestForceUpdate", "{\"updateId\":1}").result, kSuccess);
        EXPECT_TRUE(mSystem.bus().invoke(E2ESystem::kTunerControlBus, "requestGetPoolVersion", "{}").answered);
    }

    std::string shutdown() { return mSystem.peers().command("shutdown 5000"); }
};

} // namespace

// The device has sent no station list, so the second station-list force update
// reads the station-list file: a FIFO there is reported like a file that cannot
// be opened, and the saving at shutdown replaces it with the list.
TEST_F(E2EHostileFilesTest, FifoAtTheStationListFileDoesNotFreezeTheDispatcher)
{
    ASSERT_TRUE(mSystem.dabsim().ok(
        "{\"cmd\":\"fault\",\"interface\":\"station\",\"id\":\"informationStationList\",\"kind\":\"withhold\"}"));
    ASSERT_EQ(::mkfifo(listFile().c_str(), 0600), 0);

    EXPECT_EQ(station("requestForceUpdate", "{\"updateId\":2}").result, kSuccess);
    EXPECT_EQ(station("requestForceUpdate", "{\"updateId\":2}").result, kSuccess);
    ASSERT_TRUE(mSystem.radiomux().waitOutput("open read station list path file failed\n"))
        << mSystem.radiomux().output();
    ASSERT_NO_FATAL_FAILURE(servicesAnswer());

    std::string const answer = shutdown();
    EXPECT_NE(answer.find("ok {\"save:\":\"success\"}"), std::string::npos) << answer;
    EXPECT_EQ(readFile(statusFile()), "save");
    ASSERT_TRUE(mSystem.radiomux().waitOutput(" in Shutdown com.kestro.service.onOff\n"));
    struct stat st {};
    ASSERT_EQ(::lstat(listFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(listFile()).rfind("{\"stations\":[", 0), 0u) << readFile(listFile());
    EXPECT_TRUE(mSystem.radiomux().running());
}

// The status file stands for the platform's status device: a FIFO with a
// reader takes "save" like the device; a FIFO without one, and a link, are a
// failed save that waits for nothing and writes through nothing. The station
// list is saved all the same.
enum class StatusKind { FifoWithoutReader, FifoWithReader, LinkToAFile };

struct StatusCase {
    char const* name;
    StatusKind kind;
    char const* save;
};

void PrintTo(StatusCase const& c, std::ostream* os)
{
    *os << c.name;
}

class E2EHostileStatusFile : public E2EHostileFilesTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(E2EHostileStatusFile, ShutdownIsAnsweredWithoutWaitingAndTheListIsSaved)
{
    std::string const target = mSystem.root() + "/elsewhere";
    int reader = -1;
    switch (GetParam().kind) {
    case StatusKind::FifoWithoutReader:
        ASSERT_EQ(::mkfifo(statusFile().c_str(), 0600), 0);
        break;
    case StatusKind::FifoWithReader:
        ASSERT_EQ(::mkfifo(statusFile().c_str(), 0600), 0);
        reader = ::open(statusFile().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        break;
    case StatusKind::LinkToAFile: {
        int const fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "kept", 4), 4);
        ::close(fd);
    }
        ASSERT_EQ(::symlink(target.c_str(), statusFile().c_str()), 0);
        break;
    }

    std::string const answer = shutdown();
    EXPECT_NE(answer.find(std::string("ok {\"save:\":\"") + GetParam().save + "\"}"), std::string::npos) << answer;
    ASSERT_TRUE(mSystem.radiomux().waitOutput(" in Shutdown com.kestro.service.onOff\n"));
    EXPECT_EQ(readFile(listFile()).rfind("{\"stations\":[", 0), 0u) << readFile(listFile());
    switch (GetParam().kind) {
    case StatusKind::FifoWithoutReader:
        break;
    case StatusKind::FifoWithReader: {
        char text[8] = {};
        EXPECT_EQ(::read(reader, text, sizeof text), 4);
        EXPECT_EQ(std::string(text), "save");
        ::close(reader);
        break;
    }
    case StatusKind::LinkToAFile:
        EXPECT_EQ(readFile(target), "kept");
        break;
    }
    ASSERT_NO_FATAL_FAILURE(servicesAnswer());
}

INSTANTIATE_TEST_SUITE_P(Table, E2EHostileStatusFile,
                         ::testing::Values(StatusCase{"FifoWithoutReader", StatusKind::FifoWithoutReader, "failure"},
                                           StatusCase{"FifoWithReader", StatusKind::FifoWithReader, "success"},
                                           StatusCase{"LinkToAFile", StatusKind::LinkToAFile, "failure"}),
                         [](::testing::TestParamInfo<StatusCase> const& info) { return std::string(info.param.name); });
