// What the layer reads in a module's code: whether its functions measure or grow their memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wasm_runtime_layer {

struct code_facts {
    // Every instruction of every function body was read; false for an instruction this reader
    // does not know (the engine may still accept it), when nothing else below is known.
    bool decoded = false;
    // Some function executes memory.size or memory.grow: it can reach memory beyond its initial
    // size, such as pages that the runtime adds.
    bool measures_memory = false;
    bool has_loops = false;
};

// Reads the code section of a module whose sections are well formed (describe_module accepted
// it); a module without code has decoded facts and nothing else.
code_facts scan_code(std::span<const uint8_t> bytes);

} // namespace wasm_runtime_layer
