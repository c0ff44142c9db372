// The export set-up and rendering on any BTF and any record bytes.
//
// Input: a 4-byte length L, L bytes of raw BTF, one control byte (bits 0-1 the output format,
// bit 2 a sampled map instead of events, the rest picks the structure), a 4-byte type id for
// a sampled map's key, then the record bytes.
#include "btf_limits.hpp"
#include "export_events.hpp"
#include "quiet.hpp"

#include <bpf/btf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct btf_deleter {
    void operator()(btf *b) const { btf__free(b); }
};
// A C type text for a member, as a package would name it; the runtime reads it from the
// package and never derives it, so it is made cheaply here.
std::string type_text(btf *types, std::uint32_t id) {
    int resolved = btf__resolve_type(types, id);
    const btf_type *t = resolved > 0 ? btf__type_by_id(types, resolved) : nullptr;
    if (!t)
        return "int";
    if (btf_is_int(t)) {
        bool is_signed = btf_int_encoding(t) & BTF_INT_SIGNED;
        if (btf_int_encoding(t) & BTF_INT_BOOL)
            return "bool";
        switch (t->size) {
        case 1:
            return is_signed ? "char" : "unsigned char";
        case 2:
            return is_signed ? "short" : "unsigned short";
        case 4:
            return is_signed ? "int" : "unsigned int";
        default:
            return is_signed ? "long long" : "unsigned long long";
        }
    }
    if (btf_is_array(t))
        return "char[" + std::to_string(btf_array(t)->nelems) + "]";
    if (btf_is_float(t))
        return t->size == 4 ? "float" : "double";
    if (btf_is_ptr(t))
        return "void *";
    return "struct unknown";
}

std::uint32_t read_u32(const std::uint8_t *&data, std::size_t &size) {
    std::uint32_t value = 0;
    std::size_t n = size < 4 ? size : 4;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::size_t btf_size = read_u32(data, size);
    if (btf_size > size)
        btf_size = size;
    // What the runner refuses never reaches libbpf.
    if (!korvana::check_btf_data(data, btf_size).empty())
        return 0;
    std::unique_ptr<btf, btf_deleter> types(btf__new(data, static_cast<__u32>(btf_size)));
    if (!types)
        return 0;
    data += btf_size;
    size -= btf_size;
    std::uint8_t control = size ? *data++ : 0;
    size -= size ? 1 : 0;
    std::uint32_t key_id = read_u32(data, size);
    std::vector<char> record(data, data + size);

    std::vector<std::uint32_t> structs;
    for (std::uint32_t id = 1; id < btf__type_cnt(types.get()); id++)
        if (btf_is_struct(btf__type_by_id(types.get(), id)))
            structs.push_back(id);
    if (structs.empty())
        return 0;
    std::uint32_t chosen = structs[(control >> 3) % structs.size()];
    const btf_type *type = btf__type_by_id(types.get(), chosen);
    korvana::export_types_struct_meta export_type;
    export_type.name = btf__name_by_offset(types.get(), type->name_off);
    export_type.size = type->size;
    export_type.type_id = chosen;
    const btf_member *members = btf_members(type);
    for (std::uint32_t i = 0; i < btf_vlen(type); i++)
        export_type.members.push_back({btf__name_by_offset(types.get(), members[i].name_off),
                                       type_text(types.get(), members[i].type)});

    korvana::event_exporter exporter;
    std::size_t lines = 0;
    exporter.set_export_type(
        static_cast<export_format_type>(control & 3), [&lines](void *, const char *) { lines++; },
        nullptr);
    if (control & 4) {
        korvana::map_sample_meta sample{1, (control & 8) ? "log2_hist" : "linear_hist", "us"};
        if (exporter.check_and_create_key_value_format(key_id, chosen, sample, {export_type},
                                                       types.get()) < 0)
            return 0;
        std::size_t half = record.size() / 2;
        std::vector<char> key(record.begin(), record.begin() + half);
        std::vector<char> value(record.begin() + half, record.end());
        exporter.handler_sample_key_value(key, value);
        return 0;
    }
    if (exporter.check_and_create_export_format({export_type}, types.get()) < 0)
        return 0;
    exporter.handler_export_events(record.data(), record.size());
    // A record cut short is padded: render it from its first byte only too.
    exporter.handler_export_events(record.data(), record.size() ? 1 : 0);
    return 0;
}
