// Files named on the command line or fixed by the platform (options files,
// configuration files, trace settings files, the trace registration device)
// where a FIFO was put instead: the reader neither waits for the other end
// nor reads the FIFO, and tells it apart from a good file.
#include "tests/framework/FrameworkTestSupport.h"
#include "tests/framework/trace/TraceTestSupport.h"

#include "framework/CVQConfigFileParser.h"
#include "framework/VQCommandLineOptions.h"
#include "framework/trace/CVQTraceScopeManager.h"

#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

CVQTraceScopeDef gsTraceServerScopeDef_hostile_CFile_read("hostile_CFile", "read");

class Recorder : public CVQConfigFileParser::ICallback {
public:
    bool processConfigFileEntry(unsigned short, char const* line) override
    {
        mLines.emplace_back(line);
        return true;
    }
    std::vector<std::string> mLines;
};

// Owns an argument list in argv form for setStartupArguments.
class Arguments {
public:
    explicit Arguments(std::vector<std::string> args) : mArgs(std::move(args))
    {
        for (auto& a : mArgs) {
            mArgv.push_back(&a[0]);
        }
        mArgv.push_back(nullptr);
        VQCommandLineOptions::setStartupArguments(static_cast<int>(mArgs.size()), mArgv.data());
    }

private:
    std::vector<std::string> mArgs;
    std::vector<char*> mArgv;
};

// One reader of a file by a fixed or configured name. read() runs the reader
// on path and tells whether it took the file; good is what a real file holds.
struct ReaderCase {
    const char* name;
    const char* relativePath; // below the platform root
    std::string good;
    // The reader on path; true when it read the file as a good one.
    std::function<bool(const std::string& path)> read;
    // The reader may run a second time in the process (the argument list is
    // built only once).
    bool again;
};

void PrintTo(const ReaderCase& c, std::ostream* os)
{
    *os << c.name;
}

bool parseConfig(const std::string& path)
{
    Recorder recorder;
    CVQConfigFileParser parser;
    parser.addSectionCallback("ALPHA", 1, &recorder);
    return parser.parse(path.c_str()) && recorder.mLines == std::vector<std::string>{"a=1"};
}

bool readOptionsFile(const std::string& path)
{
    Arguments args({"radiomux", "@" + path});
    return VQCommandLineOptions::getARGC() == 3 && std::string(VQCommandLineOptions::getARG(2)) == "--from-file";
}

bool loadTraceSettings(const std::string& path)
{
    CVQTraceHelper::getInstance().setProcessName("radiomux");
    return CVQTraceScopeManager::getInstance().loadTextPersistence(path.c_str()) &&
           gsTraceServerScopeDef_hostile_CFile_read.mFilter.load() == 0x42;
}

bool registerAtTraceServer(const std::string&)
{
    CVQTraceChannel channel("radiomux");
    return channel.connect();
}

const ReaderCase kReaders[] = {
    {"ConfigFile", "/cfg/settings.cfg", "[ALPHA]\na=1\n", parseConfig, true},
    {"OptionsFile", "/cfg/options", "[COMMANDLINE]\n--from-file\n", readOptionsFile, false},
    {"TraceSettingsFile", "/cfg/trace.tp", "VQTracePersistence 1.1.0\nhostile_ 42 01\n", loadTraceSettings, true},
    // The registration device is a resource manager; a FIFO there is no
    // server, and nobody reads it.
    {"TraceRegisterDevice", "/dev/kt7trace/register", "", registerAtTraceServer, false},
};

enum class Fifo { WithoutOtherEnd, WithIdleWriter };

class HostileSettingsFile : public TraceRootTest, public ::testing::WithParamInterface<std::tuple<ReaderCase, Fifo>> {
protected:
    void SetUp() override
    {
        TraceRootTest::SetUp();
        ASSERT_EQ(::mkdir((mRoot + "/cfg").c_str(), 0700), 0);
    }

    // Runs the reader on a thread of its own; false when it did not return
    // within the bound (a blocked thread is left behind: the process ends with
    // the test).
    static bool returns(const ReaderCase& reader, const std::string& path, bool& took)
    {
        auto done = std::make_shared<testsupport::Event>();
        auto result = std::make_shared<bool>(false);
        std::thread([done, result, reader, path] {
            *result = reader.read(path);
            done->set();
        }).detach();
        if (!done->wait()) {
            return false;
        }
        took = *result;
        return true;
    }
};

TEST_P(HostileSettingsFile, FifoIsNeitherWaitedOnNorRead)
{
    const ReaderCase& reader = std::get<0>(GetParam());
    const std::string path = mRoot + reader.relativePath;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    int other = -1;
    if (std::get<1>(GetParam()) == Fifo::WithIdleWriter) {
        // Opened for reading and writing so that it holds both ends without
        // waiting; it writes good content the reader must not take.
        other = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(other, 0);
        if (!reader.good.empty()) {
            ASSERT_EQ(::write(other, reader.good.data(), reader.good.size()), ssize_t(reader.good.size()));
        }
    }
    bool took = true;
    ASSERT_TRUE(returns(reader, path, took)) << "the reader waits on the FIFO";
    EXPECT_FALSE(took);
    if (other >= 0) {
        if (!reader.good.empty()) {
            // What was put into the FIFO is still there: nothing read it.
            std::string rest(reader.good.size() + 1, '\0');
            EXPECT_EQ(::read(other, &rest[0], rest.size()), ssize_t(reader.good.size()));
        }
        ::close(other);
    }
    // The same reader still takes a good file at that name.
    if (reader.again) {
        ASSERT_EQ(::unlink(path.c_str()), 0);
        std::ofstream(path, std::ios::binary) << reader.good;
        took = false;
        ASSERT_TRUE(returns(reader, path, took));
        EXPECT_TRUE(took);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileSettingsFile,
                         ::testing::Combine(::testing::ValuesIn(kReaders),
                                            ::testing::Values(Fifo::WithoutOtherEnd, Fifo::WithIdleWriter)),
                         [](const ::testing::TestParamInfo<std::tuple<ReaderCase, Fifo>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Fifo::WithoutOtherEnd ? "_FifoWithoutOtherEnd"
                                                                                      : "_FifoWithIdleWriter");
                         });

} // namespace
