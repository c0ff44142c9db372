/*
 * Passes each event record or map sample to the processor that set-up has bound, after making sure
 * that it is as long as the columns need. Shorter input is copied into a scratch buffer and filled
 * up with zeros. Until a set-up succeeds, events are dropped and samples give -1. The scratch
 * buffers belong to the exporter and are reused, so calls on one exporter must not overlap.
 */
#include "export_events.hpp"
#include "export_events_internal.hpp"

#include <bpf/btf.h>

#include <cstring>

namespace korvana {

// A name that is not listed here makes set-up warn and print plain key-value lines.
const std::map<std::string, event_exporter::sample_map_type> sample_map_type_map = {
    {"linear_hist", event_exporter::linear_hist},
    {"log2_hist", event_exporter::log2_hist},
};

void event_exporter::btf_dump_deleter::operator()(btf_dump *dumper) const {
    btf_dump__free(dumper);
}

event_exporter::~event_exporter() = default;

void event_exporter::set_export_type(export_format_type type,
                                     std::function<void(void *, const char *)> handler, void *ctx) {
    // Set-up reads the format when it binds a processor, so a change made later has no effect
    // until the next set-up. The handler and its context are read anew for each raw record.
    format = type;
    user_export_event_handler = std::move(handler);
    user_ctx = ctx;
}

void event_exporter::handler_export_events(const char *data, std::size_t size) const {
    if (!data || !internal_event_processor)
        return;
    // The processor gets no length and may read the full record size. With a size of 20, a record
    // of 12 bytes is copied and followed by 8 zeros.
    if (size < event_record_size) {
        std::memcpy(event_copy.data(), data, size);
        std::memset(event_copy.data() + size, 0, event_record_size - size);
        data = event_copy.data();
    }
    internal_event_processor(data);
}

int event_exporter::handler_sample_key_value(std::vector<char> &key_buffer,
                                             std::vector<char> &value_buffer) const {
    if (!internal_sample_map_processor)
        return -1;
    auto padded = [](std::vector<char> &buffer, std::size_t needed,
                     std::vector<char> &copy) -> std::vector<char> & {
        // Long enough buffers are handed on by reference, without a copy.
        if (buffer.size() >= needed)
            return buffer;
        // An empty vector may have a null data pointer, which memcpy must not be given even for 0
        // bytes.
        if (!buffer.empty())
            std::memcpy(copy.data(), buffer.data(), buffer.size());
        std::memset(copy.data() + buffer.size(), 0, needed - buffer.size());
        return copy;
    };
    return internal_sample_map_processor(padded(key_buffer, key_record_size, key_copy),
                                         padded(value_buffer, value_record_size, value_copy));
}

const char *event_exporter::value_of_cpu(const std::vector<char> &value, std::size_t cpu) const {
    if (sample_per_cpu.cpus == 0)
        return value.data();
    // Each CPU's value starts at a multiple of the stride. For CPU 2 with a stride of 16, a buffer
    // of 40 bytes and a record of 16, the start is 32 with 8 bytes left, so those are copied and 8
    // zeros follow. The copy is overwritten by the next call that needs it.
    std::size_t start = cpu * sample_per_cpu.stride;
    if (start <= value.size() && value.size() - start >= value_record_size)
        return value.data() + start;
    std::size_t available = start < value.size() ? value.size() - start : 0;
    if (available)
        std::memcpy(cpu_value_copy.data(), value.data() + start, available);
    if (cpu_value_copy.size() > available)
        std::memset(cpu_value_copy.data() + available, 0, cpu_value_copy.size() - available);
    return cpu_value_copy.data();
}

void event_exporter::raw_event_handler(const char *data) const {
    begin_line();
    if (user_export_event_handler)
        user_export_event_handler(user_ctx, data);
}

int event_exporter::raw_sample_handler(std::vector<char> &, std::vector<char> &value) const {
    // The key is not passed on, and a per-CPU value goes out whole instead of being split by CPU.
    if (user_export_event_handler)
        user_export_event_handler(user_ctx, value.data());
    return 0;
}

} // namespace korvana
