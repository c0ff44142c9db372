// The C++ side of streams.h: diagnostics on standard error go through std::cerr, which stays
// in step with C's stderr, so that they keep their order with libbpf's and the C helpers'.
#ifndef KORVANA_STREAMS_HPP
#define KORVANA_STREAMS_HPP

#include "streams.h"

#include <iostream>

namespace korvana {

// A diagnostic on standard error: the parts as operator<< writes them, then a line end.
template <typename... Parts> void report(const Parts &...parts) {
    (std::cerr << ... << parts) << std::endl;
}

// Text on standard error that ends its own lines, such as the help after a refused word.
template <typename... Parts> void report_text(const Parts &...parts) {
    (std::cerr << ... << parts);
}

} // namespace korvana

#endif
