/*
 * Checks the bytes of BTF type information, bare or inside a 64-bit little-endian ELF object, and
 * returns the first fault as a sentence, or an empty string when none is found. The checker works
 * in stages: the header fixes the bounds of the two sections, the type section is split into a
 * table indexed by type id, and then references, the graph of types and member alignment are
 * checked over that table. Each stage indexes and reads on the strength of the ones before it, so
 * their order matters. Records keep pointers into the caller's bytes, which must stay in place
 * during the check.
 */
#include "btf_limits.hpp"

#include <linux/btf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana {

namespace {

// Copies the bytes because a field inside a byte buffer may lie at an unaligned address, where
// reading through a cast pointer is undefined. The value is in the host's byte order, and the
// caller must already know that the bytes are there.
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

// The header and the records are read by the kernel's own definitions of them (linux/btf.h).
constexpr std::size_t btf_header_size = sizeof(btf_header);
constexpr std::size_t type_header_size = sizeof(btf_type);

// A record's header unpacked once, so that later stages need not decode the info word again.
// `size_or_type` is one word with two meanings: a byte size for integers, structs, enums and
// floats, a type id for pointers, typedefs, modifiers, functions and the like.
struct type_record {
    std::uint32_t name_off;
    std::uint32_t kind;
    std::uint32_t vlen;
    std::uint32_t size_or_type;
    const unsigned char *entries; // what follows the 12-byte header
};

// Entry `index` of what follows a record's header, copied out: a package's BTF need not be
// aligned.
template <class Entry> Entry entry(const type_record &t, std::size_t index) {
    // No bound is tested here. `index` must be below the record's `vlen` (or 0 for the kinds with
    // one fixed entry), which read_types has shown to lie inside the type section.
    Entry value;
    std::memcpy(&value, t.entries + index * sizeof(Entry), sizeof(Entry));
    return value;
}

// Bytes that follow a record's header, by kind; -1 for a kind that libbpf does not know.
long long entries_size(std::uint32_t kind, std::uint32_t vlen) {
    // The count matters just for the kinds that list entries: a struct with 3 members is followed
    // by 3 * 12 = 36 bytes, while an array is followed by one btf_array whatever its `vlen` says.
    // BTF keeps `vlen` in 16 bits, so no product comes near overflowing.
    switch (kind) {
    case BTF_KIND_INT:
        return sizeof(std::uint32_t);
    case BTF_KIND_VAR:
        return sizeof(btf_var);
    case BTF_KIND_DECL_TAG:
        return sizeof(btf_decl_tag);
    case BTF_KIND_PTR:
    case BTF_KIND_FWD:
    case BTF_KIND_TYPEDEF:
    case BTF_KIND_VOLATILE:
    case BTF_KIND_CONST:
    case BTF_KIND_RESTRICT:
    case BTF_KIND_FUNC:
    case BTF_KIND_FLOAT:
    case BTF_KIND_TYPE_TAG:
        return 0;
    case BTF_KIND_ARRAY:
        return sizeof(btf_array);
    case BTF_KIND_STRUCT:
    case BTF_KIND_UNION:
        return sizeof(btf_member) * vlen;
    case BTF_KIND_DATASEC:
        return sizeof(btf_var_secinfo) * vlen;
    case BTF_KIND_ENUM64:
        return sizeof(btf_enum64) * vlen;
    case BTF_KIND_ENUM:
        return sizeof(btf_enum) * vlen;
    case BTF_KIND_FUNC_PROTO:
        return sizeof(btf_param) * vlen;
    default:
        return -1;
    }
}

// What a field of a record holds: a string offset, a type id that libbpf's walks follow, or an
// array's index type, which they do not.
enum class field : std::uint8_t { name, type, index_type };

// Every string offset and type id that a record holds, in the order in which they lie in it,
// its own name first; stops at the first field for which `visit` returns false. Where each kind
// refers is written here alone, for the reference check and the walk of the type graph.
template <class Visit> bool for_each_field(const type_record &t, Visit &&visit) {
    // The name is visited for unnamed records too; their offset 0 passes the reference check
    // because the string section is known to hold at least one byte.
    if (!visit(field::name, t.name_off))
        return false;
    switch (t.kind) {
    case BTF_KIND_PTR:
    case BTF_KIND_TYPEDEF:
    case BTF_KIND_VOLATILE:
    case BTF_KIND_CONST:
    case BTF_KIND_RESTRICT:
    case BTF_KIND_TYPE_TAG:
    case BTF_KIND_VAR:
    case BTF_KIND_DECL_TAG:
    case BTF_KIND_FUNC:
        // For these kinds the shared header word is a type id. It must not be visited for a struct
        // or an integer, where the same word is a size and would be mistaken for a reference.
        return visit(field::type, t.size_or_type);
    case BTF_KIND_ARRAY: {
        btf_array array = entry<btf_array>(t, 0);
        // The element type and the index type are reported as different fields so that the
        // reference check can test both while the graph walk leaves out the index type.
        return visit(field::type, array.type) && visit(field::index_type, array.index_type);
    }
    case BTF_KIND_STRUCT:
    case BTF_KIND_UNION:
        for (std::uint32_t i = 0; i < t.vlen; i++) {
            btf_member member = entry<btf_member>(t, i);
            if (!visit(field::name, member.name_off) || !visit(field::type, member.type))
                return false;
        }
        return true;
    case BTF_KIND_ENUM:
        for (std::uint32_t i = 0; i < t.vlen; i++)
            if (!visit(field::name, entry<btf_enum>(t, i).name_off))
                return false;
        return true;
    case BTF_KIND_ENUM64:
        for (std::uint32_t i = 0; i < t.vlen; i++)
            if (!visit(field::name, entry<btf_enum64>(t, i).name_off))
                return false;
        return true;
    case BTF_KIND_FUNC_PROTO:
        // The return type sits in the header, ahead of the parameters. It is 0 for a function that
        // returns void, and 0 is a valid reference.
        if (!visit(field::type, t.size_or_type))
            return false;
        for (std::uint32_t i = 0; i < t.vlen; i++) {
            btf_param param = entry<btf_param>(t, i);
            if (!visit(field::name, param.name_off) || !visit(field::type, param.type))
                return false;
        }
        return true;
    case BTF_KIND_DATASEC:
        for (std::uint32_t i = 0; i < t.vlen; i++)
            if (!visit(field::type, entry<btf_var_secinfo>(t, i).type))
                return false;
        return true;
    // Integers, floats and forward declarations end here: apart from the name, they refer to
    // nothing.
    default:
        return true;
    }
}

// A typedef is left out on purpose of the walk that uses this: it has a name of its own, so
// points_to_named must stop at it instead of looking through it.
bool is_modifier(std::uint32_t kind) {
    return kind == BTF_KIND_CONST || kind == BTF_KIND_VOLATILE || kind == BTF_KIND_RESTRICT ||
           kind == BTF_KIND_TYPE_TAG;
}

class btf_checker {
public:
    btf_checker(const unsigned char *data, std::size_t size) : data(data), size(size) {}

    std::string check() {
        if (std::string fault = read_header(); !fault.empty())
            return fault;
        if (std::string fault = read_types(); !fault.empty())
            return fault;
        // Ids start at 1 because slot 0 stands for void and has no entries to read.
        for (std::uint32_t id = 1; id < types.size(); id++)
            if (std::string fault = check_references(id); !fault.empty())
                return fault;
        // Must follow the reference check: the walk uses the ids found in records as indexes into
        // `types` and does not test them again.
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
        // Comes before the copy below, which would otherwise read past the end of a short buffer.
        if (size < btf_header_size)
            return "BTF of " + std::to_string(size) + " bytes is shorter than its header";
        btf_header header;
        std::memcpy(&header, data, sizeof(header));
        // The comparison is in the host's byte order, so BTF written in the other order reads as
        // 0x9feb and is refused here. No field is byte-swapped later.
        if (header.magic != BTF_MAGIC)
            return "BTF does not begin with the magic number 0xeb9f of this byte order";
        if (header.version != BTF_VERSION)
            return "BTF version " + std::to_string(header.version) + " is not 1";
        std::uint32_t header_length = header.hdr_len;
        std::uint32_t type_off = header.type_off;
        std::uint32_t type_len = header.type_len;
        std::uint32_t str_off = header.str_off;
        str_len = header.str_len;
        // A header longer than the known one is accepted and its extra bytes are skipped, since
        // both sections are counted from the header's end. The upper bound keeps the subtraction
        // below from wrapping.
        if (header_length < btf_header_size || header_length > size)
            return "BTF header length " + std::to_string(header_length) + " does not fit";
        std::uint64_t body = size - header_length;
        if (type_off % 4 != 0)
            return "BTF type section at offset " + std::to_string(type_off) + " is not aligned";
        // Widened to 64 bits before adding: an offset of 0xfffffff0 with a length of 0x20 would
        // wrap to 0x10 in 32 bits and pass. Together with the next test this also keeps the type
        // section inside the BTF.
        if (std::uint64_t(type_off) + type_len > str_off)
            return "BTF type section runs into the string section";
        if (std::uint64_t(str_off) + str_len > body)
            return "BTF string section reaches past the end of the BTF";
        strings = data + header_length + str_off;
        // The terminator at the start makes offset 0 the empty name, and the one at the end stops
        // a string that begins at any offset below `str_len`. The empty section is tested first,
        // because `str_len - 1` would wrap for it.
        if (str_len == 0 || strings[0] != '\0' || strings[str_len - 1] != '\0')
            return "BTF string section does not begin and end with a terminator";
        type_section = data + header_length + type_off;
        type_section_length = type_len;
        return {};
    }

    std::string read_types() {
        // Fills slot 0 so that a record's index in `types` equals its BTF type id; real records
        // are numbered from 1 in the order in which they lie in the section.
        types.push_back({}); // id 0: void
        std::size_t position = 0;
        // Each round moves on by at least the 12 bytes of a record header, so the loop ends even
        // for records that have no entries.
        while (position < type_section_length) {
            std::string which = "BTF type " + std::to_string(types.size());
            if (type_section_length - position < type_header_size)
                return which + " is cut short by the end of the type section";
            const unsigned char *at = type_section + position;
            btf_type header;
            std::memcpy(&header, at, sizeof(header));
            // `header.size` shares its storage with `header.type`, so this one read serves both
            // meanings of the word. The entries pointer is formed before its range is known, and
            // is not read until the length test below has passed.
            type_record record{header.name_off, BTF_INFO_KIND(header.info),
                               BTF_INFO_VLEN(header.info), header.size, at + type_header_size};
            long long extra = entries_size(record.kind, record.vlen);
            if (extra < 0)
                return which + " has the unknown kind " + std::to_string(record.kind);
            // Subtracts from the space left instead of adding to the position, which the header
            // test above makes possible without wrapping. In a section of 40 bytes, a first struct
            // with 3 members needs 36 bytes after its header but finds 40 - 12 = 28, and is
            // refused.
            if (static_cast<unsigned long long>(extra) >
                type_section_length - position - type_header_size)
                return which + " with " + std::to_string(record.vlen) +
                       " entries reaches past the end of the type section";
            types.push_back(record);
            position += type_header_size + static_cast<std::size_t>(extra);
        }
        return {};
    }

    // A function's type is its prototype; a section lists variables and functions.
    bool referred_kind_fits(const type_record &t, std::uint32_t target) const {
        // `target` must already be known to lie in the table. Void in slot 0 has kind 0, so a
        // function whose type is void, or a section that lists void, does not fit.
        std::uint32_t kind = types[target].kind;
        if (t.kind == BTF_KIND_FUNC)
            return kind == BTF_KIND_FUNC_PROTO;
        if (t.kind == BTF_KIND_DATASEC)
            return kind == BTF_KIND_VAR || kind == BTF_KIND_FUNC;
        return true;
    }

    // Whether a field's string lies inside the strings, and its type among the types and of the
    // kind the record needs.
    bool field_fits(const type_record &t, field kind, std::uint32_t value) const {
        // One comparison is enough for a name: whatever offset it has below `str_len`, the
        // section's last terminator ends it.
        if (kind == field::name)
            return value < str_len;
        // The range test has to stay on the left, because referred_kind_fits indexes the table
        // with the value.
        return value < types.size() && referred_kind_fits(t, value);
    }

    // What is wrong with a field of record `id` that does not fit.
    std::string field_fault(std::uint32_t id, const type_record &t, field kind,
                            std::uint32_t value) const {
        if (kind == field::name)
            return "BTF type " + std::to_string(id) + " has the name offset " +
                   std::to_string(value) + ", past the " + std::to_string(str_len) +
                   " bytes of strings";
        if (value >= types.size())
            return "BTF type " + std::to_string(id) + " refers to type " + std::to_string(value) +
                   ", past the last type " + std::to_string(types.size() - 1);
        if (t.kind == BTF_KIND_FUNC)
            return "BTF function " + std::to_string(id) + " has no function prototype";
        // What remains is a section: an id that is in range can fail to fit for a function or a
        // section alone, and the function was dealt with above.
        return "BTF section " + std::to_string(id) + " lists type " + std::to_string(value) +
               ", which is no variable";
    }

    std::string check_references(std::uint32_t id) const {
        const type_record &t = types[id];
        // Integers get a test of their own because their extra word packs encoding, bit offset and
        // bit count, none of which for_each_field reports.
        if (t.kind == BTF_KIND_INT) {
            std::uint32_t encoding = entry<std::uint32_t>(t, 0);
            std::uint32_t bits = BTF_INT_BITS(encoding);
            std::uint32_t offset = BTF_INT_OFFSET(encoding);
            if (t.size_or_type != 1 && t.size_or_type != 2 && t.size_or_type != 4 &&
                t.size_or_type != 8 && t.size_or_type != 16)
                return "BTF integer type " + std::to_string(id) + " has the size " +
                       std::to_string(t.size_or_type);
            // With a size of 4, an offset of 8 and 24 bits make 32 and fit, while 25 bits make 33
            // and are refused. Both packed fields are 8 bits wide, so their sum cannot wrap.
            if (bits + offset > t.size_or_type * 8)
                return "BTF integer type " + std::to_string(id) + " has more bits than bytes";
        }
        std::string fault;
        // Returning `fits` stops the walk at the first bad field, so `fault` describes that one
        // and is not overwritten. The walk's own result is not needed, since an empty `fault` says
        // the same.
        for_each_field(t, [&](field kind, std::uint32_t value) {
            bool fits = field_fits(t, kind, value);
            if (!fits)
                fault = field_fault(id, t, kind, value);
            return fits;
        });
        return fault;
    }

    // libbpf takes 0 as the alignment of a type that has none (void, a function or its
    // prototype, a forward declaration, a variable, a section, a tag, an enum or float of size
    // 0), and its dumper divides by a member's alignment when it pads up to the member.
    bool has_alignment(std::uint32_t target) const {
        // Follows the chain until a kind decides. For const -> typedef -> int the answer is true
        // at the int; for an array of void the target becomes 0 and the loop falls out with false.
        // It ends because check_graph has refused chains that loop.
        while (target != 0) {
            const type_record &t = types[target];
            switch (t.kind) {
            case BTF_KIND_INT:
            case BTF_KIND_PTR:
            case BTF_KIND_STRUCT: // its own members are checked in their turn
            case BTF_KIND_UNION:
                return true;
            case BTF_KIND_ENUM:
            case BTF_KIND_ENUM64:
            case BTF_KIND_FLOAT:
                // For these kinds the header word is the byte size.
                return t.size_or_type != 0;
            case BTF_KIND_ARRAY:
                target = entry<btf_array>(t, 0).type;
                break;
            case BTF_KIND_TYPEDEF:
            case BTF_KIND_VOLATILE:
            case BTF_KIND_CONST:
            case BTF_KIND_RESTRICT:
            case BTF_KIND_TYPE_TAG:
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
        if (t.kind != BTF_KIND_STRUCT && t.kind != BTF_KIND_UNION)
            return {};
        // Messages count members from 0, in the order of the record.
        for (std::uint32_t i = 0; i < t.vlen; i++) {
            std::uint32_t member_type = entry<btf_member>(t, i).type;
            if (!has_alignment(member_type))
                return std::string(t.kind == BTF_KIND_STRUCT ? "BTF struct " : "BTF union ") +
                       std::to_string(id) + " member " + std::to_string(i) + " is of type " +
                       std::to_string(member_type) + ", which has no alignment";
        }
        return {};
    }

    // A pointer to a named type (through modifiers) is where libbpf's walks stop; every other
    // reference is followed, and those must neither loop nor nest too deeply.
    bool points_to_named(std::uint32_t target) const {
        // This runs while loops are still possible, so the steps are bounded: a const that refers
        // to itself uses them up and gives false. The pointer is then followed like any other
        // reference, and check_graph reports the loop.
        for (std::size_t step = 0; step <= max_btf_type_depth && target != 0; step++) {
            const type_record &t = types[target];
            // The first type that is no modifier decides. A pointer to an anonymous struct
            // therefore does not stop the walk, and the struct's members are followed through it.
            if (!is_modifier(t.kind))
                return t.name_off != 0;
            target = t.size_or_type;
        }
        return false;
    }

    void followed(std::uint32_t id, std::vector<std::uint32_t> &out) const {
        out.clear();
        const type_record &t = types[id];
        // This cut is what allows linked lists: in `struct node { struct node *next; }` the
        // pointer gets no children, so the struct is not seen to contain itself.
        if (t.kind == BTF_KIND_PTR && points_to_named(t.size_or_type))
            return;
        for_each_field(t, [&](field kind, std::uint32_t value) {
            // Names and array index types are passed over. Void goes into the list as 0, which
            // check_graph has to skip.
            if (kind == field::type)
                out.push_back(value);
            return true;
        });
    }

    // Depth-first over the followed references, on a stack of its own.
    std::string check_graph() const {
        // `open` marks a type that is on the stack now, so meeting it again as a child means a
        // loop; `done` marks one whose depth is final.
        enum : unsigned char { unseen, open, done };
        std::vector<unsigned char> state(types.size(), unseen);
        std::vector<std::uint32_t> depth(types.size(), 0);
        // `next` remembers how far a type's children have been visited, so that the loop can come
        // back to it once a child is finished.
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
                    // A finished child is not walked again, as its depth is already known. This
                    // visits each type once, however many others share it.
                    if (child == 0 || state[child] == done)
                        continue;
                    if (state[child] == open)
                        return "BTF type " + std::to_string(child) + " contains itself";
                    state[child] = open;
                    // Growing the stack may move its frames and leave `top` dangling, so nothing
                    // below may use `top` in this round; the `continue` sees to that.
                    stack.push_back({child, {}, 0});
                    followed(child, stack.back().children);
                    continue;
                }
                // All children are finished by now. Void's depth stays 0, so an int has depth 1, a
                // typedef of it 2 and a struct holding that typedef 3.
                std::uint32_t deepest = 0;
                for (std::uint32_t child : top.children)
                    deepest = std::max(deepest, depth[child]);
                depth[top.id] = deepest + 1;
                state[top.id] = done;
                // A depth equal to the limit is still accepted. The test comes on the way back up,
                // so the stack itself may grow past the limit first, which is why it lives on the
                // heap and not in recursive calls.
                if (depth[top.id] > max_btf_type_depth)
                    return "BTF type " + std::to_string(top.id) +
                           " nests deeper than the limit of " + std::to_string(max_btf_type_depth) +
                           " levels";
                stack.pop_back();
            }
        }
        return {};
    }

    // Borrowed from the caller and not freed here.
    const unsigned char *data;
    std::size_t size;
    const unsigned char *strings = nullptr;
    std::uint32_t str_len = 0;
    const unsigned char *type_section = nullptr;
    std::size_t type_section_length = 0;
    std::vector<type_record> types;
};

// Sizes for the 64-bit form of ELF, which the fixed field offsets in check_object_btf assume as
// well.
constexpr std::size_t elf_header_size = 64;
constexpr std::size_t section_header_size = 64;
// The section type of contents that take up no bytes in the file, as .bss does.
constexpr std::uint32_t section_type_nobits = 8;

} // namespace

std::string check_btf_data(const unsigned char *data, std::size_t size) {
    // The checker lives for this call alone; the returned text is a string of its own and does not
    // refer to `data`.
    return btf_checker(data, size).check();
}

std::string check_object_btf(const unsigned char *object, std::size_t size) {
    // Input that is not a 64-bit (class 2), little-endian (encoding 1) ELF file gives an empty
    // result. An empty result thus means that no fault was found, not that the object holds BTF.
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
    // `table > size` is tested before the subtraction, which would wrap otherwise. Room for one
    // whole header is required because the first section header may be read below, before the
    // count is known.
    if (table == 0 || entry_size != section_header_size || table > size ||
        size - table < section_header_size)
        return {};
    const unsigned char *first = object + table;
    // Extended numbering keeps the real counts in the first section header.
    if (count == 0)
        count = read_u64(first + 0x20);
    if (names_index == 0xffff)
        names_index = read_u32(first + 0x28);
    // Divides the space instead of multiplying the count: a count of 2^58 times 64 wraps to 0 and
    // would look as if it fitted. A count that is still 0 is refused too, since no index is below
    // it.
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
        // Needs 5 bytes from the name's offset on, as the comparison takes in the terminator;
        // without it, ".BTF.ext" would match as well.
        if (name >= names_size || names_size - name <= btf_name.size() ||
            std::memcmp(names + name, btf_name.data(), btf_name.size() + 1) != 0)
            continue;
        std::uint64_t offset = read_u64(h + 0x18);
        std::uint64_t length = read_u64(h + 0x20);
        // Comes before the range test, because the offset and length of such a section describe no
        // bytes in the file.
        if (read_u32(h + 4) == section_type_nobits)
            return "the .BTF section holds no bytes";
        if (offset > size || length > size - offset)
            return "the .BTF section reaches past the end of the object";
        // A section that passes does not end the loop, so any further section named .BTF is
        // checked too.
        if (std::string fault = check_btf_data(object + offset, length); !fault.empty())
            return fault;
    }
    return {};
}

} // namespace korvana
