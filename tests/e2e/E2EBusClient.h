// The head unit's side of the end-to-end tests: a private libdbus connection to
// the test's bus that calls services of the kestro convention ("Invoke"),
// watches bus names and records every "Emit" signal on the bus.
// One test thread uses an instance; nothing is locked.
#pragma once

#include <dbus/dbus.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class E2EBusClient {
public:
    struct Signal {
        std::string path;
        std::string name;
        std::string data;
    };

    struct Answer {
        bool answered = false;  // a method return came
        std::string result;     // its text
        std::string errorName;  // the D-Bus error, when one came instead
    };

    E2EBusClient() = default;
    ~E2EBusClient();
    E2EBusClient(E2EBusClient const&) = delete;
    E2EBusClient& operator=(E2EBusClient const&) = delete;

    // Connects to the bus at address and starts recording every "Emit" signal.
    bool connect(std::string const& address);

    // "Invoke" of method on the service busName (the object path derived from it).
    Answer invoke(std::string const& busName, std::string const& method, std::string const& parameters,
                  int timeoutMs = 5000);
    // The same with the no-reply flag: nothing is waited for.
    bool invokeNoReply(std::string const& busName, std::string const& method, std::string const& parameters);

    bool hasOwner(std::string const& busName);
    // Waits, bounded, until busName has (present) or has no owner.
    bool waitOwner(std::string const& busName, bool present, int timeoutMs = 10000);
    // The process id behind a bus name, -1 when it has none.
    long ownerPid(std::string const& busName);
    // True when some connection of process pid is on the bus.
    bool processOnBus(long pid);

    // Signals recorded so far (after reading what has arrived).
    std::vector<Signal> const& signals();
    void clearSignals();
    // Waits, bounded, for a recorded signal of that name whose data holds fragment
    // (any data when fragment is empty) and matches; it is copied to found.
    bool waitSignal(std::string const& name, std::string const& fragment, int timeoutMs = 10000,
                    Signal* found = nullptr);
    // The recorded signals of that name.
    std::vector<Signal> signalsNamed(std::string const& name);

    // "com.a.b" -> "/com/a/b"
    static std::string pathOf(std::string const& busName);

private:
    void pump(int timeoutMs);
    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* self);

    DBusConnection* mConnection = nullptr;
    std::vector<Signal> mSignals;
};

} // namespace testsupport
