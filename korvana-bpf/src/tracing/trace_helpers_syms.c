/* The process symbol resolver: the executable mappings of a process, each file's ELF symbols
 * loaded on the first lookup in it (the vDSO through a copy of its image), and a cache of
 * resolvers by process. */
#define _GNU_SOURCE
#include "trace_helpers_internal.h"
#include "tracing/trace_helpers.h"
#include "tracing/uprobe_helpers.h"
#include "uprobe_helpers_internal.h"

#include <bpf/btf.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Turns an address in a process into a symbol in two steps: syms__find_dso picks the mapping and
   converts the address to the file's own address space, then dso__find_sym searches that file's
   sorted symbols, loading them when there are none yet. Loading runs in a fixed order: collect
   symbols with names as offsets, turn the offsets into pointers, sort, and build the reach index.
   Lookups write to the shared table, so even a query changes state. Symbols and file names handed
   out belong to the resolver, or to the cache that holds it. */
bool is_file_backed(const char *mapname) {
    /* Prefixes are compared over len characters, so len must match the text; "[stack" has no
       closing bracket and therefore also covers "[stack:1234]". "[vdso]" is not in the list and
       passes, as it has symbols to load. */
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
    /* An anonymous mapping has an empty name. */
    if (!*mapname)
        return false;
    for (size_t i = 0; i < sizeof(not_files) / sizeof(not_files[0]); i++) {
        if (strncmp(mapname, not_files[i].prefix, not_files[i].len) == 0)
            return false;
    }
    return true;
}

/* Orders by start and then by name. The binary search and the reach index both depend on this
   order, and the names must already be real pointers. */
int sym_cmp(const void *a, const void *b) {
    const struct sym *s1 = a;
    const struct sym *s2 = b;
    if (s1->start != s2->start)
        return s1->start < s2->start ? -1 : 1;
    return strcmp(s1->name, s2->name);
}

/* Drops everything loaded for the file but keeps its name and type. The pointers are cleared so
   that syms__free can release the same dso again after a failed load. */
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

/* Gives one dso per file name, however many mappings the file has. Adding one may move the array,
   so a dso pointer obtained earlier must not be kept across this call. */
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
    /* The new slot is not counted yet, so what was allocated for it has to be freed here;
       syms__free would not reach it. */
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

/* Finds where .text lies in memory and in the file. The difference between the two is what
   syms__find_dso adds to turn a file offset into a symbol address. */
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
    /* The vDSO has no file to open. Its text values stay 0, so its addresses become plain offsets
       into the image. */
    if (strcmp(dso->name, "[vdso]") == 0) {
        dso->type = dso_type_vdso;
        return;
    }
    /* Set before the file is opened, so that each failure below leaves a type for which
       dso__find_sym loads nothing. */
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
        /* The last conversion takes the rest of the line with its leading blanks. The kernel
           leaves a blank after the inode even when there is no name, so anonymous mappings also
           give 8. */
        int ret = fscanf(f, "%lx-%lx %4s %lx %lx:%lx %lu%4095[^\n]", &start, &end, perm, &file_off,
                         &dev_major, &dev_minor, &inode, rest);
        if (ret == EOF && feof(f) && !ferror(f))
            break;
        if (ret != 8)
            goto err;
        /* The third permission letter is the execute bit, as in "r-xp"; other mappings hold no
           code to resolve. */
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

/* The table is a snapshot: libraries the process maps later are not in it. */
struct syms *syms__load_pid(int tgid) {
    char fname[128];
    snprintf(fname, sizeof(fname), "/proc/%ld/maps", (long)tgid);
    return syms__load_file(fname);
}

static int dso__add_sym(struct dso *dso, const char *name, const GElf_Sym *elf_sym) {
    /* A name already in the store gives its existing offset, so repeated names take no extra room. */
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

/* Collects the named symbols with a nonzero value from each table that next_symbol_table yields,
   whatever their type. On -1 the dso is left half filled, with names still as offsets, and the
   caller must release it. */
static int dso__read_symbols(struct dso *dso, Elf *e) {
    Elf_Scn *scn = NULL;
    GElf_Shdr shdr;
    while ((scn = next_symbol_table(e, scn, &shdr))) {
        Elf_Data *data = NULL;
        while ((data = elf_getdata(scn, data))) {
            if (shdr.sh_entsize == 0 || data->d_size % shdr.sh_entsize != 0)
                return -1;
            size_t count = data->d_size / shdr.sh_entsize;
            /* gelf_getsym takes an int index, hence the bound. */
            for (size_t i = 0; i < count && i <= INT_MAX; i++) {
                GElf_Sym elf_sym;
                if (!gelf_getsym(data, (int)i, &elf_sym))
                    continue;
                const char *name = elf_strptr(e, shdr.sh_link, elf_sym.st_name);
                /* A value of 0 marks mostly undefined symbols, such as imports, which have no
                   address in this file. */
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
    /* Holds the descriptor for close_elf in both cases: the one passed in, or the one open_elf
       reports. */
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
    /* The store no longer grows, so pointers into it now hold. This must come before
       dso__index_symbols, whose sort compares names, and the store must live as long as the
       symbols. */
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
    /* Running maximum of last bytes. Symbols A at 100 with size 100, B at 120 with size 10 and C
       at 150 with size 10 end at 199, 129 and 159, so the reach is 199 for all three. It never
       falls along the array, which lets a backward search stop early. */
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

/* Copies the vDSO of the calling process into a temporary file, so that libelf can read it through
   a descriptor. The caller owns the descriptor returned; -1 means that there is no image. */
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
        /* The skipped fields do not count, so a full line gives 3; the end of the file or a line
           of another form ends the search. */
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
    /* The addresses come from this process's own maps, so the image can be read straight from
       memory. */
    memcpy(image, (const void *)start, size);

    char tmpfile[128];
    snprintf(tmpfile, sizeof(tmpfile), "/tmp/libbpf_%ld_vdso_image_XXXXXX", pid);
    int fd = mkostemp(tmpfile, O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "failed to create temp file: %s\n", strerror(errno));
        free(image);
        return -1;
    }
    /* Removing the name while the file is open makes the file vanish with its last descriptor. A
       failure here is reported but does not spoil the image. */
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
            /* The test of fd must come first: a negative one would make the loader try to open
               "[vdso]" as a file name. */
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
        /* Rounded up so that lo = mid makes progress when two symbols remain. An empty table skips
           the loop with hi at -1 and fails the check after it. */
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
        /* Walks back while some symbol up to i still reaches the offset. With A, B and C at 100,
           120 and 150, sized 100, 10 and 10, offset 170 starts at C, passes B and is found in A.
           Offset 250 lies beyond the reach of 199, so the loop ends at once. The subtraction
           cannot wrap, as no start here is above the offset. */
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
    /* Written into the shared entry: a later lookup of the same symbol overwrites it, so a caller
       must read it before then. */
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
            /* For example, address 0x7250 in a range starting at 0x7000 with file offset 0x1000
               lies at file offset 0x1250. With .text at address 0x2100 and offset 0x1100, the
               symbol address is 0x2250. Fixed-address executables run where they were linked, so
               their addresses need no change. */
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

/* Both outputs are set as soon as a mapping is found, so they can be valid although the result is
   NULL; without a mapping they are left untouched. The name belongs to the resolver and must not
   be freed. */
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

/* The size hint is ignored, since the cache grows by one entry per new process. */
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

/* Loads a process on its first request and keeps the result. A failed load is kept too: later
   calls for that tgid return NULL without trying again. The resolvers are separate allocations, so
   those already handed out stay valid when the entries move, until syms_cache__free. */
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
