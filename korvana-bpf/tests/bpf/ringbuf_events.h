// The record of the ringbuf_events fixture, shared by the BPF program and its user-space
// readers. Only basic C types: the BPF side takes `bool` from vmlinux.h, C from stdbool.h.
#ifndef KORVANA_TESTS_RINGBUF_EVENTS_H
#define KORVANA_TESTS_RINGBUF_EVENTS_H

#if !defined(__cplusplus) && !defined(__VMLINUX_H__)
#include <stdbool.h>
#endif

struct event {
    int pid;
    unsigned int tid;
    long long arg;
    char comm[16];
    char label[16];
    unsigned short tag;
    bool scaled;
    unsigned long long seq;
};

#endif
