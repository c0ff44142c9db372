// A module for the per-event benchmark: bpf_main runs the package given as its argument text
// and waits on it; process_event parses every event (or, built with PARSE_EVENTS=0, does
// nothing, which leaves the host's own cost).
#include "event_consumer.h"

#define IMPORT(name) __attribute__((import_module("env"), import_name(name)))
#define EXPORT(name) __attribute__((export_name(name)))

IMPORT("create_bpf") int create_bpf(const char *package, int length);
IMPORT("run_bpf") int run_bpf(int id);
IMPORT("wait_and_poll_bpf") int wait_and_poll_bpf(int id);

#if PARSE_EVENTS
static long long total;
#endif

EXPORT("bpf_main") int bpf_main(char *text, int length) {
    int id = create_bpf(text, length);
    if (id < 0 || run_bpf(id) < 0)
        return 1;
    return wait_and_poll_bpf(id);
}

EXPORT("process_event") int process_event(int context, char *event, int length) {
    (void)context;
#if PARSE_EVENTS
    total += consume_event(event, length);
#else
    (void)event;
    (void)length;
#endif
    return 0;
}
