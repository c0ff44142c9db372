// execfilter: a WebAssembly module that runs the execsnoop package and prints only the exec
// events of one command, named by the word after the module on the command line:
//
//     tolva execfilter.wasm bash
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tolva/module.h>

#include "execsnoop.json.h"

// The event member that must match: "comm":"<command>".
static char wanted[64];

// Finds the second string of the JSON array of arguments (the first is the module's location).
// Commands are at most 15 characters, plain text: a word with a quote or a backslash is refused.
static int command_word(const char *text, char *word, int size) {
    const char *first = strstr(text, "\",\"");
    if (!first)
        return -1;
    const char *begin = first + 3;
    const char *end = strchr(begin, '"');
    if (!end || end - begin >= size || end == begin || memchr(begin, '\\', end - begin))
        return -1;
    memcpy(word, begin, end - begin);
    word[end - begin] = '\0';
    return 0;
}

// bpf_main's result is not tolva's exit status: a failure ends the module with exit(1).
int bpf_main(char *text, int length) {
    (void)length;
    char command[16];
    if (command_word(text, command, sizeof(command)) < 0) {
        fprintf(stderr, "usage: tolva execfilter.wasm COMMAND (at most 15 characters)\n");
        exit(1);
    }
    snprintf(wanted, sizeof(wanted), "\"comm\":\"%s\"", command);
    int id = create_bpf((const char *)execsnoop_json, execsnoop_json_len);
    if (id < 0 || run_bpf(id) < 0) {
        fprintf(stderr, "cannot run the execsnoop package\n");
        exit(1);
    }
    printf("tracing exec() of %s; Ctrl-C ends\n", command);
    // Standard output is a pipe or a file as often as a terminal: fully buffered then, and
    // nothing flushes it when bpf_main returns.
    fflush(stdout);
    // The wait ends with 0 at Ctrl-C; a failed poll has said why on standard error.
    if (wait_and_poll_bpf(id) < 0)
        exit(1);
    return 0;
}

int process_event(int context, char *event, int length) {
    (void)context;
    (void)length;
    if (strstr(event, wanted)) {
        printf("%s\n", event);
        fflush(stdout);
    }
    return 0;
}
