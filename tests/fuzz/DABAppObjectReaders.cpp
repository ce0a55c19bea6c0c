// Arbitrary texts through the request parameter reader and the readers built on it:
// the knob signal of the controls service, the following-slave signals of the AM/FM tuner,
// the shape of the AM/FM tuner's start-tune reply and of the mixer's mute-client answer,
// and the DABApp service's method dispatch. Nothing may crash or read past the text; an
// object read whole leaves the stream good and just past a "}"; only a key of no member
// ends the reading with a report; a knob turn steps the station list at most 20 either way and
// only for knob 2.
#include "FuzzSetup.h"

#include "app/bridges/CVIVIZUTKPTunerFollowingSlaveClient.h"
#include "app/bridges/DABApp.h"
#include "app/bridges/DABAppDBusParser.h"
#include "app/json/JSONTKPTunerFollowingSlave.h"
#include "app/json/RequestParameters.h"
#include "app/listeners/CICSKnobListener.h"
#include "vivizu/classes/CJSONIStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

void checkStream(const CJSONIStream& is, const char* text, std::size_t length)
{
    if (is.mPos < text || is.mPos > text + length ||
        (is.mErrorPos != nullptr && (is.mErrorPos < text || is.mErrorPos > text + length))) {
        std::abort();
    }
}

// What a whole read must have left: a good stream just past a "}"; a malformed one an error.
void checkOutcome(const RequestParameters::Outcome& outcome, const CJSONIStream& is, const char* text)
{
    if (outcome.whole() && (is.mErrorPos != nullptr || is.mPos <= text || is.mPos[-1] != '}')) {
        std::abort();
    }
    if (outcome.result == RequestParameters::Result::Malformed && is.mErrorPos == nullptr) {
        std::abort();
    }
}

// The reported key must lie inside the text; the context is the text itself.
struct Reported {
    const char* text;
    std::size_t length;
    int count;
};

void checkReport(const void* context, std::string_view key)
{
    Reported& r = *static_cast<Reported*>(const_cast<void*>(context));
    if (key.data() < r.text || key.data() + key.size() > r.text + r.length) {
        std::abort();
    }
    ++r.count;
}

// Records every step the knob asks of the station list.
struct Stepper {
    int calls = 0;
    int last = 0;
    void seekStationByOffset(int offset)
    {
        ++calls;
        last = offset;
    }
};

// The following-slave client as its bridge derives it: the signal updates are counted.
class SlaveClient : public CVIVIZUTKPTunerFollowingSlaveClient {
public:
    SlaveClient() : CVIVIZUTKPTunerFollowingSlaveClient("fuzz") {}
    void onOccupationStateUpdate(unsigned int, DataState) override { ++updates; }
    void onCurrentStationUpdate(TKPTunerFollowingSlave::Station const&, DataState) override { ++updates; }
    void onAlternativesUpdate(TVQVector<TKPTunerFollowingSlave::StationSelector> const&, DataState) override
    {
        ++updates;
    }
    int updates = 0;
};

// The signal handler's context as the client registers it with each subscription.
struct SignalContext {
    CVIVIZUTKPTunerFollowingSlaveClient* client;
    int index;
};

struct Objects {
    Objects()
    {
        // No bus here: the service and the listener stay unregistered, their parse steps work.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + fuzzsetup::root() + "/no-bus").c_str(), 1);
        app.reset(new DABApp());
        app->setStationBridge(&stepper);
    }
    Stepper stepper;
    std::unique_ptr<DABApp> app;
    SlaveClient slave;
};

Objects& objects()
{
    static Objects* instance = new Objects(); // kept to the end: the listener's statics point at it
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The bus hands texts over NUL-terminated: an exact-size copy up to the first NUL, so any
    // read past the end is caught.
    const char* const raw = reinterpret_cast<const char*>(data);
    const std::size_t length = strnlen(raw, size);
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), raw, length);
    copy[length] = '\0';
    const char* const text = copy.get();
    Objects& o = objects();

    // The reader alone over the types of the peers' texts, with both rules for unknown keys.
    for (const RequestParameters::UnknownKey rule :
         {RequestParameters::UnknownKey::Fails, RequestParameters::UnknownKey::ValueAsKey}) {
        CJSONIStream is(text);
        TKPTunerFollowingSlave::Station station;
        TKPTunerFollowingSlave::StationSelector selector;
        unsigned int number = 0;
        bool flag = false;
        const RequestParameters::Member members[] = {
            RequestParameters::member("station", station), RequestParameters::member("selector", selector),
            RequestParameters::member("id", number), RequestParameters::member("success", flag)};
        Reported reported{text, length, 0};
        const RequestParameters::Outcome outcome =
            RequestParameters::read(is, members, 4, rule, {&checkReport, &reported});
        checkStream(is, text, length);
        checkOutcome(outcome, is, text);
        if (outcome.unknownKey != (reported.count != 0) ||
            (rule == RequestParameters::UnknownKey::Fails && outcome.unknownKey && outcome.whole())) {
            std::abort();
        }
        if (outcome.has(2) && std::strstr(text, "\"id\"") == nullptr) {
            std::abort();
        }
    }

    // The three following-slave signals, through the client's own handler.
    {
        static const char* const names[] = {"occupationState", "currentStation", "alternatives"};
        for (int i = 0; i < 3; ++i) {
            SignalContext context{&o.slave, i};
            const int before = o.slave.updates;
            CVIVIZUTKPTunerFollowingSlaveClient::onSignal(names[i], text, &context);
            // An update is passed on only for a text that names the signal or holds no member
            // at all (an empty object passes the last value on again; what follows it is not read).
            const char* const close = std::strchr(text, '}');
            if (o.slave.updates != before && std::strstr(text, names[i]) == nullptr &&
                (close == nullptr || std::memchr(text, '"', static_cast<std::size_t>(close - text)) != nullptr)) {
                std::abort();
            }
        }
    }

    // The knob signal, through the listener's handler, and the same text as a method name.
    {
        const int before = o.stepper.calls;
        o.app->listener().onICSEventHndlr(DABICSListener::KNOB, text);
        if (o.stepper.calls != before) {
            if (o.stepper.calls != before + 1 || o.stepper.last == 0 || o.stepper.last > DABICSListener::kMaxClicks ||
                o.stepper.last < -DABICSListener::kMaxClicks || std::strstr(text, "knob") == nullptr) {
                std::abort();
            }
        }
        DABAppDBusParser::onRequest(nullptr, text, "{}", 0, nullptr);
    }
    return 0;
}
