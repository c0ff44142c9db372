// Ring-buffer events for every getpgid() call of one process, with tunable variables of
// several C types.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

#include "ringbuf_events.h"

// These sit in read-only data that a loader can set before load; volatile stops the compiler from
// folding in the defaults.
const volatile pid_t target_pid = 0;
const volatile long long min_arg = -1000000;
const volatile unsigned long long max_arg = 1ULL << 40;
const volatile unsigned short tag = 7;
const volatile short small_value = -3;
const volatile unsigned int limit = 4096;
const volatile bool scaled = false;
const volatile double scale = 1.5;
const volatile float ratio = 0.25f;
const volatile char label[16] = "none";

unsigned long long event_count = 0;

// Keeps struct event in the object's BTF.
struct event *__korvana_dummy_event = 0;

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 256 * 1024);
} events SEC(".maps");

SEC("tracepoint/syscalls/sys_enter_getpgid")
int handle_getpgid(struct trace_event_raw_sys_enter *ctx) {
    __u64 pid_tgid = bpf_get_current_pid_tgid();
    int pid = pid_tgid >> 32;
    long long arg = ctx->args[0];

    if (target_pid && pid != target_pid)
        return 0;
    // Both limits are inclusive: by default 1ULL << 40 passes and one more is dropped.
    if (arg < min_arg || (unsigned long long)arg > max_arg)
        return 0;

    // A full buffer gives null, and the event is dropped before it takes a sequence number. After
    // a successful reserve, the verifier demands a submit or discard on every path.
    struct event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
    if (!e)
        return 0;
    e->pid = pid;
    // The low half is the thread id, the high half the process id.
    e->tid = (unsigned int)pid_tgid;
    e->arg = arg;
    bpf_get_current_comm(e->comm, sizeof(e->comm));
#pragma unroll
    for (int i = 0; i < sizeof(e->label); i++)
        e->label[i] = label[i];
    e->tag = tag;
    e->scaled = scaled;
    // The atomic add returns the old count, so the first event gets 1 and concurrent CPUs get
    // different numbers.
    e->seq = __sync_fetch_and_add(&event_count, 1) + 1;
    bpf_ringbuf_submit(e, 0);
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
