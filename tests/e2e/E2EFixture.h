// The whole system for end-to-end tests: in a temporary platform root, a private
// dbus-daemon, the service broker, the trace server, dabsim (the tuner device),
// dabpeers (the car's D-Bus services) and radiomux, each a real process. Readiness
// is waited for by what can be observed (ready lines, bus names, the broker's
// book-keeping); everything is ended by its pid when the object goes.
// One test thread uses an instance; nothing is locked.
#pragma once

#include "tests/support/DBusDaemon.h"
#include "tests/support/DabPeersProcess.h"
#include "tests/support/DabsimProcess.h"
#include "tests/support/HeadUnitClient.h"
#include "tests/support/TempPlatformRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

// radiomux as a child process started in the platform root (its working
// directory, where the preset database lives), its standard output and error
// in a file per start.
class RadiomuxProcess {
public:
    RadiomuxProcess() = default;
    ~RadiomuxProcess();
    RadiomuxProcess(RadiomuxProcess const&) = delete;
    RadiomuxProcess& operator=(RadiomuxProcess const&) = delete;

    bool start(std::string const& executable, std::string const& workDir, std::vector<std::string> const& args);
    // SIGKILL (radiomux has no orderly stop) and reap; 128 + signal or its exit status.
    int kill();
    bool running();
    pid_t pid() const { return mPid; }

    // Everything it printed since the last start.
    std::string output() const;
    // Sanitizer reports it printed in any of its runs so far ("" when none).
    std::string sanitizerReports() const;
    // Waits, bounded, until its output holds text.
    bool waitOutput(std::string const& text, int timeoutMs = 10000) const;

private:
    pid_t mPid = -1;
    int mPidFd = -1;
    std::string mOutputPath;
    std::string mReports;
    int mStarts = 0;

public:
    // For a process that ends by itself (a lost bus): waits, bounded, for its end and
    // reaps it; its exit status, 128 + signal, or -1 when it still runs (left running).
    int waitExit(int timeoutMs);
    // Standard output of the following starts goes to fd (a pipe, socket or terminal the
    // test holds, which must stay open while radiomux runs) instead of the output file,
    // which then holds standard error only; -1 undoes it.
    void setStdout(int fd) { mStdoutFd = fd; }

private:
    int mStdoutFd = -1;

public:
    // The following starts take address as their session bus (DBUS_SESSION_BUS_ADDRESS)
    // instead of the test's private bus; empty undoes it.
    void setBusAddress(std::string const& address) { mBusAddress = address; }

    // The following starts run radiomux through this command line (radiomux's own is
    // appended to it), as a launcher that gives it a namespace of its own; empty undoes it.
    void setLauncher(std::vector<std::string> launcher) { mLauncher = std::move(launcher); }

private:
    std::vector<std::string> mLauncher;
    std::string mBusAddress;

public:
    // Standard error of the following starts goes to fd (as setStdout's; the same fd as
    // standard output's makes them one pipe) instead of the output file; -1 undoes it.
    void setStderr(int fd) { mStderrFd = fd; }
    // The file that holds what the last start printed to the output file.
    std::string const& outputPath() const { return mOutputPath; }

private:
    int mStderrFd = -1;
};

struct E2EOptions {
    std::vector<std::string> radiomuxArgs;
    std::string peerRoles = "all";
    std::vector<std::string> dabsimArgs = {"--tune-delay-ms", "50"};
    bool startRadiomux = true;

    // Extra elements of the private bus daemon's configuration (raised limits).
    std::string busConfig;

    // The single pool's device, which sends no station list of its own.
    static E2EOptions singlePoolDevice()
    {
        E2EOptions o;
        o.dabsimArgs.push_back("--pool");
        o.dabsimArgs.push_back("single");
        return o;
    }

    // A bus whose message limit lets a request of over 50 MB reach radiomux.
    static E2EOptions raisedBusLimit()
    {
        E2EOptions o;
        o.busConfig = "  <limit name=\"max_message_size\">100000000</limit>\n";
        return o;
    }
};

class E2ESystem {
public:
    E2ESystem();
    ~E2ESystem();
    E2ESystem(E2ESystem const&) = delete;
    E2ESystem& operator=(E2ESystem const&) = delete;

    // Starts every process in order; the first failure is described in error().
    bool start(E2EOptions const& options = E2EOptions());
    std::string const& error() const { return mError; }

    // radiomux alone: started again (after a kill) with the same or new arguments.
    bool startRadiomux(std::vector<std::string> const& args);
    // Waits until radiomux is connected to the bus and its D-Bus services that
    // need no device are offered.
    bool waitRadiomuxOnBus(int timeoutMs = 15000);
    // Waits until the station service (the device connected) is on the bus.
    bool waitStationService(int timeoutMs = 15000);
    // The same, and the station bridge's start-up tune (handle 0) has reached the
    // device: the service is on the bus a moment before that tune is sent, so a test
    // that counts the device's start-tunes waits for it first.
    bool waitStationStarted(int timeoutMs = 15000);

    std::string const& root() const { return mRoot->path(); }
    HeadUnitClient& bus() { return mBus; }
    // The private bus's address, for clients of a test's own.
    std::string busAddress() const;
    DabsimProcess& dabsim() { return mDabsim; }
    BrokerProcess& broker() { return mDabsim.broker(); }
    DabPeersProcess& peers() { return mPeers; }
    RadiomuxProcess& radiomux() { return mRadiomux; }

    // What the device received (dabsim's record, kept across calls): the "args"
    // texts of the messages of that interface and id, oldest first.
    std::vector<std::string> deviceReceived(std::string const& interfaceName, std::string const& id);
    // Waits, bounded, until such a message whose args hold fragment (any when empty) came.
    bool waitDeviceReceived(std::string const& interfaceName, std::string const& id, std::string const& fragment,
                            int timeoutMs = 10000);

    // The device sends a request of a client interface ("followingSlave",
    // "audioControl") with its args, once it is linked to radiomux's stub (bounded).
    bool deviceSend(std::string const& interfaceName, std::string const& id, std::string const& args,
                    int timeoutMs = 10000);

    // The trace server's print-out (every trace line of radiomux).
    std::string traceLog() const;
    bool waitTrace(std::string const& text, int timeoutMs = 10000) const;
    // Sends one command to the trace tool.
    void traceCommand(std::string const& line);
    // The system log lines radiomux wrote.
    std::string syslog() const;
    // Waits, bounded, until the system log holds text.
    bool waitSyslog(std::string const& text, int timeoutMs = 10000) const;

    // The bus names of radiomux's services.
    static constexpr char const* kStationBus = "com.kestro.service.TKPTunerStation.DABTunerXRBDevice";
    static constexpr char const* kTunerControlBus = "com.kestro.service.TKPDabTunerControl.DABTunerXRBDevice";
    static constexpr char const* kFollowingMasterBus = "com.kestro.service.TKPTunerFollowingMaster.FollowingMaster";
    static constexpr char const* kAnnouncementBus = "com.kestro.service.DabAnnouncement.DABTunerXRBDevice";
    static constexpr char const* kDabAppBus = "com.kestro.service.DABApp";

private:
    bool fail(std::string const& what);
    bool startTraceServer();
    void stopTraceServer();

    std::unique_ptr<TempPlatformRoot> mRoot;
    std::unique_ptr<DBusDaemon> mDaemon;
    DabsimProcess mDabsim;
    DabPeersProcess mPeers;
    RadiomuxProcess mRadiomux;
    HeadUnitClient mBus;
    pid_t mTracePid = -1;
    int mTraceIn = -1;
    E2EOptions mOptions;
    std::string mError;

public:
    // Lost bus and working-directory tests.
    // Ends the private dbus-daemon now: every process on it loses the bus.
    void killBus();
    // radiomux started with workDir as its working directory (where its preset
    // database lives) instead of the platform root.
    bool startRadiomuxIn(std::string const& workDir, std::vector<std::string> const& args);
    // The trace server alone, for the tests of the trace link: killed as in a
    // crash (its sockets stay behind), and started again with a fresh log.
    void killTraceServer();
    bool startTraceServerAgain();

    // Bus-stall tests.
    // Stops the bus daemon (SIGSTOP): it reads and delivers nothing until resumeBus().
    bool stallBus();
    // Lets a stalled daemon go on (SIGCONT); nothing when it is not stalled.
    void resumeBus();

private:
    pid_t mStalledBus = -1;

public:
    // Trace-stall tests.
    // Stops the trace server (SIGSTOP): it reads nothing until continueTraceServerProcess().
    bool stopTraceServerProcess();
    // Lets a stopped trace server go on (SIGCONT); nothing when it is not stopped.
    // Ending the server continues it first, so that it can go by itself.
    void continueTraceServerProcess();

private:
    bool mTraceStopped = false;
};

// Waits, bounded, until the file holds text.
bool waitFileContains(std::string const& path, std::string const& text, int timeoutMs);

} // namespace testsupport

// A test with the whole system started by its options (SetUp) and ended (TearDown).
class E2ETest : public ::testing::Test {
protected:
    virtual testsupport::E2EOptions options() const { return testsupport::E2EOptions(); }
    void SetUp() override;
    // No run of radiomux in the test printed a sanitizer report.
    void TearDown() override;

    // Waits, bounded, until some client of the bus has asked for the signals of this path.
    bool followed(std::string const& path);

    // The device drops the interface and offers it again; radiomux's service of it leaves
    // the bus and comes back with it (fatal failures otherwise).
    void cycleInterface(char const* interfaceName, char const* busName);

    // A call of the station service through the head unit's client.
    testsupport::HeadUnitClient::Answer station(std::string const& method, std::string const& parameters)
    {
        return mSystem.bus().invoke(testsupport::E2ESystem::kStationBus, method, parameters);
    }

    testsupport::E2ESystem mSystem;
};
