// Allocates through wasi-libc's own malloc while the host's buffers exist, writing over every
// byte it is given. The module exports malloc and free, as every module built here does.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT(name) __attribute__((export_name(#name)))

static uintptr_t lowest = UINTPTR_MAX, highest;

// Returns 0 when every block was had; the blocks are kept, so memory grows.
EXPORT(allocate_megabytes) int allocate_megabytes(int megabytes) {
    for (int i = 0; i < megabytes * 4; ++i) {
        unsigned char *block = malloc(256 * 1024);
        if (!block)
            return -1;
        memset(block, 0xab, 256 * 1024);
        if ((uintptr_t)block < lowest)
            lowest = (uintptr_t)block;
        if ((uintptr_t)block + 256 * 1024 > highest)
            highest = (uintptr_t)block + 256 * 1024;
    }
    return 0;
}

EXPORT(lowest_block) int lowest_block(void) {
    return (int)lowest;
}
EXPORT(highest_block) int highest_block(void) {
    return (int)highest;
}
