// What the exporter's files share with each other and with nobody else: the line's limits,
// the reading of record bytes, the UTF-8 check of both text escapers, the output checks and the
// rendering of one column's value.
#ifndef KORVANA_EXPORT_EVENTS_INTERNAL_HPP
#define KORVANA_EXPORT_EVENTS_INTERNAL_HPP

#include "export_events.hpp"
#include "export_events_json_text.hpp"
#include "streams.hpp"

#include <bpf/btf.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace korvana {

// Room reserved for one line, and the bound of one formatting call, terminating zero included.
inline constexpr std::size_t line_reserve = 2048;
inline constexpr std::size_t format_limit = 512;

// The time column's title, which the plain-text headers of events and key/value rows start with.
inline constexpr char time_header[] = "TIME     ";

inline constexpr char hex_digits[] = "0123456789abcdef";

// Raises, once libbpf has returned, an error that its dump met in the print callback.
inline void rethrow_dump_error(event_exporter::sprintf_printer &printer) {
    if (printer.dump_error)
        std::rethrow_exception(std::exchange(printer.dump_error, nullptr));
}

// Output into a closed pipe (with SIGPIPE ignored) goes nowhere: the wait ends instead of
// polling on. Throws std::system_error when standard output has failed.
void check_standard_output();

// Record bytes carry no alignment promise.
template <typename T> T read_as(const char *bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// The whole-byte integer of `size` bytes (1, 2, 4 or 8) at `bytes`, widened to 64 bits.
template <bool is_signed> auto read_integer(const char *bytes, std::size_t size) {
    using wide = std::conditional_t<is_signed, std::int64_t, std::uint64_t>;
    switch (size) {
    case 1:
        return static_cast<wide>(
            read_as<std::conditional_t<is_signed, std::int8_t, std::uint8_t>>(bytes));
    case 2:
        return static_cast<wide>(
            read_as<std::conditional_t<is_signed, std::int16_t, std::uint16_t>>(bytes));
    case 4:
        return static_cast<wide>(
            read_as<std::conditional_t<is_signed, std::int32_t, std::uint32_t>>(bytes));
    default:
        return read_as<wide>(bytes);
    }
}

// Length of the well-formed UTF-8 sequence at text, or 0 when it is not one.
inline std::size_t utf8_sequence_length(const unsigned char *text, std::size_t available) {
    unsigned char lead = text[0];
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (available < length || text[1] < low || text[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; i++)
        if (text[i] < 0x80 || text[i] > 0xbf)
            return 0;
    return length;
}

// Appends text for a terminal: control characters and bytes that form no UTF-8 character
// become escapes (export_events_text.cpp).
void append_terminal_safe(std::string &out, const char *text, std::size_t length);

// One column's value by its form, for both renderers. Defined here so that each takes it into
// its row loop: a call per column costs a plain-text row several percent.
inline int event_exporter::print_export_member(const char *data, std::size_t offset,
                                               const checked_export_member &member,
                                               bool quote) const {
    using form = checked_export_member::value_form;
    const char *value = data + offset;
    json_text_writer json(printer.buffer, json_scratch);
    if (member.form == form::signed_integer || member.form == form::unsigned_integer) {
        char text[24];
        std::to_chars_result written =
            member.form == form::signed_integer
                ? std::to_chars(text, text + sizeof(text), read_integer<true>(value, member.size))
                : std::to_chars(text, text + sizeof(text), read_integer<false>(value, member.size));
        printer.buffer.append(text, written.ptr);
        return static_cast<int>(written.ptr - text);
    }
    if (member.form == form::char_array) {
        // A column of no size holds no text (and would wrap the limit).
        std::size_t length =
            member.size ? strnlen(value, std::min(member.size, format_limit) - 1) : 0;
        if (quote)
            json.string(value, length);
        else
            append_terminal_safe(printer.buffer, value, length);
        return static_cast<int>(length);
    }
    if (member.form == form::boolean) {
        printer.buffer.append(value[0] ? "true" : "false");
        return value[0] ? 4 : 5;
    }

    std::size_t start = printer.buffer.size();
    int result = -1;
    if (btf_dumper) {
        btf_dump_type_data_opts opts{};
        opts.sz = sizeof(opts);
        opts.indent_str = nullptr;
        opts.indent_level = 0;
        opts.compact = true;
        opts.skip_names = true;
        opts.emit_zeroes = true;
        result = member.form == form::dumped_in_parts
                     ? dumped_parts.dump(btf_dumper.get(), opts, member.type_id, value, member.size,
                                         printer.buffer)
                     : btf_dump__dump_type_data(btf_dumper.get(), member.type_id, value,
                                                member.size, &opts);
        rethrow_dump_error(printer);
    }
    if (result < 0)
        printer.sprintf_event("<unknown>");
    if (quote)
        json.quote_unless_scalar(start);
    return result;
}

} // namespace korvana

#endif
