// Paths and helpers for the generated BPF fixture packages.
#ifndef KORVANA_TESTS_FIXTURES_HPP
#define KORVANA_TESTS_FIXTURES_HPP

#include "test_support.hpp"

#include <stdexcept>
#include <string>

namespace fixtures {

inline std::string path(const std::string &package_name) {
    return std::string(KORVANA_FIXTURE_DIR) + "/" + package_name + ".json";
}

// The text of a generated package: "ringbuf_events", "perf_events", "hist_map",
// "hist_map_kv", "no_export", "array_sample", "percpu_sample", "percpu_hist" or
// "attach_failure".
inline std::string package(const std::string &package_name) {
    return test_support::read_file(path(package_name));
}

} // namespace fixtures

// Only for tests that build against korvana-bpf (and link it and zlib).
#if __has_include("korvana_bpf.hpp")
#include "korvana_bpf.hpp"

#include <zlib.h>

#include <cstddef>
#include <vector>

namespace fixtures {

// The BPF object of a package: its "bpf_object" text (base64 of the zlib stream) inflated to
// its "bpf_object_size" bytes.
inline std::vector<unsigned char> object_bytes(const std::string &base64_text, std::size_t size) {
    std::vector<unsigned char> compressed = korvana::base64_decode(base64_text);
    std::vector<unsigned char> object(size);
    uLongf length = object.size();
    if (uncompress(object.data(), &length, compressed.data(), compressed.size()) != Z_OK ||
        length != object.size())
        throw std::runtime_error("cannot inflate the package's object");
    return object;
}

} // namespace fixtures
#endif

#endif
