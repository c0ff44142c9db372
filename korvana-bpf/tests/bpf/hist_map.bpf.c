// A log2 histogram of getpgid() arguments per process, kept in a hash map that the runtime
// samples.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

#define MAX_SLOTS 26

struct hist {
    unsigned int slots[MAX_SLOTS];
};

const volatile int target_pid = 0;

struct hist *__korvana_dummy_hist = 0;

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1024);
    __type(key, u32);
    __type(value, struct hist);
} hists SEC(".maps");

// Counts the right shifts needed to bring v down to 1, which is floor(log2(v)): 9 goes 4, 2, 1 and
// gives 3, while 0 and 1 both give 0.
static __always_inline unsigned int log2_of(unsigned long long v) {
    unsigned int r = 0;
#pragma unroll
    for (int i = 0; i < 63; i++) {
        if (v > 1) {
            v >>= 1;
            r++;
        }
    }
    return r;
}

SEC("tracepoint/syscalls/sys_enter_getpgid")
int handle_getpgid(struct trace_event_raw_sys_enter *ctx) {
    u32 pid = bpf_get_current_pid_tgid() >> 32;
    if (target_pid && pid != target_pid)
        return 0;
    struct hist zero = {};
    // BPF_NOEXIST lets only a process's first call insert the zeroed histogram; later calls fail
    // here and keep their counts.
    bpf_map_update_elem(&hists, &pid, &zero, BPF_NOEXIST);
    struct hist *h = bpf_map_lookup_elem(&hists, &pid);
    if (!h)
        return 0;
    unsigned int slot = log2_of(ctx->args[0]);
    // Slot 25 takes everything from 2^25 up, and the bound keeps the index inside slots for the
    // verifier.
    if (slot >= MAX_SLOTS)
        slot = MAX_SLOTS - 1;
    __sync_fetch_and_add(&h->slots[slot], 1);
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
