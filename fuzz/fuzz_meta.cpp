// The metadata reader on any text: both entry points.
#include "korvana_meta.hpp"
#include "quiet.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    try {
        korvana::korvana_object_meta meta;
        meta.from_json_str(text);
        // What the runtime does with a record it read: copy it.
        korvana::korvana_object_meta copy = meta;
        (void)copy;
    } catch (const std::exception &) {
    }
    try {
        korvana::bpf_skel_meta skel;
        skel.from_json_str(text);
    } catch (const std::exception &) {
    }
    return 0;
}
