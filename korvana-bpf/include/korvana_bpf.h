/* C-callable interface of the BPF program runtime. */
#ifndef KORVANA_BPF_H
#define KORVANA_BPF_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An opened program; handled only through the pointers given out below. */
struct korvana_bpf_skel;

/* Receives one output text (or, in the raw format, the event's bytes) with the context. */
typedef void (*korvana_event_handler)(void *ctx, const char *text);

/* Output formats of wait_and_poll_events_to_handler. */
enum {
    KORVANA_EXPORT_PLAIN_TEXT = 0,
    KORVANA_EXPORT_JSON = 1,
    KORVANA_EXPORT_RAW_EVENT = 2,
};

/* A program from its metadata text and its uncompressed object; NULL on failure. */
struct korvana_bpf_skel *open_korvana_skel_from_json(const char *meta_json, const char *bpf_object,
                                                     size_t object_size);
/* A program from a whole package text; NULL on failure. */
struct korvana_bpf_skel *open_korvana_skel_from_json_package(const char *package_json);

int load_and_attach_korvana_skel(struct korvana_bpf_skel *skel);
/* The descriptor of the map, else the program, of that name; negative when there is none. */
int get_bpf_fd(struct korvana_bpf_skel *skel, const char *name);

/* Block until stop_ebpf_program() from another thread, or a failure. One wait at a time: a
 * second one (from another thread or from the handler) gives -1 at once. */
int wait_and_poll_events(struct korvana_bpf_skel *skel);
int wait_and_poll_events_to_handler(struct korvana_bpf_skel *skel, int format,
                                    korvana_event_handler handler, void *ctx);

/* Ends a running wait and returns once it has ended; the program stays allocated. */
void stop_ebpf_program(struct korvana_bpf_skel *skel);
/* Stops the program, then frees it. */
void destroy_korvana_skel(struct korvana_bpf_skel *skel);
void free_bpf_skel(struct korvana_bpf_skel *skel);

#ifdef __cplusplus
}
#endif

#endif
