/*
 * Carries text from the formatting calls to its destination. Pieces gather in the printer's line
 * buffer, which begin_line empties and emit_line hands to the user's handler or, without one, adds
 * to a batch. The batch goes to standard output when it reaches output_limit or on flush_output,
 * so code that prints there by other means must flush first to keep the order. A failed write
 * surfaces as std::system_error from the flush.
 */
#include "export_events_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace korvana {

void check_standard_output() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return;
    // errno is saved before a further library call can change it. Clearing the stream's error
    // flag, which otherwise stays set, keeps a later check from reporting this failure again.
    int error = errno;
    std::clearerr(stdout);
    throw std::system_error(error, std::generic_category(), "cannot write to standard output");
}

namespace {

// True when every conversion of fmt is %s, %d, %u or one of the latter with l or ll: the
// formats in which the BTF dumper prints integers, enum names and separators.
bool only_plain_conversions(const char *fmt) {
    for (const char *p = fmt; *p; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == 's')
            continue;
        if (*p == 'l' && *++p == 'l')
            p++;
        // Widths, flags, %x, %% and a lone % at the end all fail here and leave the format to
        // vsnprintf.
        if (*p != 'd' && *p != 'u')
            return false;
    }
    return true;
}

// What vsnprintf into a 512-byte buffer appends and returns for a format that passed
// only_plain_conversions, without the cost of a C formatter call: one such call per dumped
// value would cost more than the rest of the row.
int append_plain_conversions(std::string &out, const char *fmt, va_list args) {
    std::size_t start = out.size();
    std::size_t total = 0;
    // Counts the full length but appends no more than 511 bytes in all, as vsnprintf would: with
    // 500 counted, a piece of 20 adds 11 bytes and brings the total to 520.
    auto put = [&](const char *text, std::size_t length) {
        if (length && total < format_limit - 1)
            out.append(text, std::min(length, format_limit - 1 - total));
        total += length;
    };
    char digits[24];
    auto put_number = [&](auto number) {
        auto end = std::to_chars(digits, digits + sizeof(digits), number).ptr;
        put(digits, static_cast<std::size_t>(end - digits));
    };
    for (const char *p = fmt; *p;) {
        if (*p != '%') {
            const char *run_end = std::strchr(p, '%');
            std::size_t run = run_end ? static_cast<std::size_t>(run_end - p) : std::strlen(p);
            put(p, run);
            p += run;
            continue;
        }
        p++;
        int longs = 0;
        while (*p == 'l') {
            longs++;
            p++;
        }
        char conversion = *p++;
        if (conversion == 's') {
            const char *text = va_arg(args, const char *);
            if (!text)
                text = "(null)";
            put(text, std::strlen(text));
        } else if (conversion == 'd') {
            // Each argument must be read with exactly the type its length modifier names, or the
            // arguments after it would be misread.
            if (longs == 0)
                put_number(va_arg(args, int));
            else if (longs == 1)
                put_number(va_arg(args, long));
            else
                put_number(va_arg(args, long long));
        } else {
            if (longs == 0)
                put_number(va_arg(args, unsigned int));
            else if (longs == 1)
                put_number(va_arg(args, unsigned long));
            else
                put_number(va_arg(args, unsigned long long));
        }
    }
    // A length that int cannot hold is an error, so the text already appended is taken back.
    if (total > INT_MAX) {
        out.resize(start);
        return -1;
    }
    return static_cast<int>(total);
}

} // namespace

int event_exporter::sprintf_printer::vsprintf_event(const char *fmt, va_list args) {
    if (only_plain_conversions(fmt))
        return append_plain_conversions(buffer, fmt, args);
    char formatted[format_limit];
    int result = std::vsnprintf(formatted, sizeof(formatted), fmt, args);
    if (result < 0)
        return result;
    // The result may exceed what the array holds, since it counts the uncut text; strlen gives the
    // part that was kept.
    buffer.append(formatted, std::strlen(formatted));
    return result;
}

int event_exporter::sprintf_printer::sprintf_event(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int result = vsprintf_event(fmt, args);
    va_end(args);
    return result;
}

int event_exporter::sprintf_printer::snprintf_event(std::size_t n, const char *fmt, ...) {
    char formatted[format_limit];
    va_list args;
    va_start(args, fmt);
    int result = std::vsnprintf(formatted, std::min(n, sizeof(formatted)), fmt, args);
    va_end(args);
    // With n of zero vsnprintf writes nothing, not even the terminating zero, so the array must
    // not be read.
    if (result < 0 || n == 0)
        return result;
    buffer.append(formatted, std::strlen(formatted));
    return result;
}

void event_exporter::sprintf_printer::export_to_handler_or_print(
    void *ctx, const std::function<void(void *, const char *)> &handler) {
    // The handler gets the line without a newline, as a pointer into the buffer that the next line
    // reuses; it must copy what it wants to keep.
    if (handler) {
        handler(ctx, buffer.c_str());
        return;
    }
    // The batch is below output_limit before each append, so a line shorter than line_reserve fits
    // with its newline and causes no reallocation.
    if (output.capacity() < output_limit + line_reserve)
        output.reserve(output_limit + line_reserve);
    output.append(buffer);
    output.push_back('\n');
    if (output.size() >= output_limit)
        flush_output();
}

void event_exporter::sprintf_printer::flush_output() {
    if (output.empty())
        return;
    std::fwrite(output.data(), 1, output.size(), stdout);
    // Emptied before the check, which may throw, so that a failed batch is not written a second
    // time. A short fwrite is noticed through the stream's error flag.
    output.clear();
    check_standard_output();
}

void event_exporter::flush_output() {
    printer.flush_output();
}

void event_exporter::begin_line() const {
    printer.buffer.reserve(line_reserve);
    printer.buffer.clear();
}

void event_exporter::emit_line() const {
    printer.export_to_handler_or_print(user_ctx, user_export_event_handler);
}

void event_exporter::emit_header(const std::string &header) const {
    begin_line();
    // The header is passed as an argument, not as the format, so a % in it stays plain text.
    printer.sprintf_event("%s", header.c_str());
    emit_line();
}

} // namespace korvana
