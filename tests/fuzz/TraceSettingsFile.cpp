// Trace settings files of any content: the reader must neither crash nor hang.
#include "FuzzSetup.h"

#include "framework/trace/CVQTraceHelper.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "framework/trace/CVQTraceScopeManager.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

CVQTraceScopeDef gsTraceServerScopeDef_fuzz_CSettings_a("fuzz_CSettings", "a");
CVQTraceScopeDef gsTraceServerScopeDef_fuzz_CSettings_b("fuzz_CSettings", "b");
CVQTraceScopeDef gsTraceServerScopeDef_radiomux_CFuzz_c("radiomux_CFuzz", "c");

std::string const& settingsFile()
{
    static std::string const path = fuzzsetup::root() + "/settings";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    CVQTraceHelper::getInstance().setProcessName("radiomux");
    FILE* f = std::fopen(settingsFile().c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    // A valid header in front lets most inputs reach the line parser.
    if (size > 0 && (data[0] & 1) != 0) {
        std::fputs("VQTracePersistence 1.1.0\n", f);
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    (void)CVQTraceScopeManager::getInstance().loadTextPersistence(settingsFile().c_str());
    return 0;
}
