#include "export_events_internal.hpp"

#include <algorithm>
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
    return i == length;
}

} // namespace

void event_exporter::append_json_string(const char *text, std::size_t length) {
    std::string &out = printer.buffer;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    out.push_back('"');
    std::size_t i = 0;
    while (i < length) {
        // Plain printable ASCII goes over in runs.
        std::size_t run = i;
        while (run < length && bytes[run] >= 0x20 && bytes[run] < 0x80 && bytes[run] != '"' &&
               bytes[run] != '\\')
            run++;
        if (run > i) {
            out.append(text + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = bytes[i];
        if (c >= 0x80) {
            // JSON text is UTF-8: bytes that do not form a character become U+FFFD.
            std::size_t sequence = utf8_sequence_length(bytes + i, length - i);
            if (sequence == 0) {
                out.append("\\ufffd");
                i++;
            } else {
                out.append(text + i, sequence);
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
            out.push_back('\\');
            out.push_back(short_escape_letters[static_cast<const char *>(found) - short_escaped]);
        } else if (c < 0x20) {
            char escaped[] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xf]};
            out.append(escaped, sizeof(escaped));
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

// Dumped text that is not a JSON number or boolean (enum names, pointers, aggregates,
// "<unknown>") becomes a JSON string, so every line stays valid JSON.
void event_exporter::quote_unless_json_scalar(std::size_t start) {
    std::string &out = printer.buffer;
    if (is_json_scalar(out.data() + start, out.size() - start))
        return;
    json_scratch.assign(out, start);
    out.resize(start);
    append_json_string(json_scratch.data(), json_scratch.size());
}

void event_exporter::dump_value_members_to_json(const char *data,
                                                const std::vector<checked_export_member> &members) {
    std::string &line = printer.buffer;
    line.push_back('{');
    for (std::size_t i = 0; i < members.size(); i++) {
        const auto &member = members[i];
        if (member.bit_offset % 8) {
            report("bit offset not supported");
            // The object is closed after the last member rendered, still valid JSON.
            if (line.back() == ',')
                line.pop_back();
            break;
        }
        append_json_string(member.meta.name.data(), member.meta.name.size());
        line.push_back(':');
        print_export_member(data, member.bit_offset / 8, member, true);
        if (i + 1 < members.size())
            line.push_back(',');
    }
    line.push_back('}');
}

void event_exporter::print_export_event_to_json(const char *data) {
    begin_line();
    dump_value_members_to_json(data, checked_export_value_member_types);
    emit_line();
}

int event_exporter::print_sample_event_to_json(std::vector<char> &key, std::vector<char> &value) {
    std::size_t rows = std::max<std::size_t>(sample_per_cpu.cpus, 1);
    for (std::size_t cpu = 0; cpu < rows; cpu++) {
        begin_line();
        printer.sprintf_event("{\"key\":");
        dump_value_members_to_json(key.data(), checked_export_key_member_types);
        if (sample_per_cpu.cpus)
            printer.sprintf_event(",\"cpu\":%zu", cpu);
        printer.sprintf_event(",\"value\":");
        dump_value_members_to_json(value_of_cpu(value, cpu), checked_export_value_member_types);
        printer.sprintf_event("}");
        emit_line();
    }
    return 0;
}

} // namespace korvana
