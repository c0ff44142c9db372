#include "streams.h"

#include <stdio.h>
#include <unistd.h>

void korvana_report_format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    korvana_vreport_format(format, args);
    va_end(args);
}

int korvana_vreport_format(const char *format, va_list args) {
    int result = vfprintf(stderr, format, args);
    fflush(stderr);
    return result;
}

void korvana_report_from_signal_handler(const char *text, size_t length) {
    ssize_t ignored = write(STDERR_FILENO, text, length);
    (void)ignored;
}
