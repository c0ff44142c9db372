/*
 * Turns a package's JSON text into the metadata records that the rest of the program reads.
 * Control enters through the from_json_str methods, which check nesting depth, parse, and pass the
 * document to from_json_document. From there required_key, optional_key and optional_block find
 * values by key, and read_value converts them, reaching nested records through the from_json
 * overloads that the library calls back. Failures travel as exceptions, except inside optional
 * blocks, where they are swallowed and the block keeps its earlier value.
 */
#include "korvana_meta.hpp"
#include "number_conversion.hpp"
#include "streams.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace korvana {

using nlohmann::json;

// Declared ahead because read_value below instantiates the library's get for these records, and
// that needs the matching hook to be visible by then.
void from_json(const json &j, bpf_skel_doc &doc);
void from_json(const json &j, map_sample_meta &sample);
void from_json(const json &j, map_meta &map);
void from_json(const json &j, prog_meta &prog);
void from_json(const json &j, data_section_variable_meta &variable);
void from_json(const json &j, data_section_meta &section);
void from_json(const json &j, export_types_struct_member_meta &member);
void from_json(const json &j, export_types_struct_meta &export_type);
void from_json(const json &j, bpf_skel_meta &skel);

namespace {

// Unsigned 64-bit: any number; a negative integer wraps modulo 2^64, a fraction is cut toward
// zero. Booleans and other kinds fail with the library's own type error.
void read_value(const json &value, std::uint64_t &field) {
    // The library would cast the double directly, which is undefined outside the target range.
    // Here -1.5 is cut to -1 and wraps to 2^64-1.
    if (value.is_number_float()) {
        field = float_to_uint64(value.get<double>());
        return;
    }
    field = value.get<std::uint64_t>();
}

// 32-bit integers: any number and booleans; an integer keeps its low 32 bits.
template <typename Int32>
requires(sizeof(Int32) == 4 && std::is_integral_v<Int32>) void read_value(const json &value,
                                                                          Int32 &field) {
    if (value.is_number_float()) {
        // The double is clamped to the signed 64-bit range before it is narrowed, so 1e30 first
        // becomes 2^63-1.
        field = wrap_bits<Int32>(static_cast<std::uint64_t>(float_to_int64(value.get<double>())));
        return;
    }
    // True for signed and unsigned storage alike, so only booleans and non-numbers reach the last
    // line, where a boolean gives 0 or 1 and the rest throw.
    if (value.is_number_integer()) {
        field = wrap_integer<Int32>(value);
        return;
    }
    field = value.get<Int32>();
}

// Only a JSON boolean is accepted; 0, 1 or "true" throws a type error.
void read_value(const json &value, bool &field) {
    field = value.get<bool>();
}

void read_value(const json &value, std::string &field) {
    field = value.get<std::string>();
}

// A list is built whole from the array and replaces the field only when every element read.
template <typename Record> void read_value(const json &value, std::vector<Record> &field) {
    field = value.get<std::vector<Record>>();
}

void read_value(const json &value, bpf_skel_meta &field) {
    field = value.get<bpf_skel_meta>();
}

// The value under `key`, or null when `holder` is no object or has no such key.
const json *look_up(const json &holder, const char *key) {
    if (!holder.is_object())
        return nullptr;
    auto found = holder.find(key);
    // The pointer refers into the holder and is valid only while that document lives unchanged.
    return found == holder.end() ? nullptr : &*found;
}

// A key that is present with null counts as found, so it fails in read_value with the library's
// type error rather than with the message here.
template <typename Field> void required_key(const json &holder, const char *key, Field &field) {
    auto value = look_up(holder, key);
    if (!value) {
        korvana::report("error: get ", key, " failed");
        throw std::runtime_error(std::string("json parse error: ") + key);
    }
    read_value(*value, field);
}

// Optional means the key may be absent, which leaves the field as it was. A present value of the
// wrong kind, null included, still throws.
template <typename Field> void optional_key(const json &holder, const char *key, Field &field) {
    if (auto value = look_up(holder, key))
        read_value(*value, field);
}

// An optional block is read into a fresh record and kept only when the whole read succeeded;
// any failure inside it is dropped.
template <typename Record>
void optional_block(const json &holder, const char *key, std::optional<Record> &field) {
    if (!holder.is_object() || !holder.contains(key))
        return;
    // A "sample" without "interval" throws in required_key after its message is reported, yet the
    // map itself still loads, just without a sample.
    try {
        Record fresh;
        from_json(holder.at(key), fresh);
        field = std::move(fresh);
    } catch (const std::exception &) {
    }
}

} // namespace

// Runs before parsing because later steps such as dump() recurse once per nesting level. It only
// counts brackets outside strings; malformed text passes through for the parser to reject.
void check_json_depth(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); i++) {
        if (in_string) {
            // Straight to the next quote or escape: most of a package is one long string.
            while (i < text.size() && text[i] != '"' && text[i] != '\\')
                i++;
            // An unterminated string ends the scan.
            if (i == text.size())
                break;
            // Steps over the escaped character, so the quote in \" does not close the string. The
            // loop's own increment then moves past whichever character ended this step.
            if (text[i] == '\\')
                i++;
            else
                in_string = false;
            continue;
        }
        char c = text[i];
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Exactly max_json_depth levels are accepted; the next opening bracket throws, with
            // its position counted from 1.
            if (++depth > max_json_depth)
                throw json::parse_error::create(101, i + 1,
                                                "nesting deeper than the limit of " +
                                                    std::to_string(max_json_depth) + " levels",
                                                nullptr);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth test in this condition keeps a surplus closing bracket from wrapping the
            // unsigned counter.
            depth--;
        }
    }
}

// Conversion hooks found by the JSON library through argument-dependent lookup.

void from_json(const json &j, bpf_skel_doc &doc) {
    optional_key(j, "version", doc.version);
    optional_key(j, "brief", doc.brief);
    optional_key(j, "details", doc.details);
}

void from_json(const json &j, map_sample_meta &sample) {
    required_key(j, "interval", sample.interval);
    optional_key(j, "type", sample.type);
    optional_key(j, "unit", sample.unit);
}

void from_json(const json &j, map_meta &map) {
    required_key(j, "name", map.name);
    required_key(j, "ident", map.ident);
    optional_key(j, "mmaped", map.mmaped);
    optional_block(j, "sample", map.sample);
    map.raw_json_text = j.dump();
}

void from_json(const json &j, prog_meta &prog) {
    required_key(j, "name", prog.name);
    required_key(j, "attach", prog.attach);
    required_key(j, "link", prog.link);
    prog.raw_json_text = j.dump();
}

void from_json(const json &j, data_section_variable_meta &variable) {
    required_key(j, "name", variable.name);
    required_key(j, "type", variable.type);
    // Keeps the whole entry, including keys not read here: the section loader parses this text
    // again to find the variable's "value".
    variable.raw_json_text = j.dump();
}

void from_json(const json &j, data_section_meta &section) {
    required_key(j, "name", section.name);
    required_key(j, "variables", section.variables);
}

void from_json(const json &j, export_types_struct_member_meta &member) {
    required_key(j, "name", member.name);
    required_key(j, "type", member.type);
}

void from_json(const json &j, export_types_struct_meta &export_type) {
    required_key(j, "name", export_type.name);
    required_key(j, "size", export_type.size);
    required_key(j, "type_id", export_type.type_id);
    required_key(j, "members", export_type.members);
}

void from_json(const json &j, bpf_skel_meta &skel) {
    required_key(j, "obj_name", skel.obj_name);
    required_key(j, "maps", skel.maps);
    required_key(j, "progs", skel.progs);
    required_key(j, "data_sections", skel.data_sections);
    optional_block(j, "doc", skel.doc);
}

void bpf_skel_meta::from_json_str(const std::string &text) {
    // Must precede the parse, which is strict: exceptions are on and comments in the text are
    // errors.
    check_json_depth(text);
    from_json_document(json::parse(text, nullptr, true, false));
}

// Fields are filled in order, so a throw partway leaves the earlier ones already replaced.
void bpf_skel_meta::from_json_document(const json &document) {
    from_json(document, *this);
}

void korvana_object_meta::from_json_str(const std::string &text) {
    check_json_depth(text);
    from_json_document(json::parse(text, nullptr, true, false));
}

void korvana_object_meta::from_json_document(const json &document) {
    optional_key(document, "export_types", export_types);
    // Read into a fresh record and assigned only on success, though export_types may already have
    // changed by then.
    required_key(document, "bpf_skel", bpf_skel);
    optional_key(document, "perf_buffer_pages", perf_buffer_pages);
    optional_key(document, "perf_buffer_time_ms", perf_buffer_time_ms);
    optional_key(document, "poll_timeout_ms", poll_timeout_ms);
    optional_key(document, "debug_verbose", debug_verbose);
    optional_key(document, "print_header", print_header);
}

} // namespace korvana
