// A module for the host's tests: bpf_main's argument text is a command word and its payload,
// and process_event reports or changes what it receives according to the command.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tolva/module.h>

enum event_mode {
    pass_events,
    report_events,
    filter_events,
    grow_events,
    nested_wait,
    exit_events,
    trap_events,
    nested_other,
};
static enum event_mode mode = pass_events;
static int polled_id = -1;
static int other_id = -1;
static int depth;
static int nested_result = 1;
static const char *argument_text;
static char argument_copy[64];

// A block as large as the host's argument buffer, filled and freed before the host allocates
// that buffer: the allocator hands the same memory out again, so the host must clear it.
static char *dirty_block;
__attribute__((constructor)) static void dirty_the_heap(void) {
    dirty_block = malloc(1 << 20);
    if (dirty_block) {
        memset(dirty_block, 'x', 1 << 20);
        free(dirty_block);
    }
}

// Standard output is a file or a pipe in the tests, fully buffered after the first write, and a
// reactor never exits to flush it.
static void show(const char *format, int first, int second, int third) {
    printf(format, first, second, third);
    fflush(stdout);
}

static int starts_with(const char *text, const char *word) {
    return strncmp(text, word, strlen(word)) == 0;
}

// Creates, runs and waits on the package that follows the command word.
static int poll_package(const char *package, int length) {
    int id = create_bpf(package, length);
    if (id < 0 || run_bpf(id) < 0)
        return -100;
    polled_id = id;
    return wait_and_poll_bpf(id);
}

int bpf_main(char *text, int length) {
    const char *payload = strchr(text, ' ');
    payload = payload ? payload + 1 : text + length;
    int payload_length = length - (int)(payload - text);
    argument_text = text;
    strncpy(argument_copy, text, sizeof(argument_copy) - 1);

    // A runner's argument vector: show it and end with 7.
    if (text[0] == '[') {
        printf("arguments %s\n", text);
        fflush(stdout);
        return 7;
    }
    if (starts_with(text, "return "))
        return atoi(payload);
    if (starts_with(text, "exit "))
        exit(atoi(payload));
    if (starts_with(text, "trap"))
        __builtin_trap();
    if (starts_with(text, "length")) {
        // The whole rest of the 1 MiB buffer is zero, also where the constructor wrote.
        for (int i = length; i < 1 << 20; i++)
            if (text[i] != '\0')
                return -2;
        if (text == dirty_block)
            show("the argument buffer is the constructor's block\n", 0, 0, 0);
        return (int)strlen(text) == length ? length : -1;
    }
    if (starts_with(text, "ids ")) {
        int first = create_bpf(payload, payload_length);
        int second = create_bpf("{\"bpf_object\":", 14);
        int third = create_bpf(payload, payload_length);
        show("ids %d %d %d\n", first, second, third);
        int invalid = run_bpf(1);
        show("run %d %d\n", invalid, run_bpf(7), 0);
        return 0;
    }
    if (starts_with(text, "twice ")) {
        int id = create_bpf(payload, payload_length);
        int first = run_bpf(id);
        int second = run_bpf(id);
        show("run %d %d\n", first, second, 0);
        return 0;
    }
    if (starts_with(text, "early ")) {
        int id = create_bpf(payload, payload_length);
        show("wait %d\n", wait_and_poll_bpf(id), 0, 0);
        return 0;
    }
    if (starts_with(text, "cut ")) {
        // "cut N package": hand over N bytes of the package.
        char *package = strchr(payload, ' ') + 1;
        return create_bpf(package, atoi(payload));
    }
    if (starts_with(text, "whole "))
        return create_bpf(payload, payload_length);
    if (starts_with(text, "fail ")) {
        // "fail N": N opens that fail; then the last id and the one after it.
        for (int i = atoi(payload); i > 0; --i)
            create_bpf("{}", 2);
        show("fail %d %d %d\n", run_bpf(63), wait_and_poll_bpf(63), run_bpf(64));
        return 0;
    }
    if (starts_with(text, "huge")) {
        // A package text longer than any download may be.
        size_t size = (size_t)257 << 20;
        char *huge = malloc(size);
        if (!huge)
            return -100;
        memset(huge, ' ', size);
        return create_bpf(huge, (int)size);
    }
    if (starts_with(text, "outside"))
        return create_bpf((const char *)0x7fffff00, 0x1000);
    if (starts_with(text, "report"))
        mode = report_events;
    else if (starts_with(text, "filter "))
        mode = filter_events;
    else if (starts_with(text, "grow "))
        mode = grow_events;
    else if (starts_with(text, "nested "))
        mode = nested_wait;
    else if (starts_with(text, "quit "))
        mode = exit_events;
    else if (starts_with(text, "crash "))
        mode = trap_events;
    else if (starts_with(text, "nest-other ")) {
        // Two programs of the package; the events of the first wait on the second.
        other_id = create_bpf(payload, payload_length);
        if (other_id < 0 || run_bpf(other_id) < 0)
            return -100;
        mode = nested_other;
    }
    if (mode == report_events)
        return 0;
    if (mode != pass_events) {
        int result = poll_package(payload, payload_length);
        if (mode == nested_wait)
            show("nested %d\n", nested_result, 0, 0);
        return result;
    }
    return -99;
}

int process_event(int context, char *event, int length) {
    switch (mode) {
    case report_events: {
        int zeros = 1;
        for (int i = length; i < 4096; i++)
            zeros &= event[i] == '\0';
        snprintf(event, 4096, "context=%d length=%d zeros=%d", context, length, zeros);
        return 0;
    }
    case filter_events:
        // Events of getpgid(1) are dropped, those of getpgid(2) rewritten.
        if (strstr(event, "\"arg\":1,"))
            return -1;
        if (strstr(event, "\"arg\":2,"))
            snprintf(event, 4096, "rewritten %d", length);
        return 0;
    case grow_events: {
        // Grows linear memory under the host at every event, and checks that the host's
        // buffers were not handed out again.
        char *block = malloc(1 << 20);
        if (!block)
            return 0;
        memset(block, 0x5a, 1 << 20);
        if (strncmp(argument_text, argument_copy, strlen(argument_copy)) != 0)
            snprintf(event, 4096, "argument buffer overwritten");
        return 0;
    }
    case nested_wait:
        nested_result = wait_and_poll_bpf(polled_id);
        return 0;
    case exit_events:
        // Ends the whole module from inside its first event.
        exit(0);
    case nested_other: {
        if (depth > 0)
            return 0;
        // The outer event must be the same after the inner wait as before it.
        static char before[4096];
        memcpy(before, event, sizeof(before));
        depth = 1;
        int result = wait_and_poll_bpf(other_id);
        depth = 0;
        int kept = memcmp(before, event, sizeof(before)) == 0 && (int)strlen(event) == length;
        snprintf(event, 4096, "outer %s %d", kept ? "kept" : "overwritten", result);
        return 0;
    }
    case trap_events: {
        // Traps deep in its C stack: the frames it leaves behind are the module's to lose.
        volatile char frame[8192];
        frame[length % 8192] = 1;
        if (frame[length % 8192])
            __builtin_trap();
        return 0;
    }
    default:
        return 0;
    }
}
