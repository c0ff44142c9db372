// Calls the test's host functions with whatever the test passes, so that the runtime's checks
// and nesting are seen from the module's side.
#include <stdint.h>
#include <stdlib.h>

#define IMPORT(name) __attribute__((import_module("env"), import_name(#name)))
#define EXPORT(name) __attribute__((export_name(#name)))

IMPORT(take_buffer) int take_buffer(void *buffer, unsigned length);
IMPORT(take_string) int take_string(const char *text);
IMPORT(take_pointer) int take_pointer(void *pointer);
IMPORT(add_wide) int64_t add_wide(int64_t value);
IMPORT(reenter) int reenter(int value);

static int constructed;
__attribute__((constructor)) static void count_construction(void) {
    ++constructed;
}

EXPORT(construction_count) int construction_count(void) {
    return constructed;
}

EXPORT(pass_buffer) int pass_buffer(uintptr_t address, unsigned length) {
    return take_buffer((void *)address, length);
}
EXPORT(pass_string) int pass_string(uintptr_t address) {
    return take_string((const char *)address);
}
EXPORT(pass_pointer) int pass_pointer(uintptr_t address) {
    return take_pointer((void *)address);
}
EXPORT(wide) int64_t wide(int64_t value) {
    return add_wide(value) * 2;
}

// The host's reenter calls `inner` back on the same execution environment.
EXPORT(outer) int outer(int value) {
    return reenter(value) + 1000;
}
EXPORT(inner) int inner(int value) {
    if (value < 0)
        __builtin_trap();
    if (value == 99)
        exit(3);
    return value * 2;
}

// With the host's reenter calling `nest` back: each call of the same export nested in the last.
EXPORT(nest) int nest(int depth) {
    return depth <= 0 ? 0 : reenter(depth - 1) * 10 + depth;
}

EXPORT(memory_pages) int memory_pages(void) {
    return (int)__builtin_wasm_memory_size(0);
}
EXPORT(grow) int grow(int pages) {
    return (int)__builtin_wasm_memory_grow(0, pages);
}
EXPORT(load_byte) int load_byte(uintptr_t address) {
    return *(volatile unsigned char *)address;
}
EXPORT(leave) void leave(int status) {
    exit(status);
}
EXPORT(deep) int deep(int depth) {
    return depth <= 0 ? 0 : 1 + deep(depth - 1) + (depth & 1);
}
