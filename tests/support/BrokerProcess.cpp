/*
 * Runs the broker as a child process and asks for its book-keeping through the platform's own open
 * and devctl calls. start() remembers the path that state() later opens and restart() uses again,
 * so both rely on an earlier successful spawn. count() works on a fresh state() reply each time.
 */
#include "tests/support/BrokerProcess.h"

#include "platform/PlatformPaths.h"
#include "platform/ResourceManager.h"
#include "tools/broker/BrokerCommands.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>

#include <sstream>
#include <vector>

namespace testsupport {

BrokerProcess::~BrokerProcess()
{
    (void)stop();
}

bool BrokerProcess::startInTempRoot(const std::string& executable)
{
    mRoot.reset(new TempPlatformRoot());
    makeDirs(mRoot->path() + "/srv");
    return start(executable, qnx::platformPath("/srv/servicebroker"));
}

bool BrokerProcess::start(const std::string& executable, const std::string& path, int timeoutMs)
{
    if (!mProcess.spawn({executable, "--path", path})) {
        return false;
    }
    mPath = path;
    // When no ready line is seen the result is false, but the process stays spawned until stop(),
    // kill() or the destructor ends it.
    const bool ready = mProcess.waitForLine(
        [](const std::string& line) { return line.find(broker::READY_LINE) != std::string::npos; }, timeoutMs);
    // Nothing reads its output from here on.
    mProcess.closeOutput();
    return ready;
}

int BrokerProcess::stop(int timeoutMs)
{
    return mProcess.stop(timeoutMs);
}

std::string BrokerProcess::state() const
{
    const int fd = qnx::open(mPath.c_str(), O_WRONLY);
    if (fd == -1) {
        return std::string();
    }
    std::vector<char> text(1u << 16, 0);
    int info = -1;
    const int rc = qnx::devctl(fd, static_cast<int>(broker::CMD_STATE), text.data(), text.size(), &info);
    (void)qnx::close(fd);
    if (rc != 0 || info != 0) {
        return std::string();
    }
    // Ends the text inside the buffer even when the reply fills all 65536 bytes.
    text.back() = '\0';
    return std::string(text.data());
}

int BrokerProcess::count(const char* word) const
{
    std::istringstream lines(state());
    std::string line;
    int n = 0;
    const size_t len = std::strlen(word);
    while (std::getline(lines, line)) {
        // The space must follow at once: "registration 7" counts for "registration",
        // "registrations 7" does not.
        if (line.compare(0, len, word) == 0 && line.size() > len && line[len] == ' ') {
            ++n;
        }
    }
    return n;
}

int BrokerProcess::kill()
{
    return mProcess.stop(5000, SIGKILL);
}

bool BrokerProcess::restart(const std::string& executable, int timeoutMs)
{
    (void)kill();
    return start(executable, mPath, timeoutMs);
}

} // namespace testsupport
