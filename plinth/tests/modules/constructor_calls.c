// A reactor whose C constructor, run by _initialize before the host has set the module up,
// calls a host function.
#define IMPORT(name) __attribute__((import_module("env"), import_name(name)))
#define EXPORT(name) __attribute__((export_name(name)))

IMPORT("run_bpf") int run_bpf(int id);

static int seen = 1;

__attribute__((constructor)) static void run_early(void) {
    seen = run_bpf(0);
}

EXPORT("bpf_main") int bpf_main(char *text, int length) {
    (void)text;
    (void)length;
    return seen;
}
