// radiomux-soak: the head unit's side of the reliability scripts (scripts/soak-device,
// scripts/malformed-requests), a plain libdbus client of the kestro "Invoke" convention.
//
//   radiomux-soak malformed ADDRESS BUS PID COUNT CANARY_METHOD METHOD[:CODES]...
//     COUNT malformed requests per METHOD to the service BUS (wrong argument types,
//     unknown keys, numbers out of range, huge texts, text that is not JSON, invalid
//     UTF-8 as bytes), up to 64 at once, each waited for at most 1 s. After each method
//     the process PID must live and the service must still answer CANARY_METHOD. Prints
//     per method how many were answered, refused by D-Bus errors or left unanswered and
//     the distinct answers seen; exits 1 on a failure. With CODES (such as 0,6), every
//     answer must be a command reply {"code":N,...} with N among them (8 for a request
//     whose method name was changed).
//   radiomux-soak keep-calling ADDRESS BUS METHOD PARAMS
//     Calls METHOD again and again (each waited for at most 500 ms) until SIGTERM or
//     SIGINT; then prints the calls made, answered and unanswered.
//   radiomux-soak wait-owner ADDRESS BUS present|absent SECONDS
//     Waits, bounded, until BUS has an owner (or none); exits 1 on the time-out.
//   radiomux-soak store-presets ADDRESS BUS SEED STATION...
//     Asks for the device's station list, then until SIGTERM, a lost connection or the
//     station service gone: tunes a STATION (a selector text) and stores it
//     in a random preset slot; after each store the station service answered, prints
//     "tune STATION-INDEX" before each tune, "storing SLOT" before each store and "stored
//     SLOT" once the station service answered it (each line flushed), so whoever kills
//     radiomux knows what was asked and what was acknowledged.
//   radiomux-soak control SOCKET JSON
//     One command on dabsim's control socket; its answer line is printed.
//
// One thread; a private connection that ends with the process.
#include <dbus/dbus.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t gStop = 0;
void onStop(int) { gStop = 1; }

std::string pathOf(std::string const& bus)
{
    std::string path = "/" + bus;
    for (char& c : path) {
        if (c == '.') {
            c = '/';
        }
    }
    return path;
}

DBusConnection* connect(char const* address)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = dbus_connection_open_private(address, &error);
    if (c == nullptr || !dbus_bus_register(c, &error)) {
        std::fprintf(stderr, "radiomux-soak: cannot connect to %s: %s\n", address,
                     dbus_error_is_set(&error) ? error.message : "?");
        dbus_error_free(&error);
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    return c;
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One request as it goes on the wire: the arguments of "Invoke" in some shape.
struct Request {
    enum Shape { Strings, NoArgs, OneString, StringInt, Ints, Bytes, ThreeStrings };
    Shape shape = Strings;
    bool renamed = false;
    std::string method;
    std::string params;
};

DBusMessage* build(std::string const& bus, Request const& r)
{
    DBusMessage* m = dbus_message_new_method_call(bus.c_str(), pathOf(bus).c_str(), "com.kestro.ServiceIpc", "Invoke");
    if (m == nullptr) {
        return nullptr;
    }
    char const* a = r.method.c_str();
    char const* b = r.params.c_str();
    dbus_int32_t i = 7;
    dbus_bool_t ok = TRUE;
    switch (r.shape) {
    case Request::Strings:
        ok = dbus_message_append_args(m, DBUS_TYPE_STRING, &a, DBUS_TYPE_STRING, &b, DBUS_TYPE_INVALID);
        break;
    case Request::NoArgs:
        break;
    case Request::OneString:
        ok = dbus_message_append_args(m, DBUS_TYPE_STRING, &a, DBUS_TYPE_INVALID);
        break;
    case Request::StringInt:
        ok = dbus_message_append_args(m, DBUS_TYPE_STRING, &a, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
        break;
    case Request::Ints:
        ok = dbus_message_append_args(m, DBUS_TYPE_INT32, &i, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
        break;
    case Request::Bytes: {
        // Invalid UTF-8 is refused by libdbus in a string; as bytes the bus passes it on.
        unsigned char const* bytes = reinterpret_cast<unsigned char const*>(b);
        int const n = static_cast<int>(r.params.size());
        ok = dbus_message_append_args(m, DBUS_TYPE_STRING, &a, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, n,
                                      DBUS_TYPE_INVALID);
        break;
    }
    case Request::ThreeStrings:
        ok = dbus_message_append_args(m, DBUS_TYPE_STRING, &a, DBUS_TYPE_STRING, &b, DBUS_TYPE_STRING, &b,
                                      DBUS_TYPE_INVALID);
        break;
    }
    if (!ok) {
        dbus_message_unref(m);
        return nullptr;
    }
    return m;
}

// The malformed variants of one method's parameters.
Request malformed(std::string const& method, std::mt19937& rng, unsigned int n)
{
    static char const* const keys[] = {"station", "presetID", "handle", "mode", "value", "knob", "id", "enable",
                                       "frequency", "deviceType", "param", "label", "switch", "flags", "list"};
    static char const* const numbers[] = {"-1", "256", "65536", "4294967296", "-2147483649", "1e309", "-0",
                                          "18446744073709551616", "0x7fffffff", "3.5", "NaN", "99999999999999999999999"};
    Request r;
    r.method = method;
    auto key = [&] { return std::string(keys[rng() % (sizeof keys / sizeof *keys)]); };
    auto number = [&] { return std::string(numbers[rng() % (sizeof numbers / sizeof *numbers)]); };
    switch (n % 14) {
    case 0: r.shape = static_cast<Request::Shape>(1 + rng() % 6); r.params = "{\"" + key() + "\":" + number() + "}"; break;
    case 1: r.params = "{\"unknownKey" + std::to_string(rng() % 1000) + "\":1}"; break;
    case 2: r.params = "{\"" + key() + "\":" + number() + "}"; break;
    case 3: r.params = "{\"" + key() + "\":" + number() + ",\"" + key() + "\":" + number() + "}"; break;
    case 4: r.params = "{\"" + key() + "\":\"" + std::string(1000 + rng() % 300000, 'A') + "\"}"; break;
    case 5: r.params = std::string(1 + rng() % 200000, '['); break;
    case 6: r.params = "{\"" + key() + "\":{\"" + key() + "\":[" + number() + "," + number() + "],\"deviceType\":\"x\"}}"; break;
    case 7: r.params = "{\"" + key() + "\""; break;
    case 8: r.params = "[1,2,3]"; break;
    case 9: r.params = rng() % 2 ? "" : "null"; break;
    case 10: r.shape = Request::Bytes; r.params = "{\"" + key() + "\":\"\xff\xfe\xc3\x28\xed\xa0\x80\"}"; break;
    case 11: r.params = "{\"" + key() + "\":[" + std::string(1 + rng() % 5000, '1').insert(0, "") + "]}"; break;
    case 12: {
        // Random bytes in the printable range: text that is rarely JSON.
        std::string s(1 + rng() % 200, ' ');
        for (char& c : s) {
            c = static_cast<char>(0x20 + rng() % 0x5f);
        }
        r.params = s;
        break;
    }
    default:
        r.params = "{\"" + key() + "\":true,\"" + key() + "\":\"" + std::string(rng() % 64, 'z') + "\"}";
        // An unknown method name now and then, also huge.
        if (rng() % 4 == 0) {
            r.method = rng() % 2 ? method + "X" : std::string(4096 + rng() % 100000, 'm');
            r.renamed = true;
        }
        break;
    }
    return r;
}

struct Tally {
    unsigned answered = 0, errors = 0, unanswered = 0, unsent = 0, wrong = 0;
    std::map<std::string, unsigned> answers;
    std::vector<int> codes;  // the command-reply codes allowed; empty: any answer
};

// The code of a command reply {"code":N,...}, -1 for another text.
int replyCode(std::string const& text)
{
    static char const prefix[] = "{\"code\":";
    if (text.compare(0, sizeof prefix - 1, prefix) != 0) {
        return -1;
    }
    char* end = nullptr;
    long const code = std::strtol(text.c_str() + sizeof prefix - 1, &end, 10);
    return end != nullptr && *end == ',' ? static_cast<int>(code) : -1;
}

// Sends the requests, at most 64 at once; each reply or its absence after timeoutMs from its
// sending is tallied. (Blocking on one pending call would count its time-out from the start
// of the wait, not from the sending, and serialise the time-outs.)
void run(DBusConnection* c, std::string const& bus, std::vector<Request> const& requests, int timeoutMs, Tally& t)
{
    struct InFlight {
        DBusPendingCall* call;
        bool renamed;
        double deadline;
    };
    std::deque<InFlight> inFlight;
    size_t next = 0;
    auto settle = [&](DBusPendingCall* p, bool renamed) {
        DBusMessage* reply = dbus_pending_call_get_completed(p) ? dbus_pending_call_steal_reply(p) : nullptr;
        if (reply == nullptr) {
            dbus_pending_call_cancel(p);
            ++t.unanswered;
        } else if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
            char const* name = dbus_message_get_error_name(reply);
            if (name != nullptr && std::strcmp(name, DBUS_ERROR_NO_REPLY) == 0) {
                ++t.unanswered;
            } else {
                ++t.errors;
                ++t.answers[std::string("error ") + (name ? name : "?")];
            }
        } else {
            ++t.answered;
            char const* text = nullptr;
            if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
                std::string s(text);
                ++t.answers[s.size() > 70 ? s.substr(0, 70) + "..." : s];
                if (!t.codes.empty()) {
                    int const code = replyCode(s);
                    bool allowed = renamed ? code == 8 : false;
                    for (int c : t.codes) {
                        allowed = allowed || (!renamed && c == code);
                    }
                    if (!allowed) {
                        ++t.wrong;
                        ++t.answers["UNEXPECTED " + s.substr(0, 60)];
                    }
                }
            }
        }
        if (reply != nullptr) {
            dbus_message_unref(reply);
        }
        dbus_pending_call_unref(p);
    };
    while (next < requests.size() || !inFlight.empty()) {
        while (next < requests.size() && inFlight.size() < 64) {
            Request const& r = requests[next++];
            DBusMessage* m = build(bus, r);
            DBusPendingCall* p = nullptr;
            // The bus's own time-out is longer: ours decides.
            if (m == nullptr || !dbus_connection_send_with_reply(c, m, &p, timeoutMs + 5000) || p == nullptr) {
                ++t.unsent;
            } else {
                inFlight.push_back({p, r.renamed, now() + timeoutMs / 1000.0});
            }
            if (m != nullptr) {
                dbus_message_unref(m);
            }
        }
        if (!dbus_connection_read_write_dispatch(c, 5)) {
            break;
        }
        double const at = now();
        for (auto it = inFlight.begin(); it != inFlight.end();) {
            if (dbus_pending_call_get_completed(it->call) || at > it->deadline) {
                settle(it->call, it->renamed);
                it = inFlight.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (InFlight const& f : inFlight) {
        settle(f.call, f.renamed);
    }
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

int malformedMain(int argc, char** argv)
{
    if (argc < 8) {
        std::fprintf(stderr, "usage: radiomux-soak malformed ADDRESS BUS PID COUNT CANARY METHOD...\n");
        return 2;
    }
    std::string const bus = argv[3];
    pid_t const pid = static_cast<pid_t>(std::atol(argv[4]));
    unsigned const count = static_cast<unsigned>(std::atol(argv[5]));
    std::string const canary = argv[6];
    DBusConnection* c = connect(argv[2]);
    if (c == nullptr) {
        return 1;
    }
    std::mt19937 rng(12345);
    int failures = 0;
    for (int i = 7; i < argc; ++i) {
        std::string method = argv[i];
        Tally t;
        size_t const colon = method.find(':');
        if (colon != std::string::npos) {
            char const* p = method.c_str() + colon + 1;
            while (*p != '\0') {
                char* end = nullptr;
                t.codes.push_back(static_cast<int>(std::strtol(p, &end, 10)));
                p = *end == ',' ? end + 1 : end;
                if (end == p && *p != '\0') {
                    break;
                }
            }
            method.resize(colon);
        }
        std::vector<Request> requests;
        for (unsigned n = 0; n < count; ++n) {
            requests.push_back(malformed(method, rng, n));
        }
        double const start = now();
        // The bus keeps a caller's calls that get no answer as pending until its own reply
        // time-out, and refuses a caller more than a few of them (LimitsExceeded): a fresh
        // connection for every hundred requests, and for the plain request after them.
        bool connected = true;
        for (size_t first = 0; first < requests.size() && connected; first += 100) {
            DBusConnection* batch = connect(argv[2]);
            connected = batch != nullptr;
            if (batch != nullptr) {
                std::vector<Request> const some(requests.begin() + static_cast<long>(first),
                                                requests.begin() + static_cast<long>(std::min(first + 100, requests.size())));
                run(batch, bus, some, 1000, t);
                dbus_connection_close(batch);
                dbus_connection_unref(batch);
            }
        }
        double const took = now() - start;
        Tally probe;
        Request ok;
        ok.method = canary;
        ok.params = "{}";
        DBusConnection* fresh = connect(argv[2]);
        if (fresh != nullptr) {
            run(fresh, bus, {ok}, 5000, probe);
            dbus_connection_close(fresh);
            dbus_connection_unref(fresh);
        }
        bool const live = alive(pid) && connected && fresh != nullptr;
        bool const answers = probe.answered == 1;
        std::printf("%-34s sent %u answered %u (unexpected %u) D-Bus errors %u unanswered %u unsendable %u (%.1fs) "
                    "alive %s canary %s\n",
                    method.c_str(), count - t.unsent, t.answered, t.wrong, t.errors, t.unanswered, t.unsent, took,
                    live ? "yes" : "NO", answers ? "answered" : "NOT ANSWERED");
        unsigned shown = 0;
        for (auto const& a : t.answers) {
            if (shown++ < 5 || a.first.compare(0, 10, "UNEXPECTED") == 0) {
                std::printf("    %5u x %s\n", a.second, a.first.c_str());
            }
        }
        std::fflush(stdout);
        if (!live || !answers || t.wrong != 0) {
            ++failures;
            if (!alive(pid)) {
                break;
            }
        }
    }
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return failures == 0 ? 0 : 1;
}

int keepCallingMain(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: radiomux-soak keep-calling ADDRESS BUS METHOD PARAMS\n");
        return 2;
    }
    std::signal(SIGTERM, onStop);
    std::signal(SIGINT, onStop);
    DBusConnection* c = connect(argv[2]);
    if (c == nullptr) {
        return 1;
    }
    Request r;
    r.method = argv[4];
    r.params = argv[5];
    Tally t;
    unsigned calls = 0;
    std::printf("calling\n");
    std::fflush(stdout);
    while (!gStop && dbus_connection_get_is_connected(c)) {
        run(c, argv[3], {r}, 500, t);
        ++calls;
    }
    std::printf("calls %u answered %u errors %u unanswered %u\n", calls, t.answered, t.errors, t.unanswered);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return 0;
}

int waitOwnerMain(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: radiomux-soak wait-owner ADDRESS BUS present|absent SECONDS\n");
        return 2;
    }
    DBusConnection* c = connect(argv[2]);
    if (c == nullptr) {
        return 1;
    }
    bool const present = std::strcmp(argv[4], "present") == 0;
    double const end = now() + std::atof(argv[5]);
    int rc = 1;
    // Polled: a name-owner watch would need a match rule and the same bound anyway.
    while (now() < end) {
        DBusError error;
        dbus_error_init(&error);
        bool const has = dbus_bus_name_has_owner(c, argv[3], &error);
        dbus_error_free(&error);
        if (has == present) {
            rc = 0;
            break;
        }
        timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return rc;
}

int storePresetsMain(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: radiomux-soak store-presets ADDRESS BUS SEED STATION...\n");
        return 2;
    }
    std::signal(SIGTERM, onStop);
    std::signal(SIGINT, onStop);
    DBusConnection* c = connect(argv[2]);
    if (c == nullptr) {
        return 1;
    }
    std::mt19937 rng(static_cast<unsigned>(std::atol(argv[4])));
    int const stations = argc - 5;
    {
        // The device's station list first, so that a shutdown has a list to write.
        Request lists;
        lists.method = "requestForceUpdate";
        lists.params = "{\"updateId\":2}";
        Tally t;
        run(c, argv[3], {lists}, 2000, t);
    }
    while (!gStop && dbus_connection_get_is_connected(c)) {
        int const station = static_cast<int>(rng() % static_cast<unsigned>(stations));
        unsigned const slot = rng() % 12;
        Request tune;
        tune.method = "requestStartTune";
        tune.params = std::string("{\"station\":") + argv[5 + station] + "}";
        Request store;
        store.method = "requestStorePreset";
        store.params = "{\"presetID\":" + std::to_string(slot) + "}";
        std::printf("tune %d\n", station);
        std::fflush(stdout);
        Tally t;
        run(c, argv[3], {tune}, 2000, t);
        std::printf("storing %u\n", slot);
        std::fflush(stdout);
        Tally stored;
        stored.codes = {0};
        run(c, argv[3], {store}, 2000, stored);
        if (stored.answered == 1 && stored.wrong == 0) {
            std::printf("stored %u\n", slot);
            std::fflush(stdout);
        }
        if (t.answers.count("error " DBUS_ERROR_SERVICE_UNKNOWN) != 0 ||
            stored.answers.count("error " DBUS_ERROR_SERVICE_UNKNOWN) != 0) {
            break;  // radiomux is gone: a stop signal may have come before its handler was set
        }
    }
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return 0;
}

int controlMain(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: radiomux-soak control SOCKET JSON\n");
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[2]) >= sizeof address.sun_path) {
        return 2;
    }
    std::strcpy(address.sun_path, argv[2]);
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "radiomux-soak: cannot reach %s\n", argv[2]);
        if (fd >= 0) {
            ::close(fd);
        }
        return 1;
    }
    std::string line = std::string(argv[3]) + "\n";
    bool ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    std::string answer;
    char buffer[65536];
    while (ok && (answer.empty() || answer.back() != '\n')) {
        ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    std::fputs(answer.c_str(), stdout);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string const verb = argc > 1 ? argv[1] : "";
    if (verb == "malformed") {
        return malformedMain(argc, argv);
    }
    if (verb == "keep-calling") {
        return keepCallingMain(argc, argv);
    }
    if (verb == "store-presets") {
        return storePresetsMain(argc, argv);
    }
    if (verb == "control") {
        return controlMain(argc, argv);
    }
    if (verb == "wait-owner") {
        return waitOwnerMain(argc, argv);
    }
    std::fprintf(stderr, "usage: radiomux-soak malformed|keep-calling|wait-owner|control|store-presets ...\n");
    return 2;
}
