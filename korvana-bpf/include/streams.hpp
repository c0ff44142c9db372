// The C++ side of streams.h: diagnostics on standard error go through std::cerr, which stays
// in step with C's stderr, so that they keep their order with libbpf's and the C helpers'.
#ifndef KORVANA_STREAMS_HPP
#define KORVANA_STREAMS_HPP

#include "streams.h"

#include <iostream>
#include <string_view>

namespace korvana {

// A diagnostic on standard error: the parts as operator<< writes them, then a line end.
template <typename... Parts> void report(const Parts &...parts) {
    (std::cerr << ... << parts) << std::endl;
}

// Text on standard error that ends its own lines, such as the help after a refused word.
template <typename... Parts> void report_text(const Parts &...parts) {
    (std::cerr << ... << parts);
}

// One line on standard output among a program's own prints; 0, or the errno of the failure.
inline int print_line(std::string_view line) {
    return korvana_print_line(line.data(), line.size());
}

} // namespace korvana

#endif
