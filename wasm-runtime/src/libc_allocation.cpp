// Allocation of the built-in libc, from the heap the runtime adds to linear memory.
#include "libc_internal.hpp"

namespace wasm_runtime_layer {

namespace {

bool libc_malloc(libc_call &call, const uint64_t *a, uint64_t &result) {
    result = call.allocate(u32(a, 0));
    return true;
}

bool libc_calloc(libc_call &call, const uint64_t *a, uint64_t &result) {
    // Widening one factor makes the product 64-bit: 65536 elements of 65536 bytes give 4294967296,
    // where a 32-bit product would wrap to 0.
    uint64_t size = uint64_t{u32(a, 0)} * u32(a, 1);
    uint32_t address = call.allocate(size);
    if (address != 0) {
        uint8_t *block = call.range(address, size);
        if (!block)
            return false;
        std::memset(block, 0, size);
    }
    result = address;
    return true;
}

bool libc_free(libc_call &call, const uint64_t *a, uint64_t &) {
    call.release(u32(a, 0));
    return true;
}

// An address that malloc did not hand out gives NULL and leaves memory alone.
bool libc_realloc(libc_call &call, const uint64_t *a, uint64_t &result) {
    uint32_t old_address = u32(a, 0), size = u32(a, 1);
    result = 0;
    if (old_address == 0) {
        result = call.allocate(size);
        return true;
    }
    // With `result` already 0, each early return below hands NULL to the module without trapping
    // the call.
    std::optional<uint32_t> old_size = call.block_size(old_address);
    if (!old_size)
        return true;
    if (size == 0) {
        call.release(old_address);
        return true;
    }
    // The new block is taken while the old one is still held, so a failed allocation returns NULL
    // and leaves the old block and its contents as they were.
    uint32_t address = call.allocate(size);
    if (address == 0)
        return true;
    // Only bytes that both blocks have are copied: growing 16 to 40 or shrinking 40 to 16 copies
    // 16 either way.
    uint32_t kept = std::min(*old_size, size);
    uint8_t *to = call.range(address, kept);
    uint8_t *from = call.range(old_address, kept);
    if (!to || !from)
        return false;
    std::memmove(to, from, kept);
    call.release(old_address);
    result = address;
    return true;
}

} // namespace

// The span points into a static table, so it stays valid after the return.
std::span<const libc_function> libc_allocation_functions() {
    static const std::vector<libc_function> table = {
        {"calloc", ints(2), libc_calloc},
        {"free", ints(1, {}), libc_free},
        {"malloc", ints(1), libc_malloc},
        {"realloc", ints(2), libc_realloc},
    };
    return table;
}

} // namespace wasm_runtime_layer
