// A file system that stops answering when told (a disk that hangs, one frozen for its
// snapshot): a small ext4 image loop-mounted over a directory in a mount namespace of a
// helper process of its own, so that the machine's mount table never shows it. Frozen
// (fsfreeze), every write to a file on it waits in the kernel, where no signal ends the
// writer, until it is thawed. The helper thaws it, unmounts it and goes as soon as its
// input ends, whatever ends it: this object, or the end of the test process however it
// comes; no writer and no loop device stays stuck behind a test. Needs root, util-linux
// and mkfs.ext4; one test thread uses it.
#pragma once

#include "tests/support/SpawnedProcess.h"

#include <fcntl.h>
#include <string>

namespace testsupport {

class FrozenFileSystem {
public:
    FrozenFileSystem() = default;
    ~FrozenFileSystem()
    {
        // The helper thaws and unmounts once its input ends, and takes no signal meanwhile.
        mHelper.closeInput();
        (void)mHelper.stop(30000, 0);
    }
    FrozenFileSystem(FrozenFileSystem const&) = delete;
    FrozenFileSystem& operator=(FrozenFileSystem const&) = delete;

    // Makes the image at image (a few MB) and mounts it over dir, which exists; neither is
    // below another mount of this object. False when it could not be mounted.
    bool mount(std::string const& image, std::string const& dir)
    {
        // Signals of the test's terminal or its runner, and a reader of its answers that has
        // gone, must not end it before it has thawed what it froze.
        static char const kScript[] =
            "trap '' HUP INT TERM PIPE; PATH=/usr/sbin:/sbin:$PATH; "
            "truncate -s 8M \"$1\" && mkfs.ext4 -q -F \"$1\" && mount -o loop \"$1\" \"$2\" || exit 1; "
            "echo mounted; "
            "while read -r command; do "
            "  case $command in "
            "    freeze) fsfreeze -f \"$2\" && echo frozen ;; "
            "    thaw) fsfreeze -u \"$2\" 2>/dev/null; echo thawed ;; "
            "  esac; "
            "done; "
            "fsfreeze -u \"$2\" 2>/dev/null; umount -l \"$2\"";
        mDir = dir;
        return mHelper.spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", kScript,
                              "frozen", image, dir},
                             true) &&
               mHelper.waitForLine([](std::string const& line) { return line == "mounted"; }, 30000);
    }

    // A descriptor of the file name on it (made when missing), open for appending as a
    // shell's >> opens it, close-on-exec; the caller closes it. -1 when it cannot be had.
    int open(std::string const& name) const
    {
        // The helper's root leads into its mount namespace.
        std::string const path = "/proc/" + std::to_string(mHelper.pid()) + "/root" + mDir + "/" + name;
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    }

    // Writes to it wait from now on.
    bool freeze()
    {
        mFrozen = command("freeze", "frozen");
        return mFrozen;
    }
    // They go on; nothing when it is not frozen.
    bool thaw()
    {
        mFrozen = mFrozen && !command("thaw", "thawed");
        return !mFrozen;
    }

private:
    bool command(std::string const& word, std::string const& answer)
    {
        return mHelper.write(word + "\n") &&
               mHelper.waitForLine([&](std::string const& line) { return line == answer; }, 30000);
    }

    SpawnedProcess mHelper;
    std::string mDir;
    bool mFrozen = false;
};

} // namespace testsupport
