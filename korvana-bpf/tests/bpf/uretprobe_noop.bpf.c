// A uretprobe that does nothing: attached to a process, it makes the kernel map its return
// trampoline, the "[uprobes]" mapping, into that process.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

SEC("uretprobe")
int on_return(void *ctx) {
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
