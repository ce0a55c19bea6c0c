/*
 * Runs a broker and dabsim as child processes and talks to dabsim over a Unix socket, one JSON
 * line each way. start() brings up the broker, then dabsim, then the connection, and command()
 * carries every exchange. Answers are matched to commands by order alone, so mOwed remembers the
 * commands that gave up and whose answers are still to come. Entries of received messages gather
 * in mReceived, which the waits search and which outlives stop().
 */
#include "tests/support/DabsimProcess.h"

#include "tests/support/Eventually.h"
#include "tests/support/TempPlatformRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// dabsim is ended first, while the broker it was started against still runs.
DabsimProcess::~DabsimProcess()
{
    (void)stop();
    (void)mBroker.stop();
}

bool DabsimProcess::start(const std::string& dabsim, const std::string& brokerExe, const std::vector<std::string>& args,
                          int timeoutMs)
{
    if (mBroker.pid() <= 0 && !mBroker.startInTempRoot(brokerExe)) {
        return false;
    }
    mDir = makeTempDir("dabsim");
    mControl = mDir + "/control";
    std::vector<std::string> all = {dabsim, "--control", mControl};
    all.insert(all.end(), args.begin(), args.end());
    if (!mProcess.spawn(all)) {
        return false;
    }
    static const std::string readyLine = "dabsim ready";
    const bool ready = mProcess.waitForLine(
        [](const std::string& line) {
            // Only the end of the line is compared, so text in front of the ready message does no
            // harm.
            return line.size() >= readyLine.size() &&
                   line.compare(line.size() - readyLine.size(), readyLine.size(), readyLine) == 0;
        },
        timeoutMs);
    // Nothing reads its output from here on.
    mProcess.closeOutput();
    if (!ready) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and one byte is left out of the copy, so the path is always
    // terminated.
    std::strncpy(address.sun_path, mControl.c_str(), sizeof(address.sun_path) - 1);
    mSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return mSocket >= 0 && ::connect(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

int DabsimProcess::stop(int timeoutMs)
{
    if (mSocket >= 0) {
        ::close(mSocket);
        mSocket = -1;
    }
    const int result = mProcess.stop(timeoutMs);
    if (!mDir.empty()) {
        removeTree(mDir);
        mDir.clear();
    }
    // Both belong to the closed connection; kept over a restart, they would make command() set
    // aside the new process's answers.
    mPending.clear();
    mOwed.clear();
    return result;
}

std::string DabsimProcess::command(const std::string& json, int timeoutMs)
{
    if (mSocket < 0) {
        return std::string();
    }
    // Late answers to these two hold entries that are to be kept. The text is compared as it
    // stands, so a space after the colon would hide the command.
    const bool taking =
        json.find("\"cmd\":\"received\"") != std::string::npos || json.find("\"cmd\":\"await\"") != std::string::npos;
    const std::string line = json + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        // A send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error where SIGPIPE would end the test process.
        const ssize_t n = ::send(mSocket, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return std::string();
        }
        sent += static_cast<size_t>(n);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // One read may bring several answers or a piece of one, so stored text is used up before
        // the socket is polled.
        const size_t end = mPending.find('\n');
        if (end != std::string::npos) {
            const std::string answer = mPending.substr(0, end);
            mPending.erase(0, end + 1);
            // With true and false owed, the next two answers are set aside, the entries of the
            // first are kept, and the third is returned.
            if (mOwed.empty()) {
                return answer;
            }
            // dabsim answers in order: this one belongs to an earlier command that gave up.
            if (mOwed.front()) {
                keepEntries(answer);
            }
            mOwed.pop_front();
            continue;
        }
        pollfd p{mSocket, POLLIN, 0};
        const int rc = ::poll(&p, 1, msLeft(deadline));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        ssize_t n = 0;
        char buf[4096];
        if (rc > 0) {
            n = ::read(mSocket, buf, sizeof buf);
        }
        // A timeout, an error and a closed connection all end here. The command went out in full,
        // so its answer is noted as owed.
        if (n <= 0) {
            mOwed.push_back(taking);
            return std::string();
        }
        mPending.append(buf, static_cast<size_t>(n));
    }
}

void DabsimProcess::keepEntries(const std::string& answer)
{
    // {"ok":true,"received":[...]} or {"ok":true,"atNs":N,"received":[...]}
    static const std::string key = "\"received\":[";
    const size_t at = answer.find(key);
    if (answer.rfind("{\"ok\":true", 0) != 0 || at == std::string::npos) {
        return;
    }
    const size_t begin = at + key.size();
    // The answer ends with the two characters ]} after the entries. With begin at 23 and a size of
    // 32, 7 characters are taken; an empty array has a size of 25 and adds nothing.
    if (answer.size() > begin + 2) {
        // The entries without the array's brackets, joined by commas.
        mReceived += (mReceived.empty() ? "" : ",") + answer.substr(begin, answer.size() - begin - 2);
    }
}

void DabsimProcess::takeReceived()
{
    keepEntries(command("{\"cmd\":\"received\"}"));
}

bool DabsimProcess::awaitReceived(const std::function<bool()>& holds, int timeoutMs, const std::string& interfaceKey,
                                  const std::string& id)
{
    // dabsim bounds one await; a longer wait awaits again.
    static const int kMaxAwaitMs = 60000;
    // How much later than its own bound dabsim's answer may come over the socket.
    static const int kAnswerMarginMs = 2000;
    const std::string which = interfaceKey.empty() || id.empty()
                                  ? std::string()
                                  : ",\"interface\":\"" + interfaceKey + "\",\"id\":\"" + id + "\"";
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // What dabsim already holds may fulfil the condition, so it is taken before the first wait.
    takeReceived();
    for (;;) {
        if (holds()) {
            return true;
        }
        const int left = std::min(msLeft(deadline), kMaxAwaitMs);
        if (left == 0) {
            return false;
        }
        // The margin lets dabsim's answer at its own bound reach this command; otherwise it would
        // be owed and set aside by a later one.
        const std::string answer = command(
            "{\"cmd\":\"await\"" + which + ",\"timeoutMs\":" + std::to_string(left) + "}", left + kAnswerMarginMs);
        keepEntries(answer);
        if (answer.rfind("{\"ok\":true", 0) != 0) {
            // Nothing more came within the bound (or dabsim is gone).
            return holds();
        }
    }
}

} // namespace testsupport

namespace testsupport {

bool DabsimProcess::waitReceived(const std::string& fragment, int timeoutMs)
{
    // The whole log is searched, so an older entry fulfils the wait at once unless clearReceived()
    // was called before.
    return awaitReceived([&] { return mReceived.find(fragment) != std::string::npos; }, timeoutMs);
}

std::string DabsimProcess::commandWhenLinked(const std::string& json, int timeoutMs)
{
    std::string answer;
    (void)eventually(
        [&] {
            answer = command(json);
            // An empty answer ends the repetition as well, since it does not say "not linked".
            return answer.find("not linked") == std::string::npos;
        },
        timeoutMs, 5);
    return answer;
}

bool DabsimProcess::sendWhenLinked(const std::string& json, int timeoutMs)
{
    const std::string answer = commandWhenLinked(json, timeoutMs);
    if (answer.rfind("{\"ok\":true", 0) == 0) {
        return true;
    }
    // Still not being linked at the bound is left to the caller to judge; everything else, no
    // answer included, fails the test here.
    if (answer.find("not linked") == std::string::npos) {
        ADD_FAILURE() << json << " -> " << answer;
    }
    return false;
}

} // namespace testsupport
