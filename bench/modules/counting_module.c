// A module for the end-to-end benchmark: runs the embedded ring buffer package for one process
// and only counts its events. Its command line is the traced pid, then the measured, warm-up
// and end arguments of getpgid(): it prints a line for each warm-up event and, at the first end
// event, "counted N" with the number of measured events seen.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tolva/module.h>

#include "ringbuf_events.json.h"

static char measured[32], warm_up[32], end[32];
static long long counted;
static int ended;

// The n-th string of the JSON array of arguments (the benchmark passes plain digits).
static void word_at(const char *text, int n, char *word, int size) {
    const char *at = text;
    word[0] = '\0';
    for (int i = 0; i <= n; i++) {
        at = strchr(at, '"');
        if (!at)
            return;
        const char *close = strchr(at + 1, '"');
        if (!close)
            return;
        if (i == n) {
            int count = (int)(close - at - 1);
            if (count >= size)
                count = size - 1;
            memcpy(word, at + 1, count);
            word[count] = '\0';
            return;
        }
        at = close + 1;
    }
}

// The package with its target_pid variable's value replaced by `pid`.
static char *package_for(const char *pid) {
    const char *text = (const char *)ringbuf_events_json;
    const char *name = strstr(text, "\"target_pid\"");
    const char *value = name ? strstr(name, "\"value\"") : NULL;
    if (!value)
        return NULL;
    const char *number = value + strlen("\"value\"");
    while (*number == ':' || *number == ' ')
        number++;
    const char *after = number;
    while (*after >= '0' && *after <= '9')
        after++;
    size_t head = (size_t)(number - text);
    char *package = malloc(ringbuf_events_json_len + strlen(pid) + 1);
    if (!package)
        return NULL;
    memcpy(package, text, head);
    strcpy(package + head, pid);
    strcat(package + head, after);
    return package;
}

// The digits of the event's "arg" member, or NULL: a scan as plain as counting allows.
static const char *arg_of(const char *event) {
    for (const char *at = event; *at; at++)
        if (at[0] == '"' && at[1] == 'a' && at[2] == 'r' && at[3] == 'g' && at[4] == '"' &&
            at[5] == ':')
            return at + 6;
    return NULL;
}

// True when `digits` (up to the next comma) are the text `arg`.
static int is_arg(const char *digits, const char *arg) {
    while (*arg && *digits == *arg) {
        digits++;
        arg++;
    }
    return *arg == '\0' && *digits == ',';
}

int bpf_main(char *arguments, int length) {
    (void)length;
    char pid[32];
    word_at(arguments, 1, pid, sizeof(pid));
    word_at(arguments, 2, measured, sizeof(measured));
    word_at(arguments, 3, warm_up, sizeof(warm_up));
    word_at(arguments, 4, end, sizeof(end));
    char *package = package_for(pid);
    if (!package)
        return 1;
    int id = create_bpf(package, (unsigned int)strlen(package));
    free(package);
    if (id < 0 || run_bpf(id) < 0)
        return 1;
    return wait_and_poll_bpf(id);
}

int process_event(int context, char *event, int length) {
    (void)context;
    (void)length;
    const char *arg = arg_of(event);
    if (!arg)
        return 0;
    if (is_arg(arg, measured)) {
        counted++;
    } else if (is_arg(arg, warm_up)) {
        printf("warm-up %s\n", warm_up);
        fflush(stdout);
    } else if (!ended && is_arg(arg, end)) {
        ended = 1;
        printf("counted %lld at %s\n", counted, end);
        fflush(stdout);
    }
    return 0;
}
