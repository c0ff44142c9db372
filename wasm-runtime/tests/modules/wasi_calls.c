// Exercises the WASI functions wasi-libc uses, each export returning what the module saw.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <wasi/api.h>

#define EXPORT(name) __attribute__((export_name(#name)))

EXPORT(print_both) int print_both(void) {
    printf("to standard output %d\n", 42);
    fflush(stdout);
    fprintf(stderr, "to standard error\n");
    return 0;
}

static char program[64];

// argc, and argv[0] copied where program_name() finds it.
EXPORT(argument_count) int argument_count(void) {
    size_t count = 0, size = 0;
    if (__wasi_args_sizes_get(&count, &size) != 0 || size > sizeof program)
        return -1;
    char *argv[4];
    if (count > 4 || __wasi_args_get((uint8_t **)argv, (uint8_t *)program) != 0)
        return -1;
    return (int)count;
}
EXPORT(program_name) const char *program_name(void) {
    return program;
}

EXPORT(environment_count) int environment_count(void) {
    size_t count = 1, size = 1;
    if (__wasi_environ_sizes_get(&count, &size) != 0)
        return -1;
    return (int)(count + size) + (getenv("PATH") != NULL);
}

// Milliseconds that a nanosleep of `ms` took on the monotonic clock.
EXPORT(sleep_ms) int sleep_ms(int ms) {
    struct timespec before, after, request = {ms / 1000, (ms % 1000) * 1000000L};
    clock_gettime(CLOCK_MONOTONIC, &before);
    if (nanosleep(&request, NULL) != 0)
        return -1;
    clock_gettime(CLOCK_MONOTONIC, &after);
    return (int)((after.tv_sec - before.tv_sec) * 1000 +
                 (after.tv_nsec - before.tv_nsec) / 1000000);
}

EXPORT(realtime_seconds) int64_t realtime_seconds(void) {
    return (int64_t)time(NULL);
}

// Distinct byte values among 256 random bytes.
EXPORT(random_spread) int random_spread(void) {
    unsigned char bytes[256];
    if (getentropy(bytes, sizeof bytes) != 0)
        return -1;
    int seen[256] = {0}, distinct = 0;
    for (int i = 0; i < 256; ++i)
        distinct += !seen[bytes[i]]++;
    return distinct;
}

// Errnos of calls the runtime must refuse or does not implement.
EXPORT(unimplemented) int unimplemented(void) {
    __wasi_fd_t fd;
    return __wasi_path_open(3, 0, "x", 0, 0, 0, 0, &fd);
}
EXPORT(prestat) int prestat(int fd) {
    __wasi_prestat_t stat;
    return __wasi_fd_prestat_get(fd, &stat);
}
EXPORT(write_from) int write_from(uintptr_t iovs, int count) {
    __wasi_size_t written;
    return __wasi_fd_write(1, (const __wasi_ciovec_t *)iovs, count, &written);
}
EXPORT(random_into) int random_into(uintptr_t address, int length) {
    return __wasi_random_get((uint8_t *)address, length);
}
EXPORT(write_closed) int write_closed(void) {
    if (__wasi_fd_close(2) != 0)
        return -1;
    __wasi_ciovec_t iov = {(const uint8_t *)"x", 1};
    __wasi_size_t written;
    return __wasi_fd_write(2, &iov, 1, &written);
}
EXPORT(seek_stdout) int seek_stdout(void) {
    __wasi_filesize_t position;
    return __wasi_fd_seek(1, 0, __WASI_WHENCE_CUR, &position);
}
// Writes `kib` KiB to standard output in lines; 0 when every write was taken.
EXPORT(write_kib) int write_kib(int kib) {
    static const char line[64] = "0123456789012345678901234567890123456789012345678901234567890\n";
    for (int i = 0; i < kib * 16; ++i)
        if (fwrite(line, 1, 63, stdout) != 63 || fputc('\n', stdout) == EOF)
            return -1;
    return fflush(stdout) == 0 ? 0 : -1;
}

// Reads the clock without end.
EXPORT(spin_on_clock) int spin_on_clock(void) {
    struct timespec now;
    for (;;)
        clock_gettime(CLOCK_MONOTONIC, &now);
}

EXPORT(memory_bytes) int memory_bytes(void) {
    return (int)__builtin_wasm_memory_size(0) * 65536;
}
