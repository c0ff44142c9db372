#include "btf_limits.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana {

namespace {

std::uint16_t read_u16(const unsigned char *at) {
    std::uint16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

std::uint32_t read_u32(const unsigned char *at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

std::uint64_t read_u64(const unsigned char *at) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// The kinds of BTF type records, by their number in the info word.
enum btf_kind_number : std::uint32_t {
    kind_int = 1,
    kind_ptr = 2,
    kind_array = 3,
    kind_struct = 4,
    kind_union = 5,
    kind_enum = 6,
    kind_fwd = 7,
    kind_typedef = 8,
    kind_volatile = 9,
    kind_const = 10,
    kind_restrict = 11,
    kind_func = 12,
    kind_func_proto = 13,
    kind_var = 14,
    kind_datasec = 15,
    kind_float = 16,
    kind_decl_tag = 17,
    kind_type_tag = 18,
    kind_enum64 = 19,
};

constexpr std::size_t btf_header_size = 24;
constexpr std::size_t type_header_size = 12;

struct type_record {
    std::uint32_t name_off;
    std::uint32_t kind;
    std::uint32_t vlen;
    std::uint32_t size_or_type;
    const unsigned char *entries; // what follows the 12-byte header
};

// Bytes that follow a record's header, by kind; -1 for a kind that libbpf does not know.
long long entries_size(std::uint32_t kind, std::uint32_t vlen) {
    switch (kind) {
    case kind_int:
    case kind_var:
    case kind_decl_tag:
        return 4;
    case kind_ptr:
    case kind_fwd:
    case kind_typedef:
    case kind_volatile:
    case kind_const:
    case kind_restrict:
    case kind_func:
    case kind_float:
    case kind_type_tag:
        return 0;
    case kind_array:
        return 12;
    case kind_struct:
    case kind_union:
    case kind_datasec:
    case kind_enum64:
        return 12LL * vlen;
    case kind_enum:
    case kind_func_proto:
        return 8LL * vlen;
    default:
        return -1;
    }
}

bool is_modifier(std::uint32_t kind) {
    return kind == kind_const || kind == kind_volatile || kind == kind_restrict ||
           kind == kind_type_tag;
}

class btf_checker {
public:
    btf_checker(const unsigned char *data, std::size_t size) : data(data), size(size) {}

    std::string check() {
        if (std::string fault = read_header(); !fault.empty())
            return fault;
        if (std::string fault = read_types(); !fault.empty())
            return fault;
        for (std::uint32_t id = 1; id < types.size(); id++)
            if (std::string fault = check_references(id); !fault.empty())
                return fault;
        if (std::string fault = check_graph(); !fault.empty())
            return fault;
        // After the graph check: the member types' chains are known to end.
        for (std::uint32_t id = 1; id < types.size(); id++)
            if (std::string fault = check_member_alignment(id); !fault.empty())
                return fault;
        return {};
    }

private:
    std::string read_header() {
        if (size < btf_header_size)
            return "BTF of " + std::to_string(size) + " bytes is shorter than its header";
        if (read_u16(data) != 0xeB9F)
            return "BTF does not begin with the magic number 0xeb9f of this byte order";
        if (data[2] != 1)
            return "BTF version " + std::to_string(data[2]) + " is not 1";
        std::uint32_t header_length = read_u32(data + 4);
        std::uint32_t type_off = read_u32(data + 8);
        std::uint32_t type_len = read_u32(data + 12);
        std::uint32_t str_off = read_u32(data + 16);
        str_len = read_u32(data + 20);
        if (header_length < btf_header_size || header_length > size)
            return "BTF header length " + std::to_string(header_length) + " does not fit";
        std::uint64_t body = size - header_length;
        if (type_off % 4 != 0)
            return "BTF type section at offset " + std::to_string(type_off) + " is not aligned";
        if (std::uint64_t(type_off) + type_len > str_off)
            return "BTF type section runs into the string section";
        if (std::uint64_t(str_off) + str_len > body)
            return "BTF string section reaches past the end of the BTF";
        strings = data + header_length + str_off;
        if (str_len == 0 || strings[0] != '\0' || strings[str_len - 1] != '\0')
            return "BTF string section does not begin and end with a terminator";
        type_section = data + header_length + type_off;
        type_section_length = type_len;
        return {};
    }

    std::string read_types() {
        types.push_back({}); // id 0: void
        std::size_t position = 0;
        while (position < type_section_length) {
            std::string which = "BTF type " + std::to_string(types.size());
            if (type_section_length - position < type_header_size)
                return which + " is cut short by the end of the type section";
            const unsigned char *at = type_section + position;
            std::uint32_t info = read_u32(at + 4);
            type_record record{read_u32(at), (info >> 24) & 0x1f, info & 0xffff, read_u32(at + 8),
                               at + type_header_size};
            long long extra = entries_size(record.kind, record.vlen);
            if (extra < 0)
                return which + " has the unknown kind " + std::to_string(record.kind);
            if (static_cast<unsigned long long>(extra) >
                type_section_length - position - type_header_size)
                return which + " with " + std::to_string(record.vlen) +
                       " entries reaches past the end of the type section";
            types.push_back(record);
            position += type_header_size + static_cast<std::size_t>(extra);
        }
        return {};
    }

    std::string check_name(std::uint32_t id, std::uint32_t offset) const {
        if (offset < str_len)
            return {};
        return "BTF type " + std::to_string(id) + " has the name offset " + std::to_string(offset) +
               ", past the " + std::to_string(str_len) + " bytes of strings";
    }

    std::string check_id(std::uint32_t id, std::uint32_t target) const {
        if (target < types.size())
            return {};
        return "BTF type " + std::to_string(id) + " refers to type " + std::to_string(target) +
               ", past the last type " + std::to_string(types.size() - 1);
    }

    std::string check_references(std::uint32_t id) const {
        const type_record &t = types[id];
        std::string fault = check_name(id, t.name_off);
        auto entry = [&](std::size_t index, std::size_t stride, std::size_t field) {
            return read_u32(t.entries + index * stride + field);
        };
        switch (t.kind) {
        case kind_int: {
            std::uint32_t encoding = read_u32(t.entries);
            std::uint32_t bits = encoding & 0xff;
            std::uint32_t offset = (encoding >> 16) & 0xff;
            if (t.size_or_type != 1 && t.size_or_type != 2 && t.size_or_type != 4 &&
                t.size_or_type != 8 && t.size_or_type != 16)
                return "BTF integer type " + std::to_string(id) + " has the size " +
                       std::to_string(t.size_or_type);
            if (bits + offset > t.size_or_type * 8)
                return "BTF integer type " + std::to_string(id) + " has more bits than bytes";
            break;
        }
        case kind_ptr:
        case kind_typedef:
        case kind_volatile:
        case kind_const:
        case kind_restrict:
        case kind_type_tag:
        case kind_var:
        case kind_decl_tag:
            if (fault.empty())
                fault = check_id(id, t.size_or_type);
            break;
        case kind_func:
            if (fault.empty())
                fault = check_id(id, t.size_or_type);
            if (fault.empty() && types[t.size_or_type].kind != kind_func_proto)
                fault = "BTF function " + std::to_string(id) + " has no function prototype";
            break;
        case kind_array:
            if (fault.empty())
                fault = check_id(id, entry(0, 12, 0));
            if (fault.empty())
                fault = check_id(id, entry(0, 12, 4));
            break;
        case kind_struct:
        case kind_union:
            for (std::uint32_t i = 0; i < t.vlen && fault.empty(); i++) {
                fault = check_name(id, entry(i, 12, 0));
                if (fault.empty())
                    fault = check_id(id, entry(i, 12, 4));
            }
            break;
        case kind_enum:
            for (std::uint32_t i = 0; i < t.vlen && fault.empty(); i++)
                fault = check_name(id, entry(i, 8, 0));
            break;
        case kind_enum64:
            for (std::uint32_t i = 0; i < t.vlen && fault.empty(); i++)
                fault = check_name(id, entry(i, 12, 0));
            break;
        case kind_func_proto:
            if (fault.empty())
                fault = check_id(id, t.size_or_type);
            for (std::uint32_t i = 0; i < t.vlen && fault.empty(); i++) {
                fault = check_name(id, entry(i, 8, 0));
                if (fault.empty())
                    fault = check_id(id, entry(i, 8, 4));
            }
            break;
        case kind_datasec:
            for (std::uint32_t i = 0; i < t.vlen && fault.empty(); i++) {
                std::uint32_t target = entry(i, 12, 0);
                fault = check_id(id, target);
                if (fault.empty() && types[target].kind != kind_var &&
                    types[target].kind != kind_func)
                    fault = "BTF section " + std::to_string(id) + " lists type " +
                            std::to_string(target) + ", which is no variable";
            }
            break;
        default:
            break;
        }
        return fault;
    }

    // libbpf takes 0 as the alignment of a type that has none (void, a function or its
    // prototype, a forward declaration, a variable, a section, a tag, an enum or float of size
    // 0), and its dumper divides by a member's alignment when it pads up to the member.
    bool has_alignment(std::uint32_t target) const {
        while (target != 0) {
            const type_record &t = types[target];
            switch (t.kind) {
            case kind_int:
            case kind_ptr:
            case kind_struct: // its own members are checked in their turn
            case kind_union:
                return true;
            case kind_enum:
            case kind_enum64:
            case kind_float:
                return t.size_or_type != 0;
            case kind_array:
                target = read_u32(t.entries);
                break;
            case kind_typedef:
            case kind_volatile:
            case kind_const:
            case kind_restrict:
            case kind_type_tag:
                target = t.size_or_type;
                break;
            default:
                return false;
            }
        }
        return false;
    }

    std::string check_member_alignment(std::uint32_t id) const {
        const type_record &t = types[id];
        if (t.kind != kind_struct && t.kind != kind_union)
            return {};
        for (std::uint32_t i = 0; i < t.vlen; i++) {
            std::uint32_t member_type = read_u32(t.entries + i * 12 + 4);
            if (!has_alignment(member_type))
                return std::string(t.kind == kind_struct ? "BTF struct " : "BTF union ") +
                       std::to_string(id) + " member " + std::to_string(i) + " is of type " +
                       std::to_string(member_type) + ", which has no alignment";
        }
        return {};
    }

    // A pointer to a named type (through modifiers) is where libbpf's walks stop; every other
    // reference is followed, and those must neither loop nor nest too deeply.
    bool points_to_named(std::uint32_t target) const {
        for (std::size_t step = 0; step <= max_btf_type_depth && target != 0; step++) {
            const type_record &t = types[target];
            if (!is_modifier(t.kind))
                return t.name_off != 0;
            target = t.size_or_type;
        }
        return false;
    }

    void followed(std::uint32_t id, std::vector<std::uint32_t> &out) const {
        out.clear();
        const type_record &t = types[id];
        auto entry = [&](std::size_t index, std::size_t stride, std::size_t field) {
            return read_u32(t.entries + index * stride + field);
        };
        switch (t.kind) {
        case kind_ptr:
            if (!points_to_named(t.size_or_type))
                out.push_back(t.size_or_type);
            break;
        case kind_typedef:
        case kind_volatile:
        case kind_const:
        case kind_restrict:
        case kind_type_tag:
        case kind_var:
        case kind_decl_tag:
        case kind_func:
            out.push_back(t.size_or_type);
            break;
        case kind_array:
            out.push_back(entry(0, 12, 0));
            break;
        case kind_struct:
        case kind_union:
            for (std::uint32_t i = 0; i < t.vlen; i++)
                out.push_back(entry(i, 12, 4));
            break;
        case kind_func_proto:
            out.push_back(t.size_or_type);
            for (std::uint32_t i = 0; i < t.vlen; i++)
                out.push_back(entry(i, 8, 4));
            break;
        case kind_datasec:
            for (std::uint32_t i = 0; i < t.vlen; i++)
                out.push_back(entry(i, 12, 0));
            break;
        default:
            break;
        }
    }

    // Depth-first over the followed references, on a stack of its own.
    std::string check_graph() const {
        enum : unsigned char { unseen, open, done };
        std::vector<unsigned char> state(types.size(), unseen);
        std::vector<std::uint32_t> depth(types.size(), 0);
        struct frame {
            std::uint32_t id;
            std::vector<std::uint32_t> children;
            std::size_t next = 0;
        };
        std::vector<frame> stack;
        for (std::uint32_t root = 1; root < types.size(); root++) {
            if (state[root] != unseen)
                continue;
            stack.push_back({root, {}, 0});
            followed(root, stack.back().children);
            state[root] = open;
            while (!stack.empty()) {
                frame &top = stack.back();
                if (top.next < top.children.size()) {
                    std::uint32_t child = top.children[top.next++];
                    if (child == 0 || state[child] == done)
                        continue;
                    if (state[child] == open)
                        return "BTF type " + std::to_string(child) + " contains itself";
                    state[child] = open;
                    stack.push_back({child, {}, 0});
                    followed(child, stack.back().children);
                    continue;
                }
                std::uint32_t deepest = 0;
                for (std::uint32_t child : top.children)
                    deepest = std::max(deepest, depth[child]);
                depth[top.id] = deepest + 1;
                state[top.id] = done;
                if (depth[top.id] > max_btf_type_depth)
                    return "BTF type " + std::to_string(top.id) +
                           " nests deeper than the limit of " + std::to_string(max_btf_type_depth) +
                           " levels";
                stack.pop_back();
            }
        }
        return {};
    }

    const unsigned char *data;
    std::size_t size;
    const unsigned char *strings = nullptr;
    std::uint32_t str_len = 0;
    const unsigned char *type_section = nullptr;
    std::size_t type_section_length = 0;
    std::vector<type_record> types;
};

constexpr std::size_t elf_header_size = 64;
constexpr std::size_t section_header_size = 64;
constexpr std::uint32_t section_type_nobits = 8;

} // namespace

std::string check_btf_data(const unsigned char *data, std::size_t size) {
    return btf_checker(data, size).check();
}

std::string check_object_btf(const unsigned char *object, std::size_t size) {
    if (size < elf_header_size ||
        std::memcmp(object,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        object[4] != 2 || object[5] != 1)
        return {};
    std::uint64_t table = read_u64(object + 0x28);
    std::uint16_t entry_size = read_u16(object + 0x3a);
    std::uint64_t count = read_u16(object + 0x3c);
    std::uint32_t names_index = read_u16(object + 0x3e);
    if (table == 0 || entry_size != section_header_size || table > size ||
        size - table < section_header_size)
        return {};
    const unsigned char *first = object + table;
    // Extended numbering keeps the real counts in the first section header.
    if (count == 0)
        count = read_u64(first + 0x20);
    if (names_index == 0xffff)
        names_index = read_u32(first + 0x28);
    if (count > (size - table) / section_header_size || names_index >= count)
        return {};
    auto header = [&](std::uint64_t index) { return first + index * section_header_size; };
    const unsigned char *names_header = header(names_index);
    std::uint64_t names_offset = read_u64(names_header + 0x18);
    std::uint64_t names_size = read_u64(names_header + 0x20);
    if (names_offset > size || names_size > size - names_offset)
        return {};
    const char *names = reinterpret_cast<const char *>(object + names_offset);
    const std::string_view btf_name(".BTF");
    for (std::uint64_t i = 0; i < count; i++) {
        const unsigned char *h = header(i);
        std::uint32_t name = read_u32(h);
        if (name >= names_size || names_size - name <= btf_name.size() ||
            std::memcmp(names + name, btf_name.data(), btf_name.size() + 1) != 0)
            continue;
        std::uint64_t offset = read_u64(h + 0x18);
        std::uint64_t length = read_u64(h + 0x20);
        if (read_u32(h + 4) == section_type_nobits)
            return "the .BTF section holds no bytes";
        if (offset > size || length > size - offset)
            return "the .BTF section reaches past the end of the object";
        if (std::string fault = check_btf_data(object + offset, length); !fault.empty())
            return fault;
    }
    return {};
}

} // namespace korvana
