// The median of repeated runs with their spread (fastest-slowest), as the benchmarks print it.
#ifndef TOLVA_BENCH_SPREAD_HPP
#define TOLVA_BENCH_SPREAD_HPP

#include <algorithm>
#include <vector>

namespace bench {

struct spread {
    double median = 0, low = 0, high = 0;
};

// The median of an even count is the mean of the middle two.
inline spread spread_of(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

} // namespace bench

#endif
