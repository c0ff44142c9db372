/* Helpers for tracing tools: kernel and process symbol tables, block-device partitions, a
 * monotonic clock and tests of what the running kernel offers. Every table belongs to the
 * caller and is released with its __free operation, which accepts NULL. */
#ifndef KORVANA_TRACE_HELPERS_H
#define KORVANA_TRACE_HELPERS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ksym {
    const char *name; /* points into the owning table; valid until ksyms__free */
    unsigned long addr;
};

struct ksyms {
    struct ksym *entries; /* sorted by address, then name */
    int count;
    int capacity;
    char *names; /* every name back to back, each with its NUL */
    int names_len;
    int names_cap;
};

/* Reads /proc/kallsyms; NULL on any failure. */
struct ksyms *ksyms__load(void);
void ksyms__free(struct ksyms *ksyms);
/* The nearest symbol at or below addr (the one whose name sorts last among equals), or NULL. */
const struct ksym *ksyms__map_addr(const struct ksyms *ksyms, unsigned long addr);
/* The first symbol of that name in table order, or NULL. */
const struct ksym *ksyms__get_symbol(const struct ksyms *ksyms, const char *name);

struct sym {
    const char *name; /* valid until the resolver is freed */
    unsigned long start;
    unsigned long size;
    unsigned long offset; /* set by the latest lookup that landed in this symbol */
};

struct syms;

/* A resolver built from /proc/<pid>/maps, or from any file in that format. NULL on failure. */
struct syms *syms__load_pid(int tgid);
struct syms *syms__load_file(const char *fname);
void syms__free(struct syms *syms);
/* The symbol that contains the address, or NULL. An address at or past the end of a symbol
 * with a size is not that symbol's; a symbol without a size reaches up to the next one. Lookups
 * load a file's symbols on first use, so the resolver is not const. */
const struct sym *syms__map_addr(struct syms *syms, unsigned long addr);
/* Also reports the mapped file's name (owned by the resolver) and the offset in it, whenever
 * the address lies in an executable mapping, even when no symbol is found. */
const struct sym *syms__map_addr_dso(struct syms *syms, unsigned long addr, char **dso_name,
                                     unsigned long *dso_offset);

struct syms_cache;

struct syms_cache *syms_cache__new(int nr);
void syms_cache__free(struct syms_cache *syms_cache);
/* The cached resolver of a process, loaded on first request; NULL when that load failed, and
 * a failed process is not read again. */
struct syms *syms_cache__get_syms(struct syms_cache *syms_cache, int tgid);

struct partition {
    char *name;
    unsigned int dev; /* major << 20 | minor */
};

struct partitions {
    struct partition *items; /* in /proc/partitions order */
    int count;
};

struct partitions *partitions__load(void);
void partitions__free(struct partitions *partitions);
const struct partition *partitions__get_by_dev(const struct partitions *partitions,
                                               unsigned int dev);
const struct partition *partitions__get_by_name(const struct partitions *partitions,
                                                const char *name);

/* CLOCK_MONOTONIC in nanoseconds. */
uint64_t get_ktime_ns(void);

bool is_kernel_module(const char *name);
/* Whether an fentry program attaches to the function (looked up in the module's BTF when the
 * module is given and has a BTF file, otherwise in the kernel's, found as libbpf finds it). */
bool fentry_can_attach(const char *name, const char *mod);
/* Both look in debugfs's tracing directory when debugfs is mounted, else in tracefs's mount
 * point, /sys/kernel/tracing. kprobe_exists asks the list of traceable functions there, and
 * /proc/kallsyms only when that list cannot be opened. */
bool kprobe_exists(const char *name);
bool tracepoint_exists(const char *category, const char *event);
/* Whether libbpf finds the kernel's BTF: /sys/kernel/btf/vmlinux or one of libbpf's other
 * standard places, such as /boot/vmlinux-<release>. */
bool vmlinux_btf_exists(void);
bool module_btf_exists(const char *mod);
bool probe_tp_btf(const char *name);
bool probe_ringbuf(void);

/* Prints vals_size counters as power-of-two buckets with a star bar on standard output:
 * counter i counts the values 2^i .. 2^(i+1)-1 (counter 0 counts 0 and 1). Rows run up to the
 * last non-zero counter; nothing is printed when every counter is 0. */
void print_log2_hist(unsigned int *vals, int vals_size, const char *val_type);
/* Prints the non-zero counters between the first and the last non-zero one as equal-width
 * buckets, counter i standing for base + i * step. */
void print_linear_hist(unsigned int *vals, int vals_size, int base, int step, const char *val_type);

#ifdef __cplusplus
}
#endif

#endif
