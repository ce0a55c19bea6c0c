// The trace server: serves the registration device and one device per traced
// process, answers the version query, prints every frame it receives as text
// and sends the trace tool's commands to the processes.
#pragma once

#include "platform/ResourceManager.h"
#include "tools/traceserver/TraceFrameReader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TraceServerOptions {
    uint16_t version[3] = {1, 8, 0};
    bool failVersion = false; // answer the version query with an error
    bool printFrames = false; // print each frame's bytes as well
};

class TraceServer {
public:
    explicit TraceServer(TraceServerOptions const& options);
    ~TraceServer();

    // Starts serving the registration device; false when it cannot listen.
    bool start();
    void stop();

    // One line of the tool's command language (see main.cpp); false for an
    // unknown or malformed command.
    bool command(std::string const& line);

    // Writes one output line (whole lines never interleave).
    void print(std::string const& line);

private:
    class Channel;
    class RegisterHandler;
    friend class Channel;
    friend class RegisterHandler;

    void registerName(std::string const& name);
    void sendToAll(std::vector<uint8_t> const& bytes);
    // Ids of the scopes known by name prefix, per channel.
    void sendByPrefix(std::string const& prefix, uint8_t command, uint8_t value);
    int versionAnswer(uint32_t command, std::vector<uint8_t>& data);

    TraceServerOptions mOptions;
    std::mutex mOutputLock;
    std::mutex mChannelsLock;
    std::map<std::string, std::unique_ptr<Channel>> mChannels;
    std::unique_ptr<RegisterHandler> mRegister;
    uint16_t mNextToken = 1;
};
