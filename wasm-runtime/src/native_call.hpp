// Host functions registered through NativeSymbol: their signature texts and the call itself.
#pragma once

#include "wasm_binary.hpp"
#include "wasm_runtime.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wasm_runtime_layer {

// One parameter letter and the C type the host function declares for it.
enum class native_param : uint8_t {
    int32,         // i: int32_t
    int64,         // I: int64_t
    buffer,        // *: void *
    buffer_length, // ~: uint32_t
    string,        // $: const char *
};

enum class native_result : uint8_t { none, int32, int64 };

inline constexpr size_t max_native_params = 4;

struct native_signature {
    std::vector<native_param> params;
    native_result result = native_result::none;
};

// Nullopt for a text that is not "(letters)result", has a '~' not right after '*', or more
// than max_native_params parameters.
std::optional<native_signature> parse_native_signature(const char *text);

// The WebAssembly type a module must import the function with.
function_type wasm_type_of(const native_signature &signature);

union native_argument {
    int32_t int32;
    uint32_t uint32;
    int64_t int64;
    void *buffer;
    const char *string;
};

// Calls `function` as declared with the C types of the signature's letters; the result widened
// to 64 bits (0 for none).
int64_t call_native(void *function, wasm_exec_env_t exec_env, const native_signature &signature,
                    const native_argument *arguments);

} // namespace wasm_runtime_layer
