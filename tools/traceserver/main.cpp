// traceserver: the trace server of this platform and the developer's trace
// tool. Serves /dev/kt7trace/ (below VQ_PLATFORM_ROOT when set), prints every
// trace line of the registered processes on standard output and reads tool
// commands, one per line, from standard input:
//   process | scopes | callbacks | medialist | reload | resend
//   silent on|off            lift or restore the silent state
//   filter <prefix> <hex>    level mask of the listed scopes whose name starts with prefix ("*": all)
//   media <prefix> <hex>     media mask likewise
//   call <index> <arg> [<param>.<row>=i:<n>|s:<text>|x:<hex>]...
//   raw <command> <data> [<hex payload>]
//   bytes <hex>              any bytes, as they are
//   quit
// Options: --version=<major>.<minor>.<third> (reported version, default 1.8.0),
// --fail-version (the version query fails), --frames (print each frame's bytes).
#include "tools/traceserver/TraceServer.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    TraceServerOptions options;
    for (int i = 1; i < argc; ++i) {
        unsigned int v[3];
        if (std::strncmp(argv[i], "--version=", 10) == 0 &&
            std::sscanf(argv[i] + 10, "%u.%u.%u", &v[0], &v[1], &v[2]) == 3 && v[0] < 65536 && v[1] < 65536 &&
            v[2] < 65536) {
            for (int k = 0; k < 3; ++k) {
                options.version[k] = uint16_t(v[k]);
            }
        } else if (std::strcmp(argv[i], "--fail-version") == 0) {
            options.failVersion = true;
        } else if (std::strcmp(argv[i], "--frames") == 0) {
            options.printFrames = true;
        } else {
            std::fprintf(stderr, "usage: %s [--version=M.m.t] [--fail-version] [--frames]\n", argv[0]);
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    TraceServer server(options);
    if (!server.start()) {
        return 1;
    }
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "quit") {
            break;
        }
        if (!server.command(line)) {
            server.print("error unknown command: " + line);
        }
    }
    server.stop();
    return 0;
}
