// The median of repeated runs with their spread (fastest-slowest), as the benchmarks print it.
#ifndef TOLVA_BENCH_SPREAD_HPP
#define TOLVA_BENCH_SPREAD_HPP

#include <algorithm>
#include <vector>

namespace bench {

struct spread {
    double median = 0, low = 0, high = 0;
};

inline spread spread_of(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

} // namespace bench

#endif
