// What the package generator must describe as a skeleton generator would: static variables
// beside the tunable ones, members declared with typedefs, anonymous members and char arrays
// after the first one, and two programs that report each call of one tracepoint, of which a
// package may attach one.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

#define MAX_SLOTS 8

struct hist {
    __u32 slots[MAX_SLOTS];
    char comm[16];
};

struct event {
    __u32 pid;
    union {
        __u32 addr_v4;
        __u8 addr_v6[16];
    };
    struct {
        char source[16];
        char target[16];
    };
    char comm[16];
};

const volatile pid_t target_pid = 0;
const volatile __u32 min_arg = 0;
// Static: compiled in, no option may change it.
static const volatile __u32 slot_limit = MAX_SLOTS;

struct event *__korvana_dummy_event = 0;

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 64 * 1024);
} events SEC(".maps");

// First used after the ring buffer, so last in map order: a package that samples it reads it
// rather than the ring buffer.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 64);
    __type(key, u32);
    __type(value, struct hist);
} hists SEC(".maps");

static __always_inline bool traced(__u64 arg) {
    pid_t pid = bpf_get_current_pid_tgid() >> 32;
    return (!target_pid || pid == target_pid) && arg >= min_arg;
}

static __always_inline void report(__u64 arg) {
    struct event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
    if (!e)
        return;
    __builtin_memset(e, 0, sizeof(*e));
    e->pid = bpf_get_current_pid_tgid() >> 32;
    e->addr_v4 = arg;
    __builtin_memcpy(e->source, "/dev/source", sizeof("/dev/source"));
    __builtin_memcpy(e->target, "/mnt/target", sizeof("/mnt/target"));
    bpf_get_current_comm(e->comm, sizeof(e->comm));
    bpf_ringbuf_submit(e, 0);
}

SEC("tracepoint/syscalls/sys_enter_getpgid")
int first_getpgid(struct trace_event_raw_sys_enter *ctx) {
    __u64 arg = ctx->args[0];
    if (traced(arg))
        report(arg);
    return 0;
}

static __always_inline void count(__u64 arg) {
    // A function's own static, named "count.empty" in the object.
    static struct hist empty;
    u32 pid = bpf_get_current_pid_tgid() >> 32;
    bpf_map_update_elem(&hists, &pid, &empty, BPF_NOEXIST);
    struct hist *h = bpf_map_lookup_elem(&hists, &pid);
    if (!h)
        return;
    __u32 slot = arg < slot_limit ? arg : slot_limit - 1;
    __sync_fetch_and_add(&h->slots[slot & (MAX_SLOTS - 1)], 1);
    bpf_get_current_comm(h->comm, sizeof(h->comm));
}

SEC("tracepoint/syscalls/sys_enter_getpgid")
int second_getpgid(struct trace_event_raw_sys_enter *ctx) {
    __u64 arg = ctx->args[0];
    if (traced(arg)) {
        report(arg);
        count(arg);
    }
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
