// Built as plain clang builds it, without exporting malloc and free, and allocating through
// wasi-libc's malloc, which claims every page present at its first call: pages that the runtime
// added for the host's buffers would be handed out to the module too.
#include <stdlib.h>
#include <string.h>

#define EXPORT(name) __attribute__((export_name(name)))

static char copy[256];
static char *block;

EXPORT("bpf_main") int bpf_main(char *text, int length) {
    int kept = length < (int)sizeof copy ? length : (int)sizeof copy;
    memcpy(copy, text, kept);
    block = malloc(1 << 20);
    if (!block)
        return -8;
    memset(block, 0x5a, 1 << 20);
    return memcmp(copy, text, kept) == 0 ? length : -7;
}
