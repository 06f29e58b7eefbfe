#pragma once

// The time per iteration of every case a benchmark program ran, for the
// ratios it prints after the usual table. With repetitions the median
// stands for a case, so that a burst of load on a shared machine does not
// decide a ratio; without, its one run does. A case is known by its
// function and arguments alone: how it is timed (real time, minimum and
// warm-up times, iterations, repetitions) is the same on both sides of a
// ratio and stays out of its name.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchSupport {

class CaseTimes : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            // The median is reported after the single runs, so it
            // replaces them.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            times_[caseName(run)] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Real time per iteration of the case, in the unit it was reported in;
    // below 0 when it did not run.
    double time(const std::string& name) const
    {
        auto found = times_.find(name);
        return found != times_.end() ? found->second.first : -1.0;
    }

    // CPU time per iteration of the case; below 0 when it did not run.
    double cpuTime(const std::string& name) const
    {
        auto found = times_.find(name);
        return found != times_.end() ? found->second.second : -1.0;
    }

    // name -> {real time, CPU time} per iteration, by name.
    const std::map<std::string, std::pair<double, double>>& all() const { return times_; }

private:
    static std::string caseName(const Run& run)
    {
        benchmark::BenchmarkName key = run.run_name;
        key.min_time.clear();
        key.min_warmup_time.clear();
        key.iterations.clear();
        key.repetitions.clear();
        key.time_type.clear();
        return key.str();
    }

    std::map<std::string, std::pair<double, double>> times_;
};

} // namespace benchSupport
