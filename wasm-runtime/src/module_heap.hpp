// The heap the layer adds to a module's linear memory for wasm_runtime_module_malloc when the
// module has no allocator of its own to offer. Its bookkeeping lives on the host side, so a module
// that writes over its memory cannot corrupt it.
#pragma once

#include <cstdint>
#include <map>

namespace wasm_runtime_layer {

class module_heap {
public:
    // [begin, end) in module addresses; address 0 is never handed out.
    module_heap(uint32_t begin, uint64_t end);

    // A module address aligned to 16 bytes, or 0 when no free block is large enough.
    uint32_t allocate(uint32_t size);
    // Addresses that allocate did not hand out (or already freed) are ignored.
    void release(uint32_t address);

private:
    std::map<uint64_t, uint64_t> free_blocks; // start -> size
    std::map<uint64_t, uint64_t> used_blocks; // start -> size
};

} // namespace wasm_runtime_layer
