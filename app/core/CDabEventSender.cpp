/*
 * Forwards events to the service, created on demand, and reports false without an instance.
 */
#include "app/core/CDabEventSender.h"

#include "app/core/CDabEventService.h"

bool CDabEventSender::send(eDabEventTargetID target, CDabEvent const& event)
{
    CDabEventService* service = CDabEventService::getMe();
    return service != nullptr && service->sendEvent(target, event);
}
