/* The monotonic clock and the tests of what the running kernel offers: modules, kprobes,
 * fentry, tracepoints, BTF and BPF program and map types. */
#define _GNU_SOURCE
#include "trace_helpers_internal.h"
#include "tracing/trace_helpers.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Answers whether a tracing feature can be used, either by reading the kernel's lists and
   directories or by trying a tiny program or map and closing it again. The public functions supply
   the system paths, and the variants ending in _in do the work on whatever path they get. In these
   tests an error counts as "not available", so false does not tell a missing feature from a
   missing permission. The clock here stands apart: it gives monotonic time in nanoseconds. */
uint64_t get_ktime_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

/* Whole lines, so that a name is only ever compared with a line's first word. */
bool is_kernel_module_in(const char *modules_path, const char *name) {
    FILE *f = fopen(modules_path, "re");
    if (!f)
        return false;
    static const char blanks[] = " \t\n\v\f\r";
    size_t name_len = strlen(name);
    char *line = NULL;
    size_t line_cap = 0;
    bool found = false;
    while (!found && getline(&line, &line_cap, f) > 0) {
        const char *word = line + strspn(line, blanks);
        size_t word_len = strcspn(word, blanks);
        /* Equal lengths are required first, so "nf" does not match a line for "nfs"; an empty name
           matches nothing. */
        found = word_len > 0 && word_len == name_len && memcmp(word, name, name_len) == 0;
    }
    free(line);
    fclose(f);
    return found;
}

/* Code built into the kernel is not listed in /proc/modules, so false does not mean that the
   feature is absent. */
bool is_kernel_module(const char *name) {
    return is_kernel_module_in("/proc/modules", name);
}

/* The format must store exactly one string of at most 255 characters, the room in sym. Both the
   end of the file and a read failure give false, but a failure also prints the message. */
static bool scan_symbol_file(FILE *f, const char *format, const char *name, const char *failure) {
    char sym[256];
    for (;;) {
        int ret = fscanf(f, format, sym);
        if (ret == EOF && feof(f) && !ferror(f))
            return false;
        if (ret != 1) {
            fputs(failure, stderr);
            return false;
        }
        if (strcmp(name, sym) == 0)
            return true;
    }
}

/* The kallsyms list is consulted only when the filter list cannot be opened; a name missing from a
   readable filter list is a final no. The fallback is weaker, as a symbol in kallsyms need not
   accept a kprobe. */
bool kprobe_exists_in(const char *filter_functions_path, const char *kallsyms_path,
                      const char *name) {
    bool found;
    FILE *f = fopen(filter_functions_path, "re");
    if (f) {
        found = scan_symbol_file(f, "%255s%*[^\n]\n", name,
                                 "failed to read symbol from available_filter_functions\n");
        fclose(f);
        return found;
    }
    f = fopen(kallsyms_path, "re");
    if (!f)
        return false;
    /* Suppressed conversions do not count, so a good line still returns 1, as scan_symbol_file
       expects. */
    found = scan_symbol_file(f, "%*x %*c %255s%*[^\n]\n", name,
                             "failed to read symbol from kallsyms\n");
    fclose(f);
    return found;
}

/* debugfs's tracing directory when debugfs is mounted, else tracefs's own mount point: a
 * machine may have tracefs alone. */
static const char *tracing_dir(void) {
    static const char debugfs_tracing[] = "/sys/kernel/debug/tracing";
    return access(debugfs_tracing, F_OK) == 0 ? debugfs_tracing : "/sys/kernel/tracing";
}

bool kprobe_exists(const char *name) {
    /* The longer of the two directories gives a path of 52 characters, which fits with its
       terminator. */
    char filter_functions[64];
    snprintf(filter_functions, sizeof(filter_functions), "%s/available_filter_functions",
             tracing_dir());
    return kprobe_exists_in(filter_functions, "/proc/kallsyms", name);
}

/* The path of a module's BTF file; false when it does not fit, so that a cut name never
 * names another file. */
static bool module_btf_path(char *path, size_t path_sz, const char *btf_dir, const char *mod) {
    int len = snprintf(path, path_sz, "%s/%s", btf_dir, mod);
    /* snprintf returns the length it wanted to write: with 80 bytes, 79 characters fit and 80
       would lose the last one to the terminator. */
    return len >= 0 && (size_t)len < path_sz;
}

int fentry_find_btf_id(struct btf *vmlinux_btf, const char *btf_dir, const char *name,
                       const char *mod) {
    struct btf *module_btf = NULL;
    char path[80];
    if (mod && module_btf_path(path, sizeof(path), btf_dir, mod) && access(path, R_OK) == 0) {
        /* Split BTF refers to types of its base, so vmlinux_btf must outlive module_btf. A failed
           parse is reported and the search goes on in the kernel's BTF alone. */
        module_btf = btf__parse_split(path, vmlinux_btf);
        if (!module_btf)
            fprintf(stderr, "failed to load BTF from %s: %s\n", path, strerror(errno));
    }
    int id = btf__find_by_name_kind(module_btf ? module_btf : vmlinux_btf, name, BTF_KIND_FUNC);
    btf__free(module_btf);
    return id;
}

/* r0 = 0; exit */
static const struct bpf_insn probe_insns[] = {
    {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0},
    {.code = BPF_JMP | BPF_EXIT},
};

/* Loading can succeed where attaching does not, so both are tried. Closing the two descriptors
   detaches and unloads the probe. */
bool fentry_try_attach(unsigned int id) {
    char log_buf[4096];
    LIBBPF_OPTS(bpf_prog_load_opts, opts, .expected_attach_type = BPF_TRACE_FENTRY,
                .attach_btf_id = id, .log_buf = log_buf, .log_size = sizeof(log_buf));
    int prog_fd = bpf_prog_load(BPF_PROG_TYPE_TRACING, "test", "GPL", probe_insns,
                                sizeof(probe_insns) / sizeof(probe_insns[0]), &opts);
    if (prog_fd < 0)
        return false;
    /* No tracepoint name is given, because the target was already fixed by attach_btf_id at load
       time. */
    int attach_fd = bpf_raw_tracepoint_open(NULL, prog_fd);
    if (attach_fd >= 0)
        close(attach_fd);
    close(prog_fd);
    return attach_fd >= 0;
}

bool fentry_can_attach(const char *name, const char *mod) {
    /* libbpf's search, so that the kernel's BTF is found wherever its loader finds it. */
    struct btf *vmlinux_btf = btf__load_vmlinux_btf();
    if (!vmlinux_btf) {
        fprintf(stderr, "failed to load vmlinux BTF: %s\n", strerror(errno));
        return false;
    }
    int id = fentry_find_btf_id(vmlinux_btf, "/sys/kernel/btf", name, mod);
    btf__free(vmlinux_btf);
    /* Negative values are libbpf errors and 0 is the void type, so neither names a function. The
       id is a plain number and stays usable after the BTF is freed. */
    return id > 0 && fentry_try_attach((unsigned int)id);
}

bool tracepoint_exists_in(const char *tracing_dir, const char *category, const char *event) {
    char path[4096];
    int len = snprintf(path, sizeof(path), "%s/events/%s/%s/format", tracing_dir, category, event);
    /* A cut path could name a different file, so one that does not fit counts as not found. */
    if (len < 0 || (size_t)len >= sizeof(path))
        return false;
    return access(path, F_OK) == 0;
}

bool tracepoint_exists(const char *category, const char *event) {
    return tracepoint_exists_in(tracing_dir(), category, event);
}

/* The BTF is really loaded and parsed, so true means more than that a file is present. */
bool vmlinux_btf_exists(void) {
    struct btf *vmlinux_btf = btf__load_vmlinux_btf();
    if (!vmlinux_btf)
        return false;
    btf__free(vmlinux_btf);
    return true;
}

/* Tests that the file can be read without parsing it, unlike vmlinux_btf_exists. */
bool module_btf_exists_in(const char *btf_dir, const char *mod) {
    char path[80];
    if (!mod || !module_btf_path(path, sizeof(path), btf_dir, mod))
        return false;
    return access(path, R_OK) == 0;
}

bool module_btf_exists(const char *mod) {
    return module_btf_exists_in("/sys/kernel/btf", mod);
}

/* libbpf adds the btf_trace_ prefix for this attach type, so name is the bare tracepoint name.
   Loading is enough for the answer; the program is never attached. */
bool probe_tp_btf(const char *name) {
    LIBBPF_OPTS(bpf_prog_load_opts, opts, .expected_attach_type = BPF_TRACE_RAW_TP);
    /* A failed lookup goes in as it comes and makes the load fail. */
    opts.attach_btf_id = (__u32)libbpf_find_vmlinux_btf_id(name, BPF_TRACE_RAW_TP);
    int fd = bpf_prog_load(BPF_PROG_TYPE_TRACING, NULL, "GPL", probe_insns,
                           sizeof(probe_insns) / sizeof(probe_insns[0]), &opts);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool probe_ringbuf(void) {
    /* A ring buffer has no keys or values, so both sizes must be 0, and its size must be a
       power-of-two multiple of the page size; one page is the smallest. */
    int fd = bpf_map_create(BPF_MAP_TYPE_RINGBUF, NULL, 0, 0, (__u32)getpagesize(), NULL);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}
