// Conversions of JSON floating values into integer fields without undefined casts.
#ifndef KORVANA_NUMBER_CONVERSION_HPP
#define KORVANA_NUMBER_CONVERSION_HPP

#include <cmath>
#include <cstdint>
#include <limits>

namespace korvana {

// A floating value cut toward zero and brought into the signed 64-bit range: NaN reads as 0,
// values beyond the range as its nearest end. Casting such a value directly has no defined
// result in C++.
inline std::int64_t float_to_int64(double value) {
    if (std::isnan(value))
        return 0;
    value = std::trunc(value);
    if (value >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    if (value < -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// The same into 64 unsigned bits: values from 2^63 up to below 2^64 are kept exactly, larger
// ones give the largest value, negative ones wrap through the signed value.
inline std::uint64_t float_to_uint64(double value) {
    if (!std::isnan(value) && std::trunc(value) >= 9223372036854775808.0) {
        if (std::trunc(value) >= 18446744073709551616.0)
            return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(std::trunc(value));
    }
    return static_cast<std::uint64_t>(float_to_int64(value));
}

} // namespace korvana

#endif
