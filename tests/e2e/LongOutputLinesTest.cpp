// Lines longer than standard output's stdio buffer, printed while a slow collector holds
// radiomux's standard output (alone, or with standard error in the same pipe): the
// buffer hands such a line to the outlet in pieces. The AM/FM tuner's following-slave
// signals with an unexpected member make radiomux print the member's name whole, so the
// test plays that tuner and names the members as long as it likes. Whatever the
// collector gets is radiomux's lines from their beginnings, each ending with its line
// break (cut only beyond the outlet's kept-rest bound); the lines it does not get are
// counted exactly once in the counts said.
#include "platform/ConsoleOutlet.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ReliabilityRuns.h"
#include "tests/support/Eventually.h"
#include "tests/support/NamelessClient.h"
#include "tests/support/TempPlatformRoot.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::E2EOptions;
using testsupport::E2ESystem;
using testsupport::NamelessClient;

namespace {

constexpr char kAmFmBus[] = "com.kestro.service.TKPTunerFollowingSlave.AMFMTunerXRBDevice";
constexpr char kAmFmPath[] = "/com/kestro/service/TKPTunerFollowingSlave/AMFMTunerXRBDevice";
constexpr char kMemberLine[] = "CVIVIZUTKPTunerFollowingSlaveClient: unexpected member ";
constexpr char kInSignal[] = " in occupationState";
constexpr char kCountHead[] = "radiomux: ";
constexpr char kCountTail[] = " line(s) dropped while ";
constexpr int kLongLines = 300;
// One call that writes a system-log line (and so one standard-error line) every so many.
constexpr int kLinesPerCall = 10;

// A log collector on a pipe of one page: slow, it takes a few hundred bytes every few
// milliseconds; fast, whatever comes as it comes.
class SlowCollector {
public:
    SlowCollector()
    {
        mMade = ::pipe2(mFds, O_CLOEXEC) == 0 && ::fcntl(mFds[1], F_SETPIPE_SZ, 4096) > 0 &&
                ::fcntl(mFds[0], F_SETFL, ::fcntl(mFds[0], F_GETFL) | O_NONBLOCK) == 0;
        if (mMade) {
            mThread = std::thread([this] { run(); });
        }
    }
    ~SlowCollector()
    {
        mStop = true;
        if (mThread.joinable()) {
            mThread.join();
        }
        for (int fd : mFds) {
            if (fd >= 0) {
                (void)::close(fd);
            }
        }
    }
    SlowCollector(SlowCollector const&) = delete;
    SlowCollector& operator=(SlowCollector const&) = delete;

    bool ok() const { return mMade; }
    int writeEnd() const { return mFds[1]; }
    void setSlow(bool slow) { mSlow = slow; }

    // Waits, bounded, until the collector has read everything the pipe held; radiomux
    // finds room for a line's beginning again then. Nothing is proved by it: it only
    // mixes lines that arrive with lines that are dropped.
    void waitEmpty()
    {
        (void)testsupport::eventually(
            [&] {
                int held = 0;
                return ::ioctl(mFds[0], FIONREAD, &held) == 0 && held == 0;
            },
            2000, 1);
    }

    // Everything read so far, the pipe emptied first: it holds whatever was written before.
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mLock);
        take(std::string::npos);
        return mText;
    }

private:
    void run()
    {
        while (!mStop) {
            if (mSlow) {
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    take(256);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            pollfd p{mFds[0], POLLIN, 0};
            (void)::poll(&p, 1, 5);
            std::lock_guard<std::mutex> lock(mLock);
            take(std::string::npos);
        }
    }

    // Reads at most most bytes of what the pipe holds, without waiting.
    void take(size_t most)
    {
        char chunk[65536];
        while (most > 0) {
            ssize_t const n = ::read(mFds[0], chunk, std::min(most, sizeof chunk));
            if (n <= 0) {
                return;
            }
            mText.append(chunk, static_cast<size_t>(n));
            most -= most == std::string::npos ? 0 : static_cast<size_t>(n);
        }
    }

    int mFds[2] = {-1, -1};
    bool mMade = false;
    std::atomic<bool> mSlow{false};
    std::atomic<bool> mStop{false};
    std::mutex mLock;
    std::string mText;
    std::thread mThread;
};

struct LongLineCase {
    char const* name;
    bool sharedPipe; // standard error into the collector's pipe too, else into the output file
    // 12,000 fit the kept rest with room to spare; 22,000 are beyond a pipe's page and the
    // kept rest together, so a line whose beginning arrives is cut.
    size_t nameBytes;
    friend void PrintTo(LongLineCase const& c, std::ostream* os) { *os << c.name; }
};

// The member name of long line i: its number first, so that any piece of it tells which.
std::string memberName(int i, size_t bytes)
{
    char head[16];
    (void)std::snprintf(head, sizeof head, "m%03d-", i);
    return head + std::string(bytes - std::string(head).size(), static_cast<char>('a' + i % 26));
}

std::string memberLine(std::string const& name)
{
    return kMemberLine + name + kInSignal;
}

// A line's start and end, for a failure message.
std::string shortly(std::string const& line)
{
    return line.size() <= 160 ? line
                              : line.substr(0, 120) + "...(" + std::to_string(line.size()) + " bytes)..." +
                                    line.substr(line.size() - 30);
}

// The number of a count line of that stream, or -1 when the line is not one.
long countIn(std::string const& line, std::string const& streamName)
{
    std::string const tail = kCountTail + streamName + " took none";
    std::string const head = kCountHead;
    if (line.compare(0, head.size(), head) != 0 || line.size() <= head.size() + tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return -1;
    }
    std::string const digits = line.substr(head.size(), line.size() - head.size() - tail.size());
    return digits.find_first_not_of("0123456789") == std::string::npos ? std::atol(digits.c_str()) : -1;
}

class E2ELongOutputLinesTest : public E2ETest, public ::testing::WithParamInterface<LongLineCase> {
protected:
    E2EOptions options() const override
    {
        E2EOptions o;
        // The test itself is the AM/FM tuner.
        o.peerRoles = "kv,audiomanager,driverab,ics,mixer,onoff";
        o.startRadiomux = false;
        return o;
    }

    void SetUp() override
    {
        mCollector.reset(new SlowCollector());
        ASSERT_TRUE(mCollector->ok());
        mSystem.radiomux().setStdout(mCollector->writeEnd());
        if (GetParam().sharedPipe) {
            mSystem.radiomux().setStderr(mCollector->writeEnd());
        }
        E2ETest::SetUp();
        // A system-log capture that is a directory: each system-log line radiomux writes
        // fails, and radiomux says so in a line on standard error.
        std::string const capture = mSystem.root() + "/capture-is-a-directory";
        testsupport::makeDirs(capture);
        ::setenv("VQ_SLOG_FILE", capture.c_str(), 1);
        ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
        mSyslogFailure = "pid: " + std::to_string(mSystem.radiomux().pid()) + ": cannot write to syslog: ";
        mAmFm.reset(new NamelessClient(mSystem.busAddress()));
        ASSERT_TRUE(mAmFm->ok() && mAmFm->take(kAmFmBus));
        ASSERT_TRUE(followed(kAmFmPath));
    }

    // Writes one system-log line, so one standard-error line, before it is answered; an
    // answer also tells that radiomux's dispatcher has taken every signal routed before.
    bool syslogLine()
    {
        ++mErrorLines;
        return mSystem.bus()
            .invoke(E2ESystem::kTunerControlBus, "requestSetFrequencyLabel", "{\"label\":\"no such label\"}", 10000)
            .answered;
    }

    // A short line on standard output naming mark, then one on standard error.
    bool shortPair(std::string const& mark)
    {
        ++mOutputLines;
        return mAmFm->emit(kAmFmPath, "occupationState", ("{\"" + mark + "\":1}").c_str()) && syslogLine();
    }

    // A short pair; where it ends in what the collector read after from, npos when one of
    // its lines did not arrive.
    size_t markPair(std::string const& mark, size_t from)
    {
        if (!shortPair(mark)) {
            return std::string::npos;
        }
        std::string const text = mCollector->text();
        std::string const line = memberLine(mark) + "\n";
        size_t at = text.find(line, from);
        while (at != std::string::npos && at > 0 && text[at - 1] != '\n') {
            at = text.find(line, at + 1);
        }
        if (at == std::string::npos) {
            return std::string::npos;
        }
        size_t const end = at + line.size();
        if (!GetParam().sharedPipe) {
            return end;
        }
        size_t error = text.find("\n" + mSyslogFailure, end - 1);
        if (error == std::string::npos) {
            return std::string::npos;
        }
        size_t const errorEnd = text.find('\n', error + 1);
        return errorEnd == std::string::npos ? std::string::npos : errorEnd + 1;
    }

    std::unique_ptr<SlowCollector> mCollector;
    std::unique_ptr<NamelessClient> mAmFm;
    std::string mSyslogFailure;
    // The lines radiomux was made to print on each stream since the window opened.
    long mOutputLines = 0;
    long mErrorLines = 0;
};

} // namespace

TEST_P(E2ELongOutputLinesTest, LinesArriveFromTheirBeginningsAndTheRestAreCountedOnce)
{
    size_t const bound = qnx::ConsoleOutlet::kMaxKept;
    // The start-up's own lines come first: the device thread prints the linking switches
    // the device reports at its connection (three lines) and after the start-up sent them
    // again at about 7 s (two more); one of them in the window would be a line the test
    // did not make.
    auto switchLines = [&] {
        std::string const text = mCollector->text();
        int lines = 0;
        for (size_t at = text.find("SwitchUpdate "); at != std::string::npos; at = text.find("SwitchUpdate ", at + 1)) {
            ++lines;
        }
        return lines;
    };
    ASSERT_TRUE(testsupport::eventually([&] { return switchLines() >= 5; }, 20000))
        << "the start-up's switch lines did not all come:\n"
        << shortly(mCollector->text());
    // The window opens once a mark pair arrived: both outlets have said every count and
    // handed every kept rest over before it. (Marks sent before radiomux knew the tuner's
    // owner come in order before a later one.)
    size_t start = std::string::npos;
    for (int k = 1; k <= 20 && start == std::string::npos; ++k) {
        start = markPair("windowOpens" + std::to_string(k), 0);
    }
    ASSERT_NE(start, std::string::npos) << "no mark pair arrived:\n" << shortly(mCollector->text());
    mOutputLines = 0;
    mErrorLines = 0;

    mCollector->setSlow(true);
    std::vector<std::string> lines;
    for (int i = 0; i < kLongLines; ++i) {
        std::string const name = memberName(i, GetParam().nameBytes);
        lines.push_back(memberLine(name));
        ++mOutputLines;
        ASSERT_TRUE(mAmFm->queue(kAmFmPath, "occupationState", ("{\"" + name + "\":1}").c_str()));
        if (i % kLinesPerCall == kLinesPerCall - 1) {
            ASSERT_TRUE(mAmFm->roundTrip());
            ASSERT_TRUE(syslogLine()) << "radiomux did not answer while its collector read slowly";
            // A short line takes the count of the lines dropped so far: once it is read, the
            // pipe's one page is free for the next long line's beginning.
            mCollector->waitEmpty();
            ASSERT_TRUE(shortPair("pace" + std::to_string(i))) << "radiomux did not answer";
            mCollector->waitEmpty();
        }
    }
    mCollector->setSlow(false);

    // The window closes once a mark pair arrived after it: every line printed before was
    // handed over whole, cut or counted by then.
    size_t end = std::string::npos;
    for (int k = 1; k <= 20 && end == std::string::npos; ++k) {
        end = markPair("windowCloses" + std::to_string(k), start);
    }
    std::string const text = mCollector->text();
    ASSERT_NE(end, std::string::npos) << "no mark pair arrived after the long lines:\n" << shortly(text.substr(start));

    long outputArrived = 0;
    long outputCounted = 0;
    long errorArrived = 0;
    long errorCounted = 0;
    long whole = 0;
    long cut = 0;
    int lastLong = -1;
    std::vector<std::string> wrong;
    size_t at = start;
    while (at < end) {
        size_t const lineEnd = text.find('\n', at);
        std::string const line = text.substr(at, lineEnd - at);
        at = lineEnd + 1;
        long count = -1;
        if (line.compare(0, sizeof kMemberLine - 1, kMemberLine) == 0) {
            std::string const member = line.substr(sizeof kMemberLine - 1);
            bool const shortMark = member.compare(0, 12, "windowCloses") == 0 || member.compare(0, 4, "pace") == 0;
            if (shortMark && line == memberLine(member.substr(0, member.find(' ')))) {
                ++outputArrived;
                continue;
            }
            int const i = member.size() >= 4 && member[0] == 'm' ? std::atoi(member.substr(1, 3).c_str()) : -1;
            if (i <= lastLong || i >= kLongLines || member.compare(0, 5, memberName(i, 5)) != 0) {
                wrong.push_back("not a line of its own or out of order: " + shortly(line));
                continue;
            }
            lastLong = i;
            std::string const& full = lines[static_cast<size_t>(i)];
            if (line == full) {
                ++whole;
            } else if (full.size() + 1 > bound && line.size() + 1 + 64 >= bound && line.size() < full.size() &&
                       full.compare(0, line.size(), line) == 0) {
                ++cut;
            } else {
                wrong.push_back("torn: " + shortly(line));
                continue;
            }
            ++outputArrived;
        } else if ((count = countIn(line, "standard output")) >= 0) {
            outputCounted += count;
        } else if ((count = countIn(line, "standard error")) >= 0 && GetParam().sharedPipe) {
            errorCounted += count;
        } else if (GetParam().sharedPipe && line.compare(0, mSyslogFailure.size(), mSyslogFailure) == 0 &&
                   line == mSyslogFailure + "Is a directory") {
            ++errorArrived;
        } else {
            wrong.push_back("none of the lines the test made radiomux print: " + shortly(line));
        }
    }
    std::string problems;
    for (size_t i = 0; i < wrong.size() && i < 8; ++i) {
        problems += wrong[i] + "\n";
    }
    std::string const figures = "whole " + std::to_string(whole) + ", cut " + std::to_string(cut) + ", wrong " +
                                std::to_string(wrong.size()) + ", standard output: " + std::to_string(mOutputLines) +
                                " printed, " + std::to_string(outputArrived) + " arrived, " +
                                std::to_string(outputCounted) + " counted dropped";
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " lines arrived wrong (" << figures << "), the first:\n" << problems;
    EXPECT_EQ(outputArrived + outputCounted, mOutputLines) << figures;
    // A run that dropped every line would balance the figures too; the collector reads
    // all along, so long lines reach it (whole or cut), and so do standard-error lines.
    EXPECT_GT(whole + cut, 0) << "no long line arrived (" << figures << ")";
    if (GetParam().sharedPipe) {
        EXPECT_EQ(errorArrived + errorCounted, mErrorLines)
            << "standard error: " << mErrorLines << " printed, " << errorArrived << " arrived, " << errorCounted
            << " counted dropped";
        EXPECT_GT(errorArrived, 0) << "no standard-error line arrived: " << mErrorLines << " printed, " << errorCounted
                                   << " counted dropped";
    }
    reliability::figure(std::string("long_lines_whole_") + GetParam().name, static_cast<double>(whole));
    reliability::figure(std::string("long_lines_cut_") + GetParam().name, static_cast<double>(cut));
    reliability::figure(std::string("long_lines_counted_") + GetParam().name, static_cast<double>(outputCounted));
    EXPECT_TRUE(mSystem.radiomux().running());
}

INSTANTIATE_TEST_SUITE_P(Outlets, E2ELongOutputLinesTest,
                         ::testing::Values(LongLineCase{"OutputAlone12000", false, 12000},
                                           LongLineCase{"SharedPipe12000", true, 12000},
                                           LongLineCase{"OutputAlone22000", false, 22000},
                                           LongLineCase{"SharedPipe22000", true, 22000}),
                         [](::testing::TestParamInfo<LongLineCase> const& info) { return info.param.name; });
