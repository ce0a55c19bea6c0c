// Arbitrary payloads under every update id of the six interfaces: the four
// proxies' response dispatch and the two stubs' request dispatch.
// Input: byte 0 picks the interface, byte 1 the id, byte 2 the result, the
// rest is the payload.
#include "FuzzSetup.h"

#include "tests/support/XRBTestStreams.h"
#include "tests/support/XRBTestStubs.h"
#include "xrb/interfaces/CTKPDabTunerControlXRBProxy.h"
#include "xrb/interfaces/CTKPTunerAnnouncementXRBProxy.h"
#include "xrb/interfaces/CTKPTunerFollowingMasterXRBProxy.h"
#include "xrb/interfaces/CTKPTunerStationXRBProxy.h"

#include <cstddef>
#include <cstdint>

namespace {

// Each input makes one call into one of six receivers. Four are proxies, given a response stream
// whose id comes from pickId and whose result comes from kResults; the other two are stubs, given
// a request stream with a plain request number. The receivers are function statics, so whatever
// state a payload leaves in them carries over to later inputs, and only the stubs' logs are
// emptied. Proxy supplies empty connection callbacks around whichever proxy base it is given.
template <class Base>
class Proxy : public Base {
public:
    Proxy() : Base("Fuzz") {}
    void componentConnected() override {}
    void componentDisconnected() override {}
};

// The pick-th id among the interface's requests, responses, attributes and
// the interface version, wrapping around.
unsigned int pickId(uint8_t pick, unsigned int requests, unsigned int responses, unsigned int attributes)
{
    // The extra slot is the version id, and it also keeps the divisor above zero. With 3 requests,
    // 2 responses and 1 attribute the divisor is 7: pick 4 gives response base + 1, pick 5
    // attribute base + 0, pick 6 the version.
    unsigned int n = pick % (requests + responses + attributes + 1);
    if (n < requests) {
        return n;
    }
    n -= requests;
    if (n < responses) {
        return XRB::UPD_ID_RESPONSE_BASE + n;
    }
    n -= responses;
    if (n < attributes) {
        return XRB::UPD_ID_ATTRIBUTE_BASE + n;
    }
    return XRB::UPD_ID_implVersion;
}

const unsigned int kResults[] = {XRB::RESULT_OK, XRB::RESULT_DATA_OK, XRB::RESULT_DATA_INVALID, XRB::RESULT_INVALID,
                                 XRB::RESULT_REQUEST_BUSY};

// The last parameter is unnamed because only its type matters: the counts are read from it at
// compile time.
template <class P, class Ns>
void toProxy(P& proxy, uint8_t pick, unsigned int result, const uint8_t* data, size_t size, Ns)
{
    testsupport::PayloadIStream s(data, size, pickId(pick, Ns::requests, Ns::responses, Ns::attributes), result);
    proxy.processResponse(s);
}

// Carries three counts as a type, so that toProxy can deduce them from an argument holding no
// data.
template <unsigned int R, unsigned int S, unsigned int A>
struct Counts {
    static const unsigned int requests = R;
    static const unsigned int responses = S;
    static const unsigned int attributes = A;
};
#define COUNTS(Ns) Counts<Ns::REQUEST_COUNT, Ns::RESPONSE_COUNT, Ns::ATTRIBUTE_COUNT>()

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Proxy<CTKPDabTunerControlXRBProxy> tunerControl;
    static Proxy<CTKPTunerFollowingMasterXRBProxy> followingMaster;
    static Proxy<CTKPTunerStationXRBProxy> station;
    static Proxy<CTKPTunerAnnouncementXRBProxy> announcement;
    static testsupport::RecordingFollowingSlaveStub followingSlave;
    static testsupport::RecordingAudioControlStub audioControl;

    // Exactly three bytes still pass: the receiver then gets an empty payload.
    if (size < 3) {
        return 0;
    }
    const uint8_t which = data[0] % 6;
    const uint8_t pick = data[1];
    const unsigned int result = kResults[data[2] % (sizeof kResults / sizeof kResults[0])];
    data += 3;
    size -= 3;
    switch (which) {
    case 0:
        toProxy(tunerControl, pick, result, data, size, COUNTS(TKPDabTunerControl));
        break;
    case 1:
        toProxy(followingMaster, pick, result, data, size, COUNTS(TKPTunerFollowingMaster));
        break;
    case 2:
        toProxy(station, pick, result, data, size, COUNTS(TKPTunerStation));
        break;
    case 3:
        toProxy(announcement, pick, result, data, size, COUNTS(TKPTunerAnnouncement));
        break;
    case 4: {
        // Requests only, as the server base hands them over; one past the last is ignored.
        testsupport::PayloadIStream s(data, size, pick % (TKPTunerFollowingSlave::REQUEST_COUNT + 1), XRB::REQUEST);
        followingSlave.processRequest(s);
        // The stub outlives the call, so its log would otherwise grow with every input.
        followingSlave.log.clear();
        break;
    }
    // Only 5 is left here, since the remainder is 0 to 5.
    default: {
        testsupport::PayloadIStream s(data, size, pick % (TKPTunerAudioControl::REQUEST_COUNT + 1), XRB::REQUEST);
        audioControl.processRequest(s);
        audioControl.log.clear();
        break;
    }
    }
    return 0;
}
