// The C library functions the runtime offers under "env" to modules linked without a libc:
// formatted and plain output, allocation from the heap the runtime adds to linear memory, memory
// and string functions, character classes, number parsing, abort and exit. Every address a module
// passes is checked against linear memory; a bad one traps the call.
#pragma once

#include "wasm_binary.hpp"

#include <cstdint>
#include <string_view>

struct wasm_module_inst_common;

namespace wasm_runtime_layer {

inline constexpr std::string_view libc_module_name = "env";
inline constexpr size_t max_libc_params = 4;

class libc_call;

struct libc_function {
    std::string_view name;
    function_type type;
    // Arguments as the module passed them (i32 zero-extended). Sets `result` to the bits of the
    // function's result (an i32 or i64 value, or a double's bits for f64); false when the call
    // traps, with the instance's exception set. An exit is recorded in the instance.
    bool (*handler)(libc_call &call, const uint64_t *arguments, uint64_t &result);
};

// Null for a name that the built-in libc does not offer.
const libc_function *find_libc_function(std::string_view name);

// Runs one built-in function for the module; false when it trapped.
bool call_libc_function(const libc_function &function, wasm_module_inst_common &instance,
                        const uint64_t *arguments, uint64_t &result);

} // namespace wasm_runtime_layer
