/* The program's diagnostics on standard error, the one way there for what is not output of its
 * own (events, histograms, help and version texts). C callers and lines formatted as printf
 * does use these; streams.hpp adds the C++ side. */
#ifndef KORVANA_STREAMS_H
#define KORVANA_STREAMS_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A diagnostic on standard error, formatted as printf does and written at once; the format
 * holds any line end. */
void korvana_report_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The same from a va_list; returns what vfprintf returns (libbpf's callback passes it on). */
int korvana_vreport_format(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
/* A diagnostic on standard error from a signal handler: one write(2), async-signal-safe. */
void korvana_report_from_signal_handler(const char *text, size_t length);

#ifdef __cplusplus
}
#endif

#endif
