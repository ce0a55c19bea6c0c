/*
 * Runs a private system around the radiomux program for end-to-end tests: a temporary root
 * directory, its own D-Bus daemon, a service broker, a trace server and the simulated device side.
 * E2ESystem::start brings these up in a fixed order and radiomux last; the destructor resumes a
 * stalled bus, kills radiomux and then ends the trace server. Child processes started here go
 * through spawnTo and are ended and reaped by endProcess, which share a pid and a pidfd. What the
 * processes write lands in files that tests poll for text, while device traffic is read from the
 * log dabsim keeps. E2ETest wraps one such system per test.
 */
#include "tests/e2e/E2EFixture.h"

#include "platform/PlatformPaths.h"
#include "tests/support/Eventually.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

extern char** environ;

namespace testsupport {

namespace {

std::string binary(char const* relative)
{
    return std::string(RADIOMUX_BINARY_DIR) + "/" + relative;
}

// Spawns argv in workDir (empty: here) with stdin from inFd (-1: /dev/null) and
// stdout and stderr into outPath; stdout into stdoutFd, stderr into stderrFd instead
// when given. The environment is this process's, or env when given.
pid_t spawnTo(std::vector<std::string> const& args, std::string const& workDir, int inFd, std::string const& outPath,
              int stdoutFd = -1, char* const* env = nullptr, int stderrFd = -1)
{
    // Opened in the parent, before the child's change of directory, so a relative outPath is
    // resolved against this process's directory. The close-on-exec flag applies to this descriptor
    // only: the copies made by dup2 lose it, so the child keeps just 0, 1 and 2. An existing file
    // is emptied.
    int const out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, inFd, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // The file is created even when both streams go elsewhere; a stream without a descriptor of
    // its own still lands in it.
    posix_spawn_file_actions_adddup2(&actions, stdoutFd >= 0 ? stdoutFd : out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stderrFd >= 0 ? stderrFd : out, STDERR_FILENO);
    if (!workDir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    }
    // posix_spawn wants writable char pointers, so they point into a copy. The copy is complete
    // before the first pointer is taken and outlives the call.
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and leaves pid meaningless on failure, hence the
    // test of rc rather than of pid. argv[0] is taken as a path, without a PATH search.
    int const rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env != nullptr ? env : environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    return rc == 0 ? pid : -1;
}

// SIGKILL (after SIGTERM and a bound when gentle), reap; the exit status, 128 + signal, -1.
int endProcess(pid_t& pid, int& pidFd, bool gentle)
{
    if (pid <= 0) {
        return -1;
    }
    // A pidfd becomes readable when its process ends, so the poll waits for the exit itself, for
    // at most 5 seconds. Without a pidfd there is nothing to wait on and SIGKILL follows at once.
    // The child stays unreaped until waitpid below, so its pid cannot pass to another process
    // between the signals.
    if (gentle) {
        (void)::kill(pid, SIGTERM);
        pollfd p{pidFd, POLLIN, 0};
        if (pidFd < 0 || ::poll(&p, 1, 5000) <= 0) {
            (void)::kill(pid, SIGKILL);
        }
    } else {
        (void)::kill(pid, SIGKILL);
    }
    int status = 0;
    int result = -1;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with status 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
    result = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    if (pidFd >= 0) {
        ::close(pidFd);
    }
    // Both are the caller's variables. Clearing them makes a second call return -1 at the top
    // instead of signalling a pid that may since belong to someone else.
    pidFd = -1;
    pid = -1;
    return result;
}

} // namespace

// Each pass searches the whole file, so text that was there before the call satisfies the wait at
// once.
bool waitFileContains(std::string const& path, std::string const& text, int timeoutMs)
{
    // A file has no event to wait on; it is read again shortly.
    return eventually([&] { return readFile(path).find(text) != std::string::npos; }, timeoutMs, 10);
}

// ---- RadiomuxProcess ----

RadiomuxProcess::~RadiomuxProcess()
{
    (void)kill();
}

// Starts one process at a time: while mPid is set, a further start is refused and changes nothing.
// kill or a successful waitExit clears it, after which the same object can start again.
bool RadiomuxProcess::start(std::string const& executable, std::string const& workDir,
                            std::vector<std::string> const& args)
{
    if (mPid > 0) {
        return false;
    }
    // Every start gets a file of its own (radiomux-1.out, then radiomux-2.out), so a restart does
    // not overwrite the output of the run before.
    mOutputPath = workDir + "/radiomux-" + std::to_string(++mStarts) + ".out";
    // Launcher words come first, so when there are any, the first of them is the program spawned
    // and the executable becomes one of its arguments.
    std::vector<std::string> all = mLauncher;
    all.push_back(executable);
    all.insert(all.end(), args.begin(), args.end());
    // This process's environment with the session bus replaced, when one is set.
    std::vector<std::string> environment;
    std::vector<char*> env;
    if (!mBusAddress.empty()) {
        char const kBusVariable[] = "DBUS_SESSION_BUS_ADDRESS=";
        for (char** variable = environ; *variable != nullptr; ++variable) {
            // sizeof counts the terminating zero, so one less compares the name up to and
            // including "=". A variable whose name merely starts alike is kept.
            if (std::strncmp(*variable, kBusVariable, sizeof kBusVariable - 1) != 0) {
                environment.push_back(*variable);
            }
        }
        environment.push_back(kBusVariable + mBusAddress);
        // Pointers are taken only once the vector has its final size; an earlier push_back could
        // move the strings and leave them dangling.
        for (std::string& variable : environment) {
            env.push_back(&variable[0]);
        }
        env.push_back(nullptr);
    }
    mPid = spawnTo(all, workDir, -1, mOutputPath, mStdoutFd, env.empty() ? nullptr : env.data(), mStderrFd);
    if (mPid <= 0) {
        mPid = -1;
        return false;
    }
    // The child has not been reaped, so the pid still names it even if it has already ended.
    mPidFd = static_cast<int>(::syscall(SYS_pidfd_open, mPid, 0));
    return true;
}

int RadiomuxProcess::kill()
{
    int const result = endProcess(mPid, mPidFd, false);
    // Read after the process is reaped, when it can write no more, and kept in mReports because
    // the next start points mOutputPath at another file.
    mReports = sanitizerReports();
    return result;
}

// Adds the first hit of each mark in the current output to what earlier runs left in mReports.
// After kill, mReports already holds this run's reports; the comparison of their first 200
// characters keeps them from being added twice.
std::string RadiomuxProcess::sanitizerReports() const
{
    std::string const text = output();
    std::string found = mReports;
    for (char const* mark : {"ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
        size_t const at = text.find(mark);
        if (at != std::string::npos && found.find(text.substr(at, 200)) == std::string::npos) {
            found += text.substr(at, 2000) + "\n";
        }
    }
    return found;
}

bool RadiomuxProcess::running()
{
    if (mPid <= 0) {
        return false;
    }
    pollfd p{mPidFd, POLLIN, 0};
    // With a zero timeout poll returns 0 while the process lives and 1 once it has ended, even
    // before it is reaped. Without a pidfd the answer is false.
    return mPidFd >= 0 && ::poll(&p, 1, 0) == 0;
}

std::string RadiomuxProcess::output() const
{
    return mOutputPath.empty() ? std::string() : readFile(mOutputPath);
}

bool RadiomuxProcess::waitOutput(std::string const& text, int timeoutMs) const
{
    return !mOutputPath.empty() && waitFileContains(mOutputPath, text, timeoutMs);
}

// ---- E2ESystem ----

E2ESystem::E2ESystem() = default;

E2ESystem::~E2ESystem()
{
    // A stopped daemon would hold up every process that waits on it while going.
    resumeBus();
    // radiomux first, so that nothing it does meets a peer that is going.
    (void)mRadiomux.kill();
    stopTraceServer();
}

bool E2ESystem::fail(std::string const& what)
{
    mError = what;
    return false;
}

// Each step needs the ones before it: the root holds the files and sockets, and VQ_SLOG_FILE is
// set in this process's environment so that children started later inherit it. The first failure
// leaves its text in mError and returns false; what was started by then stays up until the
// destructor.
bool E2ESystem::start(E2EOptions const& options)
{
    mOptions = options;
    mRoot.reset(new TempPlatformRoot());
    // The fixed directories radiomux writes below the root (station-list file,
    // status file) and below its working directory (the preset database).
    for (char const* dir : {"/srv", "/usr/var/dab", "/usr/var/qdb", "/dev/tuner/status"}) {
        makeDirs(root() + dir);
    }
    ::setenv("VQ_SLOG_FILE", (root() + "/slog.txt").c_str(), 1);

    mDaemon.reset(new DBusDaemon(options.busConfig));
    if (!mDaemon->ok()) {
        return fail("dbus-daemon did not start");
    }
    if (!mBus.connect(mDaemon->address())) {
        return fail("the head-unit client could not connect");
    }
    if (!mDabsim.broker().start(binary("tools/broker/servicebroker"), qnx::platformPath("/srv/servicebroker"))) {
        return fail("the service broker did not start");
    }
    if (!startTraceServer()) {
        return fail("the trace server did not start");
    }
    if (!mDabsim.start(binary("tools/dabsim/dabsim"), binary("tools/broker/servicebroker"), options.dabsimArgs)) {
        return fail("dabsim did not start");
    }
    if (!mPeers.start(binary("tools/dabpeers/dabpeers"), options.peerRoles)) {
        return fail("dabpeers did not start");
    }
    // startRadiomux has already set the error text, which is more exact than one given here.
    if (options.startRadiomux && !startRadiomux(options.radiomuxArgs)) {
        return false;
    }
    return true;
}

bool E2ESystem::startRadiomux(std::vector<std::string> const& args)
{
    // Every scope of the application traces to the trace server.
    std::string const settings = root() + "/trace.tp";
    // Written only while the file reads as empty, so settings a test put there earlier survive a
    // restart. The temporary stream closes at the end of the statement, so the text is on disk
    // before radiomux starts.
    if (readFile(settings).empty()) {
        std::ofstream(settings) << "VQTracePersistence 1.1.0\nradiomux_ ff 01\nbandrelay ff 01\n";
    }
    std::vector<std::string> all = args;
    all.push_back("--tp=" + settings);
    if (!mRadiomux.start(binary("app/radiomux"), root(), all)) {
        return fail("radiomux could not be started");
    }
    // fail returns false, so the result is that of the wait, and the error is set only when the
    // wait failed.
    return waitRadiomuxOnBus() || fail("radiomux did not come onto the bus:\n" + mRadiomux.output());
}

// The wait stops on either of two outcomes, so its own result does not tell them apart; onBus
// does.
bool E2ESystem::waitRadiomuxOnBus(int timeoutMs)
{
    // A radiomux that ended will not come: the wait ends with it.
    bool onBus = false;
    (void)eventually(
        [&] {
            onBus = mBus.processOnBus(mRadiomux.pid());
            return onBus || !mRadiomux.running();
        },
        timeoutMs, 10);
    return onBus;
}

std::string E2ESystem::busAddress() const
{
    return mDaemon ? mDaemon->address() : std::string();
}

bool E2ESystem::waitStationService(int timeoutMs)
{
    return mBus.waitOwner(kStationBus, true, timeoutMs);
}

// The fragment is searched for anywhere in the args text: [[16128,225648,[7]],0] contains it,
// [[16128,225648,[7]],1] does not. Each of the two waits has the full timeout, so together they
// can take twice timeoutMs.
bool E2ESystem::waitStationStarted(int timeoutMs)
{
    return waitStationService(timeoutMs) && waitDeviceReceived("station", "requestStartTune", "]],0]", timeoutMs);
}

bool E2ESystem::startTraceServer()
{
    int in[2];
    // Close-on-exec keeps the write end out of every spawned child. If one held a copy, closing
    // mTraceIn would not end the server's input.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return false;
    }
    mTracePid = spawnTo({binary("tools/traceserver/traceserver")}, std::string(), in[0], root() + "/trace.log");
    ::close(in[0]);
    mTraceIn = in[1];
    // spawnTo emptied the log before the spawn, so a "ready" from an earlier server cannot satisfy
    // this wait.
    return mTracePid > 0 && waitFileContains(root() + "/trace.log", "ready", 10000);
}

void E2ESystem::stopTraceServer()
{
    // A suspended server would see neither the end of its input nor SIGTERM, and would be killed
    // after the 5 second bound instead of ending by itself.
    continueTraceServerProcess();
    if (mTraceIn >= 0) {
        ::close(mTraceIn); // its input ends: it stops by itself
        mTraceIn = -1;
    }
    if (mTracePid > 0) {
        int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, mTracePid, 0));
        (void)endProcess(mTracePid, pidFd, true);
    }
}

namespace {

// The value text of member key in one flat record entry ("" when absent).
std::string memberText(std::string const& entry, std::string const& key)
{
    // The colon must follow the key directly, and the first match counts at whatever depth it
    // stands, so the entry should not nest the same key before the wanted one.
    std::string const head = "\"" + key + "\":";
    size_t const at = entry.find(head);
    if (at == std::string::npos) {
        return std::string();
    }
    size_t const begin = at + head.size();
    // A value ends at the comma or brace that closes it at its own depth.
    int depth = 0;
    // Brackets and commas inside a string do not count. For {"args":[1,[2,3]],"id":"a"} and key
    // args, the depth goes 1, 2, 1, 0, and the next comma ends the value [1,[2,3]].
    bool inString = false;
    for (size_t i = begin; i < entry.size(); ++i) {
        char const c = entry[i];
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped character, so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) {
                return entry.substr(begin, i - begin);
            }
            --depth;
        } else if (c == ',' && depth == 0) {
            return entry.substr(begin, i - begin);
        }
    }
    return entry.substr(begin);
}

// The top-level objects of a comma-joined list of objects.
std::vector<std::string> splitObjects(std::string const& text)
{
    std::vector<std::string> objects;
    // Splitting {"a":[1,2]},{"b":3} gives two entries. Brackets around the whole list would make
    // it a single entry, so the text must come without them.
    int depth = 0;
    bool inString = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (depth++ == 0) {
                start = i;
            }
        } else if ((c == '}' || c == ']') && --depth == 0) {
            // Reached only when a closing bracket brings the depth back to 0; the + 1 takes that
            // bracket in.
            objects.push_back(text.substr(start, i - start + 1));
        }
    }
    return objects;
}

} // namespace

namespace {

// The "args" texts of the entries of that interface and id in a kept record, oldest first.
std::vector<std::string> argsOf(std::string const& log, std::string const& interfaceName, std::string const& id)
{
    std::vector<std::string> found;
    for (std::string const& entry : splitObjects(log)) {
        // memberText returns a string value with its quotes, so the names are compared with quotes
        // added. The args are handed on as raw JSON text.
        if (memberText(entry, "interface") == "\"" + interfaceName + "\"" &&
            memberText(entry, "id") == "\"" + id + "\"") {
            found.push_back(memberText(entry, "args"));
        }
    }
    return found;
}

} // namespace

// Returns all kept messages, not only the new ones. To see what one request caused, take the size
// before it and skip that many entries afterwards, as EdgeNumbersTest::check does.
std::vector<std::string> E2ESystem::deviceReceived(std::string const& interfaceName, std::string const& id)
{
    mDabsim.takeReceived();
    return argsOf(mDabsim.receivedLog(), interfaceName, id);
}

bool E2ESystem::waitDeviceReceived(std::string const& interfaceName, std::string const& id, std::string const& fragment,
                                   int timeoutMs)
{
    // dabsim answers each further message of that id as it comes; its args are looked at then.
    return mDabsim.awaitReceived(
        [&] {
            for (std::string const& args : argsOf(mDabsim.receivedLog(), interfaceName, id)) {
                // The whole log is looked at, so a message that came before the call matches too.
                // Callers that wait for a new one need a fragment of its own, such as a serial
                // number; an empty fragment accepts any message of that id.
                if (fragment.empty() || args.find(fragment) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        timeoutMs, interfaceName, id);
}

bool E2ESystem::deviceSend(std::string const& interfaceName, std::string const& id, std::string const& args,
                           int timeoutMs)
{
    // args goes in unquoted and must itself be JSON; the names are not escaped.
    std::string const json =
        "{\"cmd\":\"send\",\"interface\":\"" + interfaceName + "\",\"id\":\"" + id + "\",\"args\":" + args + "}";
    // The stub is linked once radiomux's thread for it has started; until then dabsim answers "not linked".
    return mDabsim.commandWhenLinked(json, timeoutMs).rfind("{\"ok\":true", 0) == 0;
}

std::string E2ESystem::traceLog() const
{
    return readFile(root() + "/trace.log");
}

bool E2ESystem::waitTrace(std::string const& text, int timeoutMs) const
{
    return waitFileContains(root() + "/trace.log", text, timeoutMs);
}

void E2ESystem::traceCommand(std::string const& line)
{
    // The newline ends the command. Without a trace server pipe the line is dropped silently.
    std::string const text = line + "\n";
    if (mTraceIn >= 0) {
        (void)!::write(mTraceIn, text.data(), text.size());
    }
}

std::string E2ESystem::syslog() const
{
    return readFile(root() + "/slog.txt");
}

bool E2ESystem::waitSyslog(std::string const& text, int timeoutMs) const
{
    return waitFileContains(root() + "/slog.txt", text, timeoutMs);
}

// ---- lost bus and working-directory tests ----

int RadiomuxProcess::waitExit(int timeoutMs)
{
    // Returns -1 when there is nothing to wait for or the time runs out, and the process then
    // stays as it was. Otherwise it ends through kill, which reaps it and collects its sanitizer
    // reports, so a later call returns -1.
    if (mPid <= 0 || mPidFd < 0) {
        return -1;
    }
    pollfd p{mPidFd, POLLIN, 0};
    int rc = 0;
    while ((rc = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (rc <= 0) {
        return -1;
    }
    // It has ended: reaping it takes no signal.
    return kill();
}

void E2ESystem::killBus()
{
    if (mDaemon) {
        mDaemon->kill();
    }
}

bool E2ESystem::stallBus()
{
    // The daemon is asked for its own pid, which has to happen before SIGSTOP: once stopped it
    // answers nobody.
    long const pid = mBus.ownerPid("org.freedesktop.DBus");
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), SIGSTOP) != 0) {
        return false;
    }
    mStalledBus = static_cast<pid_t>(pid);
    return true;
}

void E2ESystem::resumeBus()
{
    if (mStalledBus > 0) {
        (void)::kill(mStalledBus, SIGCONT);
        // Forgetting the pid makes further calls do nothing, so the destructor can call this
        // whether or not a test resumed the bus itself.
        mStalledBus = -1;
    }
}

// Differs from startRadiomux in the working directory, where the output file goes too; the trace
// settings stay below the root.
bool E2ESystem::startRadiomuxIn(std::string const& workDir, std::vector<std::string> const& args)
{
    std::string const settings = root() + "/trace.tp";
    if (readFile(settings).empty()) {
        std::ofstream(settings) << "VQTracePersistence 1.1.0\nradiomux_ ff 01\nbandrelay ff 01\n";
    }
    std::vector<std::string> all = args;
    all.push_back("--tp=" + settings);
    if (!mRadiomux.start(binary("app/radiomux"), workDir, all)) {
        return fail("radiomux could not be started");
    }
    return waitRadiomuxOnBus() || fail("radiomux did not come onto the bus:\n" + mRadiomux.output());
}

} // namespace testsupport

void E2ETest::SetUp()
{
    ASSERT_TRUE(mSystem.start(options())) << mSystem.error();
}

void E2ETest::TearDown()
{
    (void)mSystem.radiomux().kill();
    // Checked after kill, so the output is complete, and it covers every run of the test, not just
    // the last one.
    EXPECT_EQ(mSystem.radiomux().sanitizerReports(), "");
}

// Asks the daemon for the match rules of all connections until one names this path. The closing
// quote is part of the search, so /a/b is not found in a rule for /a/bc.
bool E2ETest::followed(std::string const& path)
{
    return testsupport::eventually([&] {
        testsupport::ToolResult const rules = testsupport::DBusDaemon::run(
            {"dbus-send", "--bus=" + mSystem.busAddress(), "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats.GetAllMatchRules"});
        return rules.out.find("path='" + path + "'") != std::string::npos;
    });
}

void E2ETest::cycleInterface(char const* interfaceName, char const* busName)
{
    ASSERT_TRUE(mSystem.bus().waitOwner(busName, true)) << busName << " is not offered";
    ASSERT_TRUE(mSystem.dabsim().ok(std::string("{\"cmd\":\"unregister\",\"interface\":\"") + interfaceName + "\"}"));
    // Waiting for the name to go is what gives the last wait its meaning; otherwise the old
    // ownership could satisfy it. The assertions return from this function only, so a caller that
    // must not go on has to check for a fatal failure.
    ASSERT_TRUE(mSystem.bus().waitOwner(busName, false)) << "radiomux kept " << busName << " after it had gone";
    ASSERT_TRUE(mSystem.dabsim().ok(std::string("{\"cmd\":\"register\",\"interface\":\"") + interfaceName + "\"}"));
    // The message is evaluated only on failure; waitExit(0) does not block and shows -1 for a
    // radiomux that still runs.
    ASSERT_TRUE(mSystem.bus().waitOwner(busName, true))
        << busName << " was never offered again; radiomux " << (mSystem.radiomux().running() ? "runs" : "ended") << " ("
        << mSystem.radiomux().waitExit(0) << ")";
}

// ---- trace server restarts ----

namespace testsupport {

// The process is killed before its input is closed, so it gets no chance to end in an orderly way
// as it does in stopTraceServer.
void E2ESystem::killTraceServer()
{
    continueTraceServerProcess();
    if (mTracePid > 0) {
        int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, mTracePid, 0));
        (void)endProcess(mTracePid, pidFd, false);
    }
    if (mTraceIn >= 0) {
        ::close(mTraceIn);
        mTraceIn = -1;
    }
}

bool E2ESystem::startTraceServerAgain()
{
    killTraceServer();
    return startTraceServer();
}

} // namespace testsupport

// ---- trace-stall tests ----

namespace testsupport {

// Suspends the server without ending it: its descriptors stay open but it reads nothing until
// continueTraceServerProcess.
bool E2ESystem::stopTraceServerProcess()
{
    if (mTracePid <= 0 || ::kill(mTracePid, SIGSTOP) != 0) {
        return false;
    }
    mTraceStopped = true;
    return true;
}

void E2ESystem::continueTraceServerProcess()
{
    if (mTraceStopped && mTracePid > 0) {
        (void)::kill(mTracePid, SIGCONT);
    }
    // Cleared even when no process is left, so the mark cannot carry over to a server started
    // later.
    mTraceStopped = false;
}

} // namespace testsupport
