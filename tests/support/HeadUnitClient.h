// The head unit of the tests: one private libdbus connection to a test's bus that
// calls services of the kestro convention ("Invoke" on com.kestro.ServiceIpc),
// keeps calls in flight by their serial, records the "Emit" signals and follows
// the owners of bus names. Nothing reads the connection behind the test's back:
// every wait pumps it on the calling thread with a bound, so one thread uses an
// instance and nothing is locked.
#pragma once

#include <dbus/dbus.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Unreferences a message when it goes out of scope.
struct DBusMessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using DBusMessagePtr = std::unique_ptr<DBusMessage, DBusMessageUnref>;

// A private connection is closed before its last reference goes.
struct DBusConnectionClose {
    void operator()(DBusConnection* connection) const
    {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using DBusConnectionPtr = std::unique_ptr<DBusConnection, DBusConnectionClose>;

class HeadUnitClient {
public:
    static constexpr char const* kInterface = "com.kestro.ServiceIpc";

    struct Answer {
        bool answered = false; // a method return with its text came
        std::string result;    // that text
        std::string errorName; // the D-Bus error, when one came instead (NoReply when the bound passed)
        // Some answer came, a return or an error.
        bool received() const { return answered || !errorName.empty(); }
    };
    struct Signal {
        std::string path;
        std::string name;
        std::string data;
        std::string sender; // the unique name of the connection that sent it
    };

    HeadUnitClient() = default;
    HeadUnitClient(HeadUnitClient const&) = delete;
    HeadUnitClient& operator=(HeadUnitClient const&) = delete;

    // Connects to the bus at address and records the "Emit" signals of emitPath
    // (of every object when it is empty).
    bool connect(std::string const& address, std::string const& emitPath = "");
    bool connected() const { return mConnection != nullptr; }
    // Closes the connection; what was recorded stays.
    void close() { mConnection.reset(); }

    // "com.a.b" -> "/com/a/b"
    static std::string pathOf(std::string const& busName);

    // "Invoke" of method on busName (at its derived object path), its answer waited
    // for at most timeoutMs.
    Answer invoke(std::string const& busName, std::string const& method, std::string const& parameters,
                  int timeoutMs = 5000);
    // Sends an "Invoke" without waiting; its serial, 0 when it could not be sent.
    // With noReply the service is told that no answer is wanted.
    dbus_uint32_t send(std::string const& busName, std::string const& method, std::string const& parameters,
                       bool noReply = false);
    // The answer to serial, waited for at most timeoutMs (0: only what has come
    // by now); taken, so it is given once. Nothing received when none came.
    Answer wait(dbus_uint32_t serial, int timeoutMs = 10000);
    // How many answers to sent calls came in all, taken or not, a second one to a call included.
    std::size_t answers() const { return mAnswers; }

    // Whether busName has an owner now (asked of the bus).
    bool hasOwner(std::string const& busName);
    // Watches busName's owner changes from now on.
    void followOwner(std::string const& busName);
    // Waits at most timeoutMs until busName has (present) or has no owner,
    // woken by the bus's owner-change signals.
    bool waitOwner(std::string const& busName, bool present, int timeoutMs = 10000);
    // The process id behind a bus name, -1 when it has none.
    long ownerPid(std::string const& busName);
    // True when some connection of process pid is on the bus.
    bool processOnBus(long pid);

    // Takes in what arrives within timeoutMs (what has arrived by now with 0); for checks
    // that something did not come, made after an event that would have come later than it.
    void pump(int timeoutMs = 0);
    // The signals recorded so far, after taking in what has arrived.
    std::vector<Signal> const& signals();
    std::vector<Signal> signalsNamed(std::string const& name);
    void clearSignals();
    // The signals recorded so far, without taking in more.
    std::vector<Signal> const& recorded() const { return mSignals; }
    // Waits at most timeoutMs until count recorded signals named name have data
    // holding fragment (any data when it is empty); the last of them is copied to found.
    bool waitSignal(std::string const& name, std::string const& fragment = "", int timeoutMs = 10000,
                    Signal* found = nullptr, std::size_t count = 1);
    // Takes in what arrives until done() holds (asked after each take) or timeoutMs has passed.
    bool waitUntil(std::function<bool()> const& done, int timeoutMs = 10000);
    // Waits at most timeoutMs for a signal named name with exactly data, and removes
    // that one from the record.
    bool takeSignal(std::string const& name, std::string const& data, int timeoutMs = 10000);

private:
    // Pumps until done() holds or timeoutMs has passed; done is asked after each take.
    template <class Done>
    bool pumpUntil(Done done, int timeoutMs);
    void takeArrived();
    // Asks the bus whether busName has an owner; what arrives meanwhile stays queued.
    bool askOwner(std::string const& busName);
    void take(DBusMessage* message);
    bool addMatch(std::string const& rule);

    DBusConnectionPtr mConnection;
    std::string mEmitPath;
    std::vector<Signal> mSignals;
    std::map<dbus_uint32_t, Answer> mAnswersBySerial;
    std::size_t mAnswers = 0;
    std::map<std::string, bool> mOwned; // followed names: whether they have an owner
};

} // namespace testsupport
