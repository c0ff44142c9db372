#define _GNU_SOURCE
#include "tracing/trace_helpers.h"
#include "trace_helpers_internal.h"
#include "tracing/uprobe_helpers.h"
#include "uprobe_helpers_internal.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Growth by a third, at least `minimum`; false when the result would not fit an int. */
static bool grown_capacity(int current, size_t needed, size_t minimum, size_t *result) {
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

/* ---- kernel symbol table ---- */

int ksym_cmp(const void *a, const void *b) {
    const struct ksym *s1 = a;
    const struct ksym *s2 = b;
    if (s1->addr != s2->addr)
        return s1->addr < s2->addr ? -1 : 1;
    return strcmp(s1->name, s2->name);
}

static int ksyms__add_symbol(struct ksyms *ksyms, const char *name, unsigned long addr) {
    size_t name_size = strlen(name) + 1;
    size_t needed = (size_t)ksyms->names_len + name_size;
    size_t capacity;

    if (needed > (size_t)ksyms->names_cap) {
        if (!grown_capacity(ksyms->names_cap, needed, 1024, &capacity))
            return -1;
        char *names = realloc(ksyms->names, capacity);
        if (!names)
            return -1;
        ksyms->names = names;
        ksyms->names_cap = (int)capacity;
    }
    if (ksyms->count >= ksyms->capacity) {
        if (!grown_capacity(ksyms->capacity, (size_t)ksyms->count + 1, 1024, &capacity))
            return -1;
        struct ksym *entries = realloc(ksyms->entries, capacity * sizeof(*entries));
        if (!entries)
            return -1;
        ksyms->entries = entries;
        ksyms->capacity = (int)capacity;
    }

    /* The names buffer still moves as it grows: keep the offset until the load is done. */
    struct ksym *ksym = &ksyms->entries[ksyms->count];
    ksym->name = (const char *)(uintptr_t)ksyms->names_len;
    ksym->addr = addr;
    memcpy(ksyms->names + ksyms->names_len, name, name_size);
    ksyms->names_len += (int)name_size;
    ksyms->count++;
    return 0;
}

struct ksyms *ksyms__load_file(const char *path) {
    FILE *f = fopen(path, "re");
    if (!f)
        return NULL;
    struct ksyms *ksyms = calloc(1, sizeof(*ksyms));
    if (!ksyms) {
        fclose(f);
        return NULL;
    }

    for (;;) {
        unsigned long addr;
        char type;
        char name[256];
        int ret = fscanf(f, "%lx %c %255s%*[^\n]\n", &addr, &type, name);
        if (ret == EOF && feof(f) && !ferror(f))
            break;
        if (ret != 3)
            goto err;
        if (ksyms__add_symbol(ksyms, name, addr))
            goto err;
    }

    for (int i = 0; i < ksyms->count; i++)
        ksyms->entries[i].name = ksyms->names + (uintptr_t)ksyms->entries[i].name;
    if (ksyms->count > 0)
        qsort(ksyms->entries, ksyms->count, sizeof(*ksyms->entries), ksym_cmp);
    fclose(f);
    return ksyms;

err:
    ksyms__free(ksyms);
    fclose(f);
    return NULL;
}

struct ksyms *ksyms__load(void) {
    return ksyms__load_file("/proc/kallsyms");
}

void ksyms__free(struct ksyms *ksyms) {
    if (!ksyms)
        return;
    free(ksyms->entries);
    free(ksyms->names);
    free(ksyms);
}

const struct ksym *ksyms__map_addr(const struct ksyms *ksyms, unsigned long addr) {
    int lo = 0;
    int hi = ksyms->count - 1;
    while (lo < hi) {
        int mid = lo + (hi - lo + 1) / 2;
        if (addr < ksyms->entries[mid].addr)
            hi = mid - 1;
        else
            lo = mid;
    }
    if (lo != hi || ksyms->entries[hi].addr > addr)
        return NULL;
    return &ksyms->entries[hi];
}

const struct ksym *ksyms__get_symbol(const struct ksyms *ksyms, const char *name) {
    for (int i = 0; i < ksyms->count; i++) {
        if (strcmp(ksyms->entries[i].name, name) == 0)
            return &ksyms->entries[i];
    }
    return NULL;
}

/* ---- process symbol resolver ---- */

bool is_file_backed(const char *mapname) {
    static const struct {
        const char *prefix;
        size_t len;
    } not_files[] = {
        {"//anon", 6},
        {"/dev/zero", 9},
        {"/anon_hugepage", 14},
        {"[stack", 6},
        {"/SYSV", 5},
        {"[heap]", 6},
        {"[vsyscall]", 10},
        /* the kernel's uretprobe trampoline */
        {"[uprobes]", 9},
    };
    if (!*mapname)
        return false;
    for (size_t i = 0; i < sizeof(not_files) / sizeof(not_files[0]); i++) {
        if (strncmp(mapname, not_files[i].prefix, not_files[i].len) == 0)
            return false;
    }
    return true;
}

int sym_cmp(const void *a, const void *b) {
    const struct sym *s1 = a;
    const struct sym *s2 = b;
    if (s1->start != s2->start)
        return s1->start < s2->start ? -1 : 1;
    return strcmp(s1->name, s2->name);
}

static void dso__release(struct dso *dso) {
    free(dso->ranges);
    dso->ranges = NULL;
    dso->range_count = 0;
    free(dso->symbols);
    dso->symbols = NULL;
    dso->sym_count = 0;
    dso->sym_capacity = 0;
    free(dso->sym_reach);
    dso->sym_reach = NULL;
    btf__free(dso->strings);
    dso->strings = NULL;
}

void syms__free(struct syms *syms) {
    if (!syms)
        return;
    for (int i = 0; i < syms->dso_count; i++) {
        dso__release(&syms->dsos[i]);
        free(syms->dsos[i].name);
    }
    free(syms->dsos);
    free(syms);
}

static struct dso *syms__find_or_add_dso(struct syms *syms, const char *name) {
    for (int i = 0; i < syms->dso_count; i++) {
        if (strcmp(syms->dsos[i].name, name) == 0)
            return &syms->dsos[i];
    }
    struct dso *dsos = realloc(syms->dsos, ((size_t)syms->dso_count + 1) * sizeof(*dsos));
    if (!dsos)
        return NULL;
    syms->dsos = dsos;
    struct dso *dso = &dsos[syms->dso_count];
    memset(dso, 0, sizeof(*dso));
    dso->name = strdup(name);
    dso->strings = btf__new_empty();
    if (!dso->name || !dso->strings) {
        free(dso->name);
        btf__free(dso->strings);
        return NULL;
    }
    syms->dso_count++;
    return dso;
}

static int dso__add_range(struct dso *dso, unsigned long start, unsigned long end,
                          unsigned long file_off) {
    struct dso_range *ranges =
        realloc(dso->ranges, ((size_t)dso->range_count + 1) * sizeof(*ranges));
    if (!ranges)
        return -1;
    dso->ranges = ranges;
    ranges[dso->range_count].start = start;
    ranges[dso->range_count].end = end;
    ranges[dso->range_count].file_off = file_off;
    dso->range_count++;
    return 0;
}

static bool find_text_section(Elf *e, unsigned long *addr, unsigned long *offset) {
    size_t shstrndx;
    if (elf_getshdrstrndx(e, &shstrndx) != 0)
        return false;
    Elf_Scn *scn = NULL;
    while ((scn = elf_nextscn(e, scn))) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr))
            continue;
        const char *name = elf_strptr(e, shstrndx, shdr.sh_name);
        if (name && strcmp(name, ".text") == 0) {
            *addr = shdr.sh_addr;
            *offset = shdr.sh_offset;
            return true;
        }
    }
    return false;
}

/* A shared object without a .text section gets no symbols, like any other file that cannot be
 * read, rather than costing every other file of the process its symbols. */
static void dso__set_type(struct dso *dso) {
    dso->text_addr = 0;
    dso->text_offset = 0;
    if (strcmp(dso->name, "[vdso]") == 0) {
        dso->type = dso_type_vdso;
        return;
    }
    dso->type = dso_type_other;
    int fd = -1;
    Elf *e = open_elf(dso->name, &fd);
    if (!e)
        return;
    GElf_Ehdr ehdr;
    if (gelf_getehdr(e, &ehdr)) {
        if (ehdr.e_type == ET_EXEC) {
            dso->type = dso_type_exec;
        } else if (ehdr.e_type == ET_DYN &&
                   find_text_section(e, &dso->text_addr, &dso->text_offset)) {
            dso->type = dso_type_dyn;
        }
    }
    close_elf(e, fd);
}

struct syms *syms__load_file(const char *fname) {
    FILE *f = fopen(fname, "re");
    if (!f)
        return NULL;
    struct syms *syms = calloc(1, sizeof(*syms));
    if (!syms) {
        fclose(f);
        return NULL;
    }

    for (;;) {
        unsigned long start, end, file_off, dev_major, dev_minor, inode;
        char perm[5];
        char rest[4096];
        int ret = fscanf(f, "%lx-%lx %4s %lx %lx:%lx %lu%4095[^\n]", &start, &end, perm, &file_off,
                         &dev_major, &dev_minor, &inode, rest);
        if (ret == EOF && feof(f) && !ferror(f))
            break;
        if (ret != 8)
            goto err;
        if (strlen(perm) < 3 || perm[2] != 'x')
            continue;
        const char *name = rest;
        while (isspace((unsigned char)*name))
            name++;
        if (!is_file_backed(name))
            continue;
        struct dso *dso = syms__find_or_add_dso(syms, name);
        if (!dso || dso__add_range(dso, start, end, file_off))
            goto err;
        dso__set_type(dso);
    }
    fclose(f);
    return syms;

err:
    syms__free(syms);
    fclose(f);
    return NULL;
}

struct syms *syms__load_pid(int tgid) {
    char fname[128];
    snprintf(fname, sizeof(fname), "/proc/%ld/maps", (long)tgid);
    return syms__load_file(fname);
}

static int dso__add_sym(struct dso *dso, const char *name, const GElf_Sym *elf_sym) {
    int name_off = btf__add_str(dso->strings, name);
    if (name_off < 0)
        return -1;
    if (dso->sym_count >= dso->sym_capacity) {
        size_t capacity;
        if (!grown_capacity(dso->sym_capacity, (size_t)dso->sym_count + 1, 1024, &capacity))
            return -1;
        struct sym *symbols = realloc(dso->symbols, capacity * sizeof(*symbols));
        if (!symbols)
            return -1;
        dso->symbols = symbols;
        dso->sym_capacity = (int)capacity;
    }
    /* The string store may move as it grows: keep the offset until the load is done. */
    struct sym *sym = &dso->symbols[dso->sym_count++];
    sym->name = (const char *)(uintptr_t)name_off;
    sym->start = elf_sym->st_value;
    sym->size = elf_sym->st_size;
    sym->offset = 0;
    return 0;
}

static int dso__read_symbols(struct dso *dso, Elf *e) {
    Elf_Scn *scn = NULL;
    GElf_Shdr shdr;
    while ((scn = next_symbol_table(e, scn, &shdr))) {
        Elf_Data *data = NULL;
        while ((data = elf_getdata(scn, data))) {
            if (shdr.sh_entsize == 0 || data->d_size % shdr.sh_entsize != 0)
                return -1;
            size_t count = data->d_size / shdr.sh_entsize;
            for (size_t i = 0; i < count && i <= INT_MAX; i++) {
                GElf_Sym elf_sym;
                if (!gelf_getsym(data, (int)i, &elf_sym))
                    continue;
                const char *name = elf_strptr(e, shdr.sh_link, elf_sym.st_name);
                if (!name || !*name || elf_sym.st_value == 0)
                    continue;
                if (dso__add_sym(dso, name, &elf_sym))
                    return -1;
            }
        }
    }
    return 0;
}

int dso__load_sym_table_from_elf(struct dso *dso, int fd) {
    Elf *e;
    int fd_close = fd;
    if (fd < 0) {
        e = open_elf(dso->name, &fd_close);
    } else {
        /* The image's descriptor is ours: do not leave it open when libelf cannot start. */
        if (elf_version(EV_CURRENT) == EV_NONE) {
            fprintf(stderr, "elf init failed\n");
            close(fd);
            return -1;
        }
        e = open_elf_by_fd(fd);
    }
    if (!e)
        return -1;

    if (dso__read_symbols(dso, e)) {
        /* Emptied so that no later lookup matches it; the name stays, as callers hold it. */
        dso__release(dso);
        close_elf(e, fd_close);
        return -1;
    }
    for (int i = 0; i < dso->sym_count; i++) {
        struct sym *sym = &dso->symbols[i];
        sym->name = btf__name_by_offset(dso->strings, (__u32)(uintptr_t)sym->name);
    }
    if (dso__index_symbols(dso)) {
        dso__release(dso);
        close_elf(e, fd_close);
        return -1;
    }
    close_elf(e, fd_close);
    return 0;
}

int dso__index_symbols(struct dso *dso) {
    if (dso->sym_count == 0)
        return 0;
    qsort(dso->symbols, dso->sym_count, sizeof(*dso->symbols), sym_cmp);
    unsigned long *reach = malloc((size_t)dso->sym_count * sizeof(*reach));
    if (!reach)
        return -1;
    unsigned long highest = 0;
    for (int i = 0; i < dso->sym_count; i++) {
        const struct sym *sym = &dso->symbols[i];
        if (sym->size > 0) {
            /* A size that would run past the address space ends at its top. */
            unsigned long last =
                sym->size - 1 > ULONG_MAX - sym->start ? ULONG_MAX : sym->start + (sym->size - 1);
            if (last > highest)
                highest = last;
        }
        reach[i] = highest;
    }
    free(dso->sym_reach);
    dso->sym_reach = reach;
    return 0;
}

int create_tmp_vdso_image(void) {
    char maps_path[128];
    long pid = (long)getpid();
    snprintf(maps_path, sizeof(maps_path), "/proc/%ld/maps", pid);
    FILE *f = fopen(maps_path, "re");
    if (!f)
        return -1;

    unsigned long start = 0, end = 0;
    bool found = false;
    for (;;) {
        char rest[4096];
        int ret = fscanf(f, "%lx-%lx %*s %*x %*x:%*x %*u%4095[^\n]", &start, &end, rest);
        if (ret != 3)
            break;
        const char *name = rest;
        while (isspace((unsigned char)*name))
            name++;
        if (is_file_backed(name) && strcmp(name, "[vdso]") == 0) {
            found = true;
            break;
        }
    }
    fclose(f);
    if (!found || end <= start)
        return -1;

    size_t size = end - start;
    void *image = malloc(size);
    if (!image)
        return -1;
    memcpy(image, (const void *)start, size);

    char tmpfile[128];
    snprintf(tmpfile, sizeof(tmpfile), "/tmp/libbpf_%ld_vdso_image_XXXXXX", pid);
    int fd = mkostemp(tmpfile, O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "failed to create temp file: %s\n", strerror(errno));
        free(image);
        return -1;
    }
    if (unlink(tmpfile) != 0)
        fprintf(stderr, "failed to unlink %s: %s\n", tmpfile, strerror(errno));

    ssize_t written = write(fd, image, size);
    if (written < 0 || (size_t)written != size) {
        /* A short write would leave a cut image that reads as a different file. */
        if (written >= 0)
            errno = EIO;
        fprintf(stderr, "failed to write to vDSO image: %s\n", strerror(errno));
        close(fd);
        free(image);
        return -1;
    }
    free(image);
    return fd;
}

const struct sym *dso__find_sym(struct dso *dso, unsigned long offset) {
    if (!dso->symbols) {
        switch (dso->type) {
        case dso_type_exec:
        case dso_type_dyn:
            if (dso__load_sym_table_from_elf(dso, -1))
                return NULL;
            break;
        case dso_type_vdso: {
            int fd = create_tmp_vdso_image();
            if (fd < 0 || dso__load_sym_table_from_elf(dso, fd))
                return NULL;
            break;
        }
        default:
            return NULL;
        }
    }

    int lo = 0;
    int hi = dso->sym_count - 1;
    while (lo < hi) {
        int mid = lo + (hi - lo + 1) / 2;
        if (offset < dso->symbols[mid].start)
            hi = mid - 1;
        else
            lo = mid;
    }
    if (lo != hi || dso->symbols[hi].start > offset)
        return NULL;

    /* A symbol without a size ends where the next one starts. A sized one ends at its size, and
     * the offset may then lie in an earlier symbol that holds this one, or in none. */
    struct sym *found = NULL;
    if (dso->symbols[hi].size == 0) {
        found = &dso->symbols[hi];
    } else {
        for (int i = hi; i >= 0 && dso->sym_reach[i] >= offset; i--) {
            struct sym *sym = &dso->symbols[i];
            if (sym->size > 0 && offset - sym->start < sym->size) {
                found = sym;
                break;
            }
        }
    }
    if (!found)
        return NULL;
    found->offset = offset - found->start;
    return found;
}

static struct dso *syms__find_dso(const struct syms *syms, unsigned long addr,
                                  unsigned long *offset) {
    for (int i = 0; i < syms->dso_count; i++) {
        struct dso *dso = &syms->dsos[i];
        for (int j = 0; j < dso->range_count; j++) {
            const struct dso_range *range = &dso->ranges[j];
            if (addr <= range->start || addr >= range->end)
                continue;
            if (dso->type == dso_type_dyn || dso->type == dso_type_vdso)
                *offset = addr - range->start + range->file_off + dso->text_addr - dso->text_offset;
            else
                *offset = addr;
            return dso;
        }
    }
    return NULL;
}

const struct sym *syms__map_addr(struct syms *syms, unsigned long addr) {
    unsigned long offset;
    struct dso *dso = syms__find_dso(syms, addr, &offset);
    if (!dso)
        return NULL;
    return dso__find_sym(dso, offset);
}

const struct sym *syms__map_addr_dso(struct syms *syms, unsigned long addr, char **dso_name,
                                     unsigned long *dso_offset) {
    unsigned long offset;
    struct dso *dso = syms__find_dso(syms, addr, &offset);
    if (!dso)
        return NULL;
    *dso_name = dso->name;
    *dso_offset = offset;
    return dso__find_sym(dso, offset);
}

struct syms_cache *syms_cache__new(int nr) {
    (void)nr;
    return calloc(1, sizeof(struct syms_cache));
}

void syms_cache__free(struct syms_cache *syms_cache) {
    if (!syms_cache)
        return;
    for (int i = 0; i < syms_cache->count; i++)
        syms__free(syms_cache->entries[i].table);
    free(syms_cache->entries);
    free(syms_cache);
}

struct syms *syms_cache__get_syms(struct syms_cache *syms_cache, int tgid) {
    for (int i = 0; i < syms_cache->count; i++) {
        if (syms_cache->entries[i].tgid == tgid)
            return syms_cache->entries[i].table;
    }
    struct syms_cache_entry *entries =
        realloc(syms_cache->entries, ((size_t)syms_cache->count + 1) * sizeof(*entries));
    if (!entries)
        return NULL;
    syms_cache->entries = entries;
    struct syms_cache_entry *entry = &entries[syms_cache->count++];
    entry->table = syms__load_pid(tgid);
    entry->tgid = tgid;
    return entry->table;
}

/* ---- partitions ---- */

struct partitions *partitions__load_file(const char *path) {
    FILE *f = fopen(path, "re");
    if (!f)
        return NULL;
    struct partitions *partitions = calloc(1, sizeof(*partitions));
    if (!partitions) {
        fclose(f);
        return NULL;
    }

    char line[64];
    while (fgets(line, sizeof(line), f)) {
        /* The header line and the empty line after it do not start with a blank. */
        if (line[0] != ' ' && line[0] != '\t')
            continue;
        unsigned int major, minor;
        unsigned long long blocks;
        char name[32];
        if (sscanf(line, "%u %u %llu %31s", &major, &minor, &blocks, name) != 4)
            goto err;
        struct partition *items =
            realloc(partitions->items, ((size_t)partitions->count + 1) * sizeof(*items));
        if (!items)
            goto err;
        partitions->items = items;
        items[partitions->count].name = strdup(name);
        if (!items[partitions->count].name)
            goto err;
        items[partitions->count].dev = major << 20 | minor;
        partitions->count++;
    }
    fclose(f);
    return partitions;

err:
    partitions__free(partitions);
    fclose(f);
    return NULL;
}

struct partitions *partitions__load(void) {
    return partitions__load_file("/proc/partitions");
}

void partitions__free(struct partitions *partitions) {
    if (!partitions)
        return;
    for (int i = 0; i < partitions->count; i++)
        free(partitions->items[i].name);
    free(partitions->items);
    free(partitions);
}

const struct partition *partitions__get_by_dev(const struct partitions *partitions,
                                               unsigned int dev) {
    for (int i = 0; i < partitions->count; i++) {
        if (partitions->items[i].dev == dev)
            return &partitions->items[i];
    }
    return NULL;
}

const struct partition *partitions__get_by_name(const struct partitions *partitions,
                                                const char *name) {
    for (int i = 0; i < partitions->count; i++) {
        if (strcmp(partitions->items[i].name, name) == 0)
            return &partitions->items[i];
    }
    return NULL;
}

/* ---- clock and kernel probes ---- */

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
        found = word_len > 0 && word_len == name_len && memcmp(word, name, name_len) == 0;
    }
    free(line);
    fclose(f);
    return found;
}

bool is_kernel_module(const char *name) {
    return is_kernel_module_in("/proc/modules", name);
}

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
    char filter_functions[64];
    snprintf(filter_functions, sizeof(filter_functions), "%s/available_filter_functions",
             tracing_dir());
    return kprobe_exists_in(filter_functions, "/proc/kallsyms", name);
}

/* The path of a module's BTF file; false when it does not fit, so that a cut name never
 * names another file. */
static bool module_btf_path(char *path, size_t path_sz, const char *btf_dir, const char *mod) {
    int len = snprintf(path, path_sz, "%s/%s", btf_dir, mod);
    return len >= 0 && (size_t)len < path_sz;
}

int fentry_find_btf_id(struct btf *vmlinux_btf, const char *btf_dir, const char *name,
                       const char *mod) {
    struct btf *module_btf = NULL;
    char path[80];
    if (mod && module_btf_path(path, sizeof(path), btf_dir, mod) && access(path, R_OK) == 0) {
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

bool fentry_try_attach(unsigned int id) {
    char log_buf[4096];
    LIBBPF_OPTS(bpf_prog_load_opts, opts, .expected_attach_type = BPF_TRACE_FENTRY,
                .attach_btf_id = id, .log_buf = log_buf, .log_size = sizeof(log_buf));
    int prog_fd = bpf_prog_load(BPF_PROG_TYPE_TRACING, "test", "GPL", probe_insns,
                                sizeof(probe_insns) / sizeof(probe_insns[0]), &opts);
    if (prog_fd < 0)
        return false;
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
    return id > 0 && fentry_try_attach((unsigned int)id);
}

bool tracepoint_exists_in(const char *tracing_dir, const char *category, const char *event) {
    char path[4096];
    int len = snprintf(path, sizeof(path), "%s/events/%s/%s/format", tracing_dir, category, event);
    if (len < 0 || (size_t)len >= sizeof(path))
        return false;
    return access(path, F_OK) == 0;
}

bool tracepoint_exists(const char *category, const char *event) {
    return tracepoint_exists_in(tracing_dir(), category, event);
}

bool vmlinux_btf_exists(void) {
    struct btf *vmlinux_btf = btf__load_vmlinux_btf();
    if (!vmlinux_btf)
        return false;
    btf__free(vmlinux_btf);
    return true;
}

bool module_btf_exists_in(const char *btf_dir, const char *mod) {
    char path[80];
    if (!mod || !module_btf_path(path, sizeof(path), btf_dir, mod))
        return false;
    return access(path, R_OK) == 0;
}

bool module_btf_exists(const char *mod) {
    return module_btf_exists_in("/sys/kernel/btf", mod);
}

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
    int fd = bpf_map_create(BPF_MAP_TYPE_RINGBUF, NULL, 0, 0, (__u32)getpagesize(), NULL);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

/* ---- histograms ---- */

/* The exact share of width for val / val_max: the product is taken in 64 bits so that large
 * counters do not wrap. */
static void print_stars(unsigned int val, unsigned int val_max, int width) {
    uint64_t shown = val < val_max ? val : val_max;
    int num_stars = (int)(shown * (uint64_t)width / val_max);
    int i;

    for (i = 0; i < num_stars; i++)
        putchar('*');
    for (i = num_stars; i < width; i++)
        putchar(' ');
}

/* Row bounds saturate at the largest 64-bit value: rows from 63 on have no exact bound. */
static uint64_t log2_low(int i) {
    if (i == 0)
        return 0;
    return i < 64 ? UINT64_C(1) << i : UINT64_MAX;
}

static uint64_t log2_high(int i) {
    return i < 63 ? (UINT64_C(1) << (i + 1)) - 1 : UINT64_MAX;
}

void print_log2_hist(unsigned int *vals, int vals_size, const char *val_type) {
    int stars_max = 40, width = 10, idx_max = -1;
    unsigned int val, val_max = 0;
    int i;

    for (i = 0; i < vals_size; i++) {
        val = vals[i];
        if (val > 0)
            idx_max = i;
        if (val > val_max)
            val_max = val;
    }
    if (idx_max < 0)
        return;

    if (idx_max <= 32) {
        printf("%*s%-*s : count    distribution\n", 5, "", 19, val_type);
    } else {
        printf("%*s%-*s : count    distribution\n", 15, "", 29, val_type);
        width = 20;
        stars_max = 20;
    }

    for (i = 0; i <= idx_max; i++) {
        val = vals[i];
        printf("%*llu -> %-*llu : %-8u |", width, (unsigned long long)log2_low(i), width,
               (unsigned long long)log2_high(i), val);
        print_stars(val, val_max, stars_max);
        puts("|");
    }
    /* A histogram is one piece of output: a reader behind a pipe gets it whole and at once. */
    fflush(stdout);
}

void print_linear_hist(unsigned int *vals, int vals_size, int base, int step,
                       const char *val_type) {
    int i, stars_max = 40, idx_min = -1, idx_max = -1;
    unsigned int val, val_max = 0;

    for (i = 0; i < vals_size; i++) {
        val = vals[i];
        if (val > 0) {
            idx_max = i;
            if (idx_min < 0)
                idx_min = i;
        }
        if (val > val_max)
            val_max = val;
    }
    if (idx_max < 0)
        return;

    printf("     %-13s : count     distribution\n", val_type);
    for (i = idx_min; i <= idx_max; i++) {
        val = vals[i];
        if (!val)
            continue;
        /* Row values wrap in 32 bits, computed unsigned so that the wrap is defined. */
        printf("        %-10d : %-8u |",
               (int)((unsigned int)base + (unsigned int)i * (unsigned int)step), val);
        print_stars(val, val_max, stars_max);
        puts("|");
    }
    fflush(stdout);
}
