/*
 * Turns raw bytes and already dumped text into JSON tokens at the end of the caller's line.
 * Strings are copied in runs, with escapes and replacements between them. Dumped text is tested
 * after it has reached the line: a number or boolean stays as it is, and anything else is taken
 * back through the scratch string and written again as a string.
 */
#include "export_events_json_text.hpp"
#include "export_events_internal.hpp"

#include <charconv>
#include <cstring>

namespace korvana {

namespace {

// RFC 8259 number, or the literals true and false: what JSON takes unquoted.
bool is_json_scalar(const char *text, std::size_t length) {
    if ((length == 4 && std::memcmp(text, "true", 4) == 0) ||
        (length == 5 && std::memcmp(text, "false", 5) == 0))
        return true;
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t begin = i;
        while (i < length && text[i] >= '0' && text[i] <= '9')
            i++;
        return i - begin;
    };
    if (i < length && text[i] == '-')
        i++;
    // A leading zero must stand alone: for "0123" the scan stops after the zero, and the length
    // test at the end refuses the text.
    if (i < length && text[i] == '0')
        i++;
    else if (digits() == 0)
        return false;
    if (i < length && text[i] == '.') {
        i++;
        if (digits() == 0)
            return false;
    }
    if (i < length && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        if (i < length && (text[i] == '+' || text[i] == '-'))
            i++;
        if (digits() == 0)
            return false;
    }
    // Text left over, as in "12 apples", makes the whole no number. Empty text has already failed
    // for want of a digit.
    return i == length;
}

} // namespace

void json_text_writer::string(const char *text, std::size_t length) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    line.push_back('"');
    std::size_t i = 0;
    while (i < length) {
        // Plain printable ASCII goes over in runs.
        std::size_t run = i;
        while (run < length && bytes[run] >= 0x20 && bytes[run] < 0x80 && bytes[run] != '"' &&
               bytes[run] != '\\')
            run++;
        if (run > i) {
            line.append(text + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = bytes[i];
        if (c >= 0x80) {
            std::size_t sequence = utf8_sequence_length(bytes + i, length - i);
            // Only one byte is replaced, so reading resumes at the very next one: e2 82 41 gives
            // two U+FFFD and then the letter A.
            if (sequence == 0) {
                line.append("\\ufffd");
                i++;
            } else {
                line.append(text + i, sequence);
                i += sequence;
            }
            continue;
        }
        i++;
        // Characters with a two-character escape, and the letter that follows the reverse
        // solidus; other control characters take the \u form.
        static const char short_escaped[] = "\"\\\b\f\n\r\t";
        static const char short_escape_letters[] = "\"\\bfnrt";
        if (const void *found = std::memchr(short_escaped, c, sizeof(short_escaped) - 1)) {
            line.push_back('\\');
            line.push_back(short_escape_letters[static_cast<const char *>(found) - short_escaped]);
        } else if (c < 0x20) {
            char escaped[] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xf]};
            line.append(escaped, sizeof(escaped));
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    line.push_back('"');
}

void json_text_writer::number(std::size_t value) {
    char text[24];
    line.append(text, std::to_chars(text, text + sizeof(text), value).ptr);
}

void json_text_writer::quote_unless_scalar(std::size_t start) {
    if (is_json_scalar(line.data() + start, line.size() - start))
        return;
    // The text is copied out first because string() appends to the line it would otherwise be
    // reading from.
    scratch.assign(line, start);
    line.resize(start);
    string(scratch.data(), scratch.size());
}

} // namespace korvana
