// Opening a package: JSON, base64, inflation, metadata and the BTF checks (nothing is loaded).
// A first byte of 0 takes the rest as a package text; any other value takes a metadata text, a
// zero byte and the object's bytes, so that mutations reach the object's ELF and BTF directly.
// An object that the runtime accepts is then opened by libbpf, as the load would open it.
#include "korvana_bpf.hpp"
#include "quiet.hpp"

#include <bpf/libbpf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    korvana::bpf_skeleton program;
    if (data[0] == 0) {
        program.open_from_json_config(input);
        return 0;
    }
    std::size_t end = input.find('\0');
    if (end == std::string::npos)
        return 0;
    std::vector<unsigned char> object(input.begin() + static_cast<std::ptrdiff_t>(end) + 1,
                                      input.end());
    if (program.open_from_json_config(input.substr(0, end), object) != 0 || object.empty())
        return 0;
    LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = "fuzz");
    struct bpf_object *opened = bpf_object__open_mem(object.data(), object.size(), &options);
    if (libbpf_get_error(opened) == 0)
        bpf_object__close(opened);
    return 0;
}
