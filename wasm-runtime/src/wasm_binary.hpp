// What the layer needs to know of a module that the engine does not tell: the types of its
// imports and exports and the limits of its memory, read from the binary's sections.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wasm_runtime_layer {

enum class value_kind : uint8_t { i32, i64, f32, f64, other };

struct function_type {
    std::vector<value_kind> params;
    std::vector<value_kind> results;
    bool operator==(const function_type &) const = default;
};

enum class external_kind : uint8_t { function = 0, table = 1, memory = 2, global = 3, tag = 4 };

struct import_entry {
    std::string module;
    std::string name;
    external_kind kind;
    uint32_t type_index; // functions only
};

struct export_entry {
    std::string name;
    external_kind kind;
    uint32_t index;
};

struct memory_limits {
    uint64_t initial_pages;
    std::optional<uint64_t> maximum_pages;
};

struct module_description {
    std::vector<function_type> types;
    std::vector<import_entry> imports;
    // Type index of every function, imported ones first, as the index space counts them.
    std::vector<uint32_t> function_types;
    // Memories that the module defines itself (imported ones are refused at instantiation).
    std::vector<memory_limits> defined_memories;
    std::vector<export_entry> exports;
};

inline constexpr uint64_t wasm_page_size = 65536;

// Reads the sections the layer needs; nullopt and a reason when the bytes cannot be read.
std::optional<module_description> describe_module(std::span<const uint8_t> bytes,
                                                  std::string &error);

// The type of an exported function, or null when there is no such export.
const function_type *exported_function_type(const module_description &description,
                                            std::string_view name);

// The module exports its own malloc (i32) -> i32 and free (i32) -> (), through which the runtime
// then allocates instead of adding a heap to its memory.
bool exports_allocator(const module_description &description);

// The layer reaches linear memory only through an export. For a module that defines memory 0
// without exporting it, returns the bytes with an export of it added (under a name no other export
// has) and records that export in the description; otherwise returns nothing. The bytes must be
// the ones described.
std::vector<uint8_t> export_hidden_memory(std::span<const uint8_t> bytes,
                                          module_description &description);

// "(i32, i32) -> i32", for messages.
std::string describe_type(const function_type &type);

} // namespace wasm_runtime_layer
