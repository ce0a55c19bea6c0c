// One command of the trace tool as read from the trace channel.
#pragma once

#include "framework/CVQByteStream.h"

#include <cstdint>

class CVQTraceCommand {
public:
    CVQTraceCommand() = default;
    CVQTraceCommand(uint8_t command, uint32_t data) : mCommand(command), mData(data) {}

    // The next u16 of the payload; false (and 0) once the payload is used up.
    bool readData(unsigned short& value) const;

    uint8_t mCommand = 0;
    uint32_t mData = 0;
    CVQByteStream mPayload;
};
