// Perf-event-array events for every getpgid() call of one process.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

struct perf_event_t {
    int pid;
    long long arg;
    char comm[16];
};

const volatile int target_pid = 0;

struct perf_event_t *__korvana_dummy_event = 0;

// No max_entries here: libbpf sizes a perf event array to the number of CPUs.
struct {
    __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
    __uint(key_size, sizeof(int));
    __uint(value_size, sizeof(int));
} perf_events SEC(".maps");

SEC("tracepoint/syscalls/sys_enter_getpgid")
int handle_getpgid(struct trace_event_raw_sys_enter *ctx) {
    int pid = bpf_get_current_pid_tgid() >> 32;
    if (target_pid && pid != target_pid)
        return 0;
    struct perf_event_t e = {};
    e.pid = pid;
    e.arg = ctx->args[0];
    bpf_get_current_comm(e.comm, sizeof(e.comm));
    // Copies e from the stack into the running CPU's buffer; the result is ignored, so an event
    // that cannot be written is lost.
    bpf_perf_event_output(ctx, &perf_events, BPF_F_CURRENT_CPU, &e, sizeof(e));
    return 0;
}

// The kernel offers bpf_perf_event_output only to GPL-compatible programs.
char LICENSE[] SEC("license") = "GPL";
