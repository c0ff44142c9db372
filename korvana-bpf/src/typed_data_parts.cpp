/*
 * Prints a BTF-described value in parts when a char array lies somewhere inside it, and hands it
 * to libbpf's dumper whole otherwise. reset sets the BTF and empties the cache of answers that
 * char_arrays_of fills while needs_parts decides. dump starts the recursion of dump_part, which
 * opens arrays and composites, prints integer bitfields itself and gives the remaining parts to
 * the dumper. Brackets, commas and bitfields go straight to line, so the text keeps its order only
 * if the dumper's print callback appends to the same string.
 */
#include "typed_data_parts.hpp"
#include "btf_limits.hpp"

#include <bpf/btf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korvana {

namespace {

// What the dumper looks through before it prints a value.
std::uint32_t skip_modifiers_and_typedefs(const btf *types, std::uint32_t type_id) {
    // The bound ends a chain that loops in malformed BTF. The id reached then may still be a
    // modifier, and an unknown id is returned as it is, so callers look the type up again and
    // check it.
    for (std::size_t depth = 0; depth <= max_btf_type_depth; depth++) {
        const btf_type *type = btf__type_by_id(types, type_id);
        if (!type || !(btf_is_mod(type) || btf_is_typedef(type)))
            return type_id;
        type_id = type->type;
    }
    return type_id;
}

// The dumper's char arrays: arrays whose elements are one-byte integers, signed or not.
bool is_char_array(const btf *types, const btf_type *type) {
    if (!btf_is_array(type))
        return false;
    const btf_type *element =
        btf__type_by_id(types, skip_modifiers_and_typedefs(types, btf_array(type)->type));
    return element && btf_is_int(element) && element->size == 1;
}

// An integer member that does not fill whole bytes of its own: the dumper prints its bits in
// hexadecimal.
bool is_bitfield(const btf_type *type, std::uint32_t bit_offset, std::uint32_t bit_size) {
    if (bit_offset || bit_size)
        return true;
    // An integer can carry its narrowness in its own encoding: a size of 4 bytes with 3 bits
    // differs from 32 and counts as a bitfield. The 64-bit product keeps a huge size from
    // wrapping.
    return btf_is_int(type) &&
           (btf_int_offset(type) != 0 || btf_int_bits(type) != 8 * std::uint64_t(type->size));
}

// The bits of a bitfield as the dumper takes them: little-endian from the member's first byte.
unsigned long long bitfield_value(const unsigned char *bytes, std::uint32_t bit_offset,
                                  std::uint32_t bit_size) {
    // A 64-bit field starting at bit 7 spans 71 bits, hence the wider type. For offset 6, size 4
    // and bytes 0xC0 0x02, two bytes give 0x02C0; shifted by 6 that is 11, and the mask 15 leaves
    // 11. The caller has already checked that the bytes exist.
    unsigned __int128 number = 0;
    std::uint32_t count = (bit_offset + bit_size + 7) / 8;
    for (std::uint32_t i = count; i > 0; i--)
        number = number << 8 | bytes[i - 1];
    number >>= bit_offset;
    if (bit_size < 64)
        number &= (static_cast<unsigned __int128>(1) << bit_size) - 1;
    return static_cast<unsigned long long>(number);
}

} // namespace

// Type ids mean something only within one BTF, so cached answers must go with the old one. Only
// the pointer is kept: the BTF has to outlive its use here.
void typed_data_parts::reset(const btf *types) {
    types_ = types;
    known_.clear();
}

// Whether the type is or holds a char array, and can be dumped in parts where it holds one.
typed_data_parts::holds typed_data_parts::char_arrays_of(std::uint32_t type_id, std::size_t depth) {
    type_id = skip_modifiers_and_typedefs(types_, type_id);
    if (auto found = known_.find(type_id); found != known_.end())
        return found->second;
    const btf_type *type = btf__type_by_id(types_, type_id);
    // This answer comes from the depth of the path taken, not from the type, so it is not stored
    // under the type's id.
    if (!type || depth > max_btf_type_depth)
        return holds::unknown;
    // Taken for the time of the walk: a type that holds itself is dumped whole.
    known_[type_id] = holds::unknown;

    holds result = holds::nothing;
    if (is_char_array(types_, type)) {
        result = holds::char_array;
    } else if (btf_is_array(type)) {
        // Elements that cannot be split still make the array one to split: dump_part then walks it
        // and gives each such element to the dumper whole. Struct members are treated the same way
        // below.
        result = char_arrays_of(btf_array(type)->type, depth + 1) == holds::nothing
                     ? holds::nothing
                     : holds::char_array;
    } else if (btf_is_composite(type)) {
        bool splittable = true;
        const btf_member *member = btf_members(type);
        for (std::uint32_t i = 0; i < btf_vlen(type); i++) {
            if (char_arrays_of(member[i].type, depth + 1) != holds::nothing)
                result = holds::char_array;
            // Only integers and enums can be printed here apart from their struct.
            const btf_type *member_type =
                btf__type_by_id(types_, skip_modifiers_and_typedefs(types_, member[i].type));
            if (member_type &&
                is_bitfield(member_type, btf_member_bit_offset(type, i) % 8,
                            btf_member_bitfield_size(type, i)) &&
                !btf_is_int(member_type) && !btf_is_any_enum(member_type))
                splittable = false;
        }
        // A struct without char arrays stays at nothing, since it is never taken apart and its odd
        // bitfields do not matter.
        if (result == holds::char_array && !splittable)
            result = holds::unknown;
    }
    known_[type_id] = result;
    return result;
}

// A char array itself is excluded although char_arrays_of reports it as one; otherwise dump_part
// would print it element by element.
bool typed_data_parts::needs_parts(std::uint32_t type_id) {
    if (!types_)
        return false;
    type_id = skip_modifiers_and_typedefs(types_, type_id);
    const btf_type *type = btf__type_by_id(types_, type_id);
    return type && (btf_is_composite(type) || btf_is_array(type)) && !is_char_array(types_, type) &&
           char_arrays_of(type_id, 0) == holds::char_array;
}

// Needs a BTF from reset, as the type is looked up before anything else. On a negative result,
// line keeps the text appended so far and is incomplete.
int typed_data_parts::dump(btf_dump *dumper, const btf_dump_type_data_opts &opts,
                           std::uint32_t type_id, const char *data, std::size_t size,
                           std::string &line) {
    return dump_part(dumper, opts, type_id, data, size, 0, 0, 0, line);
}

int typed_data_parts::dump_part(btf_dump *dumper, const btf_dump_type_data_opts &opts,
                                std::uint32_t type_id, const char *data, std::size_t available,
                                std::uint32_t bit_offset, std::uint32_t bit_size, std::size_t depth,
                                std::string &line) {
    type_id = skip_modifiers_and_typedefs(types_, type_id);
    const btf_type *type = btf__type_by_id(types_, type_id);
    if (!type)
        return -EINVAL;

    if ((btf_is_int(type) || btf_is_any_enum(type)) && is_bitfield(type, bit_offset, bit_size)) {
        // A size of 0 means the member gave none, so it comes from the integer's encoding or the
        // enum's full width.
        if (!bit_size)
            bit_size = btf_is_int(type) ? btf_int_bits(type) : 8 * type->size;
        if (btf_is_int(type))
            bit_offset += btf_int_offset(type);
        // The dumper reads at most 64 bits, from at most 8 bytes past the member's first one.
        if (bit_size > 64 || bit_offset + bit_size > 120 ||
            (bit_offset + bit_size + 7) / 8 > available)
            return -E2BIG;
        unsigned long long value =
            bitfield_value(reinterpret_cast<const unsigned char *>(data), bit_offset, bit_size);
        if (btf_is_int(type)) {
            char text[24];
            std::snprintf(text, sizeof(text), "0x%llx", value);
            line.append(text);
            return 0;
        }
        // An enum's bits are named as the whole enum with their value would be.
        unsigned char whole[8] = {};
        if (type->size > sizeof(whole))
            return -E2BIG;
        std::memcpy(whole, &value, type->size);
        int result = btf_dump__dump_type_data(dumper, type_id, whole, type->size, &opts);
        return result < 0 ? result : 0;
    }

    // Beyond the depth limit the value falls through to the whole dump, which bounds the
    // recursion.
    if (depth < max_btf_type_depth && needs_parts(type_id)) {
        if (btf_is_array(type)) {
            const struct btf_array *array = btf_array(type);
            long long element_size = btf__resolve_size(types_, array->type);
            if (element_size < 0)
                return static_cast<int>(element_size);
            line.push_back('[');
            std::size_t offset = 0;
            for (std::uint32_t i = 0; i < array->nelems; i++, offset += element_size) {
                // Checked before the subtraction below, which would wrap otherwise. An offset
                // equal to available is let through for parts of size zero; larger parts fail
                // their own size check.
                if (offset > available)
                    return -E2BIG;
                int result = dump_part(dumper, opts, array->type, data + offset, available - offset,
                                       0, 0, depth + 1, line);
                if (result < 0)
                    return result;
                // The comma follows the last part too, so two elements give "[a,b,]" and an empty
                // array gives "[]".
                line.push_back(',');
            }
            line.push_back(']');
            return 0;
        }
        const btf_member *member = btf_members(type);
        line.push_back('{');
        for (std::uint32_t i = 0; i < btf_vlen(type); i++) {
            // A member at bit 35 starts in byte 4 with 3 bits left over. Union members all start
            // at 0 and so print the same bytes in turn.
            std::uint32_t member_offset = btf_member_bit_offset(type, i);
            std::size_t offset = member_offset / 8;
            if (offset > available)
                return -E2BIG;
            int result =
                dump_part(dumper, opts, member[i].type, data + offset, available - offset,
                          member_offset % 8, btf_member_bitfield_size(type, i), depth + 1, line);
            if (result < 0)
                return result;
            line.push_back(',');
        }
        line.push_back('}');
        return 0;
    }

    long long part_size = btf__resolve_size(types_, type_id);
    if (part_size < 0)
        return static_cast<int>(part_size);
    // available reaches to the end of the whole value, not of this part, so the part's own size is
    // what the dumper gets.
    if (static_cast<unsigned long long>(part_size) > available)
        return -E2BIG;
    int result = btf_dump__dump_type_data(dumper, type_id, data, part_size, &opts);
    return result < 0 ? result : 0;
}

} // namespace korvana
