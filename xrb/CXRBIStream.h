// An incoming XRB message: received on a connection's two receive channels
// (fragments joined) or read from a TCP socket, decoded with typed readers.
#pragma once

#include "platform/QnxMsg.h"
#include "xrb/CXRBChannel.h"
#include "xrb/CXRBStreamBase.h"
#include "xrb/CXRBTCPSocket.h"
#include "xrb/XRBMessageRecord.h"

#include <type_traits>

class CVQString;

class CXRBIStream : public CXRBStreamBase {
public:
    CXRBIStream() = default;
    explicit CXRBIStream(const CXRBChannel& receivePair);
    ~CXRBIStream() override = default;

    // The receive id of the message's last fragment (> 0, not yet replied), 0
    // for a pulse (it lies at the start of the header, see getPulse), -1 with
    // errno on failure. -1 as timeoutMs waits for ever. Malformed messages are
    // answered with their error here and never returned.
    int receive(int timeoutMs);

    // int, unsigned int, short, unsigned short, float, unsigned char, bool and
    // enumerations (as 4 bytes). Nothing once the error is set; a value that is
    // not there whole sets ERANGE and leaves the target unchanged.
    template <typename T>
    void read(T& value) const
    {
        static_assert(std::is_enum<T>::value || std::is_same<T, int>::value || std::is_same<T, unsigned int>::value ||
                          std::is_same<T, short>::value || std::is_same<T, unsigned short>::value ||
                          std::is_same<T, unsigned char>::value || std::is_same<T, float>::value ||
                          std::is_same<T, bool>::value,
                      "no XRB encoding for this type");
        if constexpr (std::is_same<T, bool>::value) {
            readBool(value);
        } else if constexpr (std::is_enum<T>::value) {
            unsigned int word = 0;
            if (readValue(&word, sizeof(word))) {
                value = static_cast<T>(word);
            }
        } else {
            (void)readValue(&value, sizeof(T));
        }
    }
    void read(bool& value) const { readBool(value); }
    void read(void* data, unsigned int length) const;
    void read(CVQString& text) const;

    // The message information of the last receive (sender, lengths).
    const qnx::_msg_info& getMsgInfo() const { return mInfo; }
    // The pulse of a receive that returned 0.
    qnx::_pulse getPulse() const;
    const CXRBChannel& getReceivePair() const { return mReceivePair; }

protected:
    bool readValue(void* value, unsigned int width) const;
    void readBool(bool& value) const;
    // Makes room for add more payload bytes; false (error ENOMEM) when it cannot.
    [[nodiscard]] bool growBy(unsigned int add, unsigned int& needed);
    // A continuation's chunk, read in place at the end of the payload, joins it.
    void commitChunk(XRB::MessageHeader& header, unsigned int length, bool last);

    XRBMessageRecord mRecord;

private:
    // How long the rest of a message may take once its first fragment was
    // answered, when the caller waits for ever: a sender that dies between
    // fragments must not hold the receiver.
    static const int kContinuationTimeoutMs = 5000;

    enum class Step { Done, Refused, Failed };
    Step receiveFirstPayload(int rcvid);
    Step receiveContinuations(int& rcvid, int timeoutMs);
    void refuse(int rcvid, int error);

    CXRBChannel mReceivePair;
    qnx::_msg_info mInfo = {};
};

// A message whose header the TCP receiver has read: the rest comes from the socket.
class CXRBTCPIStream : public CXRBIStream {
public:
    CXRBTCPIStream(const XRB::MessageHeader& header, const CXRBTCPSocket& socket);
    ~CXRBTCPIStream() override = default;

    // Reads the rest of the message. A part that does not arrive whole, or a
    // continuation header that is not one, ends the message with error EIO
    // (the socket is then out of step).
    void receive();

    const CXRBTCPSocket& getSocket() const { return mSocket; }

private:
    CXRBTCPSocket mSocket;
};
