// What the station engine emits and writes outside its lists and presets: the
// plain signals, the canned data of simulation mode, the station-list file and
// the status file of "shutdown". Runs under the service's critical section
// (dispatcher thread for methods, DAB service thread for device seek data,
// timer thread for the timers' signals).
#include "app/station/CVIVIZUTKPTunerStationServer.h"

#include "app/station/StationConstants.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "platform/FileOpen.h"
#include "platform/PlatformPaths.h"
#include "platform/ResourceManager.h"
#include "vivizu/classes/CJSONIStream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace TKPTunerStation;

namespace {
CVQTraceScopeDef sTraceEmit(StationConstants::kTraceGroup, "emitSignal");
CVQTraceScopeDef sTraceSimulation(StationConstants::kTraceGroup, "simulationDataEmit");
CVQTraceScopeDef sTraceFile(StationConstants::kTraceGroup, "stationListFile");

// Largest station-list file that is read: a full band of services in JSON
// stays far below it.
constexpr off_t kMaxStationListFileBytes = 4 * 1024 * 1024;

void say(char const* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Writes all of n bytes; false on any failure.
bool writeAll(int fd, char const* data, std::size_t n)
{
    while (n > 0) {
        ssize_t const w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::string directoryOf(std::string const& path)
{
    std::size_t const slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseNameOf(std::string const& path)
{
    std::size_t const slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The station-list file is replaced through a copy beside it that carries this
// writer's own mark: the list file's name, this infix and what mkstemp puts in
// place of the template. An operator's "dab.pers.backup" or "dab.pers.2024ab"
// never carries it, so the sweep of leftovers never takes such a file.
constexpr char kCopyInfix[] = ".radiomux-copy.";
constexpr char kCopyTemplate[] = "XXXXXX";
constexpr std::size_t kCopyInfixChars = sizeof kCopyInfix - 1;
constexpr std::size_t kCopyRandomChars = sizeof kCopyTemplate - 1;

// How many fresh copies the writer makes when a sweep takes each one between
// its creation and its lock; more than one in a row needs a sweep per attempt.
constexpr int kCopyAttempts = 4;

// mkstemp fills the template from letters and digits only.
bool isTemplateChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether name is one the writer gives a copy of the file named base; a name
// that only looks alike (another length, another character) is someone else's.
bool isCopyName(char const* name, std::string const& base)
{
    std::size_t const length = std::strlen(name);
    std::size_t const prefix = base.size() + kCopyInfixChars;
    if (length != prefix + kCopyRandomChars || std::strncmp(name, base.c_str(), base.size()) != 0 ||
        std::strncmp(name + base.size(), kCopyInfix, kCopyInfixChars) != 0)
        return false;
    for (std::size_t i = prefix; i < length; ++i) {
        if (!isTemplateChar(name[i]))
            return false;
    }
    return true;
}

// Makes a fresh copy beside path, named into copy, and locks it for as long as
// the descriptor stays open: a sweep of another instance (one that starts while
// this one is still leaving) passes over a copy it cannot lock. A sweep may
// still take the file between its creation and the lock; it then has no name
// any more, and another copy is made. The descriptor, or -1 with errno.
int createHeldCopy(std::string const& path, std::string& copy)
{
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        copy = path + kCopyInfix + kCopyTemplate;
        int const fd = ::mkostemp(&copy[0], O_CLOEXEC);
        if (fd < 0)
            return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int const failure = errno;
            (void)::close(fd);
            // A sweep holds it and removes it; any other failure leaves no
            // copy this writer could hold.
            if (failure == EWOULDBLOCK)
                continue;
            (void)::unlink(copy.c_str());
            errno = failure;
            return -1;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            int const failure = errno;
            (void)::unlink(copy.c_str());
            (void)::close(fd);
            errno = failure;
            return -1;
        }
        if (st.st_nlink > 0)
            return fd;
        (void)::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

enum class Sweep { Removed, Held, Passed, Failed };

// The copy named name in the directory dirFd goes when it is a plain file of
// this user that no writer holds: it is removed only while this process holds
// its lock and the name still refers to the file that was locked.
Sweep sweepCopy(int dirFd, char const* name, uid_t self)
{
    // A copy's name on something else (a device, a FIFO, a link) is not opened at all.
    struct stat named {};
    if (::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) || named.st_uid != self)
        return Sweep::Passed;
    int const fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Sweep::Passed;
    Sweep result = Sweep::Passed;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != self) {
        result = Sweep::Passed;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        result = errno == EWOULDBLOCK ? Sweep::Held : Sweep::Passed;
    } else if (::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
               named.st_ino == opened.st_ino) {
        // unlinkat removes the name itself: should it have become a link, the
        // link goes and not what it points to; a directory is refused.
        result = ::unlinkat(dirFd, name, 0) == 0 ? Sweep::Removed : Sweep::Failed;
    }
    int const failure = errno;
    (void)::close(fd);
    errno = failure;
    return result;
}

char const* const kSimCurrentStation =
    "{\"current\":{\"flags\":2,\"genre\":[\"Classical_Music\",\"None\"],"
    "\"meta\":[{\"str\":\"Symphony No. 5 - Beethoven\",\"type\":4},"
    "{\"str\":\"Now playing: Symphony No. 5\",\"type\":1},"
    "{\"str\":\"Classic Simulation\",\"type\":41}],"
    "\"name\":[\"Simulation Mux  \",\"\",\"Classic Sim FM  \",\"ClasSim \",\"\",\"\","
    "\"Simulated classical music around the clock, from the simulation mode.\","
    "\"Symphony No. 5 - Beethoven\",\"Now playing: Symphony No. 5\",\"12D\"],"
    "\"quality\":[0,10,15],"
    "\"sel\":{\"deviceType\":1792,\"frequency\":229072,\"id\":[268959968,54036,0]},"
    "\"stationType\":17}}";

struct SimStation {
    unsigned int sid;
    unsigned int flags;
    char const* genre0;
    char const* genre1;
    char const* label;
    char const* shortLabel;
};

SimStation const kSimStations[] = {
    {54037, 2, "None", "Religion", "Sim Gospel One", "Gospel1 "},
    {54034, 2, "None", "Religion", "Sim Gospel Two", "Gospel2 "},
    {54036, 2, "None", "Religion", "Sim Choir", "Choir   "},
    {54038, 2, "None", "Religion", "Sim Hymns", "Hymns   "},
    {54046, 2, "None", "Religion", "Sim Psalms", "Psalms  "},
    {54043, 0, "Pop_Music", "None", "Sim Pop", "Pop     "},
    {54041, 2, "Rock_Music", "None", "Sim Rock", "Rock    "},
    {54039, 2, "None", "Documentary", "Sim Docs", "Docs    "},
};

// The canned station list, built once from the table above.
std::string simulatedStationList()
{
    std::string text = "{\"StationList\":{\"stations\":[";
    bool first = true;
    for (SimStation const& s : kSimStations) {
        if (!first)
            text += ",";
        first = false;
        text += "{\"flags\":" + std::to_string(s.flags) + ",\"genre\":[\"" + s.genre0 + "\",\"" + s.genre1 +
                "\"],\"meta\":[],\"name\":[\"" + s.label + "\",\"" + s.shortLabel +
                "\",\"12D\"],\"quality\":[],\"sel\":{\"deviceType\":768,\"frequency\":229072,\"id\":[268959968," +
                std::to_string(s.sid) + "]},\"stationType\":9}";
    }
    text += "]}}";
    return text;
}

} // namespace

// ---- signals ----

bool CVIVIZUTKPTunerStationServer::emitSignal(char const* signal, char const* text, char const* caller)
{
    VIVIZU_tStatus const rc = VIVIZU_asyncEmit(mEmitRegistration.load(), signal, text != nullptr ? text : "{}",
                                               &CVIVIZUService::onSignalEmitted, nullptr);
    if (VIVIZU_IS_ERROR(rc)) {
        CVQTraceScope scope(sTraceEmit);
        scope.sendFormattedError("%s:  VIVIZU_asyncEmit failed (0x%08X)", caller, rc);
        return false;
    }
    return true;
}

void CVIVIZUTKPTunerStationServer::sendPreStartTuneMsg(StationSelector const& selector)
{
    CJSONOStream text;
    text << JSONToken::BEGIN_OBJECT << "station" << JSONToken::COLON;
    TKPTunerStation::toJSON(text, selector);
    text << JSONToken::END_OBJECT;
    (void)emitSignal("preStartTune", text.mBegin, "sendPreStartTuneMsg");
}

void CVIVIZUTKPTunerStationServer::sendReleaseActiveAnnouncementsMsg()
{
    (void)emitSignal("releaseActiveAnnouncements", "{}", "sendReleaseActiveAnnouncementsMsg");
}

void CVIVIZUTKPTunerStationServer::informationSeek(SeekData const& seek)
{
    CJSONOStream text;
    text << JSONToken::BEGIN_OBJECT << "seekData" << JSONToken::COLON;
    TKPTunerStation::toJSON(text, seek);
    text << JSONToken::END_OBJECT;
    (void)emitSignal("informationSeek", text.mBegin, "informationSeek");
}

void CVIVIZUTKPTunerStationServer::informationPersistedLastSituation(CJSONOStream& stream)
{
    (void)emitSignal("informationPersistedLastSituation", stream.mBegin, "informationPersistedLastSituation");
}

// ---- simulation mode ----

void CVIVIZUTKPTunerStationServer::simulationDataEmit(unsigned int updateId)
{
    CVQTraceScope scope(sTraceSimulation);
    if (updateId == 0x80000000u) {
        if (emitSignal("informationCurrentStation", kSimCurrentStation, "simulationDataEmit"))
            scope.sendFormattedMessage("Simulation informationCurrentStation: %s", kSimCurrentStation);
    } else if (updateId == 0x80000001u) {
        std::string const text = simulatedStationList();
        if (emitSignal("informationStationList", text.c_str(), "simulationDataEmit"))
            writeLongTrace("Simulation informationStationList:", text.c_str());
    }
}

// ---- station-list file ----

int CVIVIZUTKPTunerStationServer::replaceStationListFile(char const* text)
{
    // A crash at any moment leaves the old file or the new one, never a mix:
    // the text goes into a fresh file beside it, reaches the disk, then takes its
    // name. The copy stays locked until then, so no sweep takes it midway.
    CVQTraceScope scope(sTraceFile);
    std::string const path = qnx::platformPath(STATION_LIST_FILE);
    std::string const directory = directoryOf(path);
    std::string copy;
    int const fd = createHeldCopy(path, copy);
    if (fd < 0) {
        scope.sendFormattedError("replaceStationListFile: no copy of %s made (errno %d)", path.c_str(), errno);
        return -1;
    }
    bool ok = ::fchmod(fd, 0644) == 0;
    ok = ok && writeAll(fd, text, std::strlen(text));
    ok = ok && ::fsync(fd) == 0;
    ok = ok && ::rename(copy.c_str(), path.c_str()) == 0;
    int const failure = errno;
    // Still held, so the name is still this writer's copy.
    if (!ok)
        (void)::unlink(copy.c_str());
    // The lock goes with the descriptor, after the rename; fsync has already
    // reported whatever the close could.
    (void)::close(fd);
    if (!ok) {
        scope.sendFormattedError("replaceStationListFile: %s not replaced (errno %d)", path.c_str(), failure);
        return -1;
    }
    int const dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        (void)::close(dirFd);
    }
    return 0;
}

int CVIVIZUTKPTunerStationServer::removeLeftoverListCopies()
{
    // A process ended between creating a copy and renaming it leaves the copy
    // behind, and nothing else would ever remove it. Only this writer's copies
    // go: plain files of this user with the writer's mark that no live writer
    // holds (an instance still leaving may be writing one), every name taken
    // relative to the one directory opened here, never through a link.
    CVQTraceScope scope(sTraceFile);
    std::string const path = qnx::platformPath(STATION_LIST_FILE);
    std::string const directory = directoryOf(path);
    std::string const base = baseNameOf(path);
    int const fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // No directory yet means no copies either.
        if (errno != ENOENT)
            scope.sendFormattedWarning("removeLeftoverListCopies: %s not opened (errno %d)", directory.c_str(), errno);
        return -1;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
    if (!dir) {
        scope.sendFormattedWarning("removeLeftoverListCopies: %s not read (errno %d)", directory.c_str(), errno);
        (void)::close(fd);
        return -1;
    }
    // The names are gathered first: the directory is not changed while it is read.
    std::vector<std::string> names;
    while (dirent const* entry = ::readdir(dir.get())) {
        if (isCopyName(entry->d_name, base))
            names.emplace_back(entry->d_name);
    }
    int removed = 0;
    uid_t const self = ::geteuid();
    for (std::string const& name : names) {
        switch (sweepCopy(fd, name.c_str(), self)) {
        case Sweep::Removed:
            ++removed;
            break;
        case Sweep::Held:
            scope.sendFormattedMessage("removeLeftoverListCopies: %s is held by a writer; left", name.c_str());
            break;
        case Sweep::Failed:
            scope.sendFormattedWarning("removeLeftoverListCopies: %s not removed (errno %d)", name.c_str(), errno);
            break;
        case Sweep::Passed:
            break;
        }
    }
    scope.sendFormattedMessage("%d leftover copies of the station-list file removed", removed);
    return removed;
}

int CVIVIZUTKPTunerStationServer::writeStationList()
{
    CJSONOStream text;
    TKPTunerStation::toJSON(text, g_stationsList);
    if (replaceStationListFile(text.mBegin != nullptr ? text.mBegin : "{\"stations\":[]}") != 0) {
        say("open write station list path file failed\n");
        return -1;
    }
    return 0;
}

int CVIVIZUTKPTunerStationServer::clearPersistedStationList()
{
    if (replaceStationListFile(EMPTY_STATION_LIST_TEXT) != 0) {
        say("open read station list path file failed\n");
        return -1;
    }
    return 0;
}

int CVIVIZUTKPTunerStationServer::readStationList()
{
    CVQTraceScope scope(sTraceFile);
    std::string const path = qnx::platformPath(STATION_LIST_FILE);
    // Read on the dispatcher thread: a FIFO or device there must neither hold
    // the open nor the reads, so only a plain file is read (anything else is
    // reported like a file that cannot be opened).
    int const fd = qnx::openRegularFile(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        say("open read station list path file failed\n");
        return -1;
    }
    off_t const size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0) {
        (void)::close(fd);
        say("open read station file size = 0\n");
        return -1;
    }
    if (size > kMaxStationListFileBytes) {
        (void)::close(fd);
        scope.sendFormattedError("readStationList: file of %lld bytes refused", static_cast<long long>(size));
        say("readStationList file too large\n");
        return -1;
    }
    std::unique_ptr<char, void (*)(void*)> buffer(static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1)),
                                                  &std::free);
    if (!buffer) {
        (void)::close(fd);
        say("readStationList malloc failed\n");
        return -1;
    }
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(size)) {
        ssize_t const r =
            ::pread(fd, buffer.get() + got, static_cast<std::size_t>(size) - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    (void)::close(fd);
    buffer.get()[got] = '\0';
    writeLongTrace("readStationList", buffer.get());
    std::printf("readStationList ptr size = %d  =%s \n", static_cast<int>(got), buffer.get());

    StationList list;
    CJSONIStream in(buffer.get());
    TKPTunerStation::fromJSON(in, list);
    // A text that does not read whole is no list: nothing of it is used.
    if (in.mErrorPos != nullptr || got != static_cast<std::size_t>(size)) {
        scope.sendFormattedError("readStationList: the file does not read as a station list; taken as empty");
        say("readStationList station list unreadable, taken as empty\n");
        list = StationList();
    }
    list.stationType = 8;
    scope.sendFormattedMessage("readStationList station list size = %d", list.stations.getSize());
    std::printf("readStationList station list size = %d \n ", list.stations.getSize());
    std::fflush(stdout);
    informationStationList(list);
    restoreStationListFromFile(list);
    return 0;
}

void CVIVIZUTKPTunerStationServer::restoreStationListFromFile(StationList const& list)
{
    // The stored list stands in for the device's only until the device sends one;
    // it was written from the engine's own list, so it is taken as it is.
    if (mbDeviceListReceived != 0 || list.stations == g_stationsList.stations)
        return;
    g_stationsList.deviceType = 0;
    g_stationsList.stationType = 8;
    g_stationsList.stations = list.stations;
    updateGenreList();
    sendGenreList();
    sendStationList();
    syncStationIndex(mCurrentStation);
}

// ---- status file ----

bool CVIVIZUTKPTunerStationServer::writeStatusFile()
{
    std::string const path = qnx::platformPath(STATUS_FILE);
    // The status device is a resource manager (a socket here); a plain file or
    // a FIFO with a reader stands in for it. Written on the dispatcher thread,
    // so neither the open nor the write may wait: a FIFO without a reader or
    // with a full pipe is a failure, and a link is never followed.
    int const fd = qnx::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        (void)qnx::close(fd);
        return false;
    }
    bool const written = qnx::write(fd, "save", 4) == 4;
    bool const closed = qnx::close(fd) == 0;
    return written && closed;
}
