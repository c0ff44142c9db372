// The log2 and linear histogram printers, as a C caller sees them on standard output.
#include "tracing/trace_helpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The count is passed apart from the vector, so a test can hand the printer a zero or negative
// count while the vector still holds a non-zero value.
std::string log2_output(std::vector<unsigned int> vals, int count, const char *unit) {
    testing::internal::CaptureStdout();
    print_log2_hist(vals.data(), count, unit);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::string log2_output(std::vector<unsigned int> vals, const char *unit = "usecs") {
    // The size is read before the move. Inside the call, the order in which arguments are
    // evaluated is open, and size() could see the emptied vector.
    int count = static_cast<int>(vals.size());
    return log2_output(std::move(vals), count, unit);
}

std::string linear_output(std::vector<unsigned int> vals, int base, int step) {
    testing::internal::CaptureStdout();
    print_linear_hist(vals.data(), static_cast<int>(vals.size()), base, step, "msecs");
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Needs stars <= width: a negative difference turns into a huge size_t and std::string throws.
// bar(13, 40) is 13 stars and 27 spaces.
std::string bar(int stars, int width) {
    return "|" + std::string(stars, '*') + std::string(width - stars, ' ') + "|\n";
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Each piece keeps its newline, and text after the last newline is dropped, so "a\nb" gives
    // one line, "a\n".
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start + 1));
    return lines;
}

TEST(Log2Hist, NarrowLayoutWithExactBars) {
    // The largest counter fills the 40 columns and the others are scaled to it, rounded down: 1 *
    // 40 / 3 = 13.
    EXPECT_EQ(log2_output({0, 3, 1}), "     usecs               : count    distribution\n"
                                      "         0 -> 1          : 0        " +
                                          bar(0, 40) + "         2 -> 3          : 3        " +
                                          bar(40, 40) + "         4 -> 7          : 1        " +
                                          bar(13, 40));
}

TEST(Log2Hist, NothingForNoCountersOrOnlyZeros) {
    // Without a non-zero counter in range not even the header is printed.
    EXPECT_EQ(log2_output({0, 0, 0}), "");
    EXPECT_EQ(log2_output({5}, 0, "usecs"), "");
    EXPECT_EQ(log2_output({5}, -3, "usecs"), "");
}

TEST(Log2Hist, RowsRunFromZeroToTheLastNonZeroCounter) {
    auto lines = lines_of(log2_output({0, 0, 0, 7, 0, 0}));
    // The last non-zero counter is at index 3, so there are four rows and the header. Index 3
    // covers 2^3 to 2^4 - 1, which is 8 to 15.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "         0 -> 1          : 0        " + bar(0, 40));
    EXPECT_EQ(lines[4], "         8 -> 15         : 7        " + bar(40, 40));
}

TEST(Log2Hist, LayoutWidensAfterIndex32) {
    std::vector<unsigned int> vals(40, 0);
    vals[32] = 1;
    auto narrow = lines_of(log2_output(vals));
    ASSERT_EQ(narrow.size(), 34u);
    EXPECT_EQ(narrow[0], "     usecs               : count    distribution\n");
    EXPECT_EQ(narrow[33], "4294967296 -> 8589934591 : 1        " + bar(40, 40));

    // One index higher switches the whole table: the bounds get wider columns and the full bar
    // shrinks from 40 to 20.
    vals[33] = 2;
    auto wide = lines_of(log2_output(vals));
    ASSERT_EQ(wide.size(), 35u);
    EXPECT_EQ(wide[0],
              std::string(15, ' ') + "usecs" + std::string(24, ' ') + " : count    distribution\n");
    EXPECT_EQ(wide[1],
              std::string(19, ' ') + "0 -> 1" + std::string(19, ' ') + " : 0        " + bar(0, 20));
    EXPECT_EQ(wide[34], "          8589934592 -> 17179869183          : 2        " + bar(20, 20));
    // "count" stands above the counters in both layouts.
    EXPECT_EQ(narrow[0].find("count"), 27u);
    EXPECT_EQ(wide[0].find("count"), 47u);
}

TEST(Log2Hist, LargeCountersGetTheirExactShare) {
    // 0x80000000 * 40 does not fit in 32 bits, so the scaling needs a wider product. The exact
    // share is slightly above 20 and is cut to 20.
    auto lines = lines_of(log2_output({0xffffffffu, 0x80000000u}));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "         0 -> 1          : 4294967295 " + bar(40, 40));
    EXPECT_EQ(lines[2], "         2 -> 3          : 2147483648 " + bar(20, 40));
}

TEST(Log2Hist, RowsBeyondSixtyFourBitBoundsSaturate) {
    std::vector<unsigned int> vals(70, 0);
    vals[69] = 1;
    auto lines = lines_of(log2_output(vals));
    ASSERT_EQ(lines.size(), 71u);
    EXPECT_EQ(lines[63].substr(0, 47), " 4611686018427387904 -> 9223372036854775807  : ");
    EXPECT_EQ(lines[64].substr(0, 47), " 9223372036854775808 -> 18446744073709551615 : ");
    EXPECT_EQ(lines[70].substr(0, 47), "18446744073709551615 -> 18446744073709551615 : ");
}

TEST(Log2Hist, LongUnitPushesTheHeaderRight) {
    auto lines = lines_of(log2_output({1}, "a-very-long-unit-name-here"));
    // The 26 characters overflow the unit's field. The unit is not cut; "count" moves from column
    // 27 to 34.
    EXPECT_EQ(lines[0], "     a-very-long-unit-name-here : count    distribution\n");
}

TEST(LinearHist, RowsForNonZeroCountersBetweenFirstAndLast) {
    // A row's value is base + index * step: index 1 gives 15 and index 3 gives 25. The zero
    // counter between them gets no row, unlike in the log2 table. The bar of 2 is 2 * 40 / 5 = 16
    // stars.
    EXPECT_EQ(linear_output({0, 2, 0, 5}, 10, 5),
              "     msecs         : count     distribution\n"
              "        15         : 2        " +
                  bar(16, 40) + "        25         : 5        " + bar(40, 40));
    EXPECT_EQ(linear_output({0, 0}, 10, 5), "");
}

TEST(LinearHist, RowValuesWrapInThirtyTwoBits) {
    // Index 1 is INT_MAX + 1, which has to come out as INT_MIN.
    EXPECT_EQ(linear_output({1, 1}, INT_MAX, 1),
              "     msecs         : count     distribution\n"
              "        2147483647 : 1        " +
                  bar(40, 40) + "        -2147483648 : 1        " + bar(40, 40));
}

} // namespace
