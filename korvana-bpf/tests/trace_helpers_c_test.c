/* A plain C tracing tool's use of the helper library: it must compile as C against the public
 * headers alone and link against the library. Exit status 0 when every check holds. */
#define _GNU_SOURCE
#include "tracing/trace_helpers.h"
#include "tracing/uprobe_helpers.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* CHECK adds to this and main turns it into the exit status, so one run reports the failures of
   all four groups. */
static int failures;

/* A failed check does not return, so a caller needs its own guard before it uses a pointer that
   was just checked. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

/* The attributes keep this as a real function with its own symbol, though the program takes its
   address and does not call it. */
__attribute__((noinline, used)) int c_test_target(int x) {
    __asm__ volatile("" ::: "memory");
    return x * 5 + 2;
}

static void check_kernel_symbols(void) {
    struct ksyms *ksyms = ksyms__load();
    CHECK(ksyms != NULL);
    if (!ksyms)
        return;
    const struct ksym *stext = ksyms__get_symbol(ksyms, "_stext");
    CHECK(stext != NULL);
    if (stext) {
        /* One byte past the start is not a symbol's own address, so the lookup must step back.
           Addresses are compared, not names, because several symbols may share one. */
        const struct ksym *near = ksyms__map_addr(ksyms, stext->addr + 1);
        CHECK(near != NULL && near->addr == stext->addr);
    }
    ksyms__free(ksyms);
}

static void check_own_symbols(void) {
    struct syms_cache *cache = syms_cache__new(0);
    CHECK(cache != NULL);
    if (!cache)
        return;
    struct syms *syms = syms_cache__get_syms(cache, getpid());
    CHECK(syms != NULL);
    if (syms) {
        char *dso_name = NULL;
        unsigned long dso_offset = 0;
        /* The + 1 makes the expected offset within the symbol 1, which a result fixed at 0 would
           not match. */
        const struct sym *sym =
            syms__map_addr_dso(syms, (unsigned long)&c_test_target + 1, &dso_name, &dso_offset);
        CHECK(sym != NULL && strcmp(sym->name, "c_test_target") == 0 && sym->offset == 1);
        char exe[PATH_MAX];
        CHECK(get_pid_binary_path(getpid(), exe, sizeof(exe)) == 0);
        CHECK(dso_name != NULL && strcmp(dso_name, exe) == 0);
    }
    syms_cache__free(cache);
}

static void check_uprobe_targets(const char *library) {
    char exe[PATH_MAX];
    CHECK(resolve_binary_path("", getpid(), exe, sizeof(exe)) == 0);
    int64_t offset = get_elf_func_offset(exe, "c_test_target");
    CHECK(offset > 0);
    FILE *f = fopen(exe, "rb");
    CHECK(f != NULL);
    if (f && offset > 0) {
        unsigned char code[16];
        CHECK(fseek(f, (long)offset, SEEK_SET) == 0 && fread(code, 1, sizeof(code), f) == 16);
        /* The same 16 bytes in the file and in memory show that the result is a file offset usable
           with fseek, not a virtual address. */
        CHECK(memcmp(code, (const void *)&c_test_target, sizeof(code)) == 0);
    }
    if (f)
        fclose(f);

    char libc[PATH_MAX];
    CHECK(resolve_binary_path("c", getpid(), libc, sizeof(libc)) == 0);
    CHECK(get_elf_func_offset(libc, "getpid") > 0);
    CHECK(get_elf_func_offset(library, "marked_func") > 0);
    CHECK(get_elf_func_offset(library, "fixture_data") == -1);

    int fd = -1;
    Elf *elf = open_elf(library, &fd);
    CHECK(elf != NULL && fd >= 0);
    close_elf(elf, fd);
}

static void check_system(void) {
    struct partitions *partitions = partitions__load();
    CHECK(partitions != NULL);
    /* This runs even after a failed load, which relies on partitions__free accepting NULL. */
    partitions__free(partitions);

    uint64_t first = get_ktime_ns();
    /* Two reads may return the same nanosecond, so equality is allowed. */
    CHECK(get_ktime_ns() >= first);

    CHECK(vmlinux_btf_exists());
    CHECK(!module_btf_exists(NULL));
    CHECK(probe_ringbuf());
    CHECK(probe_tp_btf("sys_enter"));
    CHECK(!fentry_can_attach("no_such_function_in_any_kernel", NULL));
    /* The kernel may not offer fentry at all, so the two answers are compared with each other: an
       unknown module must not change the result. */
    CHECK(fentry_can_attach("schedule", NULL) == fentry_can_attach("schedule", "no_such_module"));
    CHECK(!kprobe_exists("no_such_function_in_any_kernel"));
    /* A missing tracepoint is accepted only when neither events directory can be reached. */
    CHECK(tracepoint_exists("syscalls", "sys_enter_getpgid") ||
          (access("/sys/kernel/debug/tracing/events", F_OK) != 0 &&
           access("/sys/kernel/tracing/events", F_OK) != 0));
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <shared library fixture>\n", argv[0]);
        return 2;
    }
    check_kernel_symbols();
    check_own_symbols();
    check_uprobe_targets(argv[1]);
    check_system();
    if (failures)
        fprintf(stderr, "%d checks failed\n", failures);
    /* The count is reduced to 1 because an exit status keeps only 8 bits: 256 failures would read
       as 0. */
    return failures ? 1 : 0;
}
