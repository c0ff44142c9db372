/*
 * A first-fit allocator over a range of module addresses, kept as two maps from block start to
 * block size. allocate moves a piece from the free map to the used map, and release moves it back,
 * joined with the free blocks that touch it. Starts and sizes stay multiples of 16, so returned
 * addresses are aligned.
 */
#include "module_heap.hpp"

namespace wasm_runtime_layer {
namespace {
constexpr uint64_t alignment = 16;
uint64_t align_up(uint64_t value) {
    return (value + alignment - 1) / alignment * alignment;
}
} // namespace

module_heap::module_heap(uint32_t begin, uint64_t end) {
    // Address 0 means failure to callers of allocate, so a range that begins at 0 starts at 16
    // instead.
    uint64_t start = align_up(begin == 0 ? alignment : begin);
    if (start < end)
        free_blocks.emplace(start, (end - start) / alignment * alignment);
}

uint32_t module_heap::allocate(uint32_t size) {
    // A request for 0 bytes still takes 16, which gives it an address of its own; 17 bytes take
    // 32.
    uint64_t needed = align_up(size == 0 ? 1 : size);
    for (auto it = free_blocks.begin(); it != free_blocks.end(); ++it) {
        if (it->second < needed)
            continue;
        uint64_t start = it->first;
        uint64_t rest = it->second - needed;
        free_blocks.erase(it);
        if (rest > 0)
            free_blocks.emplace(start + needed, rest);
        used_blocks.emplace(start, needed);
        return static_cast<uint32_t>(start);
    }
    return 0;
}

void module_heap::release(uint32_t address) {
    auto used = used_blocks.find(address);
    if (used == used_blocks.end())
        return;
    uint64_t start = used->first;
    uint64_t size = used->second;
    used_blocks.erase(used);
    // Merge with the free neighbours so that blocks do not fragment over time.
    auto next = free_blocks.lower_bound(start);
    if (next != free_blocks.end() && start + size == next->first) {
        size += next->second;
        next = free_blocks.erase(next);
    }
    if (next != free_blocks.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == start) {
            previous->second += size;
            return;
        }
    }
    free_blocks.emplace(start, size);
}

} // namespace wasm_runtime_layer
