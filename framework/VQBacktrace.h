// Call-stack files: the calling thread's return addresses appended to a file
// for later analysis against the program's map file.
#pragma once

class CVQString;

namespace VQBacktrace {

// Produces the second info line of a file and sets baseName, the file's base name.
using InfoFunction = CVQString (*)(CVQString& baseName);

// "TID: <tid> PID: <pid>", base name "PID<pid>".
CVQString getDefaultInfos(CVQString& baseName);

// The information function used by doBacktrace (default getDefaultInfos).
extern InfoFunction sInfos;

// Writes "<directory>/<base name>.<extension>".
void doBacktrace(const CVQString& info, const CVQString& directory, const CVQString& extension, bool append);
// The same without heap use: "<directory>/PID<pid>.<extension>". Null
// arguments raise cheap assertions.
void doBacktraceNoAlloc(const char* info, const char* directory, const char* extension, bool append);

// The directory of assertion call-stack files, without heap use:
// VQ_ASSERTION_BACKTRACE_DIR or the platform's shared-memory directory, cut
// to the buffer.
void assertionDirectory(char* out, unsigned int size);

} // namespace VQBacktrace
