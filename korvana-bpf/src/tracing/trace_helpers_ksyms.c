/* The kernel symbol table: /proc/kallsyms read once, looked up by address and by name. */
#define _GNU_SOURCE
#include "trace_helpers_internal.h"
#include "tracing/trace_helpers.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Parses kernel symbols into two growing buffers, the entries and one block of names, and sorts
   the entries by address for a binary search. While loading, an entry holds its name as an offset
   into the block; ksyms__load_file turns the offsets into pointers before it sorts, because this
   comparison reads the names when addresses are equal. Lookups return pointers into the table,
   which end with ksyms__free. */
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
        /* Both buffers grow by a third: 1024 full entries become 1365. A failed realloc leaves the
           old buffer in place for ksyms__free. */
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
        /* The module name at the end of a line is optional: when it is missing the skipped
           conversion fails, but the count is still 3. */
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

/* Finds the last entry at or below addr. With entries at 100, 200 and 300, address 250 narrows to
   1..2 and then to entry 1. There are no sizes here, so an address far past the last symbol still
   maps to it. */
const struct ksym *ksyms__map_addr(const struct ksyms *ksyms, unsigned long addr) {
    int lo = 0;
    int hi = ksyms->count - 1;
    while (lo < hi) {
        /* Rounded up, since lo = mid would otherwise never advance when two entries remain. */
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

/* Scans linearly because the table is sorted by address; of several symbols with one name, the
   lowest address wins. */
const struct ksym *ksyms__get_symbol(const struct ksyms *ksyms, const char *name) {
    for (int i = 0; i < ksyms->count; i++) {
        if (strcmp(ksyms->entries[i].name, name) == 0)
            return &ksyms->entries[i];
    }
    return NULL;
}
