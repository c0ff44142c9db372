// Global data of very different sizes: a small ".rodata" next to a 64 KiB ".bss" text, so that
// a write meant for one section cannot fit into the other.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

const volatile int target_pid = 0;
const volatile char note[8] = "";
char big_text[65536];

SEC("tracepoint/syscalls/sys_enter_getpgid")
int handle_getpgid(void *ctx) {
    int pid = bpf_get_current_pid_tgid() >> 32;
    if (target_pid && pid != target_pid)
        return 0;
    big_text[0] = note[0];
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
