// The malformed-request run of scripts/reliability (not part of the normal test
// run): RADIOMUX_MALFORMED requests (default 1000) to every D-Bus method of every
// radiomux service, each checked against the answer that method gives: a command
// reply with one of its codes, a text of its form, or nothing at all. Wrong
// argument types get the bus's "unknown method" error; invalid UTF-8 travels as
// bytes, since libdbus refuses it in a string. After each method radiomux must be
// alive and still answer a plain request of the same service.
//
// The requests of a method go out a hundred at a time on a private connection
// of their own, followed by a plain request: the service answers in the order
// it was asked, so once the plain request is answered, a request still without
// answer got none. (The bus keeps a caller's unanswered calls as pending until
// the caller leaves, and refuses it more than 128 of them.)
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ReliabilityRuns.h"

#include <dbus/dbus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using testsupport::E2ESystem;
using testsupport::readFile;

namespace {

using namespace reliability;

using Clock = std::chrono::steady_clock;

// What a method may answer: a command reply {"code":N,...} with N among codes,
// or a text that begins with text (or is it, when exact); and whether it may,
// must or must never leave a request unanswered.
struct Expect {
    // malformed's outcome is judged in settle, which reads Never for a two-string request without
    // reply, while Must is enforced from the other side: fits turns down whatever answer came.
    enum Silence { Never, May, Must };
    // Codes and text are alternatives, so an answer passes when it matches either one. With both
    // empty no answer passes.
    std::vector<int> codes;
    std::string text;
    bool exact = false;
    Silence silence = Never;
};

// The text stays empty, so an answer outside the list fails: codes({0, 6}) takes {"code":6,...}
// and turns down {"code":8,...}.
Expect codes(std::vector<int> c, Expect::Silence s = Expect::Never)
{
    Expect e;
    e.codes = std::move(c);
    e.silence = s;
    return e;
}
// No codes are set here, so the prefix alone decides until the caller fills codes in, as
// services() does for answers that may also be a refusal.
Expect begins(std::string t, Expect::Silence s = Expect::Never)
{
    Expect e;
    e.text = std::move(t);
    e.silence = s;
    return e;
}
Expect is(std::string t, Expect::Silence s = Expect::Never)
{
    Expect e = begins(std::move(t), s);
    e.exact = true;
    return e;
}
// With codes and text empty and Must set, a two-string request passes by getting no reply at all.
Expect silent()
{
    Expect e;
    e.silence = Expect::Must;
    return e;
}

// Names are borrowed pointers. The table in services() fills them with string literals, which
// outlive it.
struct Method {
    char const* name;
    Expect expect;
};

struct Service {
    char const* bus;
    std::vector<Method> methods;
    Method canary;  // a plain request ("{}") and its answer
    Expect renamed; // the answer to a method name the service does not have
};

// The code of a command reply {"code":N,...}, -1 for another text.
int replyCode(std::string const& text)
{
    // The array includes the terminating zero, hence the "- 1" in its uses: the comparison covers
    // the 8 visible characters and the number is read from offset 8.
    static char const prefix[] = "{\"code\":";
    if (text.compare(0, sizeof prefix - 1, prefix) != 0) {
        return -1;
    }
    char* end = nullptr;
    long const code = std::strtol(text.c_str() + sizeof prefix - 1, &end, 10);
    // The comma shows that the number ended where another member follows.
    // {"code":6,"description":...} gives 6, whereas {"code":6} stops at the brace and gives -1.
    return end != nullptr && *end == ',' ? static_cast<int>(code) : -1;
}

// Judges an answer that did arrive. A text that is no command reply has code -1, which no list in
// services() holds, so it can pass by its text alone.
bool fits(Expect const& e, std::string const& answer)
{
    if (e.silence == Expect::Must) {
        return false;
    }
    int const code = replyCode(answer);
    for (int c : e.codes) {
        if (c == code) {
            return true;
        }
    }
    // Each answer begins with the empty string, so without the first test an expectation that
    // lists codes only would accept everything.
    return !e.text.empty() && (e.exact ? answer == e.text : answer.compare(0, e.text.size(), e.text) == 0);
}

// One request as it goes on the wire: the arguments of "Invoke" in some shape.
struct Request {
    // Strings has to stay first with value 0 and Bytes last with value 5: malformed casts a random
    // 1 to 5 to Shape to get one of the wrong signatures. A new shape changes that range.
    enum Shape { Strings, NoArgs, OneString, StringInt, Ints, Bytes };
    Shape shape = Strings;
    // Set when method holds a name the service lacks. settle then judges the reply by the
    // service's renamed expectation instead of the method's own.
    bool renamed = false;
    std::string method;
    std::string params;
};

// Returns a message the caller must unref, or nullptr when it could not be made. The appended
// arguments are copied into the message, so the request need not outlive the call.
DBusMessage* build(std::string const& bus, Request const& r)
{
    DBusMessage* m = dbus_message_new_method_call(bus.c_str(), testsupport::HeadUnitClient::pathOf(bus).c_str(),
                                                  "com.kestro.ServiceIpc", "Invoke");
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
    // The body stays empty and ok keeps its initial TRUE, so the message goes out without
    // arguments.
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
        // For an array of fixed-size elements libdbus wants the address of a pointer to the first
        // element, followed by the count. That is why a separate pointer variable is needed.
        unsigned char const* bytes = reinterpret_cast<unsigned char const*>(b);
        int const n = static_cast<int>(r.params.size());
        ok = dbus_message_append_args(m, DBUS_TYPE_STRING, &a, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, n,
                                      DBUS_TYPE_INVALID);
        break;
    }
    }
    // A failed append leaves a message unfit for sending, so it is dropped here and send counts
    // the request as unsent.
    if (!ok) {
        dbus_message_unref(m);
        return nullptr;
    }
    return m;
}

// The n-th malformed variant of a method's request: wrong argument types, unknown
// keys, numbers out of range, huge texts, deep nesting, text that is not JSON,
// invalid UTF-8, a changed or huge method name.
Request malformed(std::string const& method, std::mt19937& rng, unsigned int n)
{
    static char const* const keys[] = {"station",
                                       "presetID",
                                       "handle",
                                       "seekMode",
                                       "value",
                                       "knob",
                                       "id",
                                       "enable",
                                       "frequency",
                                       "deviceType",
                                       "tunerParameter",
                                       "label",
                                       "flags",
                                       "role1",
                                       "regionCode",
                                       "updateId",
                                       "activity",
                                       "direction",
                                       "driverIndex",
                                       "props",
                                       "followingMode",
                                       "correlationDataList",
                                       "evData",
                                       "annType",
                                       "table"};
    // These are pasted in as bare tokens, without quotes. Several lie just past a type's range:
    // 256 for 8 bits, 65536 for 16, 4294967296 for 32, -2147483649 one below the signed 32-bit
    // minimum and 18446744073709551616 for 64. 1e309 is too large for a double, while NaN and
    // 0x7fffffff are not JSON numbers at all.
    static char const* const numbers[] = {"-1",          "256",   "65536", "4294967296",
                                          "-2147483649", "1e309", "-0",    "18446744073709551616",
                                          "0x7fffffff",  "3.5",   "NaN",   "99999999999999999999999"};
    Request r;
    r.method = method;
    // The division gives the number of entries, so the table can grow without a change here. The
    // same holds for number below.
    auto key = [&] { return std::string(keys[rng() % (sizeof keys / sizeof *keys)]); };
    auto number = [&] { return std::string(numbers[rng() % (sizeof numbers / sizeof *numbers)]); };
    // The kind follows from n and only the details are random, so a run spreads evenly: of 1000
    // requests each kind gets 71 or 72. A batch of 100 holds each kind at least 7 times.
    switch (n % 14) {
    case 0:
        // Picks one of the five shapes other than Strings. Of those only Bytes carries params on
        // the wire; the others ignore the text set below.
        r.shape = static_cast<Request::Shape>(1 + rng() % 5);
        r.params = "{\"" + key() + "\":" + number() + "}";
        break;
    case 1:
        r.params = "{\"unknownKey" + std::to_string(rng() % 1000) + "\":1}";
        break;
    case 2:
        r.params = "{\"" + key() + "\":" + number() + "}";
        break;
    case 3:
        // Both keys are drawn independently, so the same key can appear twice in one object.
        r.params = "{\"" + key() + "\":" + number() + ",\"" + key() + "\":" + number() + "}";
        break;
    case 4:
        // The value is 1000 to 300999 characters long.
        r.params = "{\"" + key() + "\":\"" + std::string(1000 + rng() % 300000, 'A') + "\"}";
        break;
    case 5:
        // Between 1 and 200000 opening brackets and no closing one, which makes the nesting deep
        // and the text incomplete at once.
        r.params = std::string(1 + rng() % 200000, '[');
        break;
    case 6:
        r.params = "{\"" + key() + "\":{\"" + key() + "\":[" + number() + "," + number() + "],\"deviceType\":\"x\"}}";
        break;
    case 7:
        // The text breaks off after the key, before a colon or closing brace.
        r.params = "{\"" + key() + "\"";
        break;
    case 8:
        // Well-formed JSON, but an array at the top where the other kinds mostly have an object.
        r.params = "[1,2,3]";
        break;
    case 9:
        r.params = rng() % 2 ? "" : "null";
        break;
    case 10:
        // As this shape is not two strings, settle wants the unknown-method error here, whatever
        // the method itself may answer.
        r.shape = Request::Bytes;
        r.params = "{\"" + key() + "\":\"\xff\xfe\xc3\x28\xed\xa0\x80\"}";
        break;
    case 11:
        // One array element of 1 to 5000 digits: the short ones are ordinary numbers, the long
        // ones exceed all integer types.
        r.params = "{\"" + key() + "\":[" + std::string(1 + rng() % 5000, '1') + "]}";
        break;
    case 12: {
        std::string s(1 + rng() % 200, ' ');
        for (char& c : s) {
            // The offset runs from 0 to 0x5e, giving 0x20 to 0x7e: printable ASCII, which may
            // travel as a D-Bus string.
            c = static_cast<char>(0x20 + rng() % 0x5f);
        }
        r.params = s;
        break;
    }
    // Reached when n % 14 is 13. A quarter of these requests also change the method name, either
    // by one letter at the end or to 4096 to 104095 times 'm'.
    default:
        r.params = "{\"" + key() + "\":true,\"" + key() + "\":\"" + std::string(rng() % 64, 'z') + "\"}";
        if (rng() % 4 == 0) {
            r.method = rng() % 2 ? method + "X" : std::string(4096 + rng() % 100000, 'm');
            r.renamed = true;
        }
        break;
    }
    return r;
}

// Each request ends up in unsent or sent, and each sent one is settled as answered, errors or
// unanswered, so those three add up to sent. wrong lies across them and also counts a plain
// request that failed.
struct Tally {
    unsigned sent = 0, answered = 0, errors = 0, unanswered = 0, unsent = 0, wrong = 0;
    std::map<std::string, unsigned> answers; // distinct answers (shortened), by count
    std::string firstWrong;

    // Adds the counters only. The answers and the first fault stay with the method's own tally,
    // where they are reported.
    void add(Tally const& t)
    {
        sent += t.sent;
        answered += t.answered;
        errors += t.errors;
        unanswered += t.unanswered;
        unsent += t.unsent;
        wrong += t.wrong;
    }
    void fault(std::string const& what)
    {
        ++wrong;
        // Later faults raise the count but do not replace the text, so the report shows what went
        // wrong first.
        if (firstWrong.empty()) {
            firstWrong = what.substr(0, 200);
        }
    }
};

// A private connection that sends requests without waiting and sorts the answers.
class Caller {
public:
    // On failure the connection stays null, and ok() must be asked before run, which hands the
    // pointer to libdbus unchecked.
    explicit Caller(std::string const& address)
    {
        DBusError error;
        dbus_error_init(&error);
        mConnection = dbus_connection_open_private(address.c_str(), &error);
        if (mConnection != nullptr && !dbus_bus_register(mConnection, &error)) {
            // A private connection has to be closed by its owner before the last reference is
            // dropped; the destructor keeps to the same order.
            dbus_connection_close(mConnection);
            dbus_connection_unref(mConnection);
            mConnection = nullptr;
        }
        dbus_error_free(&error);
        if (mConnection != nullptr) {
            // Losing the bus must not end the test process. run notices the loss when its dispatch
            // call returns false.
            dbus_connection_set_exit_on_disconnect(mConnection, FALSE);
        }
    }
    ~Caller()
    {
        // run empties the list before it returns, so this has work only for requests that were
        // sent and never settled.
        for (Pending& p : mPending) {
            dbus_pending_call_cancel(p.call);
            dbus_pending_call_unref(p.call);
        }
        if (mConnection != nullptr) {
            dbus_connection_close(mConnection);
            dbus_connection_unref(mConnection);
        }
    }
    // A copy would close the same connection and release the same pending calls a second time.
    Caller(Caller const&) = delete;
    Caller& operator=(Caller const&) = delete;

    bool ok() const { return mConnection != nullptr; }

    // Sends the requests, then the canary; once the canary is answered (or the
    // bound passed) every request is tallied against its expectation.
    bool run(std::string const& bus, std::vector<Request> const& requests, Expect const& expect, Expect const& renamed,
             Request const& canary, Tally& t)
    {
        // These must all be sent before the plain request, since its answer is what marks the end
        // of the batch.
        for (Request const& r : requests) {
            send(bus, r, t);
        }
        DBusPendingCall* probe = nullptr;
        DBusMessage* m = build(bus, canary);
        // libdbus can report success and still leave the pending call null when the connection is
        // gone, hence the extra test of probe.
        bool const sent = m != nullptr && dbus_connection_send_with_reply(mConnection, m, &probe, 120000) && probe;
        if (m != nullptr) {
            dbus_message_unref(m);
        }
        auto const deadline = Clock::now() + std::chrono::seconds(120);
        // Each turn waits at most 50 ms, so the deadline is checked regularly. The loop also reads
        // the replies to the batch, which complete their own pending calls on the way.
        while (sent && !dbus_pending_call_get_completed(probe) && Clock::now() < deadline &&
               dbus_connection_read_write_dispatch(mConnection, 50)) {
        }
        bool const answered = sent && dbus_pending_call_get_completed(probe);
        if (probe != nullptr) {
            // A reply may be taken only from a completed call, and it then belongs to this
            // function, which must unref it.
            DBusMessage* reply = answered ? dbus_pending_call_steal_reply(probe) : nullptr;
            // An error completes the call too, including the one libdbus makes itself on timeout.
            // It is recorded as a fault although run still returns true. The content of the reply
            // is not looked at here.
            bool const good = reply != nullptr && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
            if (reply != nullptr) {
                dbus_message_unref(reply);
            }
            if (!answered) {
                dbus_pending_call_cancel(probe);
            }
            dbus_pending_call_unref(probe);
            if (!good) {
                t.fault("the plain request after the batch got no answer");
            }
        }
        // Runs even when the plain request failed, so that the requests already sent are counted
        // and their pending calls released.
        for (Pending& p : mPending) {
            settle(p, expect, renamed, t);
        }
        mPending.clear();
        return answered;
    }

private:
    // Keeps what settle needs to judge a reply. The text in what is cut to 40 characters of name
    // and 60 of parameters, as either can be over 100000 long.
    struct Pending {
        DBusPendingCall* call;
        Request::Shape shape;
        bool renamed;
        std::string what;
    };

    void send(std::string const& bus, Request const& r, Tally& t)
    {
        DBusMessage* m = build(bus, r);
        DBusPendingCall* p = nullptr;
        if (m == nullptr || !dbus_connection_send_with_reply(mConnection, m, &p, 120000) || p == nullptr) {
            ++t.unsent;
        } else {
            ++t.sent;
            mPending.push_back({p, r.shape, r.renamed, r.method.substr(0, 40) + " " + r.params.substr(0, 60)});
        }
        if (m != nullptr) {
            dbus_message_unref(m);
        }
    }

    // Sorts one request into unanswered, error or answered, and releases its pending call. Two
    // strings must lead to what the expectation allows; any other signature must lead to the
    // unknown-method error.
    static void settle(Pending& p, Expect const& expect, Expect const& renamed, Tally& t)
    {
        DBusMessage* reply = dbus_pending_call_get_completed(p.call) ? dbus_pending_call_steal_reply(p.call) : nullptr;
        bool const twoStrings = p.shape == Request::Strings;
        Expect const& e = p.renamed ? renamed : expect;
        if (reply == nullptr) {
            // A reply that arrives after this point is no longer matched to the call, so the
            // request stays counted as unanswered.
            dbus_pending_call_cancel(p.call);
            ++t.unanswered;
            ++t.answers["(no answer)"];
            // The permission to stay silent covers well-typed requests alone, so this test comes
            // before the one of e.silence.
            if (!twoStrings) {
                t.fault("no error for arguments that are not two strings: " + p.what);
            } else if (e.silence == Expect::Never) {
                t.fault("no answer: " + p.what);
            }
        } else if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
            ++t.errors;
            char const* name = dbus_message_get_error_name(reply);
            std::string const error = name != nullptr ? name : "?";
            ++t.answers["error " + error];
            // An error is right in one case: wrong argument types answered with unknown method.
            // The same error for two strings is a fault.
            if (twoStrings || error != DBUS_ERROR_UNKNOWN_METHOD) {
                t.fault("error " + error + ": " + p.what);
            }
        } else {
            ++t.answered;
            char const* text = nullptr;
            std::string const answer = dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)
                                           ? text
                                           : "(not a string)";
            // Shortening lets long answers that differ only near the end share one entry.
            ++t.answers[answer.size() > 70 ? answer.substr(0, 70) + "..." : answer];
            if (!twoStrings || !fits(e, answer)) {
                t.fault("answer " + answer.substr(0, 80) + " to " + p.what);
            }
        }
        if (reply != nullptr) {
            dbus_message_unref(reply);
        }
        dbus_pending_call_unref(p.call);
    }

    DBusConnection* mConnection = nullptr;
    std::vector<Pending> mPending;
};

// Builds the table that drives the run: each service with its methods, its plain request and its
// answer to an unknown name. A method added to a service needs a row here to be exercised.
std::vector<Service> services()
{
    Expect const answer0 = codes({0});
    Expect const answer06 = codes({0, 6});
    Expect const attribute = begins("[");
    // A parked read is answered by the device's response, or refused with one of the
    // device's feedback codes (1 to 5) when it cannot wait or the device refused it.
    Expect success = begins("{\"code\":0,\"description\":\"success\"", Expect::May);
    // Code 0 is left out on purpose of the rule: it passes through the text, which also requires
    // the description "success". {"code":3,...} passes through this list.
    success.codes = {1, 2, 3, 4, 5};
    // Either nothing comes back or code 6 does; a reply with code 0 would be a fault.
    Expect const refused = codes({6}, Expect::May);
    Expect parkedRead = begins("{\"engineeringParam\":", Expect::May);
    parkedRead.codes = {6};
    // A successful answer carries the role and no code, so a reply with code 0 fits neither the
    // text nor the list.
    Expect swapRoles = begins("{\"role1Tuner\":", Expect::May);
    swapRoles.codes = {1, 2, 3, 4, 5, 6};
    Expect tunerParameter = begins("{\"tunerParameter\":", Expect::May);
    tunerParameter.codes = {1, 2, 3, 4, 5, 6};
    return {
        {E2ESystem::kDabAppBus,
         {{"requestEnableICSTuning", answer0}, {"requestDisableICSTuning", answer0}},
         {"requestDisableICSTuning", answer0},
         codes({8})},
        {E2ESystem::kStationBus,
         {{"getProperties", begins("{", Expect::May)},
          {"requestStartTune", answer06},
          {"requestControlSeek", answer06},
          {"requestAbortTune", answer06},
          {"requestForceUpdate", answer06},
          {"requestSetSourceActivity", answer06},
          {"requestForceTunerRefresh", answer0},
          {"requestCancelTunerRefresh", answer0},
          {"requestSetDABSimulationMode", answer06},
          {"requestGetPersistedLastSituation", answer0},
          {"requestGetCurrentStationQuality", begins("{\"code\":0,\"description\":\"success\",\"quality\":{\"BER\":")},
          {"requestResetFactoryDefaults", answer0},
          {"requestStorePreset", answer06},
          {"requestRecallPreset", answer06},
          {"requestClearPreset", answer06},
          {"requestClearAllPresets", answer0},
          {"requestSeekPreset", answer06},
          {"requestGetPresetList", answer0},
          {"testSwitchDriverAB", answer06},
          {"shutdown", begins("{\"save:\":\"")},
          {"requestDebugStationList", answer0},
          {"requestDebugEnsembleList", answer0},
          {"requestBuildTime", begins("{\"BuildTime\":\"")}},
         {"requestGetCurrentStationQuality", begins("{\"code\":0,")},
         codes({8})},
        // The parked requests are answered when the device responds, which may be after
        // the plain request: their answers are checked when they come in time. Requests
        // that answer nothing refuse a number outside its type's range with "invalid
        // parameters", as the master's setters do.
        {E2ESystem::kTunerControlBus,
         {{"requestGetPoolVersion", success},
          {"requestGetRequiredFirmwareVersion", success},
          {"requestGetFirmwareVersions", success},
          {"requestSwapTunerRoles", swapRoles},
          {"requestGetDab2DabLinkingSwitch", is("{}")},
          {"requestGetDeviceState", is("{}")},
          {"requestSetDAB2DABLinkingSwitch", refused},
          {"requestSetDynamicRangeControlSwitch", refused},
          {"requestSetRegionCode", refused},
          {"requestValidateFrequencyLabel", begins("{\"label\":")},
          {"requestSetFrequencyLabel", answer06},
          {"requestGetFrequencyLabel", success},
          {"requestSetLBandSwitch", refused},
          {"requestSetDiagSwitch", answer06},
          {"requestSetTunerParameter", refused},
          {"requestGetTunerParameter", tunerParameter},
          {"requestSetFrequencyTable", refused},
          {"deviceState", attribute},
          {"DAB2DABLinkingSwitch", attribute},
          {"dynamicRangeControlSwitch", attribute},
          {"requestGetRadiomuxVersion", begins("{\"code\":0,\"description\":\"success\",\"versionNumber\":")},
          {"codingData", attribute},
          {"hwError", attribute},
          {"referenceTime", attribute},
          {"lBandSwitch", attribute},
          {"tunerState", attribute},
          {"tunerQuality", attribute},
          {"diagSwitch", attribute}},
         {"requestGetRadiomuxVersion", begins("{\"code\":0,")},
         silent()},
        // The master's setters answer nothing, except a number outside its type's
        // range, which they refuse with "invalid parameters".
        {E2ESystem::kFollowingMasterBus,
         {{"requestSetFollowingSwitch", is("{}", Expect::May)},
          {"requestSetDebugEvent", refused},
          {"requestSetCodingFlags", refused},
          {"requestSetCorrelationDataList", refused},
          {"requestSetFollowingMode", refused},
          {"requestSetEngineeringParam", refused},
          {"requestGetEngineeringParam", parkedRead},
          {"followingSwitch", attribute},
          {"followingState", attribute},
          {"codingFlags", attribute},
          {"correlationDataList", attribute},
          {"followingModes", attribute},
          {"requestGetDab2FmLinkingSwitch", is("{}")}},
         {"requestGetDab2FmLinkingSwitch", is("{}")},
         silent()},
        {E2ESystem::kAnnouncementBus,
         {{"requestUnblockStation", answer0},
          {"requestStartTune", answer06},
          {"requestAbort", answer06},
          {"requestSetFilter", codes({8})}},
         {"requestSetFilter", codes({8})},
         codes({8})},
    };
}

} // namespace

// The DISABLED_ prefix makes GoogleTest skip this test unless disabled tests are asked for
// explicitly.
TEST_F(E2ETest, DISABLED_MalformedRequests)
{
    unsigned const perMethod = static_cast<unsigned>(envCount("RADIOMUX_MALFORMED", 1000));
    ASSERT_TRUE(mSystem.waitStationService());
    for (char const* name : {E2ESystem::kStationBus, E2ESystem::kTunerControlBus, E2ESystem::kFollowingMasterBus,
                             E2ESystem::kAnnouncementBus}) {
        // A call to a name without an owner would come back as a bus error, which settle counts as
        // a fault.
        ASSERT_TRUE(mSystem.bus().waitOwner(name, true)) << name;
    }
    std::string const address = mSystem.busAddress();
    // One generator serves the whole run, so the requests a method gets depend on the seed and on
    // how many draws the methods before it took.
    std::mt19937 rng(static_cast<unsigned>(envCount("RADIOMUX_SEED", 12345)));
    pid_t const pid = mSystem.radiomux().pid();
    long const rssBefore = residentKiB(pid);
    Tally all;
    int methods = 0;
    auto const start = Clock::now();
    for (Service const& service : services()) {
        Request canary;
        canary.method = service.canary.name;
        // The shape keeps its default of two strings, so the plain request is well typed.
        canary.params = "{}";
        for (Method const& method : service.methods) {
            Tally t;
            auto const began = Clock::now();
            // A hundred requests and the plain one make 101 pending calls, below the bus's limit
            // of 128. The inner bound on perMethod cuts the last batch short: 250 gives 100, 100
            // and 50.
            for (unsigned first = 0; first < perMethod; first += 100) {
                std::vector<Request> batch;
                for (unsigned n = first; n < perMethod && n < first + 100; ++n) {
                    batch.push_back(malformed(method.name, rng, n));
                }
                // Made anew for each batch, so that its destructor disconnects and the bus forgets
                // the calls that got no answer. Reusing one connection would let them pile up
                // towards the limit.
                Caller caller(address);
                ASSERT_TRUE(caller.ok()) << "cannot connect to " << address;
                // Without an answer to the plain request the remaining batches could each wait the
                // full 120 seconds, so this method is given up and the checks below decide.
                if (!caller.run(service.bus, batch, method.expect, service.renamed, canary, t)) {
                    break;
                }
            }
            double const seconds = std::chrono::duration<double>(Clock::now() - began).count();
            ASSERT_TRUE(mSystem.radiomux().running()) << service.bus << " " << method.name;
            // Still at work: a plain request of the service is answered as always.
            auto const plain = mSystem.bus().invoke(service.bus, service.canary.name, "{}", 30000);
            EXPECT_TRUE(plain.answered && fits(service.canary.expect, plain.result))
                << service.bus << " after " << method.name << ": " << plain.result << plain.errorName;
            // The service is shown by the part of its bus name after the last dot, so the name
            // must contain one.
            std::printf("%-20s %-36s sent %4u answered %4u D-Bus errors %4u unanswered %4u wrong %u (%.1f s)\n",
                        std::strrchr(service.bus, '.') + 1, method.name, t.sent, t.answered, t.errors, t.unanswered,
                        t.wrong, seconds);
            unsigned shown = 0;
            for (auto const& a : t.answers) {
                // The map is ordered by text, so these are the first four answers alphabetically,
                // not the four most frequent.
                if (shown++ < 4) {
                    std::printf("    %5u x %s\n", a.second, a.first.c_str());
                }
            }
            std::fflush(stdout);
            EXPECT_EQ(t.wrong, 0u) << service.bus << " " << method.name << ": " << t.firstWrong;
            // A request that never left tested nothing, so it fails the method even when no answer
            // was wrong.
            EXPECT_EQ(t.unsent, 0u) << method.name;
            all.add(t);
            ++methods;
        }
    }
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(mSystem.radiomux().running());
    figure("malformed_methods", methods);
    figure("malformed_calls", all.sent);
    figure("malformed_answered", all.answered);
    figure("malformed_dbus_errors", all.errors);
    figure("malformed_unanswered", all.unanswered);
    figure("malformed_wrong_answers", all.wrong);
    figure("malformed_seconds", seconds);
    // Memory and descriptors are reported as figures here; no expectation in this test bounds
    // them.
    figure("malformed_rss_kib_before", static_cast<double>(rssBefore));
    figure("malformed_rss_kib_after", static_cast<double>(residentKiB(pid)));
    figure("malformed_fds_after", openDescriptors(pid));
}
