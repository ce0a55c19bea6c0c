#include "framework/VQCommandLineOptions.h"

#include "framework/CVQCriticalSection.h"
#include "framework/CVQString.h"
#include "framework/TVQAutoLock.h"
#include "framework/VQMemory.h"
#include "framework/VQSyslog.h"

#include <cstring>

namespace {

// The start-up arguments. glibc calls the functions of an executable's
// .init_array with argc, argv and envp before any constructor runs, so the
// arguments are known without main's help. The pointers are kept at once:
// main may rearrange its argv (option parsers do) before the list is built.
constexpr int kMaxStartupArguments = 100;
int sStartupArgc = 0;
char const* sStartupArgv[kMaxStartupArguments] = {};

void keepStartupArguments(int argc, char** argv)
{
    sStartupArgc = argc;
    for (int i = 0; i < argc && i < kMaxStartupArguments; ++i) {
        sStartupArgv[i] = argv != nullptr && argv[i] != nullptr ? argv[i] : "";
    }
}

void captureStartupArguments(int argc, char** argv, char** /*envp*/)
{
    keepStartupArguments(argc, argv);
}

__attribute__((section(".init_array"), used)) void (*sCaptureStartupArguments)(int, char**,
                                                                               char**) = &captureStartupArguments;

CVQCriticalSection sBuildLock;
bool sBuilt = false;
int sArgc = 0;
// One more slot than arguments keeps the table null-terminated like argv.
char const* sArgv[VQCommandLineOptions::kMaxArguments + 1] = {};

bool startsOption(char const* text)
{
    return text[0] == '-' || text[0] == '/';
}

char const* skipOptionMarks(char const* text)
{
    while (startsOption(text)) {
        ++text;
    }
    return text;
}

// Adds a stable copy of text; false when the table is full.
bool appendArgument(char const* text)
{
    if (sArgc >= VQCommandLineOptions::kMaxArguments) {
        return false;
    }
    const size_t length = strlen(text);
    char* copy = static_cast<char*>(VQMemory::allocChecked(static_cast<unsigned int>(length + 1)));
    memcpy(copy, text, length + 1);
    sArgv[sArgc++] = copy;
    return true;
}

void readOptionsFile(char const* fileName)
{
    VQCommandLineOptions::CommandLineConfigParser callback;
    CVQConfigFileParser parser;
    parser.addSectionCallback(CVQString("COMMANDLINE"), 0, &callback);
    if (!parser.parse(CVQString(fileName))) {
        VQSyslog::logMsg(0, VQSyslog::Error, "Error opening command line option file %s", fileName);
    }
}

void buildList()
{
    TVQAutoLock<CVQCriticalSection> guard(sBuildLock);
    if (sBuilt) {
        return;
    }
    if (sStartupArgc <= 0 || sStartupArgc > kMaxStartupArguments) {
        VQSyslog::logMsg(0, VQSyslog::Notice,
                         "VQCommandLineOptions: _argc corrupt due to bug in statically linked libc on ARM");
        VQSyslog::logMsg(0, VQSyslog::Notice, "VQCommandLineOptions: command line arguments will NOT be evaluated");
        sStartupArgc = 0;
        return;
    }
    for (int i = 0; i < sStartupArgc; ++i) {
        sArgv[i] = sStartupArgv[i];
    }
    sArgc = sStartupArgc;
    // Lines added from a file are examined too, so nested "@" files expand in turn.
    for (int i = 1; i < sArgc; ++i) {
        if (sArgv[i][0] == '@') {
            readOptionsFile(sArgv[i] + 1);
        }
    }
    sBuilt = true;
}

} // namespace

bool VQCommandLineOptions::CommandLineConfigParser::processConfigFileEntry(unsigned short /*sectionId*/,
                                                                           char const* line)
{
    return appendArgument(line);
}

void VQCommandLineOptions::setStartupArguments(int argc, char** argv)
{
    TVQAutoLock<CVQCriticalSection> guard(sBuildLock);
    keepStartupArguments(argc, argv);
}

int VQCommandLineOptions::getARGC()
{
    buildList();
    return sArgc;
}

char const* const* VQCommandLineOptions::getARGV()
{
    buildList();
    return sArgv;
}

char const* VQCommandLineOptions::getARG(int index)
{
    buildList();
    return index >= 0 && index < sArgc ? sArgv[index] : nullptr;
}

char const* VQCommandLineOptions::getOptionArg(char const* name)
{
    buildList();
    if (name == nullptr) {
        return nullptr;
    }
    name = skipOptionMarks(name);
    const size_t length = strlen(name);
    for (int i = 1; i < sArgc; ++i) {
        if (!startsOption(sArgv[i])) {
            continue;
        }
        char const* text = skipOptionMarks(sArgv[i]);
        if (strncmp(text, name, length) != 0) {
            continue;
        }
        // The first argument that starts with the name decides.
        if (text[length] == '=') {
            return text + length + 1;
        }
        if (text[length] != '\0') {
            return nullptr;
        }
        if (i + 1 >= sArgc || startsOption(sArgv[i + 1])) {
            return nullptr;
        }
        return sArgv[i + 1];
    }
    return nullptr;
}
