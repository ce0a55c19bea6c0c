// The station-list file is replaced through a temporary copy beside it
// ("dab.pers.radiomux-copy." and six characters of mkstemp's alphabet), locked
// by its writer until it is renamed over the file. A process ended between the
// two leaves that copy behind; the next start removes such copies of its own
// that no live writer holds, and nothing else of the directory. The counts of
// copies before and after a start are printed as "figure NAME VALUE" lines.
#include "tests/e2e/E2EFixture.h"
#include "tests/support/Eventually.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

using testsupport::E2ESystem;
using testsupport::eventually;
using testsupport::readFile;

namespace {

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
constexpr char const* kListText = "{\"stations\":[]}";
// What a writer has put into its copy so far.
constexpr char const* kCutShortText = "{\"stations\":[{\"fl";

// The services of dabsim's canned band, both of its ensembles.
char const* const kBandLabels[] = {"BBC Radio 1", "BBC Radio 2",    "BBC Radio 3", "BBC Radio 4",
                                   "Classic FM",  "Absolute Radio", "talkSPORT",   "Jazz FM"};

bool holdsWholeBand(std::string const& text)
{
    for (char const* label : kBandLabels) {
        if (text.find(label) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// Names that are the writer's temporary copies.
bool isWriterCopyName(std::string const& name)
{
    static char const kPrefix[] = "dab.pers.radiomux-copy.";
    if (name.size() != sizeof kPrefix - 1 + 6 || name.compare(0, sizeof kPrefix - 1, kPrefix) != 0) {
        return false;
    }
    for (size_t i = sizeof kPrefix - 1; i < name.size(); ++i) {
        char const c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

void writeText(std::string const& path, std::string const& text, mode_t mode = 0644)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
    ::close(fd);
}

class E2EListFileLeftoversTest : public E2ETest {
protected:
    std::string dir() const { return mSystem.root() + "/usr/var/dab"; }
    std::string listFile() const { return dir() + "/dab.pers"; }

    // This user's plain files with a copy's name in the directory.
    std::vector<std::string> writerCopies() const
    {
        std::vector<std::string> found;
        DIR* d = ::opendir(dir().c_str());
        if (d == nullptr) {
            return found;
        }
        while (dirent const* e = ::readdir(d)) {
            struct stat st {};
            std::string const name = e->d_name;
            if (isWriterCopyName(name) && ::lstat((dir() + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_uid == ::geteuid()) {
                found.push_back(name);
            }
        }
        ::closedir(d);
        return found;
    }

    // The engine's station list as "getProperties" answers it, which is the
    // list a "shutdown" writes, in the same form.
    std::string engineList() { return station("getProperties", "{\"props\":[\"informationStationList\"]}").result; }
    static std::string asProperty(std::string const& fileText)
    {
        return "{\"informationStationList\":" + fileText + "}";
    }

    static void figure(char const* name, size_t value) { std::printf("figure %s %zu\n", name, value); }
};

// A lock taken as the writer takes it on its copy, held until the object goes.
class HeldCopy {
public:
    HeldCopy(std::string const& path, std::string const& text)
    {
        mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        mHeld = mFd >= 0 && ::flock(mFd, LOCK_EX) == 0 &&
                ::write(mFd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    ~HeldCopy() { release(); }
    HeldCopy(HeldCopy const&) = delete;
    HeldCopy& operator=(HeldCopy const&) = delete;

    bool held() const { return mHeld; }
    // The writer ends before its rename: the lock goes with its descriptor.
    void release()
    {
        if (mFd >= 0) {
            ::close(mFd);
        }
        mFd = -1;
        mHeld = false;
    }

private:
    int mFd = -1;
    bool mHeld = false;
};

// radiomux is started by the test, once the directory is prepared.
class E2EListFileLeftoversAtStart : public E2EListFileLeftoversTest {
protected:
    testsupport::E2EOptions options() const override
    {
        testsupport::E2EOptions o;
        o.startRadiomux = false;
        return o;
    }
};

enum class Kind { File, Directory, Link, Fifo, OtherUsersFile };

struct Entry {
    char const* name;
    Kind kind;
    bool removed;
};

// Copies the writer left, then an operator's files beside the list, names
// that only look like a copy and entries with a copy's name that are no plain
// file of this user.
Entry const kEntries[] = {
    {"dab.pers.radiomux-copy.Ab3xYz", Kind::File, true},
    {"dab.pers.radiomux-copy.000000", Kind::File, true},
    {"dab.pers.radiomux-copy.zZzZzZ", Kind::File, true},
    {"dab.pers.radiomux-copy.q1W2e3", Kind::File, true},
    {"dab.pers.backup", Kind::File, false},
    {"dab.pers.old", Kind::File, false},
    {"dab.pers.2024ab", Kind::File, false},
    {"dab.pers.Ab3xYz", Kind::File, false},
    {"dab.pers.000000", Kind::File, false},
    {"dab.pers.1234567", Kind::File, false},
    {"dab.pers.12345", Kind::File, false},
    {"dab.pers.tmp", Kind::File, false},
    {"dab.pers.bak", Kind::File, false},
    {"dab.pers.abc-ef", Kind::File, false},
    {"dab.pers.abc.ef", Kind::File, false},
    {"dab.persXabcdef", Kind::File, false},
    {"xdab.pers.abcdef", Kind::File, false},
    {"dab.pers.abcdef.bak", Kind::File, false},
    {"other.abcdef", Kind::File, false},
    {"dab.pers.radiomux-copy.1234567", Kind::File, false},
    {"dab.pers.radiomux-copy.12345", Kind::File, false},
    {"dab.pers.radiomux-copy.abc-ef", Kind::File, false},
    {"dab.pers.radiomux-copy.abc.ef", Kind::File, false},
    {"dab.pers.radiomux-copyXabcdef", Kind::File, false},
    {"dab.pers.radiomux-copy.abcdef.bak", Kind::File, false},
    {"dab.persXradiomux-copy.abcdef", Kind::File, false},
    {"xdab.pers.radiomux-copy.abcdef", Kind::File, false},
    {"other.radiomux-copy.abcdef", Kind::File, false},
    {"dab.pers.radiomux-copy.dir123", Kind::Directory, false},
    {"dab.pers.radiomux-copy.link12", Kind::Link, false},
    {"dab.pers.radiomux-copy.fifo12", Kind::Fifo, false},
    {"dab.pers.radiomux-copy.theirs", Kind::OtherUsersFile, false},
};

} // namespace

TEST_F(E2EListFileLeftoversAtStart, OnlyTheWritersOwnCopiesAreRemoved)
{
    std::string const outside = mSystem.root() + "/outside";
    ASSERT_NO_FATAL_FAILURE(writeText(outside, "outside"));
    ASSERT_NO_FATAL_FAILURE(writeText(listFile(), kListText));
    // Another user's file can only be planted with the rights to give it away.
    bool const canChown = ::geteuid() == 0;
    for (Entry const& e : kEntries) {
        std::string const path = dir() + "/" + e.name;
        switch (e.kind) {
        case Kind::File:
            ASSERT_NO_FATAL_FAILURE(writeText(path, e.removed ? kCutShortText : e.name));
            break;
        case Kind::OtherUsersFile:
            if (canChown) {
                ASSERT_NO_FATAL_FAILURE(writeText(path, e.name));
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
            }
            break;
        case Kind::Directory:
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
            ASSERT_NO_FATAL_FAILURE(writeText(path + "/inside", "inside"));
            break;
        case Kind::Link:
            ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
            break;
        case Kind::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        }
    }
    size_t const before = writerCopies().size();
    figure("leftover_list_copies_before_start", before);

    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    // The station service comes once the engine has started.
    ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
    EXPECT_TRUE(mSystem.waitTrace("4 leftover copies of the station-list file removed")) << mSystem.traceLog();

    size_t const after = writerCopies().size();
    figure("leftover_list_copies_after_start", after);
    for (Entry const& e : kEntries) {
        SCOPED_TRACE(e.name);
        std::string const path = dir() + "/" + e.name;
        struct stat st {};
        int const rc = ::lstat(path.c_str(), &st);
        if (e.removed) {
            EXPECT_NE(rc, 0) << "kept";
            continue;
        }
        if (e.kind == Kind::OtherUsersFile && !canChown) {
            continue;
        }
        EXPECT_EQ(rc, 0) << "removed";
        if (rc != 0) {
            continue;
        }
        switch (e.kind) {
        case Kind::File:
        case Kind::OtherUsersFile:
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(readFile(path), e.name);
            break;
        case Kind::Directory:
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(readFile(path + "/inside"), "inside");
            break;
        case Kind::Link:
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            break;
        case Kind::Fifo:
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            break;
        }
    }
    EXPECT_EQ(readFile(outside), "outside");
    EXPECT_EQ(readFile(listFile()), kListText);
    EXPECT_EQ(after, 0u);
    EXPECT_TRUE(mSystem.radiomux().running());
}

// An instance that is still leaving may be writing its copy while the next one
// starts (a lost bus ends the process, and the system starts it again at once).
// The test holds a copy's lock as that writer does: the sweep leaves the copy
// as it is and takes the abandoned ones beside it; once the writer has gone
// without renaming it, the next start takes it too.
TEST_F(E2EListFileLeftoversAtStart, CopyHeldByALiveWriterStaysUntilItsWriterEnds)
{
    ASSERT_NO_FATAL_FAILURE(writeText(listFile(), kListText));
    std::string const heldName = "dab.pers.radiomux-copy.HeLd42";
    HeldCopy held(dir() + "/" + heldName, kCutShortText);
    ASSERT_TRUE(held.held());
    ASSERT_NO_FATAL_FAILURE(writeText(dir() + "/dab.pers.radiomux-copy.G0ne01", kCutShortText));
    ASSERT_NO_FATAL_FAILURE(writeText(dir() + "/dab.pers.radiomux-copy.G0ne02", kCutShortText));
    figure("leftover_list_copies_before_start", writerCopies().size());

    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
    EXPECT_TRUE(mSystem.waitTrace("2 leftover copies of the station-list file removed")) << mSystem.traceLog();
    EXPECT_TRUE(mSystem.waitTrace(heldName + " is held by a writer; left")) << mSystem.traceLog();
    figure("leftover_list_copies_after_start", writerCopies().size());
    EXPECT_EQ(writerCopies(), std::vector<std::string>{heldName});
    EXPECT_EQ(readFile(dir() + "/" + heldName), kCutShortText);
    EXPECT_EQ(readFile(listFile()), kListText);

    held.release();
    ASSERT_NE(mSystem.radiomux().kill(), -1);
    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
    EXPECT_TRUE(mSystem.waitTrace("1 leftover copies of the station-list file removed")) << mSystem.traceLog();
    figure("leftover_list_copies_after_the_writer_ended", writerCopies().size());
    EXPECT_TRUE(writerCopies().empty());
    EXPECT_EQ(readFile(listFile()), kListText);
    EXPECT_TRUE(mSystem.radiomux().running());
}

// A process that ends while it writes the copy: the file-size limit ends it at
// the copy's first bytes past the limit, between the copy's creation and its
// rename, as a kill or a power loss would. The list file keeps the last whole
// save, and the next start removes the copy.
TEST_F(E2EListFileLeftoversTest, CopyOfAWriterEndedMidWayIsRemovedAtTheNextStart)
{
    ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
    ASSERT_TRUE(mSystem.peers().awaitCalls("onoff", "registerShutdown", 1));
    EXPECT_EQ(mSystem.bus().invoke(E2ESystem::kStationBus, "requestForceUpdate", "{\"updateId\":2}").result, kSuccess);
    // The device sends its band as one list per ensemble, and the engine takes in
    // each on its own: a save between the two holds half of the band.
    std::string list;
    ASSERT_TRUE(eventually([&] { return holdsWholeBand(list = engineList()); })) << list;
    std::string answer = mSystem.peers().command("shutdown 5000");
    ASSERT_NE(answer.find("ok {\"save:\":\"success\"}"), std::string::npos) << answer;
    ASSERT_TRUE(mSystem.radiomux().waitOutput(" in Shutdown com.kestro.service.onOff\n"));
    std::string const saved = readFile(listFile());
    ASSERT_EQ(asProperty(saved), list);
    ASSERT_EQ(writerCopies().size(), 0u);

    // Small enough for the list, large enough for the four bytes of the status file.
    rlimit const fileSize{64, RLIM_INFINITY};
    rlimit const noCore{0, 0};
    // Another write past the limit that comes first (a system-log line of a handler
    // slowed by a busy machine) ends the process before the copy exists; such a round
    // proves nothing and is run again.
    std::vector<std::string> left;
    for (int round = 1; round <= 5 && left.empty(); ++round) {
        if (round > 1) {
            ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
            ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
            ASSERT_TRUE(mSystem.peers().awaitCalls("onoff", "registerShutdown", round));
        }
        // A started engine takes the band from the device anew, one ensemble after
        // the other: the round saves the same list only once the whole band is in.
        ASSERT_TRUE(eventually([&] { return (list = engineList()) == asProperty(saved); })) << list;
        ASSERT_EQ(::prlimit(mSystem.radiomux().pid(), RLIMIT_CORE, &noCore, nullptr), 0);
        ASSERT_EQ(::prlimit(mSystem.radiomux().pid(), RLIMIT_FSIZE, &fileSize, nullptr), 0);
        answer = mSystem.peers().command("shutdown 5000");
        ASSERT_EQ(mSystem.radiomux().waitExit(10000), 128 + SIGXFSZ) << answer << mSystem.radiomux().output();
        left = writerCopies();
    }
    figure("leftover_list_copies_before_start", left.size());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(readFile(dir() + "/" + left[0]), saved.substr(0, 64));
    EXPECT_EQ(readFile(listFile()), saved);

    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
    EXPECT_TRUE(mSystem.waitTrace("1 leftover copies of the station-list file removed")) << mSystem.traceLog();
    figure("leftover_list_copies_after_start", writerCopies().size());
    EXPECT_EQ(writerCopies().size(), 0u);
    EXPECT_EQ(readFile(listFile()), saved);
}
