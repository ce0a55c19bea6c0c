// A pair of message-passing ids as a plain value: the two receive channels a
// connection owns, or the two connections one side of a link holds to them.
#pragma once

class CXRBChannel {
public:
    CXRBChannel() = default;

    // Two channels with the unblock flag; nothing is kept when either fails.
    [[nodiscard]] bool create();
    void destroy();
    // Connections to the peer's two channels; both ids stay -1 when either fails.
    [[nodiscard]] bool attach(int nd, int pid, int chid0, int chid1);
    void detach();

    // First fragments and connect requests.
    int getFirst() const { return mId0; }
    // Continuation fragments.
    int getSecond() const { return mId1; }

private:
    int mId0 = -1;
    int mId1 = -1;
};
