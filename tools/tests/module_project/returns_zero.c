// A module that does nothing: it only has to build.
__attribute__((export_name("bpf_main"))) int bpf_main(char *text, int length) {
    (void)text;
    (void)length;
    return 0;
}
