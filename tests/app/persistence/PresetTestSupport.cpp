/*
 * Gives the preset tests a scratch database, outside access to it, and failures on demand. The
 * sqlite3 client is run as a child process, either for one piece of SQL or kept open to hold a
 * lock; querySqlite reads in-process instead. The fault shim wraps SQLite's default VFS and keeps
 * its state in one process-wide gFault: install it before a connection opens, then arm, run the
 * store, ask fired and disarm. presetSet and presetJSON build the same values as structs and as
 * stored text, so the two must change together.
 */
#include "PresetTestSupport.h"

#include "tests/support/TempPlatformRoot.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace presettest {

namespace {

// Forks `sqlite3 -batch FILE [SQL]` with pipes on its standard streams.
pid_t spawnClient(std::string const& file, char const* sql, int& in, int& out)
{
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the original pipe ends out of this client and of others started later. A
    // stray copy of a write end would keep its reader from ever seeing EOF. The copies made by
    // dup2 do not inherit the flag and stay open.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        std::abort();
    }
    // Standard error goes into the same pipe as the output, so the client's error messages turn up
    // in the collected text, where the lock holder looks for them. Exit status 127 means that the
    // client could not be started.
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::dup2(fromChild[1], STDERR_FILENO);
        // With SQL on the command line the client runs it and exits; without it, it reads commands
        // from its standard input, which is what keeps a lock holder alive.
        std::vector<char const*> argv{"sqlite3", "-batch", file.c_str()};
        if (sql != nullptr) {
            argv.push_back(sql);
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in = toChild[1];
    // Both descriptors and the process now belong to the caller, who has to close the first two
    // and reap the third.
    out = fromChild[0];
    return pid;
}

// Clamped at 0 because poll() takes a negative timeout as an endless wait.
int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Appends what the pipe yields until EOF, the deadline, or (when given) a line equal to stop.
bool readUntil(int fd, std::string& text, std::chrono::steady_clock::time_point deadline, char const* stop)
{
    for (;;) {
        // Searches all text collected so far, as the awaited line may arrive split over two reads.
        if (stop != nullptr && text.find(std::string(stop) + "\n") != std::string::npos) {
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        int const rc = ::poll(&p, 1, remainingMs(deadline));
        if (rc <= 0) {
            // A signal only restarts the wait; the timeout is worked out anew from the deadline,
            // so interruptions do not extend it.
            if (rc < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        char buffer[4096];
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        // EOF is the expected end when no stop line was given, but a failure when one was: the
        // client ended before printing it.
        if (n <= 0) {
            return stop == nullptr;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

int reap(pid_t pid, bool force)
{
    // The wait below has no time limit, so a client that missed its deadline must be killed first.
    if (force) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell's convention for signals: a client ended by SIGKILL (9) yields 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void writeAll(int fd, std::string const& text)
{
    char const* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A pipe may take only part of the text, hence the loop. An error ends it without a
        // report; the callers judge by what the client prints.
        ssize_t const n = ::write(fd, p, left);
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

// Makes the new directory the working directory, so relative paths lead into it. That setting
// belongs to the whole process, so objects that overlap have to be destroyed in reverse order of
// creation.
PresetDirectory::PresetDirectory() : mPath(testsupport::makeTempDir("radiomux-presets"))
{
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(mPath.c_str()) != 0) {
        std::abort();
    }
    mOldCwd = cwd;
    // SQLite creates a missing database file, but not the directories above it.
    testsupport::makeDirs(mPath + "/usr/var/qdb");
    mDbFile = mPath + "/" + CDabPresetPersistency::sDatabasePath;
}

PresetDirectory::~PresetDirectory()
{
    // Goes back to the old working directory before the tree is deleted. A failure is only
    // printed, so that the removal still takes place.
    if (::chdir(mOldCwd.c_str()) != 0) {
        std::perror("chdir");
    }
    testsupport::removeTree(mPath);
}

SqliteOutput runSqlite(std::string const& file, std::string const& sql)
{
    int in = -1;
    int out = -1;
    pid_t const pid = spawnClient(file, sql.c_str(), in, out);
    ::close(in);
    SqliteOutput result;
    // The output is drained before the client is reaped. Waiting first could hang, as a client
    // with more output than the pipe holds blocks until someone reads.
    bool const ended =
        readUntil(out, result.text, std::chrono::steady_clock::now() + std::chrono::seconds(20), nullptr);
    ::close(out);
    // A client that has not closed its output within 20 seconds is killed, which normally shows as
    // status 137.
    result.status = reap(pid, !ended);
    return result;
}

std::string querySqlite(std::string const& file, std::string const& sql)
{
    sqlite3* raw = nullptr;
    // Naming the "unix" VFS goes round the fault shim even when that is the default. Without the
    // create flag a missing file is an error instead of a new empty database, and write access
    // allows a leftover journal to be rolled back.
    int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, "unix");
    // Owns the handle before rc is looked at, since SQLite usually hands one out even when the
    // open fails, and it still has to be closed.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    if (rc != SQLITE_OK) {
        return std::string("Error: ") + sqlite3_errstr(rc) + "\n";
    }
    std::string text;
    char const* tail = sql.c_str();
    while (*tail != '\0') {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db.get(), tail, -1, &stmt, &tail) != SQLITE_OK) {
            return text + "Error: " + sqlite3_errmsg(db.get()) + "\n";
        }
        if (stmt == nullptr) {
            break;
        }
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            // Columns are joined by "|" and rows end in a newline, as in the client's default list
            // format, so results of both routes can be compared with the same expected text.
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                unsigned char const* value = sqlite3_column_text(stmt, i);
                text += (i > 0 ? "|" : "") + std::string(value != nullptr ? reinterpret_cast<char const*>(value) : "");
            }
            text += "\n";
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) {
            return text + "Error: " + sqlite3_errmsg(db.get()) + "\n";
        }
    }
    return text;
}

std::string presetRows(std::string const& file)
{
    return runSqlite(file, "SELECT ID, Value FROM PresetsTable ORDER BY ID;").text;
}

// A sound file gives exactly "ok\n"; otherwise the text lists the problems found.
std::string integrityCheck(std::string const& file)
{
    return runSqlite(file, "PRAGMA integrity_check;").text;
}

// SIGPIPE is ignored from here on for the whole process, so that writing to a client that has died
// returns an error instead of ending the test. The statements must leave a transaction open, for
// the lock lasts only as long as that does.
SqliteLockHolder::SqliteLockHolder(std::string const& file, std::string const& statements)
{
    ::signal(SIGPIPE, SIG_IGN);
    mPid = spawnClient(file, nullptr, mIn, mOut);
    // The client prints the mark only after every statement before it ran; -bail is not set,
    // so an error shows in the text instead of ending the client.
    writeAll(mIn, statements + "\n.print lock-held\n");
    std::string text;
    // The mark alone is not enough, as it is also printed after a statement that failed; the text
    // must be free of errors too.
    mHolding = readUntil(mOut, text, std::chrono::steady_clock::now() + std::chrono::seconds(20), "lock-held") &&
               text.find("Error") == std::string::npos;
}

SqliteLockHolder::~SqliteLockHolder()
{
    // Skipped after release(), which has already closed the pipes and reaped the client. Otherwise
    // the kill ends the client, and the system drops its file locks with it.
    if (mPid > 0) {
        ::close(mIn);
        ::close(mOut);
        reap(mPid, true);
    }
}

bool SqliteLockHolder::release()
{
    if (mPid <= 0) {
        return false;
    }
    // COMMIT ends the transaction and with it the lock. Waiting for EOF and reaping the client
    // then ensures that it is gone before the caller goes on.
    writeAll(mIn, "COMMIT;\n.quit\n");
    ::close(mIn);
    std::string text;
    bool const ended = readUntil(mOut, text, std::chrono::steady_clock::now() + std::chrono::seconds(20), nullptr);
    ::close(mOut);
    int const status = reap(mPid, !ended);
    // Makes the destructor skip its clean-up and a second release() return false.
    mPid = -1;
    return ended && status == 0 && text.find("Error") == std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// The fault shim: a file of ours is our header followed by the real VFS's file.

namespace {

// countdown is the number of matching calls up to and including the one to fail; 0 means that none
// is pending. A null real means that the shim is not installed.
struct FaultState {
    sqlite3_vfs* real = nullptr;
    unsigned int ops = 0;
    int countdown = 0;
    bool persistent = false;
    bool fired = false;
};

// Shared by all files opened through the shim, so operations on the database and on its journal
// count towards the same countdown.
FaultState gFault;

// SQLite allocates one block per open file: this header first, the real VFS's own file object
// right behind it. base must stay the first member, because SQLite passes pointers to it that are
// cast back to FaultFile.
struct FaultFile {
    sqlite3_file base;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

// True when this call is to fail.
bool inject(unsigned int op)
{
    // Calls of other kinds pass without being counted. This test also comes before the persistent
    // one, so clearing ops ends a persistent fault although fired stays true.
    if ((gFault.ops & op) == 0) {
        return false;
    }
    if (gFault.fired && gFault.persistent) {
        return true;
    }
    // With arm(eFaultWrite, 3, false), writes 1 and 2 lower the countdown to 1, write 3 brings it
    // to 0 and fails, and write 4 passes because the countdown is no longer above 0. With
    // persistent set, write 4 would fail in the branch above.
    if (gFault.countdown > 0 && --gFault.countdown == 0) {
        gFault.fired = true;
        return true;
    }
    return false;
}

sqlite3_file* realOf(sqlite3_file* f)
{
    return reinterpret_cast<FaultFile*>(f)->real();
}

// Closing is never made to fail, so the real file gets the chance to free its resources after an
// injected fault.
int faultClose(sqlite3_file* f)
{
    sqlite3_file* r = realOf(f);
    return r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
}
int faultRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset)
{
    if (inject(eFaultRead)) {
        return SQLITE_IOERR_READ;
    }
    sqlite3_file* r = realOf(f);
    return r->pMethods->xRead(r, buffer, amount, offset);
}
int faultWrite(sqlite3_file* f, void const* buffer, int amount, sqlite3_int64 offset)
{
    // Fails before the real file is touched: the data is missing altogether, not half written.
    if (inject(eFaultWrite)) {
        return SQLITE_IOERR_WRITE;
    }
    sqlite3_file* r = realOf(f);
    return r->pMethods->xWrite(r, buffer, amount, offset);
}
int faultTruncate(sqlite3_file* f, sqlite3_int64 size)
{
    if (inject(eFaultTruncate)) {
        return SQLITE_IOERR_TRUNCATE;
    }
    sqlite3_file* r = realOf(f);
    return r->pMethods->xTruncate(r, size);
}
int faultSync(sqlite3_file* f, int flags)
{
    if (inject(eFaultSync)) {
        return SQLITE_IOERR_FSYNC;
    }
    sqlite3_file* r = realOf(f);
    return r->pMethods->xSync(r, flags);
}
int faultFileSize(sqlite3_file* f, sqlite3_int64* size)
{
    sqlite3_file* r = realOf(f);
    return r->pMethods->xFileSize(r, size);
}
// Locks are taken on the real file, so connections through the shim and the sqlite3 client
// processes keep each other out as usual.
int faultLock(sqlite3_file* f, int level)
{
    sqlite3_file* r = realOf(f);
    return r->pMethods->xLock(r, level);
}
int faultUnlock(sqlite3_file* f, int level)
{
    sqlite3_file* r = realOf(f);
    return r->pMethods->xUnlock(r, level);
}
int faultCheckReservedLock(sqlite3_file* f, int* out)
{
    sqlite3_file* r = realOf(f);
    return r->pMethods->xCheckReservedLock(r, out);
}
int faultFileControl(sqlite3_file* f, int op, void* arg)
{
    sqlite3_file* r = realOf(f);
    return r->pMethods->xFileControl(r, op, arg);
}
int faultSectorSize(sqlite3_file* f)
{
    sqlite3_file* r = realOf(f);
    return r->pMethods->xSectorSize(r);
}
// Passing on the real answer lets SQLite choose the same write and sync steps as it would without
// the shim.
int faultDeviceCharacteristics(sqlite3_file* f)
{
    sqlite3_file* r = realOf(f);
    return r->pMethods->xDeviceCharacteristics(r);
}

// Version 1: no shared memory and no memory mapping, so every page goes through xRead/xWrite
// and the default rollback journal is used.
sqlite3_io_methods const gFaultMethods = {
    1,
    faultClose,
    faultRead,
    faultWrite,
    faultTruncate,
    faultSync,
    faultFileSize,
    faultLock,
    faultUnlock,
    faultCheckReservedLock,
    faultFileControl,
    faultSectorSize,
    faultDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int vfsOpen(sqlite3_vfs*, char const* name, sqlite3_file* file, int flags, int* outFlags)
{
    FaultFile* ours = reinterpret_cast<FaultFile*>(file);
    // SQLite closes a file after a failed open only if pMethods is set, so it starts out null and
    // is filled in once there is a real file to close.
    ours->base.pMethods = nullptr;
    sqlite3_file* r = ours->real();
    // Ensures that an open which fails early leaves a null pMethods behind, not whatever the block
    // held before.
    std::memset(r, 0, static_cast<std::size_t>(gFault.real->szOsFile));
    int const rc = gFault.real->xOpen(gFault.real, name, r, flags, outFlags);
    if (r->pMethods != nullptr) {
        // The real file must be closed through us even when its open failed half way.
        ours->base.pMethods = &gFaultMethods;
    }
    return rc;
}
// With the default rollback journal, deleting the journal is what commits a transaction, so a
// fault here hits the store at its commit point.
int vfsDelete(sqlite3_vfs*, char const* name, int syncDir)
{
    if (inject(eFaultDelete)) {
        return SQLITE_IOERR_DELETE;
    }
    return gFault.real->xDelete(gFault.real, name, syncDir);
}
int vfsAccess(sqlite3_vfs*, char const* name, int flags, int* out)
{
    return gFault.real->xAccess(gFault.real, name, flags, out);
}
int vfsFullPathname(sqlite3_vfs*, char const* name, int n, char* out)
{
    return gFault.real->xFullPathname(gFault.real, name, n, out);
}
void* vfsDlOpen(sqlite3_vfs*, char const* name)
{
    return gFault.real->xDlOpen(gFault.real, name);
}
void vfsDlError(sqlite3_vfs*, int n, char* out)
{
    gFault.real->xDlError(gFault.real, n, out);
}
void (*vfsDlSym(sqlite3_vfs*, void* handle, char const* symbol))(void)
{
    return gFault.real->xDlSym(gFault.real, handle, symbol);
}
void vfsDlClose(sqlite3_vfs*, void* handle)
{
    gFault.real->xDlClose(gFault.real, handle);
}
int vfsRandomness(sqlite3_vfs*, int n, char* out)
{
    return gFault.real->xRandomness(gFault.real, n, out);
}
int vfsSleep(sqlite3_vfs*, int us)
{
    return gFault.real->xSleep(gFault.real, us);
}
int vfsCurrentTime(sqlite3_vfs*, double* out)
{
    return gFault.real->xCurrentTime(gFault.real, out);
}
int vfsGetLastError(sqlite3_vfs*, int n, char* out)
{
    return gFault.real->xGetLastError(gFault.real, n, out);
}

// SQLite keeps a pointer to the registered object instead of a copy, so it has to live as long as
// the process uses SQLite.
sqlite3_vfs gFaultVfs;

} // namespace

void FaultVfs::install()
{
    // A second run would find the shim itself as the default VFS and make it its own real one, so
    // that its calls would recurse without end.
    if (gFault.real != nullptr) {
        return;
    }
    gFault.real = sqlite3_vfs_find(nullptr);
    gFaultVfs = sqlite3_vfs{};
    gFaultVfs.iVersion = 1;
    // Room for our header plus the real VFS's file object, the layout that FaultFile::real()
    // relies on.
    gFaultVfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + gFault.real->szOsFile;
    gFaultVfs.mxPathname = gFault.real->mxPathname;
    gFaultVfs.zName = "presetfault";
    gFaultVfs.xOpen = vfsOpen;
    gFaultVfs.xDelete = vfsDelete;
    gFaultVfs.xAccess = vfsAccess;
    gFaultVfs.xFullPathname = vfsFullPathname;
    gFaultVfs.xDlOpen = vfsDlOpen;
    gFaultVfs.xDlError = vfsDlError;
    gFaultVfs.xDlSym = vfsDlSym;
    gFaultVfs.xDlClose = vfsDlClose;
    gFaultVfs.xRandomness = vfsRandomness;
    gFaultVfs.xSleep = vfsSleep;
    gFaultVfs.xCurrentTime = vfsCurrentTime;
    gFaultVfs.xGetLastError = vfsGetLastError;
    // The 1 makes the shim the default, so connections opened later without a VFS name go through
    // it. Until arm() is called it only passes calls on.
    sqlite3_vfs_register(&gFaultVfs, 1);
}

// n counts from 1, the next matching call; 0 would never fire. Clearing fired starts a new
// observation.
void FaultVfs::arm(unsigned int ops, int n, bool persistent)
{
    gFault.ops = ops;
    gFault.countdown = n;
    gFault.persistent = persistent;
    gFault.fired = false;
}

// Leaves fired as it is, so the result can still be asked for afterwards.
void FaultVfs::disarm()
{
    gFault.ops = 0;
    gFault.countdown = 0;
}

bool FaultVfs::fired()
{
    return gFault.fired;
}

// ---------------------------------------------------------------------------------------------

TVQVector<CDabPresetPersistency::PresetInfo> presetSet(unsigned int mark, int slots)
{
    TVQVector<CDabPresetPersistency::PresetInfo> set;
    for (int i = 0; i < slots; ++i) {
        CDabPresetPersistency::PresetInfo p;
        // freq, eid, sid and name depend on the mark, so rows of two sets cannot be mistaken for
        // each other. Slot 3 of set 1 has freq 174929, eid 57345, sid 103 and the name "Set 1 slot
        // 3".
        p.freq = 174928u + mark;
        p.eid = 0xE000u + mark;
        p.sid = mark * 100u + static_cast<unsigned int>(i);
        char name[64];
        std::snprintf(name, sizeof name, "Set %u slot %d", mark, i);
        p.name = name;
        p.gsname = "Pop_Music";
        p.gdname = "None";
        set.push_back(p);
    }
    return set;
}

// The expected Value column for one slot of presetSet(mark). It is compared as plain text, so key
// order and the absence of spaces matter as much as the numbers.
std::string presetJSON(unsigned int mark, int slot)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"freq\":%u,\"eid\":%u,\"sid\":%u,\"name\":\"Set %u slot %d\",\"gsname\":\"Pop_Music\","
                  "\"gdname\":\"None\"}",
                  174928u + mark, 0xE000u + mark, mark * 100u + static_cast<unsigned int>(slot), mark, slot);
    return text;
}

std::string expectedRows(unsigned int driverID, unsigned int mark)
{
    std::string rows;
    for (int i = 0; i < 12; ++i) {
        // The ID joins driver and slot: driver 1, slot 2 gives 65536 + 2 = 65538. Rows run in
        // ascending ID order, so queries compared with this text need ORDER BY ID.
        rows += std::to_string((driverID << 16) | static_cast<unsigned int>(i)) + "|" + presetJSON(mark, i) + "\n";
    }
    return rows;
}

} // namespace presettest
