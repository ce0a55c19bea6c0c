// An outgoing XRB message: typed payload writers (aligned from the payload
// start) and the fragmenting send over message passing or TCP.
#pragma once

#include "xrb/CXRBChannel.h"
#include "xrb/CXRBStreamBase.h"
#include "xrb/CXRBTCPSocket.h"
#include "xrb/XRBMessageRecord.h"

#include <type_traits>

class CVQBuffer;
class CVQString;

class CXRBOStream : public CXRBStreamBase {
public:
    // A request or subscription; a seq of 0 draws a fresh number from XRB::createId().
    CXRBOStream(const CXRBChannel& channel, const CXRBTCPSocket& socket, XRB::RequestType type, XRB::Command command,
                unsigned int updateId, const SPartyID& client, const SPartyID& server, int seq);
    // A response, information or notification; seq is used unchanged.
    CXRBOStream(const CXRBChannel& channel, const CXRBTCPSocket& socket, XRB::ResultType type, XRB::Command command,
                unsigned int updateId, int seq, const SPartyID& client, const SPartyID& server);
    ~CXRBOStream() override = default;

    // int, unsigned int, short, unsigned short, unsigned char and enumerations (as 4 bytes).
    template <typename T>
    void write(T value)
    {
        static_assert(std::is_enum<T>::value || std::is_same<T, int>::value || std::is_same<T, unsigned int>::value ||
                          std::is_same<T, short>::value || std::is_same<T, unsigned short>::value ||
                          std::is_same<T, unsigned char>::value,
                      "no XRB encoding for this type");
        if constexpr (std::is_enum<T>::value) {
            const unsigned int word = static_cast<unsigned int>(value);
            writeValue(&word, sizeof(word));
        } else {
            writeValue(&value, sizeof(T));
        }
    }
    void write(bool value);
    void write(const void* data, unsigned int length);
    void write(const CVQString& text);
    void write(const CVQBuffer& buffer);

    // 0, or -1 with errno (the error word's value when it is set: nothing is
    // sent then; ETIMEDOUT when the time-out passed). Over TCP when the
    // stream's socket is valid. A timeoutMs other than -1 bounds the whole
    // message, every fragment included, over either transport.
    [[nodiscard]] int send(int timeoutMs);
    [[nodiscard]] int sendTCP(int timeoutMs);

private:
    void init(const CXRBChannel& channel, const CXRBTCPSocket& socket, unsigned int type, XRB::Command command,
              unsigned int updateId, const SPartyID& client, const SPartyID& server, int seq);
    void writeValue(const void* value, unsigned int width);
    bool makeRoom(unsigned int bytes);
    [[nodiscard]] static bool armTimeout(unsigned long long deadline);
    template <typename SendFragment>
    int sendFragments(SendFragment sendFragment);

    CXRBChannel mChannel;
    CXRBTCPSocket mSocket;
    XRBMessageRecord mRecord;
};
