// Built as plain clang builds it, without exporting malloc and free, and using no allocator:
// the runtime's heap lies beyond its memory, so the host's argument text survives the module
// writing over all of its own data.
#include <string.h>

#define EXPORT(name) __attribute__((export_name(name)))

static char scratch[512 * 1024];
static char copy[256];

EXPORT("bpf_main") int bpf_main(char *text, int length) {
    int kept = length < (int)sizeof copy ? length : (int)sizeof copy;
    memcpy(copy, text, kept);
    memset(scratch, 0x5a, sizeof scratch);
    return memcmp(copy, text, kept) == 0 ? length : -7;
}
