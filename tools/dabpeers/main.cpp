// dabpeers: the D-Bus peers of the DAB application in one process, scripted through lines on
// standard input; every command is answered on standard output.
#include "tools/dabpeers/DabPeers.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// The role list comes from roleSpecs(), so a new role shows up by itself, while the command texts
// are literals that must be kept in step with the commands by hand.
void printHelp()
{
    std::printf("usage: dabpeers [--roles ROLE,ROLE,...|all] [--help]\n"
                "\n"
                "Plays the D-Bus peers of the DAB application on the session bus\n"
                "(DBUS_SESSION_BUS_ADDRESS). Prints \"dabpeers ready\" once connected and the\n"
                "roles of --roles are started, then reads one command per line on standard\n"
                "input and answers each with zero or more lines and a last line that starts\n"
                "with \"ok\" or \"err\". It ends on \"quit\" or at the end of its input.\n"
                "\n"
                "Roles (name, bus name, object path):\n");
    for (dabpeers::RoleSpec const& spec : dabpeers::roleSpecs()) {
        // The empty second name pads the summary to the column of the bus name, 2 + 13 + 1 = 16
        // characters in. A role name longer than 13 is not cut but shifts its line.
        std::printf("  %-13s %s %s\n  %-13s %s\n", spec.name, spec.busName.c_str(), spec.objectPath.c_str(), "",
                    spec.summary);
    }
    // This text is a printf format, so a percent sign added to it must be doubled.
    std::printf("\n"
                "Commands (texts are escaped: \\\\ \\n \\r):\n"
                "  start ROLE | stop ROLE     own / release the role's bus name and path;\n"
                "                             calls held for a stopped role get the error NoReply\n"
                "  roles                      'role NAME BUS PATH started|stopped' lines\n"
                "  emit ROLE SIGNAL DATA      the \"Emit\" signal from the role's path\n"
                "  burst ROLE SIGNAL N DATA...\n"
                "                             N such signals back to back, the DATA texts (no\n"
                "                             blanks) in turn; 'ok N' once all are sent\n"
                "  answer ROLE METHOD TEXT    answer every later call with TEXT\n"
                "  fail ROLE METHOD NAME MSG  answer with the D-Bus error NAME and message MSG\n"
                "  hold ROLE METHOD           park later calls unanswered\n"
                "  release ROLE METHOD        answer the parked calls ('ok N'), stop parking\n"
                "  reset ROLE METHOD          back to the role's own answer\n"
                "  calls                      'call ROLE METHOD NOREPLY PARAMETERS' lines, 'ok N'\n"
                "  clear                      forget the recorded calls\n"
                "  await ROLE METHOD N MS     'ok' once N such calls were recorded, else after MS 'err timeout'\n"
                "  kv-set KEY VALUE | kv-get KEY | kv-del KEY | kv-clear | kv-keys\n"
                "                             the store's data (values are raw JSON texts)\n"
                "  shutdown [MS]              call the method registered with registerShutdown,\n"
                "                             'ok RESULT' or 'err STATUS ERRORNAME'\n"
                "  quit\n"
                "\n"
                "Own answers: kv read gives {\"res\":VALUE} or the error com.kestro.service.Error for\n"
                "an unknown key; kv write stores each member and gives {}; registerMuteClient gives\n"
                "{\"id\":n} counting from 1; requestStartTune gives {\"station\":<asked>,\"success\":true};\n"
                "any other method {\"code\":8,\"description\":\"invalid method\"}.\n");
}

} // namespace

// Exit codes: 0 after the help, "quit" or the end of the input, 1 when the bus or a role of
// --roles fails, 2 for a bad argument.
int main(int argc, char** argv)
{
    std::string roles;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printHelp();
            return 0;
        }
        // Without a following value --roles falls through to the unknown-argument error. When it
        // is given twice, the last list counts.
        if (std::strcmp(argv[i], "--roles") == 0 && i + 1 < argc) {
            roles = argv[++i];
            continue;
        }
        std::fprintf(stderr, "dabpeers: unknown argument %s (see --help)\n", argv[i]);
        return 2;
    }
    dabpeers::DabPeers peers;
    std::string error;
    if (!peers.connect(error)) {
        std::fprintf(stderr, "dabpeers: %s\n", error.c_str());
        return 1;
    }
    // Only the exact word is expanded; "all" inside a longer list is passed on as a role name.
    if (roles == "all") {
        roles.clear();
        for (dabpeers::RoleSpec const& spec : dabpeers::roleSpecs()) {
            // The comma is left out while roles is still empty, so the list has no empty first
            // entry that would be started as a role.
            roles += std::string(roles.empty() ? "" : ",") + spec.name;
        }
    }
    std::istringstream list(roles);
    std::string role;
    bool quit = false;
    // Roles are started through the same command path as the control lines. An empty list ends the
    // loop at once, and the first role that does not answer "ok" ends the program.
    while (std::getline(list, role, ',')) {
        std::string const answer = peers.execute("start " + role, quit);
        if (answer.compare(0, 2, "ok") != 0) {
            std::fprintf(stderr, "dabpeers: cannot start %s: %s\n", role.c_str(), answer.c_str());
            return 1;
        }
    }
    // Printed after the last start, so whoever waits for this line finds the requested roles
    // started. std::endl flushes it through a pipe.
    std::cout << "dabpeers ready" << std::endl;
    std::string line;
    // quit is tested before the read, so the answer to "quit" is still printed but no further line
    // is consumed.
    while (!quit && std::getline(std::cin, line)) {
        std::cout << peers.execute(line, quit) << std::endl;
    }
    // Reached on "quit" and at the end of the input alike; the early returns above leave the
    // cleanup to the destructor.
    peers.close();
    return 0;
}
