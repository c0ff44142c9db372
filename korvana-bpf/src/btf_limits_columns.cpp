#include "btf_limits.hpp"
#include "streams.hpp"

#include <bpf/btf.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace korvana {

namespace {

// Every event or map entry may be copied into a buffer as large as its layout: larger layouts
// are refused, and so are layouts that reach past the BTF size of the type they describe, and
// columns that take the dumper more than max_render_steps.
constexpr std::size_t max_export_layout_size = 4 << 20;

// The BTF dumper visits every member and every array element of a value, also those of no
// size: an array of 2^32 empty structs is a few bytes of BTF and renders for hours. Rendering
// one column may take at most this many steps (a 4 MiB char array takes 4 Mi).
constexpr std::uint64_t max_render_steps = 8 << 20;

// Both walks below recurse once per level of the types they visit, which need not be BTF that
// the open check has passed (libbpf's own, or a caller's): deeper than this costs too much.
constexpr std::size_t max_cost_walk_depth = 512;

// A cost summed over the types that a value reaches, each type counted once and the sum capped
// at one past `limit`; a walk deeper than max_cost_walk_depth costs as much. The dumper's steps
// and its naming bytes are such costs, each by rules of its own.
class capped_cost {
public:
    explicit capped_cost(std::uint64_t limit) : limit(limit), too_many(limit + 1) {}

    // The cost of `type_id` reached at `depth`: known, else found by `cost`, which walks on at
    // depth + 1.
    template <class Cost> std::uint64_t of(std::uint32_t type_id, std::size_t depth, Cost &&cost) {
        if (depth > max_cost_walk_depth)
            return too_many;
        if (auto found = known.find(type_id); found != known.end())
            return found->second;
        std::uint64_t value = std::min(cost(), too_many);
        known.emplace(type_id, value);
        return value;
    }

    const std::uint64_t limit;
    const std::uint64_t too_many;

private:
    std::unordered_map<std::uint32_t, std::uint64_t> known;
};

// The dumper's steps for a value of `type_id`, or more than max_render_steps. Each type is
// counted once, so a graph that fans out costs no more time here than its size.
std::uint64_t render_steps(const btf *types, capped_cost &walk, std::uint32_t type_id,
                           std::size_t depth = 0) {
    return walk.of(type_id, depth, [&]() -> std::uint64_t {
        auto steps_of = [&](std::uint32_t id) { return render_steps(types, walk, id, depth + 1); };
        const btf_type *type = type_id ? btf__type_by_id(types, type_id) : nullptr;
        std::uint64_t steps = 1;
        if (!type)
            return steps;
        switch (btf_kind(type)) {
        case BTF_KIND_TYPEDEF:
        case BTF_KIND_VOLATILE:
        case BTF_KIND_CONST:
        case BTF_KIND_RESTRICT:
        case BTF_KIND_TYPE_TAG:
        case BTF_KIND_VAR:
            return steps_of(type->type);
        case BTF_KIND_DATASEC: {
            const btf_var_secinfo *variable = btf_var_secinfos(type);
            for (std::uint32_t i = 0; i < btf_vlen(type) && steps <= walk.limit; i++)
                steps += steps_of(variable[i].type);
            return steps;
        }
        case BTF_KIND_ARRAY: {
            const struct btf_array *array = btf_array(type);
            std::uint64_t element = steps_of(array->type);
            return array->nelems == 0 ? 1
                   : element > walk.too_many / array->nelems
                       ? walk.too_many
                       : std::max<std::uint64_t>(1, element * array->nelems);
        }
        case BTF_KIND_STRUCT:
        case BTF_KIND_UNION: {
            const btf_member *member = btf_members(type);
            for (std::uint32_t i = 0; i < btf_vlen(type) && steps <= walk.limit; i++)
                steps += steps_of(member[i].type);
            return steps;
        }
        default:
            return steps;
        }
    });
}

// Naming a type inlines the definition of every anonymous struct, union and enum it reaches,
// with the names of their members and values and padding fields for the holes between members
// and after the last: crafted BTF names itself in gigabytes (a member 2^32 bits in, a struct of
// 4 GiB, anonymous types that refer to each other twice, thousands of long value names). A column's
// type may take at most this many bytes of text to name; real ones take a few dozen.
constexpr std::uint64_t max_naming_bytes = 1 << 20;

std::uint64_t name_bytes(const btf *types, std::uint32_t offset) {
    const char *name = btf__name_by_offset(types, offset);
    return name ? std::strlen(name) + 1 : 1;
}

std::uint64_t naming_bytes(const btf *types, capped_cost &walk, std::uint32_t type_id,
                           std::size_t depth = 0) {
    return walk.of(type_id, depth, [&]() -> std::uint64_t {
        auto bytes_of = [&](std::uint32_t id) { return naming_bytes(types, walk, id, depth + 1); };
        const btf_type *type = type_id ? btf__type_by_id(types, type_id) : nullptr;
        std::uint64_t bytes = 16;
        if (!type)
            return bytes;
        bytes += name_bytes(types, type->name_off);
        // The dumper takes an empty name for none.
        const char *name = btf__name_by_offset(types, type->name_off);
        bool anonymous = !name || !*name;
        switch (btf_kind(type)) {
        case BTF_KIND_PTR:
        case BTF_KIND_VOLATILE:
        case BTF_KIND_CONST:
        case BTF_KIND_RESTRICT:
        case BTF_KIND_TYPE_TAG:
            bytes += bytes_of(type->type);
            break;
        case BTF_KIND_ARRAY:
            bytes += bytes_of(btf_array(type)->type);
            break;
        case BTF_KIND_FUNC_PROTO: {
            bytes += bytes_of(type->type);
            const btf_param *param = btf_params(type);
            for (std::uint32_t i = 0; i < btf_vlen(type) && bytes <= walk.limit; i++)
                bytes += name_bytes(types, param[i].name_off) + bytes_of(param[i].type);
            break;
        }
        case BTF_KIND_STRUCT:
        case BTF_KIND_UNION:
            if (anonymous) {
                // The dumper fills a hole after the previous member, and a struct's tail, with
                // padding fields: one per 64 bits and a few for what is left.
                auto padding_bytes = [](std::uint64_t hole) { return (hole / 64 + 3) * 16; };
                const btf_member *member = btf_members(type);
                std::uint64_t end = 0;
                for (std::uint32_t i = 0; i < btf_vlen(type) && bytes <= walk.limit; i++) {
                    std::uint64_t offset = btf_member_bit_offset(type, i);
                    if (offset > end)
                        bytes += padding_bytes(offset - end);
                    bytes += name_bytes(types, member[i].name_off) + bytes_of(member[i].type);
                    std::uint32_t bits = btf_member_bitfield_size(type, i);
                    long long size = bits ? 0 : btf__resolve_size(types, member[i].type);
                    end = offset + (bits ? bits : size > 0 ? std::uint64_t(size) * 8 : 0);
                }
                if (btf_is_struct(type) && std::uint64_t(type->size) * 8 > end)
                    bytes += padding_bytes(std::uint64_t(type->size) * 8 - end);
            }
            break;
        case BTF_KIND_ENUM:
            if (anonymous)
                for (std::uint32_t i = 0; i < btf_vlen(type) && bytes <= walk.limit; i++)
                    bytes += 24 + name_bytes(types, btf_enum(type)[i].name_off);
            break;
        case BTF_KIND_ENUM64:
            if (anonymous)
                for (std::uint32_t i = 0; i < btf_vlen(type) && bytes <= walk.limit; i++)
                    bytes += 24 + name_bytes(types, btf_enum64(type)[i].name_off);
            break;
        default:
            break;
        }
        return bytes;
    });
}

} // namespace

bool layout_fits(const btf *types, std::uint32_t type_id, long long type_size,
                 const std::vector<event_exporter::checked_export_member> &members) {
    if (type_size < 0 || static_cast<unsigned long long>(type_size) > max_export_layout_size) {
        korvana::report("type id ", type_id, " is ", type_size,
                        " bytes, more than the export layout limit of ", max_export_layout_size,
                        " bytes");
        return false;
    }
    for (const auto &member : members) {
        std::uint64_t end = member.bit_size
                                ? (std::uint64_t(member.bit_offset) + member.bit_size + 7) / 8
                                : member.bit_offset / 8 + std::uint64_t(member.size);
        if (end > static_cast<unsigned long long>(type_size)) {
            korvana::report("a member of type id ", type_id, " ends at byte ", end, ", past the ",
                            type_size, " bytes of its type");
            return false;
        }
    }
    capped_cost steps(max_render_steps);
    for (const auto &member : members) {
        if (render_steps(types, steps, member.type_id) > max_render_steps) {
            korvana::report("a member of type id ", type_id, " takes more than the limit of ",
                            max_render_steps, " steps to render");
            return false;
        }
    }
    return true;
}

bool naming_fits(const btf *types, std::uint32_t type_id) {
    capped_cost bytes(max_naming_bytes);
    if (naming_bytes(types, bytes, type_id) <= max_naming_bytes)
        return true;
    korvana::report("type id ", type_id, " takes more than the limit of ", max_naming_bytes,
                    " bytes to name");
    return false;
}

} // namespace korvana
