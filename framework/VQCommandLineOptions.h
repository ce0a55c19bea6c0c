// The process-wide view of the command line: the program's arguments, extended
// by the lines of options files named with "@", and a lookup of named options.
#pragma once

#include "framework/CVQConfigFileParser.h"

namespace VQCommandLineOptions {

// The most arguments the list holds; further lines of options files are dropped.
constexpr int kMaxArguments = 128;

// The list is built on the first call of any of these four.
int getARGC();
char const* const* getARGV();
// Null for an index below 0 or not below the count.
char const* getARG(int index);
// The value of "-name=value" / "--name=value", or of "-name value" when the
// next argument does not begin with '-' or '/'; null otherwise.
char const* getOptionArg(char const* name);

// Appends each line of an options file's "COMMANDLINE" section as one argument.
class CommandLineConfigParser : public CVQConfigFileParser::ICallback {
public:
    bool processConfigFileEntry(unsigned short sectionId, char const* line) override;
};

// For tests: replaces the process's start-up arguments. Takes effect only
// before the list is first built.
void setStartupArguments(int argc, char** argv);

} // namespace VQCommandLineOptions
