// Files the service-IPC library finds through the environment (the session-bus
// address file, the system-log copy) where a FIFO was put: neither is waited
// on nor read or written.
#include "tests/framework/FrameworkTestSupport.h"
#include "vivizu/NSysDep.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Each table row names an environment variable, a library call that uses the file it points to,
// and a check that a plain file works. The test first puts a FIFO at the path and runs the call on
// a separate thread, then removes the FIFO and runs the check on the same path.
struct EnvFileCase {
    const char* name;
    const char* variable;
    std::function<void()> use;
    // What a good file must hold afterwards (a written file) or make happen.
    std::function<bool(const std::string& path)> tookGoodFile;
};

void PrintTo(const EnvFileCase& c, std::ostream* os)
{
    *os << c.name;
}

const EnvFileCase kCases[] = {
    {"AddressFile", "DBUS_SCRIPT_FILE_NAME",
     [] {
         // An address already in the environment could make the file unnecessary, so it is removed
         // first.
         unsetenv("DBUS_SESSION_BUS_ADDRESS");
         NSysDep::VIVIZU_setEnvironmentVariable();
     },
     [](const std::string& path) {
         // The temporary stream closes at the end of this statement, so the line is on disk before
         // the library reads it.
         std::ofstream(path) << "DBUS_SESSION_BUS_ADDRESS='unix:path=/run/bus';\n";
         unsetenv("DBUS_SESSION_BUS_ADDRESS");
         NSysDep::VIVIZU_setEnvironmentVariable();
         return NSysDep::VIVIZU_getenv("DBUS_SESSION_BUS_ADDRESS") == "unix:path=/run/bus";
     }},
    {"SystemLogCopy", "VQ_SLOG_FILE", [] { NSysDep::VIVIZU_slog(2, "%s", "line for the copy"); },
     [](const std::string& path) {
         NSysDep::VIVIZU_slog(2, "%s", "line for the copy");
         return testsupport::readFile(path).find("line for the copy") != std::string::npos;
     }},
};

class EnvironmentFile : public ::testing::TestWithParam<EnvFileCase> {};

TEST_P(EnvironmentFile, FifoIsNotWaitedOnAndAPlainFileStillServes)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("named");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    setenv(GetParam().variable, path.c_str(), 1);
    auto done = std::make_shared<testsupport::Event>();
    const std::function<void()> use = GetParam().use;
    // Detached, so a call stuck on the FIFO fails the wait below instead of blocking a join. The
    // thread shares ownership of the event and may outlive the test body.
    std::thread([done, use] {
        use();
        done->set();
    }).detach();
    ASSERT_TRUE(done->wait()) << "the FIFO is waited on";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_TRUE(GetParam().tookGoodFile(path));
}

INSTANTIATE_TEST_SUITE_P(Table, EnvironmentFile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EnvFileCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
