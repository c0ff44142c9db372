// Records of a package's metadata document ("meta") and their readers.
#ifndef KORVANA_META_HPP
#define KORVANA_META_HPP

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana {

// Copying, printing and comparing a parsed document recurse once per level of nesting, so
// deeper documents are refused before they are parsed. Real packages nest about ten levels.
inline constexpr std::size_t max_json_depth = 256;

// Throws the JSON library's parse error when arrays and objects in `text` nest deeper than
// max_json_depth. Text that is no JSON at all passes; the parser itself refuses it.
void check_json_depth(std::string_view text);

// How a map is sampled: dumped every `interval` milliseconds and shown as `type`.
struct map_sample_meta {
    std::uint64_t interval = 0;
    std::string type;
    std::string unit = "(unit)";
};

struct map_meta {
    std::string name;
    std::string ident;
    bool mmaped = false;
    std::optional<map_sample_meta> sample;
    std::string raw_json_text;
};

struct prog_meta {
    std::string name;
    std::string attach;
    bool link = false;
    std::string raw_json_text;
};

struct data_section_variable_meta {
    std::string name;
    std::string type;
    // The variable's whole entry as compact JSON: carries "value", "description", "cmdarg".
    std::string raw_json_text;
};

struct data_section_meta {
    std::string name;
    std::vector<data_section_variable_meta> variables;
};

struct export_types_struct_member_meta {
    std::string name;
    std::string type;
};

struct export_types_struct_meta {
    std::vector<export_types_struct_member_meta> members;
    std::string name;
    std::uint32_t size = 0;
    std::uint32_t type_id = 0;
};

struct bpf_skel_doc {
    std::string version;
    std::string brief;
    std::string details;
};

// The "bpf_skel" object: the BPF object's name, maps, programs and data sections.
struct bpf_skel_meta {
    std::vector<data_section_meta> data_sections;
    std::vector<map_meta> maps;
    std::vector<prog_meta> progs;
    std::string obj_name;
    std::optional<bpf_skel_doc> doc;

    // Fills this record from a text whose top level is a "bpf_skel" object. Parse errors,
    // JSON type errors and the runtime error of a missing required key reach the caller.
    void from_json_str(const std::string &text);
    // The same from a document already parsed (from a text whose depth was checked).
    void from_json_document(const nlohmann::json &document);
};

// The whole "meta" object of a package with its run-time settings.
struct korvana_object_meta {
    bpf_skel_meta bpf_skel;
    std::vector<export_types_struct_meta> export_types;
    std::uint64_t perf_buffer_pages = 64;
    std::uint64_t perf_buffer_time_ms = 10;
    std::int32_t poll_timeout_ms = 100;
    bool print_header = true;
    bool debug_verbose = false;

    void from_json_str(const std::string &text);
    void from_json_document(const nlohmann::json &document);
};

} // namespace korvana

#endif
