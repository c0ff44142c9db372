/*
 * Reads the sections of a WebAssembly binary into a module_description and, where needed, writes a
 * copy of the binary that also exports its memory 0. describe_module checks the header, walks the
 * sections and gives each its own reader, so that a malformed section cannot be read into its
 * neighbour; a section's error is passed on to the outer reader. Once the sections are read, it
 * checks the function and type indices, which the later type lookups use without a check of their
 * own. export_hidden_memory walks the same bytes again and must therefore run on bytes that
 * describe_module accepted, with the description it gave.
 */
#include "wasm_binary.hpp"

#include <cstring>

namespace wasm_runtime_layer {
namespace {

// Every read is checked against the end of the section it belongs to; the first failure stops
// the reader and keeps its reason.
class reader {
public:
    // The range is half-open and not owned: the bytes must outlive the reader.
    reader(const uint8_t *begin, const uint8_t *end) : position(begin), end(end) {}

    bool failed() const { return !error.empty(); }
    const std::string &reason() const { return error; }
    size_t remaining() const { return static_cast<size_t>(end - position); }
    const uint8_t *here() const { return position; }

    // Gives 0 after a failure, so a caller may decode several fields in a row and test failed()
    // once at the end.
    uint8_t byte() {
        if (failed() || position == end) {
            fail("unexpected end of the module");
            return 0;
        }
        return *position++;
    }

    // An unsigned LEB128 of at most max_bits (1 to 64) bits: at most ceil(max_bits / 7) bytes,
    // the last of which may not carry bits beyond the width.
    uint64_t leb_u64(unsigned max_bits) {
        // Rounds up: 32 bits need (32 + 6) / 7 = 5 bytes, 64 bits need 10.
        const unsigned max_bytes = (max_bits + 6) / 7;
        uint64_t value = 0;
        for (unsigned i = 0; i < max_bytes; ++i) {
            const unsigned shift = i * 7;
            uint8_t b = byte();
            if (failed())
                return 0;
            const uint64_t bits = b & 0x7f;
            // Can hold only for the last byte. For 32 bits the fifth byte has shift 28, and 28 + 7
            // is past 32, so just its low four bits may be set: 0x0f passes, 0x10 does not.
            if (shift + 7 > max_bits && (bits >> (max_bits - shift)) != 0) {
                fail("integer too large");
                return 0;
            }
            value |= bits << shift;
            if (!(b & 0x80))
                return value;
        }
        // Reached when the last permitted byte still has its continuation bit set.
        fail("integer representation too long");
        return 0;
    }

    uint32_t u32() { return static_cast<uint32_t>(leb_u64(32)); }

    std::string name() {
        uint32_t length = u32();
        if (failed())
            return {};
        // Checked before the string is built, so that a huge length in a short section fails here
        // instead of allocating that much.
        if (length > remaining()) {
            fail("name runs past the end of its section");
            return {};
        }
        std::string text(reinterpret_cast<const char *>(position), length);
        position += length;
        return text;
    }

    // Compares the count with what remains rather than moving the pointer first, since a pointer
    // past the end must not even be formed.
    void skip(size_t count) {
        if (count > remaining())
            fail("unexpected end of the module");
        else
            position += count;
    }

    // Keeps the first reason, as later failures mostly follow from it, and moves to the end so
    // that loops on remaining() stop. The text must not be empty: failed() tells a failure by a
    // non-empty reason.
    void fail(std::string text) {
        if (error.empty())
            error = std::move(text);
        position = end;
    }

private:
    const uint8_t *position;
    const uint8_t *end;
    std::string error;
};

// Reference and vector types are accepted as `other`, so a module that uses them can still be
// described; the callers decide later whether a value of that kind can be passed. A byte outside
// the list fails the reader.
value_kind read_value_kind(reader &in) {
    switch (in.byte()) {
    case 0x7f:
        return value_kind::i32;
    case 0x7e:
        return value_kind::i64;
    case 0x7d:
        return value_kind::f32;
    case 0x7c:
        return value_kind::f64;
    case 0x7b: // v128
    case 0x70: // funcref
    case 0x6f: // externref
        return value_kind::other;
    default:
        in.fail("unsupported value type");
        return value_kind::other;
    }
}

// Bit 0 of the flags announces a maximum and bit 2 makes both numbers 64-bit; bit 1 (shared) is
// accepted but not recorded. For example 0x01 0x02 0x10 reads as 2 initial pages and at most 16.
memory_limits read_limits(reader &in) {
    uint8_t flags = in.byte();
    bool is_64 = flags & 0x04;
    memory_limits limits{in.leb_u64(is_64 ? 64 : 32), std::nullopt};
    if (flags & 0x01)
        limits.maximum_pages = in.leb_u64(is_64 ? 64 : 32);
    if (flags & ~0x07)
        in.fail("unsupported limits");
    return limits;
}

// The counts are taken from the module and reserve nothing: one larger than the section can hold
// just ends the loop at the first failed read.
void read_types(reader &in, module_description &out) {
    uint32_t count = in.u32();
    for (uint32_t i = 0; i < count && !in.failed(); ++i) {
        if (in.byte() != 0x60) {
            in.fail("unsupported type form");
            return;
        }
        function_type type;
        for (uint32_t n = in.u32(); n > 0 && !in.failed(); --n)
            type.params.push_back(read_value_kind(in));
        for (uint32_t n = in.u32(); n > 0 && !in.failed(); --n)
            type.results.push_back(read_value_kind(in));
        out.types.push_back(std::move(type));
    }
}

// Function imports add their type index to function_types here, before read_functions appends the
// module's own. This relies on the import section standing before the function section and yields
// the order of the function index space.
void read_imports(reader &in, module_description &out) {
    uint32_t count = in.u32();
    for (uint32_t i = 0; i < count && !in.failed(); ++i) {
        import_entry entry;
        entry.module = in.name();
        entry.name = in.name();
        entry.kind = static_cast<external_kind>(in.byte());
        entry.type_index = 0;
        switch (entry.kind) {
        case external_kind::function:
            entry.type_index = in.u32();
            out.function_types.push_back(entry.type_index);
            break;
        case external_kind::table:
            // Nothing of a table, memory, global or tag is kept, but its bytes must be consumed
            // for the next import to start at the right place.
            in.byte(); // element type
            read_limits(in);
            break;
        case external_kind::memory:
            read_limits(in);
            break;
        case external_kind::global:
            read_value_kind(in);
            in.byte(); // mutability
            break;
        case external_kind::tag:
            in.byte(); // attribute
            in.u32();
            break;
        default:
            in.fail("unsupported import kind");
            return;
        }
        out.imports.push_back(std::move(entry));
    }
}

// Appends after the imported functions: with two function imports, the first function listed here
// gets index 2.
void read_functions(reader &in, module_description &out) {
    uint32_t count = in.u32();
    for (uint32_t i = 0; i < count && !in.failed(); ++i)
        out.function_types.push_back(in.u32());
}

void read_memories(reader &in, module_description &out) {
    uint32_t count = in.u32();
    for (uint32_t i = 0; i < count && !in.failed(); ++i)
        out.defined_memories.push_back(read_limits(in));
}

// The indices are taken as they stand; describe_module checks those of functions once the function
// list is complete.
void read_exports(reader &in, module_description &out) {
    uint32_t count = in.u32();
    for (uint32_t i = 0; i < count && !in.failed(); ++i) {
        export_entry entry;
        entry.name = in.name();
        entry.kind = static_cast<external_kind>(in.byte());
        entry.index = in.u32();
        out.exports.push_back(std::move(entry));
    }
}

const char *kind_name(value_kind kind) {
    switch (kind) {
    case value_kind::i32:
        return "i32";
    case value_kind::i64:
        return "i64";
    case value_kind::f32:
        return "f32";
    case value_kind::f64:
        return "f64";
    default:
        return "other";
    }
}

// The loop body runs at least once, so 0 still writes one byte. 300 gives 0xac 0x02: its low seven
// bits with the continuation bit, then 300 >> 7 = 2.
void put_leb(std::vector<uint8_t> &out, uint64_t value) {
    do {
        uint8_t b = value & 0x7f;
        value >>= 7;
        out.push_back(value ? (b | 0x80) : b);
    } while (value);
}

void put_section(std::vector<uint8_t> &out, uint8_t id, const std::vector<uint8_t> &payload) {
    out.push_back(id);
    put_leb(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

constexpr uint8_t export_section_id = 7;

// Sections that must come after the export section: start, element, data count, code, data.
bool follows_exports(uint8_t id) {
    // A list rather than `id > 7`, because ids do not follow the order of sections: the tag
    // section has id 13 yet stands before the exports. Custom sections (id 0) may stand anywhere
    // and so decide nothing.
    return id == 8 || id == 9 || id == 10 || id == 11 || id == 12;
}

bool has_export(const module_description &description, std::string_view name) {
    for (const export_entry &entry : description.exports)
        if (entry.name == name)
            return true;
    return false;
}

} // namespace

// Copies the sections unchanged except for the exports: an export section gets one more entry, and
// a missing one is inserted where it belongs.
std::vector<uint8_t> export_hidden_memory(std::span<const uint8_t> bytes,
                                          module_description &description) {
    bool imports_memory = false;
    // Imported memories come first in the index space, so with one of them memory 0 would not be
    // the module's own.
    for (const import_entry &entry : description.imports)
        imports_memory = imports_memory || entry.kind == external_kind::memory;
    bool exported = false;
    for (const export_entry &entry : description.exports)
        exported = exported || (entry.kind == external_kind::memory && entry.index == 0);
    if (description.defined_memories.empty() || imports_memory || exported)
        return {};

    std::string name = "memory";
    // Tries "memory", then "memory.0", "memory.1" and so on, since an engine refuses a module with
    // two exports of one name.
    for (unsigned n = 0; has_export(description, name); ++n)
        name = "memory." + std::to_string(n);
    // One encoded export: name length, name, kind and index, for "memory" the byte 6, the six
    // letters, then 2 and 0.
    std::vector<uint8_t> entry;
    put_leb(entry, name.size());
    entry.insert(entry.end(), name.begin(), name.end());
    entry.push_back(static_cast<uint8_t>(external_kind::memory));
    put_leb(entry, 0);

    constexpr size_t header_size = 8;
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + header_size);
    out.reserve(bytes.size() + entry.size() + 8);
    bool added = false;
    reader in(bytes.data() + header_size, bytes.data() + bytes.size());
    while (in.remaining() > 0 && !in.failed()) {
        const uint8_t *section_begin = in.here();
        uint8_t id = in.byte();
        uint32_t size = in.u32();
        const uint8_t *payload = in.here();
        in.skip(size);
        if (in.failed())
            return {};
        // Raises the count and copies the existing entries as raw bytes behind it. The section
        // size is computed anew, because the count itself can grow: 127 takes one LEB byte, 128
        // takes two.
        if (!added && id == export_section_id) {
            reader section(payload, payload + size);
            uint32_t count = section.u32();
            if (section.failed())
                return {};
            std::vector<uint8_t> exports;
            put_leb(exports, uint64_t{count} + 1);
            exports.insert(exports.end(), section.here(), payload + size);
            exports.insert(exports.end(), entry.begin(), entry.end());
            put_section(out, export_section_id, exports);
            added = true;
            continue;
        }
        // The first section that must follow the exports has been reached without an export
        // section, so a new one with a single entry goes in before it; the section itself is
        // copied below.
        if (!added && follows_exports(id)) {
            std::vector<uint8_t> exports{1};
            exports.insert(exports.end(), entry.begin(), entry.end());
            put_section(out, export_section_id, exports);
            added = true;
        }
        out.insert(out.end(), section_begin, payload + size);
    }
    // No section came that has to follow the exports, as in a module with just a memory, so the
    // new section goes last.
    if (!added) {
        std::vector<uint8_t> exports{1};
        exports.insert(exports.end(), entry.begin(), entry.end());
        put_section(out, export_section_id, exports);
    }
    // Keeps the description in step with the returned bytes, so that the memory can then be found
    // under its new name.
    description.exports.push_back({name, external_kind::memory, 0});
    return out;
}

std::optional<module_description> describe_module(std::span<const uint8_t> bytes,
                                                  std::string &error) {
    static const uint8_t header[8] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
    if (bytes.size() < sizeof header || std::memcmp(bytes.data(), header, sizeof header) != 0) {
        error = "not a WebAssembly module of version 1";
        return std::nullopt;
    }
    module_description out;
    reader in(bytes.data() + sizeof header, bytes.data() + bytes.size());
    while (in.remaining() > 0 && !in.failed()) {
        uint8_t id = in.byte();
        uint32_t size = in.u32();
        if (in.failed())
            break;
        // Must come before the section's reader is made, whose end would otherwise lie past the
        // module.
        if (size > in.remaining()) {
            in.fail("section runs past the end of the module");
            break;
        }
        reader section(in.here(), in.here() + size);
        switch (id) {
        case 1:
            read_types(section, out);
            break;
        case 2:
            read_imports(section, out);
            break;
        case 3:
            read_functions(section, out);
            break;
        case 5:
            read_memories(section, out);
            break;
        case 7:
            read_exports(section, out);
            break;
        default:
            break;
        }
        // When this fails, the outer reader is at its end and the skip below cannot replace the
        // reason. Otherwise the skip goes by the section's size, whatever its reader left unread.
        if (section.failed())
            in.fail(section.reason());
        in.skip(size);
    }
    // Import entries are covered too, as their type indices are also in function_types. After
    // this, `types[function_types[index]]` needs no bounds check for an exported function.
    if (!in.failed()) {
        for (uint32_t index : out.function_types)
            if (index >= out.types.size())
                in.fail("function type index out of range");
        for (const export_entry &entry : out.exports)
            if (entry.kind == external_kind::function && entry.index >= out.function_types.size())
                in.fail("exported function index out of range");
    }
    if (in.failed()) {
        error = in.reason();
        return std::nullopt;
    }
    return out;
}

// Goes from the export's function index to its type index to the type: index 3 with
// function_types[3] = 1 gives types[1]. The pointer leads into the description and lasts as long
// as its `types` stay unchanged.
const function_type *exported_function_type(const module_description &description,
                                            std::string_view name) {
    for (const export_entry &entry : description.exports)
        if (entry.kind == external_kind::function && entry.name == name)
            return &description.types[description.function_types[entry.index]];
    return nullptr;
}

// Both functions must be there with exactly these types; a malloc that takes an i64, for instance,
// does not count.
bool exports_allocator(const module_description &description) {
    const function_type *malloc_type = exported_function_type(description, "malloc");
    const function_type *free_type = exported_function_type(description, "free");
    return malloc_type && *malloc_type == function_type{{value_kind::i32}, {value_kind::i32}} &&
           free_type && *free_type == function_type{{value_kind::i32}, {}};
}

// An empty list still gets its parentheses, as in "(i32) -> ()".
std::string describe_type(const function_type &type) {
    auto list = [](const std::vector<value_kind> &kinds) {
        std::string text = "(";
        for (size_t i = 0; i < kinds.size(); ++i)
            text += std::string(i ? ", " : "") + kind_name(kinds[i]);
        return text + ")";
    };
    return list(type.params) + " -> " + list(type.results);
}

} // namespace wasm_runtime_layer
