/* The interface between a WebAssembly module and tolva, for modules written in C.
 *
 * tolva runs a module as a reactor: it calls the module's _initialize once (C constructors run
 * then), then bpf_main once; main and _start are never called. While bpf_main runs, the module
 * drives BPF programs with the three functions below, which tolva offers under the import module
 * "env", and receives the events of a polled program in process_event. All of it happens on one
 * thread: a host function returns before the module runs on, and events arrive only while the
 * module waits in wait_and_poll_bpf. Texts are zero-terminated; addresses are the module's own.
 */
#ifndef TOLVA_MODULE_H
#define TOLVA_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

#define TOLVA_IMPORT(name) __attribute__((import_module("env"), import_name(name)))
#define TOLVA_EXPORT(name) __attribute__((export_name(name)))

/* Opens a JSON package (the text at `package`, up to its first zero byte or `length` bytes) into
 * a new program; nothing is loaded into the kernel yet. Returns the program's id: 0, 1, 2, ... in
 * the order of the calls. A negative result means the package could not be opened (the reason is
 * on standard error); that call uses its id up all the same. After Ctrl-C it returns -1. Does not
 * block. */
TOLVA_IMPORT("create_bpf") int create_bpf(const char *package, unsigned int length);

/* Loads the program into the kernel and attaches it. Returns 0, also for a program that already
 * runs; -1 for an id that create_bpf did not return, a program whose open failed, a load or
 * attach that failed (the reason is on standard error), or after Ctrl-C. Blocks while the kernel
 * verifies the program, then returns. */
TOLVA_IMPORT("run_bpf") int run_bpf(int id);

/* Polls a running program and delivers each of its events to process_event, one at a time, on
 * this thread. Blocks until the polling ends: there is no time-out, and a program that reports
 * no events keeps it waiting. Ctrl-C ends a wait in progress with 0; a failed poll ends it with
 * its negative result. Returns -1 at once for an unknown id, a program that is not running
 * ("ebpf program is not running" on standard error), a wait on the program whose event
 * process_event is handling, or after Ctrl-C. */
TOLVA_IMPORT("wait_and_poll_bpf") int wait_and_poll_bpf(int id);

/* Required. Called once, after _initialize, with tolva's command line for the module as a
 * compact JSON array of strings (the module's location first) and its length in bytes. The text
 * lies in a 1 MiB buffer of the host's: at most 1048575 bytes arrive, the rest is cut. The
 * module's run ends when bpf_main returns; its result is reported to nobody and is not tolva's
 * exit status: call exit(1) (or any status other than 0) to end tolva with status 1. */
TOLVA_EXPORT("bpf_main") int bpf_main(char *arguments, int length);

/* Optional. Called from inside wait_and_poll_bpf for each event of the polled program: `event`
 * is one event as a JSON object and `length` its length in bytes. The text lies in a 4096-byte
 * buffer of the host's that the next event overwrites: copy what must outlive the call; at most
 * 4095 bytes arrive, the rest is cut. `context` is always 0. The result matters only to a
 * program that embeds tolva's host with an event handler of its own: a negative result keeps the
 * event from that handler. Polling goes on either way. */
TOLVA_EXPORT("process_event") int process_event(int context, char *event, int length);

#ifdef __cplusplus
}
#endif

#endif
