/*
 * Keeps the texts of the feedback values and turns device refusals into such values.
 */
#include "app/bridges/TunerControlFeedback.h"

namespace TunerControlFeedback {

const char* text(unsigned int feedback)
{
    // Indexed by the feedback value itself, so the order must follow the enum in the header.
    static const char* const texts[] = {
        "Request was successful",
        "Request was interrupted by another request",
        "Request not supported",
        "Request had no effect (not used consequently)",
        "Request was not successful because of invalid parameters",
        "Done but result will be delayed (e.g. device currently blocked)",
    };
    return feedback < sizeof texts / sizeof texts[0] ? texts[feedback] : "";
}

const char* interruptedReply()
{
    // The text repeats entry 1 of the table above; change both together.
    return R"({"code":1,"description":"Request was interrupted by another request"})";
}

// Call it only for a refusal: a successful result would also fall to the default, 4.
unsigned int fromRefusal(XRB::ResultType result)
{
    switch (result) {
    case XRB::RESULT_INVALID:
        return eNotSupported;
    case XRB::RESULT_REQUEST_BUSY:
        return eInterrupted;
    default:
        return eInvalidParameters;
    }
}

} // namespace TunerControlFeedback
