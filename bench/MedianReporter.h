// Console reporter that also keeps each benchmark's time per iteration, so a
// program can print the ratios between our pieces and their peers at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter {
public:
    enum Clock { Cpu, Real };

    explicit MedianReporter(Clock clock) : mClock(clock) {}

    // Nanoseconds per iteration by function name ("BM_ReadOurs/2048"), or 0.
    double time(std::string const& name) const
    {
        auto const it = mTimes.find(name);
        return it == mTimes.end() ? 0.0 : it->second;
    }

    std::map<std::string, double> const& times() const { return mTimes; }

    void ReportRuns(std::vector<Run> const& runs) override
    {
        // With repetitions the median stands for the run.
        for (Run const& r : runs) {
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
                mTimes[r.run_name.function_name] = mClock == Cpu ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    Clock mClock;
    std::map<std::string, double> mTimes;
};
