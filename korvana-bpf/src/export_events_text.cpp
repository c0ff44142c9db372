#include "export_events_internal.hpp"

#include "tracing/trace_helpers.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>
#include <limits>

namespace korvana {

namespace {

// A cell starts under its title while the line is still shorter than the title's offset, and
// after one blank once an earlier cell has run into it.
void start_cell(std::string &line, std::size_t offset) {
    if (line.size() < offset)
        line.append(offset - line.size(), ' ');
    else
        line.push_back(' ');
}

} // namespace

// Plain text reaches a terminal: control characters (C0, DEL and the C1 range of UTF-8) and
// bytes that form no UTF-8 character become escapes, so that a file or command name can neither
// drive root's terminal nor start a line of its own. \n, \t and \r keep their short forms;
// every other such byte is \xNN. Printable ASCII goes over in runs.
void append_terminal_safe(std::string &out, const char *text, std::size_t length) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    std::size_t i = 0;
    while (i < length) {
        std::size_t run = i;
        while (run < length && bytes[run] >= 0x20 && bytes[run] < 0x7f)
            run++;
        if (run > i) {
            out.append(text + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = bytes[i];
        if (c >= 0x80) {
            // U+0080 to U+009F, encoded c2 80 to c2 9f, are the C1 controls; their second byte
            // is then escaped on its own, as no character starts with it.
            std::size_t sequence = utf8_sequence_length(bytes + i, length - i);
            if (sequence != 0 && !(c == 0xc2 && bytes[i + 1] < 0xa0)) {
                out.append(text + i, sequence);
                i += sequence;
                continue;
            }
        }
        i++;
        if (c == '\n') {
            out.append("\\n");
        } else if (c == '\t') {
            out.append("\\t");
        } else if (c == '\r') {
            out.append("\\r");
        } else {
            char escaped[] = {'\\', 'x', hex_digits[c >> 4], hex_digits[c & 0xf]};
            out.append(escaped, sizeof(escaped));
        }
    }
}

std::string
event_exporter::get_plant_text_checked_types_header(std::vector<checked_export_member> &members,
                                                    const std::string &prefix) {
    std::string header = prefix;
    for (auto &member : members) {
        member.output_header_offset = header.size();
        for (char c : member.meta.name)
            header.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        if (member.meta.name.size() < 6)
            header.append(6 - member.meta.name.size(), ' ');
        header.append("  ");
    }
    return header;
}

void event_exporter::append_time() const {
    // The text changes once a second: it is formatted then, not for every row.
    std::time_t now = std::time(nullptr);
    if (!time_column_valid || now != time_column_second) {
        std::tm local{};
        char text[32] = "";
        if (localtime_r(&now, &local))
            std::strftime(text, sizeof(text), "%H:%M:%S", &local);
        int length = std::snprintf(time_column, sizeof(time_column), "%-8s ", text);
        time_column_length =
            length < 0 ? 0 : std::min<std::size_t>(length, sizeof(time_column) - 1);
        time_column_second = now;
        time_column_valid = true;
    }
    printer.buffer.append(time_column, time_column_length);
}

void event_exporter::dump_value_members_to_plant_text(
    const char *data, const std::vector<checked_export_member> &members) const {
    for (const auto &member : members) {
        start_cell(printer.buffer, member.output_header_offset);
        if (member.bit_offset % 8) {
            report("bit offset not supported");
            return;
        }
        print_export_member(data, member.bit_offset / 8, member, false);
    }
}

void event_exporter::append_cpu_column(std::size_t cpu) const {
    start_cell(printer.buffer, cpu_column_offset);
    char text[24];
    printer.buffer.append(text, std::to_chars(text, text + sizeof(text), cpu).ptr);
}

void event_exporter::print_export_event_to_plant_text_with_time(const char *data) const {
    begin_line();
    append_time();
    dump_value_members_to_plant_text(data, checked_export_value_member_types);
    emit_line();
}

int event_exporter::print_sample_event_to_plant_text(std::vector<char> &key,
                                                     std::vector<char> &value) const {
    // One row for each CPU's value of a per-CPU map, one row otherwise.
    std::size_t rows = std::max<std::size_t>(sample_per_cpu.cpus, 1);
    for (std::size_t cpu = 0; cpu < rows; cpu++) {
        begin_line();
        append_time();
        dump_value_members_to_plant_text(key.data(), checked_export_key_member_types);
        if (sample_per_cpu.cpus)
            append_cpu_column(cpu);
        dump_value_members_to_plant_text(value_of_cpu(value, cpu),
                                         checked_export_value_member_types);
        emit_line();
    }
    return 0;
}

int event_exporter::print_sample_event_to_log2_hist(std::vector<char> &key,
                                                    std::vector<char> &value) const {
    begin_line();
    printer.sprintf_event("key = ");
    dump_value_members_to_plant_text(key.data(), checked_export_key_member_types);
    printer.sprintf_event("\n");
    const checked_export_member *slots = nullptr;
    std::size_t cpus = std::max<std::size_t>(sample_per_cpu.cpus, 1);
    for (const auto &member : checked_export_value_member_types) {
        if (member.bit_offset % 8) {
            report("bit offset not supported");
            return -1;
        }
        if (member.meta.name == "slots") {
            slots = &member;
            continue;
        }
        for (std::size_t cpu = 0; cpu < cpus; cpu++) {
            if (sample_per_cpu.cpus)
                printer.sprintf_event("%s (CPU %zu) = ", member.meta.name.c_str(), cpu);
            else
                printer.sprintf_event("%s = ", member.meta.name.c_str());
            print_export_member(value_of_cpu(value, cpu), member.bit_offset / 8, member, false);
            printer.sprintf_event("\n");
        }
    }
    emit_line();
    if (!slots) {
        report("slots not found.");
        return -1;
    }
    // The counters may sit at any byte offset: read them into aligned storage. A per-CPU map's
    // counts are added over the CPUs, as a histogram of all calls shows them.
    std::size_t count = std::min<std::size_t>(slots->size / sizeof(unsigned int), INT_MAX);
    hist_totals.assign(count, 0);
    for (std::size_t cpu = 0; cpu < cpus; cpu++) {
        const char *counters = value_of_cpu(value, cpu) + slots->bit_offset / 8;
        for (std::size_t i = 0; i < count; i++)
            hist_totals[i] += read_as<unsigned int>(counters + i * sizeof(unsigned int));
    }
    hist_slots.resize(count);
    for (std::size_t i = 0; i < count; i++)
        hist_slots[i] = static_cast<unsigned int>(
            std::min<std::uint64_t>(hist_totals[i], std::numeric_limits<unsigned int>::max()));
    // The histogram is printed straight to standard output: the lines before it go first.
    printer.flush_output();
    print_log2_hist(hist_slots.data(), static_cast<int>(count), sample_map_config.unit.c_str());
    check_standard_output();
    return 0;
}

} // namespace korvana
