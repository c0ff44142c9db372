// Keeps the harnesses' diagnostics off the terminal: every run of a reader prints its refusals,
// and libFuzzer would spend its time writing them.
#ifndef TOLVA_FUZZ_QUIET_HPP
#define TOLVA_FUZZ_QUIET_HPP

#include <bpf/libbpf.h>

#include <cstdarg>
#include <fstream>
#include <iostream>

namespace fuzz {

inline int drop_libbpf_message(enum libbpf_print_level, const char *, va_list) {
    return 0;
}

inline void quiet() {
    static std::ofstream sink("/dev/null");
    std::cerr.rdbuf(sink.rdbuf());
    std::cout.rdbuf(sink.rdbuf());
    libbpf_set_print(drop_libbpf_message);
}

} // namespace fuzz

#endif
