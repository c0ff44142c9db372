// Counts getpgid() calls of one process in an array map and, per CPU, in a per-CPU hash map
// keyed by the call's argument; the runtime samples one of them.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

const volatile int target_pid = 0;

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 4);
    __type(key, u32);
    __type(value, u64);
} counts SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
    __uint(max_entries, 64);
    __type(key, u64);
    __type(value, u64);
} cpu_counts SEC(".maps");

SEC("tracepoint/syscalls/sys_enter_getpgid")
int handle_getpgid(struct trace_event_raw_sys_enter *ctx) {
    int pid = bpf_get_current_pid_tgid() >> 32;
    if (target_pid && pid != target_pid)
        return 0;
    u32 slot = 0;
    u64 *count = bpf_map_lookup_elem(&counts, &slot);
    if (count)
        __sync_fetch_and_add(count, 1);
    u64 arg = ctx->args[0];
    u64 one = 1;
    u64 *per_cpu = bpf_map_lookup_elem(&cpu_counts, &arg);
    if (per_cpu)
        *per_cpu += 1;
    else
        bpf_map_update_elem(&cpu_counts, &arg, &one, BPF_NOEXIST);
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
