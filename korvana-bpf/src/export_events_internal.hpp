// What the exporter's files share with each other and with nobody else: the line's limits,
// the reading of record bytes, the UTF-8 check of both text escapers, and the output checks.
#ifndef KORVANA_EXPORT_EVENTS_INTERNAL_HPP
#define KORVANA_EXPORT_EVENTS_INTERNAL_HPP

#include "export_events.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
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

inline void report(const char *message) {
    std::cerr << message << std::endl;
}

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

} // namespace korvana

#endif
