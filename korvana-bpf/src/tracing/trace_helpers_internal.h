/* Internal to the tracing helper library and its tests: the resolver's records and the
 * variants of the public functions that take the system file they read as an argument. */
#ifndef KORVANA_TRACE_HELPERS_INTERNAL_H
#define KORVANA_TRACE_HELPERS_INTERNAL_H

#include "tracing/trace_helpers.h"

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Growth by a third, at least `minimum`; false when the result would not fit an int. Shared by
 * the tables that grow as their file is read. */
static inline bool grown_capacity(int current, size_t needed, size_t minimum, size_t *result) {
    size_t capacity = (size_t)current * 4 / 3;
    if (capacity < minimum)
        capacity = minimum;
    if (capacity < needed)
        capacity = needed;
    if (capacity > INT_MAX)
        return false;
    *result = capacity;
    return true;
}

struct btf;

struct dso_range {
    unsigned long start;
    unsigned long end;
    unsigned long file_off;
};

enum dso_type {
    dso_type_exec,
    dso_type_dyn,
    dso_type_vdso,
    dso_type_other,
};

struct dso {
    char *name;
    struct dso_range *ranges;
    int range_count;
    /* .text address and file offset, for ET_DYN files only */
    unsigned long text_addr;
    unsigned long text_offset;
    enum dso_type type;
    struct sym *symbols; /* NULL until the first lookup in this file */
    int sym_count;
    int sym_capacity;
    /* For each symbol in sorted order, the highest last byte of a sized symbol up to it: how far
     * back a lookup must look for a symbol that contains its offset. */
    unsigned long *sym_reach;
    struct btf *strings; /* deduplicating store of the symbol names */
};

struct syms {
    struct dso *dsos;
    int dso_count;
};

struct syms_cache_entry {
    struct syms *table;
    int tgid;
};

struct syms_cache {
    struct syms_cache_entry *entries;
    int count;
};

int ksym_cmp(const void *a, const void *b);
struct ksyms *ksyms__load_file(const char *path);

bool is_file_backed(const char *mapname);
int sym_cmp(const void *a, const void *b);
/* The symbol that contains the offset: the nearest sized one at or below it whose size reaches
 * past it (nested symbols before the ones around them), else the nearest at or below it when
 * that one has no size. */
const struct sym *dso__find_sym(struct dso *dso, unsigned long offset);
/* Sorts the loaded symbols and records how far each reaches; -1 when that cannot be allocated. */
int dso__index_symbols(struct dso *dso);
/* fd < 0: the file is opened by the dso's name; otherwise fd holds a vDSO image. */
int dso__load_sym_table_from_elf(struct dso *dso, int fd);
int create_tmp_vdso_image(void);

struct partitions *partitions__load_file(const char *path);
bool is_kernel_module_in(const char *modules_path, const char *name);
bool kprobe_exists_in(const char *filter_functions_path, const char *kallsyms_path,
                      const char *name);
bool tracepoint_exists_in(const char *tracing_dir, const char *category, const char *event);
bool module_btf_exists_in(const char *btf_dir, const char *mod);
/* The function's BTF id in the module's BTF (when readable under btf_dir, split on the kernel's)
 * or else in the kernel's; 0 or below when it is not found. */
int fentry_find_btf_id(struct btf *vmlinux_btf, const char *btf_dir, const char *name,
                       const char *mod);
bool fentry_try_attach(unsigned int id);

#ifdef __cplusplus
}
#endif

#endif
