/*
 * Renders records as JSON, one object to a line, in the printer's shared line buffer. An event
 * line is the plain object of its value members; a sampled-map line nests two such objects.
 * begin_line and emit_line belong to the callers, so the member dumper serves for a whole line and
 * for a nested object alike.
 */
#include "export_events_internal.hpp"
#include "export_events_json_text.hpp"

#include <algorithm>

namespace korvana {

void event_exporter::dump_value_members_to_json(
    const char *data, const std::vector<checked_export_member> &members) const {
    json_text_writer json(printer.buffer, json_scratch);
    json.begin_object();
    for (const auto &member : members) {
        // Members are read from whole bytes: bit offset 16 becomes byte 2, while 12 leaves a
        // remainder of 4 and ends the object.
        if (member.bit_offset % 8) {
            report("bit offset not supported");
            // The object is closed after the last member rendered, still valid JSON.
            break;
        }
        json.member_name(member.meta.name);
        print_export_member(data, member.bit_offset / 8, member, true);
    }
    json.end_object();
}

void event_exporter::print_export_event_to_json(const char *data) const {
    begin_line();
    dump_value_members_to_json(data, checked_export_value_member_types);
    emit_line();
}

int event_exporter::print_sample_event_to_json(std::vector<char> &key,
                                               std::vector<char> &value) const {
    // The writer holds only references, so the one made for each nested object continues this same
    // line.
    json_text_writer json(printer.buffer, json_scratch);
    // One line for each CPU's value of a per-CPU map, naming the CPU; one line otherwise.
    std::size_t rows = std::max<std::size_t>(sample_per_cpu.cpus, 1);
    for (std::size_t cpu = 0; cpu < rows; cpu++) {
        begin_line();
        json.begin_object();
        json.member_name("key");
        dump_value_members_to_json(key.data(), checked_export_key_member_types);
        if (sample_per_cpu.cpus) {
            json.member_name("cpu");
            json.number(cpu);
        }
        json.member_name("value");
        dump_value_members_to_json(value_of_cpu(value, cpu), checked_export_value_member_types);
        json.end_object();
        emit_line();
    }
    return 0;
}

} // namespace korvana
