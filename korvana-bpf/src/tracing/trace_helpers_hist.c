/* The histogram printers: counters as log2 or linear buckets with a star bar on standard
 * output. */
#define _GNU_SOURCE
#include "tracing/trace_helpers.h"

#include <stdint.h>
#include <stdio.h>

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
