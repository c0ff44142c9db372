// A module linked without a libc: the host functions and the runtime's built-in libc share the
// import module "env". bpf_main's argument text is a command word and its payload.
#include <stddef.h>
#include <tolva/module.h>

int printf(const char *format, ...);
void *malloc(size_t size);
void free(void *block);
void *memcpy(void *to, const void *from, size_t length);
char *strstr(const char *text, const char *wanted);
int strncmp(const char *first, const char *second, size_t limit);
size_t strlen(const char *text);
long strtol(const char *text, char **end, int base);
int atoi(const char *text);
void exit(int status);
void abort(void);

static int starts_with(const char *text, const char *word) {
    return strncmp(text, word, strlen(word)) == 0;
}

int bpf_main(char *text, int length) {
    if (starts_with(text, "print")) {
        printf("arguments %d %s\n", length, text);
        return 3;
    }
    if (starts_with(text, "exit "))
        exit(atoi(text + 5));
    if (starts_with(text, "abort"))
        abort();
    if (starts_with(text, "events ")) {
        int id = create_bpf(text + 7, (unsigned int)length - 7);
        if (id < 0 || run_bpf(id) < 0)
            return -100;
        return wait_and_poll_bpf(id);
    }
    return -99;
}

// Keeps a copy of each event on the heap while it reads the event's "arg" member.
int process_event(int context, char *event, int length) {
    (void)context;
    char *copy = malloc((size_t)length + 1);
    if (!copy)
        return 0;
    memcpy(copy, event, (size_t)length + 1);
    const char *arg = strstr(copy, "\"arg\":");
    if (arg)
        printf("arg %ld in %d bytes\n", strtol(arg + 6, 0, 10), (int)strlen(copy));
    free(copy);
    return 0;
}
