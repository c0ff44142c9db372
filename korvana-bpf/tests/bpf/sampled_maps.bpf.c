// Counts getpgid() calls of one process in an array map and, per CPU, in a per-CPU hash map
// keyed by the call's argument, and keeps a per-CPU log2 histogram of the arguments; the
// runtime samples one of them.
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

#define MAX_SLOTS 26

struct hist {
    unsigned int slots[MAX_SLOTS];
};

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
    __uint(max_entries, 64);
    __type(key, u32);
    __type(value, struct hist);
} cpu_hists SEC(".maps");

// Slot of a value in a log2 histogram: 0 for 0 and 1, then one slot per power of two.
static __always_inline unsigned int log2_of(u64 v) {
    unsigned int r = 0;
    for (int i = 0; i < MAX_SLOTS && v > 1; i++) {
        v >>= 1;
        r++;
    }
    return r;
}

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

    u32 key = pid;
    struct hist *h = bpf_map_lookup_elem(&cpu_hists, &key);
    if (!h) {
        struct hist zero = {};
        bpf_map_update_elem(&cpu_hists, &key, &zero, BPF_NOEXIST);
        h = bpf_map_lookup_elem(&cpu_hists, &key);
        if (!h)
            return 0;
    }
    unsigned int bucket = log2_of(arg);
    if (bucket >= MAX_SLOTS)
        bucket = MAX_SLOTS - 1;
    h->slots[bucket] += 1;
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
