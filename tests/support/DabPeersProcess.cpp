/*
 * Drives the dabpeers tool over its input and output. command() writes one line and gathers the
 * answer up to its closing ok or err line; ok(), calls() and awaitCalls() are built on it. Answers
 * are matched to commands by order alone, so one command must be finished before the next is sent.
 * stop() asks the tool to quit, and the destructor calls it too.
 */
#include "tests/support/DabPeersProcess.h"

namespace testsupport {

DabPeersProcess::~DabPeersProcess()
{
    (void)stop();
}

bool DabPeersProcess::start(std::string const& executable, std::string const& roles, int timeoutMs)
{
    std::vector<std::string> args = {executable};
    if (!roles.empty()) {
        args.push_back("--roles");
        args.push_back(roles);
    }
    if (!mProcess.spawn(args, true)) {
        return false;
    }
    return mProcess.waitForLine([](std::string const& line) { return line == "dabpeers ready"; }, timeoutMs);
}

int DabPeersProcess::stop(int timeoutMs)
{
    // Lets the destructor call stop() whatever came before; with no process there is no status to
    // give.
    if (!mProcess.running()) {
        return -1;
    }
    // It leaves the bus and ends on "quit" (or at the end of its input).
    (void)mProcess.write("quit\n");
    mProcess.closeInput();
    return mProcess.stop(timeoutMs, 0);
}

std::string DabPeersProcess::command(std::string const& line, int timeoutMs)
{
    if (!mProcess.write(line + "\n")) {
        return std::string();
    }
    std::string answer;
    std::string got;
    // Each line gets timeoutMs of its own, so a long answer may take longer in all.
    while (mProcess.readLine(got, timeoutMs)) {
        answer += got;
        // Only the beginning is compared, so no earlier line of an answer may start with ok or
        // err.
        if (got.compare(0, 2, "ok") == 0 || got.compare(0, 3, "err") == 0) {
            return answer;
        }
        answer += '\n';
    }
    // An answer without its closing line is dropped whole.
    return std::string();
}

bool DabPeersProcess::ok(std::string const& line, int timeoutMs)
{
    std::string const answer = command(line, timeoutMs);
    size_t const last = answer.rfind('\n');
    // For the answer "x\nok" the newline is at 1 and the comparison starts at 2. An empty answer
    // compares unequal and gives false.
    return answer.compare(last == std::string::npos ? 0 : last + 1, 2, "ok") == 0;
}

std::vector<DabPeersProcess::Call> DabPeersProcess::calls()
{
    std::vector<Call> result;
    std::string const answer = command("calls");
    size_t pos = 0;
    while (pos < answer.size()) {
        size_t const nl = answer.find('\n', pos);
        std::string const line = answer.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? answer.size() : nl + 1;
        if (line.compare(0, 5, "call ") != 0) {
            continue;
        }
        // call ROLE METHOD NOREPLY PARAMETERS
        size_t const a = line.find(' ', 5);
        // A missing space is passed on as npos, so the one test of c finds a line with too few
        // fields.
        size_t const b = a == std::string::npos ? a : line.find(' ', a + 1);
        size_t const c = b == std::string::npos ? b : line.find(' ', b + 1);
        if (c == std::string::npos) {
            continue;
        }
        Call call;
        call.role = line.substr(5, a - 5);
        call.method = line.substr(a + 1, b - a - 1);
        call.noReply = line.substr(b + 1, c - b - 1) == "1";
        // In "call kv Get 0 a b" the spaces a, b and c are at 7, 11 and 13; the parameters are the
        // whole rest, "a b", with its spaces.
        call.parameters = unescape(line.substr(c + 1));
        result.push_back(call);
    }
    return result;
}

std::vector<DabPeersProcess::Call> DabPeersProcess::calls(std::string const& role, std::string const& method)
{
    std::vector<Call> result;
    for (Call const& c : calls()) {
        if (c.role == role && c.method == method) {
            result.push_back(c);
        }
    }
    return result;
}

bool DabPeersProcess::awaitCalls(std::string const& role, std::string const& method, unsigned count, int timeoutMs)
{
    // Reading waits 5000 ms longer than the tool is told to, so an answer given right at the bound
    // is still read here and not by the next command.
    return ok("await " + role + " " + method + " " + std::to_string(count) + " " + std::to_string(timeoutMs),
              timeoutMs + 5000);
}

std::string DabPeersProcess::escape(std::string const& text)
{
    std::string out;
    for (char c : text) {
        // The backslash is doubled so that unescape() can tell a backslash followed by n from a
        // newline.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

std::string DabPeersProcess::unescape(std::string const& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A single backslash at the very end has nothing to escape and is kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            char const n = text[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace testsupport
