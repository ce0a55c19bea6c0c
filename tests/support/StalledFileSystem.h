// A file system that never answers, mounted over a directory in the mount namespace of a
// process that has one of its own (a stalled file server): a FUSE mount whose server holds
// the device and takes no request. Every access below the directory then waits, until the
// waiter is killed or this object goes. Needs root; one test thread uses it.
#pragma once

#include "tests/support/SpawnedProcess.h"

#include <string>
#include <sys/types.h>

namespace testsupport {

class StalledFileSystem {
public:
    // Mounts it over dir as process sees dir; false when it could not be mounted. Only a
    // process of user and group (root's by default) reaches it; any other is refused at once.
    bool mount(pid_t process, std::string const& dir, uid_t user = 0, gid_t group = 0)
    {
        static char const kScript[] =
            "exec 3<>/dev/fuse && "
            "mount -i -t fuse -o fd=3,rootmode=40000,user_id=\"$2\",group_id=\"$3\" stalled \"$1\" && "
            "echo mounted && exec sleep 2147483647";
        return mServer.spawn({"/usr/bin/nsenter", "--target", std::to_string(process), "--mount", "--", "/bin/sh", "-c",
                              kScript, "stalled", dir, std::to_string(user), std::to_string(group)}) &&
               mServer.waitForLine([](std::string const& line) { return line == "mounted"; }, 10000);
    }

private:
    // Holds the file system's device and never reads it; ended with the object.
    SpawnedProcess mServer;
};

} // namespace testsupport
