// The DABApp D-Bus service: "requestEnableICSTuning" and "requestDisableICSTuning" switch
// knob tuning on and off; every request is answered and its context released at once.
// Threads: registered on the building thread (blocking); requests arrive on the service-IPC
// dispatcher thread, one at a time, so the service keeps no lock of its own.
#pragma once

#include "vivizu/vivizu_api.h"

#include <atomic>

class CJSONOStream;
class CVQString;
class DABApp;

class DABAppDBusParser {
public:
    static constexpr char const* DAB_APP_SERVICE_NAME = "com.kestro.service.DABApp";
    static constexpr char const* DAB_APP_SERVICE_PATH = "/com/kestro/service/DABApp";

    explicit DABAppDBusParser(DABApp& app);
    ~DABAppDBusParser();
    DABAppDBusParser(DABAppDBusParser const&) = delete;
    DABAppDBusParser& operator=(DABAppDBusParser const&) = delete;

    bool initConnection();
    bool isRegistered() const { return mRegistration != nullptr; }

    static void onRequest(void* context, char const* method, char const* parameters, int noReplyExpected,
                          void* userData);

private:
    static bool returnReply(void*& context, CJSONOStream& stream);
    static bool returnCmdReply(void*& context, unsigned int code, CVQString const& description);

    VIVIZU_tRegistration mRegistration = nullptr;
    VIVIZU_tConnection mConnection = nullptr;
    DABApp& mApp;

    static std::atomic<DABAppDBusParser*> mpSMe;
};
