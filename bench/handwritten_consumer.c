// The practical limit for the end-to-end event benchmark: a minimal libbpf consumer of the
// ringbuf_events fixture that prints the same fields with printf.
//   handwritten_consumer <object.bpf.o> <target pid>
#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <errno.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bpf/ringbuf_events.h"

// Opens a BPF object, writes the traced pid into it, loads and attaches it, then prints its
// ring-buffer events until SIGINT arrives. Inside the loop, ring_buffer__poll hands each waiting
// record to print_event, and the buffered lines are flushed after every poll. The pid has to be
// set between opening and loading, because libbpf refuses to change initial values once the object
// is loaded. The handler only sets this flag, which is all the loop needs to stop.
static volatile sig_atomic_t stopping;

static void on_sigint(int signal_number) {
    (void)signal_number;
    stopping = 1;
}

static int print_event(void *context, void *data, size_t size) {
    (void)context;
    // A shorter record would be read past its end. Returning 0 skips it and lets polling go on,
    // while a negative value would stop it.
    if (size < sizeof(struct event))
        return 0;
    const struct event *e = data;
    char stamp[16];
    struct tm local;
    time_t now = time(NULL);
    localtime_r(&now, &local);
    strftime(stamp, sizeof(stamp), "%H:%M:%S", &local);
    printf("%-8s  %-6d %-6u %-6lld %-6s %-6s %-6u %-6s %-6llu\n", stamp, e->pid, e->tid, e->arg,
           e->comm, e->label, e->tag, e->scaled ? "true" : "false", e->seq);
    return 0;
}

// Writes target_pid into the object's read-only data before load.
static int set_target_pid(struct bpf_object *object, int pid) {
    struct bpf_map *rodata = bpf_object__find_map_by_name(object, ".rodata");
    struct btf *btf = bpf_object__btf(object);
    size_t size = 0;
    const void *initial = rodata ? bpf_map__initial_value(rodata, &size) : NULL;
    // Two lookups of the same section: the map holds its bytes, while BTF tells at which offset
    // each variable lies.
    int section = btf ? btf__find_by_name_kind(btf, ".rodata", BTF_KIND_DATASEC) : -1;
    if (!initial || section < 0)
        return -1;
    // The whole section is replaced at once and its size must match, so the pid is patched into a
    // full copy and the other variables keep their values.
    char *data = malloc(size);
    if (!data)
        return -1;
    memcpy(data, initial, size);
    const struct btf_type *type = btf__type_by_id(btf, section);
    const struct btf_var_secinfo *vars = btf_var_secinfos(type);
    for (int i = 0; i < btf_vlen(type); i++) {
        const struct btf_type *var = btf__type_by_id(btf, vars[i].type);
        if (strcmp(btf__name_by_offset(btf, var->name_off), "target_pid") == 0 &&
            vars[i].offset + sizeof(int) <= size) {
            memcpy(data + vars[i].offset, &pid, sizeof(pid));
            int err = bpf_map__set_initial_value(rodata, data, size);
            free(data);
            return err;
        }
    }
    free(data);
    return -1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s OBJECT PID\n", argv[0]);
        return 2;
    }
    signal(SIGINT, on_sigint);
    struct bpf_object *object = bpf_object__open_file(argv[1], NULL);
    if (!object || set_target_pid(object, atoi(argv[2])) != 0 || bpf_object__load(object) != 0) {
        fprintf(stderr, "cannot open or load %s\n", argv[1]);
        return 1;
    }
    struct bpf_program *program;
    bpf_object__for_each_program(program, object) {
        if (!bpf_program__attach(program)) {
            fprintf(stderr, "cannot attach %s\n", bpf_program__name(program));
            return 1;
        }
    }
    struct bpf_map *events = bpf_object__find_map_by_name(object, "events");
    struct ring_buffer *buffer = ring_buffer__new(bpf_map__fd(events), print_event, NULL, NULL);
    if (!buffer)
        return 1;
    printf("TIME      PID    TID    ARG    COMM   LABEL  TAG    SCALED SEQ\n");
    fflush(stdout);
    while (!stopping) {
        // Waits at most 100 ms for events, so `stopping` is tested regularly even when none
        // arrive.
        int err = ring_buffer__poll(buffer, 100);
        // One write per batch of events: buffered, as a careful tool would print.
        fflush(stdout);
        // A signal can interrupt the poll with -EINTR; that is no failure, and the loop condition
        // decides whether to go on.
        if (err < 0 && err != -EINTR)
            break;
    }
    ring_buffer__free(buffer);
    bpf_object__close(object);
    return 0;
}
