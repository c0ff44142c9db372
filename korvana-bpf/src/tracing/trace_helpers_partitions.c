/* The block-device partitions of /proc/partitions, looked up by device number and by name. */
#define _GNU_SOURCE
#include "trace_helpers_internal.h"
#include "tracing/trace_helpers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reads the partition list into an array that grows by one entry per line, then answers lookups by
   scanning it in file order. A line that starts with a blank but does not parse, or a failed
   allocation, discards the whole table. Returned entries belong to the table and last until
   partitions__free. */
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
        /* The count rises after the name is stored, so on an error partitions__free visits
           complete entries and never an unset name. */
        items[partitions->count].name = strdup(name);
        if (!items[partitions->count].name)
            goto err;
        /* The minor takes the low 20 bits, as in the kernel's own device numbers: 8:1 becomes
           8388609. A caller of partitions__get_by_dev must pack its number the same way. */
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

/* The comparison is exact and on the bare name as listed, without a /dev/ prefix. */
const struct partition *partitions__get_by_name(const struct partitions *partitions,
                                                const char *name) {
    for (int i = 0; i < partitions->count; i++) {
        if (strcmp(partitions->items[i].name, name) == 0)
            return &partitions->items[i];
    }
    return NULL;
}
