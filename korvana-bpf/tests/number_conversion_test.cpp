// The named conversions at the edges of their targets' ranges, where the three policies differ.
#include "number_conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

using nlohmann::json;

TEST(NumberConversion, WrapKeepsTheLowBitsOfEitherIntegerKind) {
    EXPECT_EQ(korvana::wrap_integer<std::uint32_t>(json(-1)), 0xFFFFFFFFu);
    EXPECT_EQ(korvana::wrap_integer<std::int16_t>(json(32768u)), -32768);
    EXPECT_EQ(korvana::wrap_integer<std::int64_t>(json(18446744073709551615ull)), -1);
    EXPECT_EQ(korvana::wrap_integer<std::uint8_t>(json(-3)), 253);
}

TEST(NumberConversion, SaturateAndRefuseMeetAtTheSameBounds) {
    const double nan = std::nan("");
    struct bound_case {
        double value;
        std::int32_t saturated;
        std::optional<std::int32_t> refused;
    } cases[] = {
        {2147483647.9, 2147483647, 2147483647},
        {2147483648.0, 2147483647, std::nullopt},
        {-2147483648.9, -2147483648, -2147483648},
        {-2147483649.0, -2147483648, std::nullopt},
        {-0.5, 0, 0},
        {nan, 0, std::nullopt},
        {INFINITY, 2147483647, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(korvana::saturate_fraction<std::int32_t>(c.value), c.saturated) << c.value;
        EXPECT_EQ(korvana::fraction_or_refuse<std::int32_t>(c.value), c.refused) << c.value;
    }
    EXPECT_EQ(korvana::saturate_fraction<std::uint16_t>(-1.0), 0);
    EXPECT_EQ(korvana::fraction_or_refuse<std::uint16_t>(-1.0), std::nullopt);
    EXPECT_EQ(korvana::fraction_or_refuse<std::uint16_t>(65535.5), 65535);
}

TEST(NumberConversion, WholeInWidthTakesEitherReadingOfTheWidthAndRefusesTheRest) {
    using korvana::whole_in_width_or_refuse;
    // Both ends of the two readings of 32 bits, just beyond them, and fractions.
    EXPECT_EQ(whole_in_width_or_refuse<std::uint32_t>(json(-1)), 0xFFFFFFFFu);
    EXPECT_EQ(whole_in_width_or_refuse<std::uint32_t>(json(-2147483648LL)), 0x80000000u);
    EXPECT_EQ(whole_in_width_or_refuse<std::uint32_t>(json(-2147483649LL)), std::nullopt);
    EXPECT_EQ(whole_in_width_or_refuse<std::int32_t>(json(4294967295u)), -1);
    EXPECT_EQ(whole_in_width_or_refuse<std::int32_t>(json(4294967296u)), std::nullopt);
    EXPECT_EQ(whole_in_width_or_refuse<std::int32_t>(json(4294967296LL)), std::nullopt);
    EXPECT_EQ(whole_in_width_or_refuse<std::int32_t>(json(-2147483648.0)), -2147483647 - 1);
    EXPECT_EQ(whole_in_width_or_refuse<std::int32_t>(json(4294967295.0)), -1);
    EXPECT_EQ(whole_in_width_or_refuse<std::int32_t>(json(4294967296.0)), std::nullopt);
    EXPECT_EQ(whole_in_width_or_refuse<std::int32_t>(json(-2147483649.0)), std::nullopt);
    EXPECT_EQ(whole_in_width_or_refuse<std::int32_t>(json(1.5)), std::nullopt);
    EXPECT_EQ(whole_in_width_or_refuse<std::int32_t>(json(-0.5)), std::nullopt);
    EXPECT_EQ(whole_in_width_or_refuse<std::int32_t>(json(-0.0)), 0);
    EXPECT_EQ(whole_in_width_or_refuse<std::int32_t>(json(INFINITY)), std::nullopt);
    EXPECT_EQ(whole_in_width_or_refuse<std::uint16_t>(json(65536)), std::nullopt);
    EXPECT_EQ(whole_in_width_or_refuse<std::int16_t>(json(65535)), -1);
    // At 64 bits every integer fits; floating values up to below 2^64 are taken exactly.
    EXPECT_EQ(whole_in_width_or_refuse<std::int64_t>(json(18446744073709551615ull)), -1);
    EXPECT_EQ(whole_in_width_or_refuse<std::uint64_t>(json(-9223372036854775807LL - 1)),
              9223372036854775808ull);
    EXPECT_EQ(whole_in_width_or_refuse<std::uint64_t>(json(1e19)), 10000000000000000000ull);
    EXPECT_EQ(whole_in_width_or_refuse<std::int64_t>(json(-9223372036854775808.0)),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(whole_in_width_or_refuse<std::uint64_t>(json(18446744073709551616.0)), std::nullopt);
    EXPECT_EQ(whole_in_width_or_refuse<std::int64_t>(json(-1e19)), std::nullopt);
}

TEST(NumberConversion, SixtyFourBitFractionsSaturateAboveAndWrapBelowZero) {
    EXPECT_EQ(korvana::float_to_int64(1e19), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(korvana::float_to_int64(-1e19), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(korvana::float_to_uint64(9223372036854777856.0), 9223372036854777856ull);
    EXPECT_EQ(korvana::float_to_uint64(1e20), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(korvana::float_to_uint64(-1.5), std::numeric_limits<std::uint64_t>::max());
}

TEST(NumberConversion, SinglePrecisionSaturatesForJsonAndRoundsForMemory) {
    const float largest = std::numeric_limits<float>::max();
    EXPECT_EQ(korvana::saturate_to_float(1e300), largest);
    EXPECT_EQ(korvana::saturate_to_float(-1e300), -largest);
    EXPECT_EQ(korvana::round_to_floating<float>(1e300), INFINITY);
    EXPECT_EQ(korvana::round_to_floating<float>(-3.4028235e38), -largest);
    EXPECT_EQ(korvana::round_to_floating<float>(0.25), 0.25f);
}

} // namespace
