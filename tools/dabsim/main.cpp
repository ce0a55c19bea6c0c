// dabsim: a simulated DAB tuner device for tests and demonstrations. It serves
// the device's XRB interfaces through the service broker, uses the two the
// system serves, and is driven through a control socket (README.md).
#include "tools/dabsim/DabsimControl.h"
#include "tools/dabsim/DabsimTuner.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Exit status 2 marks a bad command line; failures after parsing exit with 1.
int usage()
{
    std::fprintf(stderr,
                 "usage: dabsim [--control PATH] [--stations FILE] [--tune-delay-ms N] [--pool single|double]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string control;
    std::string stations;
    unsigned long tuneDelay = 200;
    dabsim::Tuner::Pool pool = dabsim::Tuner::Pool::Double;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so a last argument without one is refused here, which keeps
        // every argv[++i] below in range.
        if (i + 1 >= argc) {
            return usage();
        }
        if (arg == "--control") {
            control = argv[++i];
        } else if (arg == "--stations") {
            stations = argv[++i];
        } else if (arg == "--pool") {
            const std::string name = argv[++i];
            if (name != "single" && name != "double") {
                return usage();
            }
            pool = name == "single" ? dabsim::Tuner::Pool::Single : dabsim::Tuner::Pool::Double;
        } else if (arg == "--tune-delay-ms") {
            char* end = nullptr;
            tuneDelay = std::strtoul(argv[++i], &end, 10);
            // The index already points at the value. No digits leave end at its start, and "200ms"
            // leaves it on 'm'; "-1" wraps to a huge number and fails the upper bound, which also
            // keeps the later cast to unsigned int lossless.
            if (end == argv[i] || *end != '\0' || tuneDelay > 600000) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    dabsim::Band band = dabsim::cannedBand();
    if (!stations.empty()) {
        std::ifstream file(stations);
        std::stringstream content;
        content << file.rdbuf();
        std::string error;
        // A file that cannot be opened stops here before parsing; an empty one opens well and
        // reaches parseBand as empty text.
        if (!file || !dabsim::parseBand(content.str(), band, error)) {
            std::fprintf(stderr, "dabsim: cannot read %s: %s\n", stations.c_str(), error.c_str());
            return 1;
        }
    }

    // Every thread started from here on inherits the blocked signals; only
    // the main thread takes them, in sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a socket whose peer has gone then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    dabsim::Tuner tuner(band, static_cast<unsigned int>(tuneDelay), pool);
    dabsim::ControlServer server(tuner);
    // Without --control no socket is opened and the tuner runs undriven.
    if (!control.empty() && !server.open(control)) {
        std::fprintf(stderr, "dabsim: control socket %s: %s\n", control.c_str(), std::strerror(errno));
        return 1;
    }
    if (!tuner.start()) {
        std::fprintf(stderr, "dabsim: the interfaces could not be registered\n");
        server.close();
        tuner.stop();
        return 1;
    }
    // Printed once the interfaces are registered and any control socket is open; flushed because
    // stdout into a pipe is buffered, and a waiting script would not see it.
    std::printf("dabsim ready\n");
    std::fflush(stdout);
    // A stop signal that arrived during start-up is still pending, so sigwait returns at once.
    int signal = 0;
    (void)sigwait(&stopSignals, &signal);
    server.close();
    tuner.stop();
    return 0;
}
