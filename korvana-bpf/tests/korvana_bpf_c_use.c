/* Compiled as C: the interface's header must stand on its own for C callers. */
#include "korvana_bpf.h"

#include <stddef.h>

int c_caller_rejects_null_program(void) {
    int failures = 0;
    failures += load_and_attach_korvana_skel(NULL) != -1;
    failures += get_bpf_fd(NULL, "events") != -1;
    failures += wait_and_poll_events(NULL) != -1;
    failures += wait_and_poll_events_to_handler(NULL, KORVANA_EXPORT_JSON, NULL, NULL) != -1;
    stop_ebpf_program(NULL);
    destroy_korvana_skel(NULL);
    free_bpf_skel(NULL);
    return failures;
}
