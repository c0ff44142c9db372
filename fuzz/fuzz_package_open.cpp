// Opening a package: JSON, base64, inflation, metadata and the BTF checks (nothing is loaded).
#include "korvana_bpf.hpp"
#include "quiet.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    korvana::bpf_skeleton program;
    program.open_from_json_config(std::string(reinterpret_cast<const char *>(data), size));
    program.get_program_name();
    return 0;
}
