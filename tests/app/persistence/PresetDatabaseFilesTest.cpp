// The preset database file where something other than a plain file was put:
// a link is not followed (its target stays as it was), and a FIFO fails the
// connection instead of holding the thread that connects.
#include "PresetTestSupport.h"

#include "app/persistence/CDabPresetPersistency.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

enum class Kind { Fifo, LinkToAFile };

class PresetDatabaseFiles : public ::testing::TestWithParam<Kind> {
protected:
    presettest::PresetDirectory mDir;
};

TEST_P(PresetDatabaseFiles, ConnectionFailsWithoutWaitingAndTouchesNothing)
{
    std::string const target = mDir.dbFile() + ".elsewhere";
    if (GetParam() == Kind::Fifo) {
        ASSERT_EQ(::mkfifo(mDir.dbFile().c_str(), 0600), 0);
    } else {
        int const fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_EQ(::symlink(target.c_str(), mDir.dbFile().c_str()), 0);
    }
    // On a thread of its own, so that a connection that waits fails the test
    // (the thread is left behind; the process ends with the test).
    auto result = std::make_shared<std::promise<unsigned int>>();
    std::future<unsigned int> done = result->get_future();
    std::thread([result] {
        CDabPresetPersistency db;
        result->set_value(db.connectDB());
        (void)db.disconnectDB();
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "connectDB waits";
    EXPECT_EQ(done.get(), 1u);
    struct stat st {};
    if (GetParam() == Kind::LinkToAFile) {
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0); // SQLite wrote nothing into the link's target
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PresetDatabaseFiles, ::testing::Values(Kind::Fifo, Kind::LinkToAFile),
                         [](::testing::TestParamInfo<Kind> const& info) {
                             return std::string(info.param == Kind::Fifo ? "Fifo" : "LinkToAFile");
                         });

} // namespace
