// A module for the front end's tests: runs the embedded ring buffer package and prints every
// event of getpgid(N), N being the last word of its command line.
#include <stdio.h>
#include <string.h>
#include <tolva/module.h>

#include "ringbuf_events.json.h"

static char pattern[64];

// The last string of the JSON array of arguments; the test passes plain digits.
static void last_word(const char *text, int length, char *word, int size) {
    int end = length - 1;
    while (end > 0 && text[end] != '"')
        end--;
    int begin = end - 1;
    while (begin > 0 && text[begin] != '"')
        begin--;
    int count = end - begin - 1;
    if (count < 0 || count >= size)
        count = 0;
    memcpy(word, text + begin + 1, count);
    word[count] = '\0';
}

int bpf_main(char *text, int length) {
    char word[32];
    last_word(text, length, word, sizeof(word));
    snprintf(pattern, sizeof(pattern), "\"arg\":%s,", word);
    printf("arguments %s\n", text);
    fflush(stdout);
    int id = create_bpf((const char *)ringbuf_events_json, ringbuf_events_json_len);
    if (id < 0 || run_bpf(id) < 0)
        return 1;
    int result = wait_and_poll_bpf(id);
    printf("wait ended %d\n", result);
    fflush(stdout);
    return result;
}

int process_event(int context, char *event, int length) {
    (void)context;
    (void)length;
    if (strstr(event, pattern)) {
        printf("seen %s\n", event);
        fflush(stdout);
    }
    return 0;
}
