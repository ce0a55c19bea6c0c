/*
 * Builds the shared configuration as a function-local static, whose initialisation is thread-safe.
 */
#include "app/core/CConfiguration.h"

CConfiguration& getDabSvcConfiguration()
{
    static CConfiguration sConfiguration;
    return sConfiguration;
}
