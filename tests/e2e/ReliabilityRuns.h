// What the long runs of the whole system share: counts from the environment,
// their "figure NAME VALUE" lines, and what they read of radiomux in /proc.
#pragma once

#include "tests/support/TempPlatformRoot.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <string>
#include <sys/types.h>

namespace reliability {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose allocators
// keep freed blocks and shadow memory of their own: there a process's resident set
// says nothing about what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RELIABILITY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RELIABILITY_SANITIZED 1
#endif
#endif
#ifdef RELIABILITY_SANITIZED
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// The count named by an environment variable, or fallback when unset or not positive.
inline int envCount(char const* name, int fallback)
{
    char const* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// One figure for scripts/reliability to collect.
inline void figure(std::string const& name, double value)
{
    std::printf("figure %s %.3f\n", name.c_str(), value);
    std::fflush(stdout);
}

inline int openDescriptors(pid_t pid)
{
    int n = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* e = ::readdir(dir)) {
        n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return n;
}

inline long residentKiB(pid_t pid)
{
    std::istringstream status(testsupport::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// The bus-stall runs: dabsim's "stations" command with a band of ensembles of
// services each, every service with a dynamic label of textBytes so that the station
// list radiomux signals is large (services * ensembles stations, named "Stall EE-SSS").
inline std::string largeBandCommand(int ensembles, int services, std::size_t textBytes = 160)
{
    std::string const text(textBytes, 't');
    std::string band = R"({"cmd":"stations","band":{"ensembles":[)";
    for (int e = 0; e < ensembles; ++e) {
        char head[160];
        std::snprintf(head, sizeof head,
                      R"(%s{"id":%d,"ecc":225,"frequency":%d,"label":"Stall ensemble %02d","services":[)",
                      e == 0 ? "" : ",", 0x3000 + e, 174928 + 1712 * e, e);
        band += head;
        for (int s = 0; s < services; ++s) {
            char service[160];
            std::snprintf(service, sizeof service,
                          R"(%s{"sid":%d,"label":"Stall %02d-%03d","short":"S%d-%03d","genre":10,"text":")",
                          s == 0 ? "" : ",", 0x6000 + e * 1000 + s, e, s, e, s);
            band += service;
            band += text + "\"}";
        }
        band += "]}";
    }
    return band + "]}}";
}

// A device list of the autostore kind, pushed by dabsim: radiomux answers each one
// by signalling its whole ensemble and station lists, with no D-Bus call involved.
inline std::string autostorePush()
{
    return R"({"cmd":"push","interface":"station","id":"informationStationList",)"
           R"("args":[[768,19,[[[16128,174928,[805306593,24576,0]],17,["Stall 00-00"],[],[10,0],0,[80,75,99]]]]]})";
}

// How many stations a station-list signal's data holds.
inline int stationsIn(std::string const& data)
{
    int n = 0;
    for (std::string::size_type at = data.find("\"sel\""); at != std::string::npos; at = data.find("\"sel\"", at + 1)) {
        ++n;
    }
    return n;
}

// How often text occurs in log.
inline int occurrences(std::string const& log, char const* text)
{
    int n = 0;
    for (std::string::size_type at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++n;
    }
    return n;
}

// The largest "(N signals dropped)" count in log, 0 when there is none.
inline long signalsDropped(std::string const& log)
{
    long most = 0;
    char const* const mark = " signals dropped)";
    for (std::string::size_type at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        std::string::size_type open = log.rfind('(', at);
        if (open != std::string::npos) {
            long const n = std::atol(log.c_str() + open + 1);
            most = n > most ? n : most;
        }
    }
    return most;
}

// The peak of the resident set since the start or the last resetResidentPeak.
inline long residentPeakKiB(pid_t pid)
{
    std::istringstream status(testsupport::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Starts the peak of the resident set anew at the resident set of now (Linux's
// clear_refs "5"), so a later peak is that of what happened since.
inline bool resetResidentPeak(pid_t pid)
{
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    bool const written = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && written;
}

} // namespace reliability
