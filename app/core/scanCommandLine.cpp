/*
 * Turns the command line into a choice of tuner pool and embeds the usage and info texts in the
 * executable. The scan walks the arguments left to right and writes each tuner option straight
 * into the shared configuration, so it should run before code that reads the tuner type from
 * there.
 */
#include "app/core/scanCommandLine.h"

#include "app/core/CConfiguration.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <cstring>
#include <unistd.h>

namespace {

// The records are placed in sections of their own and kept by the compiler
// and the linker (even with section garbage collection) although no code
// reads them: they are for the use utility, which reads the executable file.
#define RADIOMUX_USE_RECORD(name) __attribute__((section(name), used, retain))

RADIOMUX_USE_RECORD("QNX_usage")
char const sUsageRecord[] = "%C: dab service \n"
                            "\n"
                            "Call:\n"
                            "    radiomux[options]\n"
                            "\n"
                            "    options:\n"
                            "    -s    the single DAB tuner \n"
                            "\t-d    the double DAB tuner\n"
                            "\n"
                            "\n"
                            "Examples:\n"
                            "    radiomux \n"
                            "          (will default to using single tuner dab tuner pool)\n"
                            "\t\t  \n"
                            "    radiomux -s \n"
                            "          (will  use single tuner dab tuner pool)\n"
                            "\n"
                            "    radiomux -d \n"
                            "          (will  use double tuner dab tuner pool)\n";

// __DATE__ is replaced when this unit is compiled, so DATE gives the compile day of this unit and
// does not change on a mere relink.
RADIOMUX_USE_RECORD("QNX_info")
char const sInfoRecord[] = "NAME=radiomux\n"
                           "DESCRIPTION=radiomux\n"
                           "DATE=" __DATE__ "\n"
                           "STATE=developed\n"
                           "VERSION=1.0.1\n";

#undef RADIOMUX_USE_RECORD

CVQTraceScopeDef gsTraceServerScopeDef_radiomux_scanCommandLine_scanCommandLine("radiomux_scanCommandLine",
                                                                                "scanCommandLine");

} // namespace

int scanCommandLine(int argc, char** argv)
{
    CVQTraceScope scope(gsTraceServerScopeDef_radiomux_scanCommandLine_scanCommandLine);
    // This default reaches only the return value: without a tuner option the configuration keeps
    // the tuner type it already has.
    int tunerType = eDoubleDabTuner;
    // optind is getopt's index and starts at 1, which skips the program name. The scan only reads
    // it, so a later getopt pass starts from the same place.
    for (int i = optind; i < argc && argv != nullptr; ++i) {
        char const* arg = argv[i];
        if (arg == nullptr)
            continue;
        // Whole arguments are compared, so a combined form such as "-sd" matches nothing and is
        // passed over.
        if (std::strcmp(arg, "-s") == 0 || std::strcmp(arg, "-S") == 0) {
            tunerType = eSingleDabTuner;
            scope.sendFormattedMessage("radiomux single tuner");
            getDabSvcConfiguration().setTunerType(eSingleDabTuner);
        } else if (std::strcmp(arg, "-d") == 0 || std::strcmp(arg, "-D") == 0) {
            tunerType = eDoubleDabTuner;
            scope.sendFormattedMessage("radiomux double tuner ");
            // Each match overwrites the one before: "-s -d" first stores single, then double, and
            // returns double.
            getDabSvcConfiguration().setTunerType(eDoubleDabTuner);
        } else if (std::strcmp(arg, "-restart") == 0) {
            scope.sendFormattedMessage("radiomux restart version");
        }
    }
    return tunerType;
}
