// Reports the getpgid() calls of one process (of every process by default) with their argument.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

// The event's layout: make_package --export-struct event describes it from the object's BTF.
struct event {
    int pid;
    long long arg;
    char comm[16];
};

// A variable of .rodata: the package gets the option --target_pid.
const volatile int target_pid = 0;

// A struct that only the program's code uses is left out of the BTF; a global keeps it there.
// Globals named __korvana_dummy... get no option.
struct event *__korvana_dummy_event = 0;

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 256 * 1024);
} events SEC(".maps");

SEC("tracepoint/syscalls/sys_enter_getpgid")
int trace_getpgid(struct trace_event_raw_sys_enter *ctx) {
    int pid = bpf_get_current_pid_tgid() >> 32;
    if (target_pid && pid != target_pid)
        return 0;
    struct event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
    if (!e)
        return 0;
    e->pid = pid;
    e->arg = ctx->args[0];
    bpf_get_current_comm(e->comm, sizeof(e->comm));
    bpf_ringbuf_submit(e, 0);
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
