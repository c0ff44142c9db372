// A module for the front end's tests of how a run ends. The last word of its command line says
// what it does: "print" prints a line and returns; "sleep" sleeps 20 s; "spin" waits on the
// clock without end; "flood" says so on standard error, then prints without end; "spin-event"
// and "trap-event" poll the embedded ring buffer package and spin or trap in process_event.
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ringbuf_events.json.h"

#define IMPORT(name) __attribute__((import_module("env"), import_name(name)))
#define EXPORT(name) __attribute__((export_name(name)))

IMPORT("create_bpf") int create_bpf(const char *package, int length);
IMPORT("run_bpf") int run_bpf(int id);
IMPORT("wait_and_poll_bpf") int wait_and_poll_bpf(int id);

static char mode[32];

// The last string of the JSON array of arguments.
static void last_word(const char *text, int length) {
    int end = length - 1;
    while (end > 0 && text[end] != '"')
        end--;
    int begin = end - 1;
    while (begin > 0 && text[begin] != '"')
        begin--;
    int count = end - begin - 1;
    if (count < 0 || count >= (int)sizeof(mode))
        count = 0;
    memcpy(mode, text + begin + 1, count);
    mode[count] = '\0';
}

static void say(const char *line) {
    printf("%s\n", line);
    fflush(stdout);
}

// Busy-waits on the clock for ever, as a module waiting for a time that never comes would.
static void spin(void) {
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
    }
}

EXPORT("bpf_main") int bpf_main(char *text, int length) {
    last_word(text, length);
    if (strcmp(mode, "print") == 0) {
        say("printed");
        return 0;
    }
    if (strcmp(mode, "sleep") == 0) {
        say("sleeping");
        sleep(20);
        say("slept");
        return 0;
    }
    if (strcmp(mode, "spin") == 0) {
        say("spinning");
        spin();
    }
    if (strcmp(mode, "flood") == 0) {
        fprintf(stderr, "flooding\n");
        for (;;)
            say("flooding flooding flooding flooding flooding flooding flooding flooding");
    }
    int id = create_bpf((const char *)ringbuf_events_json, (int)ringbuf_events_json_len);
    if (id < 0 || run_bpf(id) < 0)
        return 1;
    say("polling");
    return wait_and_poll_bpf(id);
}

EXPORT("process_event") int process_event(int context, char *event, int length) {
    (void)context;
    (void)event;
    (void)length;
    if (strcmp(mode, "trap-event") == 0)
        __builtin_trap();
    if (strcmp(mode, "spin-event") == 0) {
        say("spinning in an event");
        spin();
    }
    return 0;
}
