// Rendering of a BPF program's events and sampled map entries by the object's BTF: plain text
// with a time column, JSON, key/value rows, log2 histograms, or raw bytes to a handler.
#ifndef KORVANA_EXPORT_EVENTS_HPP
#define KORVANA_EXPORT_EVENTS_HPP

#include "korvana_meta.hpp"
#include "typed_data_parts.hpp"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct btf;
struct btf_dump;
struct btf_type;

// The output form of events. Any value other than json and raw_event reads as plain_text.
enum class export_format_type : std::int32_t {
    plain_text = 0,
    json = 1,
    raw_event = 2,
};

namespace korvana {

// How a per-CPU map's value buffer holds the value of every possible CPU: `cpus` values,
// `stride` bytes apart. No CPUs: the buffer holds one value.
struct per_cpu_values {
    std::size_t cpus = 0;
    std::size_t stride = 0;
};

class event_exporter {
public:
    // One output column of an event, a map key or a map value.
    struct checked_export_member {
        export_types_struct_member_meta meta;
        const btf_type *btf_type_record = nullptr;
        std::uint32_t type_id = 0;
        std::uint32_t bit_offset = 0;
        std::size_t size = 0;
        std::uint32_t bit_size = 0;
        // Where the column's title starts in the plain-text header; rows align to it.
        std::size_t output_header_offset = 0;
        // How the value renders, decided once when the column is built: plain integers are
        // written here in the decimal form the BTF dumper gives them, at a fraction of its cost.
        enum class value_form : std::uint8_t {
            dumped,
            // Dumped part by part: one dump would lose what follows its first char array.
            dumped_in_parts,
            char_array,
            boolean,
            signed_integer,
            unsigned_integer,
        };
        value_form form = value_form::dumped;
    };

    // Builds one output line. Each formatting call appends at most 511 characters and returns
    // what the C formatter returns (the uncut length, or a negative value on failure).
    class sprintf_printer {
    public:
        std::string buffer;

        int vsprintf_event(const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
        int sprintf_event(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
        // As sprintf_event with the limit min(n, 512) bytes, terminating zero included.
        int snprintf_event(std::size_t n, const char *fmt, ...)
            __attribute__((format(printf, 3, 4)));
        // Hands the line to the handler (without a line end), or, when the handler is empty,
        // adds it with a line end to the lines held for standard output, which are written
        // once they fill `output_limit` bytes.
        void export_to_handler_or_print(void *ctx,
                                        const std::function<void(void *, const char *)> &handler);
        // Writes the held lines and flushes standard output; throws std::system_error when
        // standard output refuses them (the lines are dropped then).
        void flush_output();

        // One write per batch of events instead of one per event: a write per line costs
        // more than rendering it, and while the consumer writes the kernel drops events.
        static constexpr std::size_t output_limit = 64 << 10;
        std::string output;
        // An error raised while the BTF dumper printed into the line (the line could not
        // grow), kept until libbpf has returned; the rest of that dump is dropped.
        std::exception_ptr dump_error;
    };

    enum sample_map_type : int {
        log2_hist = 0,
        linear_hist = 1,
        default_kv = 2,
    };

    event_exporter() = default;
    // Bound printers point back at this exporter.
    event_exporter(const event_exporter &) = delete;
    event_exporter &operator=(const event_exporter &) = delete;
    ~event_exporter();

    // Stores the output form, the handler (empty: standard output) and its context for the
    // next set-up; bound printers and columns stay.
    void set_export_type(export_format_type type, std::function<void(void *, const char *)> handler,
                         void *ctx);

    // Set-up for ring-buffer and perf-buffer events: checks the first export type against the
    // BTF, builds its columns (replacing those of an earlier set-up), binds the printer of the
    // stored format and, in plain text, emits the header line. 0, or -1 after a message.
    int check_and_create_export_format(const std::vector<export_types_struct_meta> &export_types,
                                       const btf *btf);

    // Set-up for a sampled map, from its key and value types: builds the key and value
    // columns (replacing those of an earlier set-up), binds the printer of the stored format
    // and display kind and, for key/value rows, emits the header. 0, or -1 after a message.
    // Either set-up unbinds the printer of the other kind. With per-CPU values, key/value rows
    // and JSON lines come one per CPU and name it, a histogram adds the CPUs' counts, and the
    // raw format hands over the whole buffer.
    int check_and_create_key_value_format(std::uint32_t key_type_id, std::uint32_t value_type_id,
                                          map_sample_meta sample_config,
                                          const std::vector<export_types_struct_meta> &export_types,
                                          const btf *btf, per_cpu_values per_cpu = {});

    // Writes the lines held for standard output. The wait loops call it before every wait, so
    // no line is held while the program waits, and when the wait ends. Throws
    // std::system_error when standard output refuses them.
    void flush_output();

    // Renders one event of `size` bytes with the bound printer; nothing when `data` is null or
    // no printer is bound. A record shorter than the exported structure is rendered as if
    // zero-filled to its size, so nothing past the record is read. Both handlers are const: a
    // record changes the rendering state (the line, the held output, scratch), never the
    // set-up.
    void handler_export_events(const char *data, std::size_t size) const;

    // Renders one map entry; the buffers' sizes are the entry's key and value sizes, and
    // shorter buffers are rendered as if zero-filled to the BTF sizes. -1 when no printer is
    // bound, else the printer's result.
    int handler_sample_key_value(std::vector<char> &key_buffer,
                                 std::vector<char> &value_buffer) const;

private:
    // Column set-up (export_events_columns.cpp).
    int check_export_types_btf(const export_types_struct_meta &export_type);
    int check_sample_types_btf(std::uint32_t type_id, std::vector<checked_export_member> &members,
                               const export_types_struct_meta *export_type);
    int check_and_push_export_type_btf(std::uint32_t type_id, std::uint32_t bit_offset,
                                       std::uint32_t bit_size,
                                       std::vector<checked_export_member> &members,
                                       const export_types_struct_member_meta *member_meta);
    void begin_set_up(const std::vector<export_types_struct_meta> &export_types, const btf *btf);
    void setup_btf_dumper();

    // Rendering, shared by the formats (export_events.cpp; one column's value inline in
    // export_events_internal.hpp). Every renderer is const: a record changes only the mutable
    // state below, never the set-up.
    int print_export_member(const char *data, std::size_t offset,
                            const checked_export_member &member, bool quote) const;
    // The value of one CPU in a sampled value buffer (the buffer itself without per-CPU
    // values), zero-filled to the value's layout where the buffer is shorter.
    const char *value_of_cpu(const std::vector<char> &value, std::size_t cpu) const;
    void raw_event_handler(const char *data) const;
    int raw_sample_handler(std::vector<char> &key, std::vector<char> &value) const;

    // The line and its output (export_events_output.cpp).
    void begin_line() const;
    void emit_line() const;
    void emit_header(const std::string &header) const;

    // Plain text (export_events_text.cpp).
    static std::string
    get_plant_text_checked_types_header(std::vector<checked_export_member> &members,
                                        const std::string &prefix);
    void append_time() const;
    void append_cpu_column(std::size_t cpu) const;
    void dump_value_members_to_plant_text(const char *data,
                                          const std::vector<checked_export_member> &members) const;
    void print_export_event_to_plant_text_with_time(const char *data) const;
    int print_sample_event_to_plant_text(std::vector<char> &key, std::vector<char> &value) const;
    int print_sample_event_to_log2_hist(std::vector<char> &key, std::vector<char> &value) const;

    // JSON (export_events_json.cpp).
    void dump_value_members_to_json(const char *data,
                                    const std::vector<checked_export_member> &members) const;
    void print_export_event_to_json(const char *data) const;
    int print_sample_event_to_json(std::vector<char> &key, std::vector<char> &value) const;

    struct btf_dump_deleter {
        void operator()(btf_dump *dumper) const;
    };

    export_format_type format = export_format_type::plain_text;
    std::function<void(void *, const char *)> user_export_event_handler;
    std::function<void(const char *)> internal_event_processor;
    std::function<int(std::vector<char> &, std::vector<char> &)> internal_sample_map_processor;
    std::vector<checked_export_member> checked_export_value_member_types;
    std::vector<checked_export_member> checked_export_key_member_types;
    const btf *exported_btf = nullptr;
    void *user_ctx = nullptr;
    // The const handlers change what is declared mutable and nothing else: the line and the
    // lines held for standard output, the state of dumps, the copies of short records, scratch
    // buffers and the time column. Set-up decides all the rest.
    mutable sprintf_printer printer;
    // A dump changes the dumper's own state behind the pointer and prints into `printer`.
    std::unique_ptr<btf_dump, btf_dump_deleter> btf_dumper;
    mutable typed_data_parts dumped_parts;
    map_sample_meta sample_map_config;
    per_cpu_values sample_per_cpu;
    // Where the CPU column of per-CPU key/value rows starts.
    std::size_t cpu_column_offset = 0;

    // Bytes a record must hold for the columns to be read in place; shorter records are
    // copied into the zero-filled buffers below, which are sized once at set-up.
    std::size_t event_record_size = 0;
    std::size_t key_record_size = 0;
    std::size_t value_record_size = 0;
    mutable std::vector<char> event_copy;
    mutable std::vector<char> key_copy;
    mutable std::vector<char> value_copy;
    mutable std::vector<char> cpu_value_copy;
    // Reused for quoting dumped text in JSON and for aligned histogram counters.
    mutable std::string json_scratch;
    mutable std::vector<unsigned int> hist_slots;
    mutable std::vector<std::uint64_t> hist_totals;
    // The time column of the second in time_column_second, with its blank.
    mutable bool time_column_valid = false;
    mutable std::time_t time_column_second = 0;
    mutable char time_column[40] = "";
    mutable std::size_t time_column_length = 0;
};

// Display kinds of a sampled map by their "type" text.
extern const std::map<std::string, event_exporter::sample_map_type> sample_map_type_map;

} // namespace korvana

#endif
