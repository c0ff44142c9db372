// An fentry program on schedule(): whether it loads and attaches is what the running kernel
// offers fentry, asked through libbpf's object loader rather than the helpers' own probe.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

SEC("fentry/schedule")
int on_schedule(void *ctx) {
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
