// Variables and an event declared with the kernel's typedefs, as most BPF C is written: their
// options must reach the program like those of plain C types.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

struct typed_event {
    u32 pid;
    __u64 arg;
    bool enabled;
    char comm[16];
};

const volatile pid_t target_pid = 0;
const volatile u32 min_arg = 1;
const volatile __u64 max_arg = 1000;
const volatile bool enabled = false;

// Calls of target_pid that passed every filter.
__u64 hits = 0;

struct typed_event *__korvana_dummy_event = 0;

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 4096 * 4);
} events SEC(".maps");

SEC("tracepoint/syscalls/sys_enter_getpgid")
int handle_getpgid(struct trace_event_raw_sys_enter *ctx) {
    pid_t pid = bpf_get_current_pid_tgid() >> 32;
    __u64 arg = ctx->args[0];

    if (!enabled || pid != target_pid || arg < min_arg || arg > max_arg)
        return 0;
    __sync_fetch_and_add(&hits, 1);
    struct typed_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
    if (!e)
        return 0;
    e->pid = pid;
    e->arg = arg;
    e->enabled = enabled;
    bpf_get_current_comm(e->comm, sizeof(e->comm));
    bpf_ringbuf_submit(e, 0);
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
