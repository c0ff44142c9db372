// Counts getpgid() calls of one process; it has no channel for events.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

const volatile int target_pid = 0;
unsigned long long calls = 0;

SEC("tracepoint/syscalls/sys_enter_getpgid")
int handle_getpgid(void *ctx) {
    int pid = bpf_get_current_pid_tgid() >> 32;
    if (target_pid && pid != target_pid)
        return 0;
    __sync_fetch_and_add(&calls, 1);
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
