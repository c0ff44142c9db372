// The one ratio of the benchmarks: the median over repeated runs of each benchmark's time per
// iteration, ours against the baseline's, printed with the spread (fastest-slowest) of both.
#ifndef TOLVA_BENCH_MEDIAN_RATIO_HPP
#define TOLVA_BENCH_MEDIAN_RATIO_HPP

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Every benchmark that takes part in a ratio runs this many times.
constexpr int repetitions = 5;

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
        std::vector<double> x = a->second, y = b->second;
        std::sort(x.begin(), x.end());
        std::sort(y.begin(), y.end());
        double mx = median(x), my = median(y);
        if (my <= 0)
            return;
        std::printf("%s: %.1f %s (%.1f-%.1f), %s: %.1f %s (%.1f-%.1f), ratio %.2f (runs %zu/%zu)\n",
                    ours, mx * unit, unit_name, x.front() * unit, x.back() * unit, baseline,
                    my * unit, unit_name, y.front() * unit, y.back() * unit, mx / my, x.size(),
                    y.size());
    }

private:
    static double median(const std::vector<double> &sorted) {
        std::size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    std::map<std::string, std::vector<double>> seconds;
};

} // namespace bench

#endif
