// Conversions of JSON numbers into fixed-width fields, named by what they do with a value that
// the target cannot hold. Each reader of a number picks the one its own format calls for:
//
//   wrap     keeps the low bits of the 64-bit pattern, as C's conversion to a narrower type
//            does. For values that end up as bytes the kernel or a C caller reads (section
//            data, option values, the metadata's 32-bit fields), where -1 means all bits set.
//   saturate gives the nearest end of the range. For fractions beyond the range, whose direct
//            cast has no defined result in C++, and for single precision written into JSON,
//            which holds no infinity.
//   refuse   gives no value at all. For configuration and for the words given to a package's
//            options, where a number read wrongly is worse than a number reported as unusable.
//
// A fraction is cut toward zero first, except where a conversion refuses fractions.
#ifndef KORVANA_NUMBER_CONVERSION_HPP
#define KORVANA_NUMBER_CONVERSION_HPP

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace korvana {

// wrap: the low bits of a 64-bit pattern, read as T's signedness.
template <std::integral T> constexpr T wrap_bits(std::uint64_t bits) {
    return static_cast<T>(bits);
}

// wrap: a JSON integer of either kind through its 64-bit pattern (a negative one in two's
// complement). The caller has checked that the value is an integer.
template <std::integral T> T wrap_integer(const nlohmann::json &value) {
    return wrap_bits<T>(value.is_number_unsigned()
                            ? value.get<std::uint64_t>()
                            : static_cast<std::uint64_t>(value.get<std::int64_t>()));
}

// The bounds of T as doubles, both exact: the lowest value and the first value above the range.
template <std::integral T> constexpr double range_start() {
    return std::is_signed_v<T> ? -std::ldexp(1.0, std::numeric_limits<T>::digits) : 0.0;
}
template <std::integral T> constexpr double range_end() {
    return std::ldexp(1.0, std::numeric_limits<T>::digits);
}

// saturate: a fraction cut toward zero into T; NaN reads as 0, values beyond the range (and
// negative ones for an unsigned T) as the nearest end.
template <std::integral T> T saturate_fraction(double value) {
    if (std::isnan(value))
        return 0;
    const double cut = std::trunc(value);
    if (cut < range_start<T>())
        return std::numeric_limits<T>::min();
    if (cut >= range_end<T>())
        return std::numeric_limits<T>::max();
    return static_cast<T>(cut);
}

// refuse: a fraction cut toward zero into T, or nothing when it lies outside T's range or is
// NaN.
template <std::integral T> std::optional<T> fraction_or_refuse(double value) {
    const double cut = std::trunc(value);
    if (!(cut >= range_start<T>() && cut < range_end<T>()))
        return std::nullopt;
    return static_cast<T>(cut);
}

// refuse, then wrap: a whole number that fits T's width read as a signed or as an unsigned
// number, through its bit pattern (-1 gives an unsigned T all bits set, 2^31 a 32-bit signed T
// its lowest value); nothing for a fraction, NaN or a number that fits neither reading. The
// caller has checked that the value is a number.
template <std::integral T> std::optional<T> whole_in_width_or_refuse(const nlohmann::json &value) {
    using signed_width = std::make_signed_t<T>;
    using unsigned_width = std::make_unsigned_t<T>;
    if (value.is_number_unsigned()) {
        const std::uint64_t bits = value.get<std::uint64_t>();
        if (bits > std::numeric_limits<unsigned_width>::max())
            return std::nullopt;
        return wrap_bits<T>(bits);
    }
    if (value.is_number_integer()) {
        const std::int64_t number = value.get<std::int64_t>();
        if (number < std::numeric_limits<signed_width>::min() ||
            (number > 0 &&
             static_cast<std::uint64_t>(number) > std::numeric_limits<unsigned_width>::max()))
            return std::nullopt;
        return wrap_bits<T>(static_cast<std::uint64_t>(number));
    }
    const double number = value.get<double>();
    if (!(number >= range_start<signed_width>() && number < range_end<unsigned_width>()) ||
        std::trunc(number) != number)
        return std::nullopt;
    return wrap_bits<T>(number < 0 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(number))
                                   : static_cast<std::uint64_t>(number));
}

// saturate, then wrap: a fraction brought into the signed 64-bit range, NaN as 0.
inline std::int64_t float_to_int64(double value) {
    return saturate_fraction<std::int64_t>(value);
}

// The same into 64 unsigned bits: values from 2^63 up to below 2^64 are kept exactly, larger
// ones saturate at the largest value, negative ones wrap through the signed value (-1.5 is all
// bits set), as a negative integer does.
inline std::uint64_t float_to_uint64(double value) {
    if (!std::isnan(value) && std::trunc(value) >= range_end<std::int64_t>())
        return saturate_fraction<std::uint64_t>(value);
    return wrap_bits<std::uint64_t>(static_cast<std::uint64_t>(float_to_int64(value)));
}

// saturate: a double narrowed to single precision for a JSON document, which holds no
// infinity; beyond the largest float the value is that float.
inline float saturate_to_float(double value) {
    constexpr double largest = std::numeric_limits<float>::max();
    return static_cast<float>(value > largest ? largest : value < -largest ? -largest : value);
}

// A double narrowed to Float as IEEE rounding does it, for bytes written into memory: to the
// largest value up to half a unit beyond it, to infinity from there on. The direct cast of a
// value outside Float's range has no defined result in C++.
template <std::floating_point Float> Float round_to_floating(double value) {
    constexpr double largest = std::numeric_limits<Float>::max();
    const double rounds_to_infinity =
        largest + std::ldexp(1.0, std::numeric_limits<Float>::max_exponent -
                                      std::numeric_limits<Float>::digits - 1);
    const double magnitude = std::fabs(value);
    if (std::isfinite(value) && magnitude > largest)
        return std::copysign(magnitude >= rounds_to_infinity
                                 ? std::numeric_limits<Float>::infinity()
                                 : std::numeric_limits<Float>::max(),
                             value < 0 ? Float(-1) : Float(1));
    return static_cast<Float>(value);
}

} // namespace korvana

#endif
