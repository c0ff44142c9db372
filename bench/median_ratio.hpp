// The one ratio of the benchmarks: the median over repeated runs of each benchmark's time per
// iteration, ours against the baseline's, printed with the spread (fastest-slowest) of both.
#ifndef TOLVA_BENCH_MEDIAN_RATIO_HPP
#define TOLVA_BENCH_MEDIAN_RATIO_HPP

#include "spread.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Every benchmark that takes part in a ratio runs this many times.
constexpr int repetitions = 5;

// Takes the repetitions of all benchmarks in a random order instead of one benchmark's after
// another, so that a drift of the machine's speed falls on ours and the baseline alike. Call it
// before benchmark::Initialize; a --benchmark_enable_random_interleaving word still decides.
inline void take_repetitions_in_turns() {
    ::setenv("BENCHMARK_ENABLE_RANDOM_INTERLEAVING", "true", 0);
}

class median_ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (run.iterations == 0 || run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            seconds[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                          static_cast<double>(run.iterations));
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints "ours / baseline: ratio R (spread a-b)" with both medians, in `unit` (1e9: ns).
    void print_ratio(const char *ours, const char *baseline, double unit,
                     const char *unit_name) const {
        auto a = seconds.find(ours), b = seconds.find(baseline);
        if (a == seconds.end() || b == seconds.end() || a->second.empty() || b->second.empty())
            return;
        spread x = spread_of(a->second), y = spread_of(b->second);
        if (y.median <= 0)
            return;
        std::printf("%s: %.1f %s (%.1f-%.1f), %s: %.1f %s (%.1f-%.1f), ratio %.2f (runs %zu/%zu)\n",
                    ours, x.median * unit, unit_name, x.low * unit, x.high * unit, baseline,
                    y.median * unit, unit_name, y.low * unit, y.high * unit, x.median / y.median,
                    a->second.size(), b->second.size());
    }

private:
    std::map<std::string, std::vector<double>> seconds;
};

} // namespace bench

#endif
