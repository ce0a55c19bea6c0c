// The DABApp D-Bus service: "requestEnableICSTuning" and "requestDisableICSTuning" switch
// knob tuning on and off; every request is answered and its context released at once.
// Threads: registered on the building thread (blocking); requests arrive on the service-IPC
// dispatcher thread, one at a time, so the service keeps no lock of its own.
#pragma once

#include "vivizu/classes/CVIVIZUService.h"
#include "vivizu/vivizu_api.h"

#include <atomic>

class DABApp;

// A service of the common base for its requests and answers; it keeps a registration of
// its own, made at once on the shared session-bus connection under its own bus name (not
// one of interface and role), with its own trace lines.
class DABAppDBusParser : public CVIVIZUService {
public:
    static constexpr char const* DAB_APP_SERVICE_NAME = "com.kestro.service.DABApp";
    static constexpr char const* DAB_APP_SERVICE_PATH = "/com/kestro/service/DABApp";

    explicit DABAppDBusParser(DABApp& app);
    ~DABAppDBusParser() override;
    DABAppDBusParser(DABAppDBusParser const&) = delete;
    DABAppDBusParser& operator=(DABAppDBusParser const&) = delete;

    bool initConnection();
    bool isRegistered() const { return mRegistration != nullptr; }

    // The handler given at registration: hands the request to the instance through the
    // base, under its critical section.
    static void onRequest(void* context, char const* method, char const* parameters, int noReplyExpected,
                          void* userData);

protected:
    void onRequest(void* context, char const* method, char const* parameters, int noReplyExpected) override;
    // A refused answer is traced with its text.
    void onReplied(VIVIZU_tStatus status, char const* text) override;

private:
    static const TVIVIZUMethod<DABAppDBusParser> sMethodRows[];
    static const TVIVIZUMethodTable<DABAppDBusParser> sMethods;

    void onEnableICSTuning(char const* parameters);
    void onDisableICSTuning(char const* parameters);
    // Answers success when the operation was done; otherwise the request goes unanswered.
    void answerDone(bool done);

    VIVIZU_tConnection mConnection = nullptr;
    DABApp& mApp;

    static std::atomic<DABAppDBusParser*> mpSMe;
};
