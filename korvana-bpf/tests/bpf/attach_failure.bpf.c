// Two programs: the first counts getpgid() calls of one process and attaches, the second names
// a tracepoint that no kernel has, so attaching the object fails after the first is attached.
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

SEC("tracepoint/tolva_fixture/no_such_event")
int handle_missing(void *ctx) {
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
