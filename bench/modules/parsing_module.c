// A module whose process_event parses every event, for the per-event benchmark.
#include "event_consumer.h"

#define EXPORT(name) __attribute__((export_name(name)))

static long long total;

EXPORT("bpf_main") int bpf_main(char *text, int length) {
    (void)text;
    (void)length;
    return 0;
}

EXPORT("process_event") int process_event(int context, char *event, int length) {
    (void)context;
    total += consume_event(event, length);
    return 0;
}

EXPORT("consumed") long long consumed(void) {
    return total;
}
