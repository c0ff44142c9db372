#include "export_events.hpp"
#include "c_type_table.hpp"
#include "export_events_limits.hpp"

#include "trace_helpers.h"

#include <bpf/btf.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <system_error>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace korvana {

const std::map<std::string, event_exporter::sample_map_type> sample_map_type_map = {
    {"linear_hist", event_exporter::linear_hist},
    {"log2_hist", event_exporter::log2_hist},
};

namespace {

// Pieces that the BTF dumper prints land in the exporter's current line. libbpf calls this
// from its C frames, which an exception must not unwind: an error is kept for the caller.
void btf_dump_event_printf(void *ctx, const char *fmt, va_list args)
    __attribute__((format(printf, 2, 0)));

void btf_dump_event_printf(void *ctx, const char *fmt, va_list args) {
    auto *printer = static_cast<event_exporter::sprintf_printer *>(ctx);
    if (printer->dump_error)
        return;
    try {
        printer->vsprintf_event(fmt, args);
    } catch (...) {
        printer->dump_error = std::current_exception();
    }
}

// Raises, once libbpf has returned, an error that its dump met in the print callback.
void rethrow_dump_error(event_exporter::sprintf_printer &printer) {
    if (printer.dump_error)
        std::rethrow_exception(std::exchange(printer.dump_error, nullptr));
}

// Output into a closed pipe (with SIGPIPE ignored) goes nowhere: the wait ends instead of
// polling on.
void check_standard_output() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return;
    int error = errno;
    std::clearerr(stdout);
    throw std::system_error(error, std::generic_category(), "cannot write to standard output");
}

// The form of a column's value: the type text picks char arrays and booleans, and the BTF
// type, past typedefs and qualifiers, picks whole-byte integers of 1 to 8 bytes and values that
// the dumper must print in parts.
event_exporter::checked_export_member::value_form value_form_of(const btf *types,
                                                                typed_data_parts &parts,
                                                                std::uint32_t type_id,
                                                                const std::string &type_text) {
    using form = event_exporter::checked_export_member::value_form;
    switch (c_column_type_of(type_text)) {
    case c_type::c_char_array:
        return form::char_array;
    case c_type::c_bool:
        return form::boolean;
    default:
        break;
    }
    if (parts.needs_parts(type_id))
        return form::dumped_in_parts;
    int resolved = btf__resolve_type(types, type_id);
    const btf_type *type =
        resolved > 0 ? btf__type_by_id(types, static_cast<std::uint32_t>(resolved)) : nullptr;
    if (!type || !btf_is_int(type))
        return form::dumped;
    std::uint8_t encoding = btf_int_encoding(type);
    std::uint32_t size = type->size;
    if ((encoding & ~BTF_INT_SIGNED) != 0 || btf_int_offset(type) != 0 ||
        btf_int_bits(type) != size * 8 || (size != 1 && size != 2 && size != 4 && size != 8))
        return form::dumped;
    return (encoding & BTF_INT_SIGNED) ? form::signed_integer : form::unsigned_integer;
}

constexpr std::size_t line_reserve = 2048;
constexpr std::size_t format_limit = 512;
const char time_header[] = "TIME     ";

// Bytes a record needs so that every column (and the first byte of a bool) can be read.
std::size_t record_extent(std::size_t type_size,
                          const std::vector<event_exporter::checked_export_member> &members) {
    std::size_t extent = type_size;
    for (const auto &member : members)
        extent = std::max(extent, member.bit_offset / 8 + std::max<std::size_t>(member.size, 1));
    return extent;
}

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

// Length of the well-formed UTF-8 sequence at text, or 0 when it is not one.
std::size_t utf8_sequence_length(const unsigned char *text, std::size_t available) {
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

// Plain text reaches a terminal: control characters (C0, DEL and the C1 range of UTF-8) and
// bytes that form no UTF-8 character become escapes, so that a file or command name can neither
// drive root's terminal nor start a line of its own. \n, \t and \r keep their short forms;
// every other such byte is \xNN. Printable ASCII goes over in runs.
void append_terminal_safe(std::string &out, const char *text, std::size_t length) {
    static const char hex[] = "0123456789abcdef";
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
            char escaped[] = {'\\', 'x', hex[c >> 4], hex[c & 0xf]};
            out.append(escaped, sizeof(escaped));
        }
    }
}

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
    if (total > INT_MAX) {
        out.resize(start);
        return -1;
    }
    return static_cast<int>(total);
}

// A member without a name (an anonymous struct or union) would leave an empty title in the
// header and repeat the key "" in a JSON object: each becomes "(anon)", "(anon)_2", ..., a name
// that no other column of the list has.
void name_anonymous_columns(std::vector<event_exporter::checked_export_member> &columns) {
    std::unordered_set<std::string> taken;
    for (const auto &column : columns)
        taken.insert(column.meta.name);
    std::size_t count = 0;
    for (auto &column : columns) {
        if (!column.meta.name.empty())
            continue;
        std::string name;
        do {
            count++;
            name = count == 1 ? "(anon)" : "(anon)_" + std::to_string(count);
        } while (taken.count(name));
        taken.insert(name);
        column.meta.name = std::move(name);
    }
}

void report(const char *message) {
    std::cerr << message << std::endl;
}

} // namespace

// ---- line printer ----

int event_exporter::sprintf_printer::vsprintf_event(const char *fmt, va_list args) {
    if (only_plain_conversions(fmt))
        return append_plain_conversions(buffer, fmt, args);
    char formatted[format_limit];
    int result = std::vsnprintf(formatted, sizeof(formatted), fmt, args);
    if (result < 0)
        return result;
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
    if (result < 0 || n == 0)
        return result;
    buffer.append(formatted, std::strlen(formatted));
    return result;
}

void event_exporter::sprintf_printer::export_to_handler_or_print(
    void *ctx, const std::function<void(void *, const char *)> &handler) {
    if (handler) {
        handler(ctx, buffer.c_str());
        return;
    }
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
    output.clear();
    check_standard_output();
}

// ---- exporter ----

void event_exporter::flush_output() {
    printer.flush_output();
}

void event_exporter::btf_dump_deleter::operator()(btf_dump *dumper) const {
    btf_dump__free(dumper);
}

event_exporter::~event_exporter() = default;

void event_exporter::set_export_type(export_format_type type,
                                     std::function<void(void *, const char *)> handler, void *ctx) {
    format = type;
    user_export_event_handler = std::move(handler);
    user_ctx = ctx;
}

void event_exporter::setup_btf_dumper() {
    btf_dump *dumper = btf_dump__new(exported_btf, btf_dump_event_printf, &printer, nullptr);
    if (!dumper) {
        report("Failed to create btf dump");
        return;
    }
    btf_dumper.reset(dumper);
}

void event_exporter::handler_export_events(const char *data, std::size_t size) const {
    if (!data || !internal_event_processor)
        return;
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
        if (buffer.size() >= needed)
            return buffer;
        if (!buffer.empty())
            std::memcpy(copy.data(), buffer.data(), buffer.size());
        std::memset(copy.data() + buffer.size(), 0, needed - buffer.size());
        return copy;
    };
    return internal_sample_map_processor(padded(key_buffer, key_record_size, key_copy),
                                         padded(value_buffer, value_record_size, value_copy));
}

void event_exporter::begin_line() {
    printer.buffer.reserve(line_reserve);
    printer.buffer.clear();
}

void event_exporter::emit_line() {
    printer.export_to_handler_or_print(user_ctx, user_export_event_handler);
}

void event_exporter::emit_header(const std::string &header) {
    begin_line();
    printer.sprintf_event("%s", header.c_str());
    emit_line();
}

void event_exporter::append_time() {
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

// ---- event set-up ----

// What both set-ups do first. A repeated set-up starts over, and both printers are unbound
// because the value columns are shared: no printer may outlive the columns it was bound with.
void event_exporter::begin_set_up(const std::vector<export_types_struct_meta> &export_types,
                                  const btf *btf) {
    if (export_types.size() > 1)
        report("Warning: mutiple export types not supported now. use the first struct as output "
               "event.");
    exported_btf = btf;
    dumped_parts.reset(btf);
    internal_event_processor = nullptr;
    internal_sample_map_processor = nullptr;
    checked_export_key_member_types.clear();
    checked_export_value_member_types.clear();
}

int event_exporter::check_and_create_export_format(
    const std::vector<export_types_struct_meta> &export_types, const btf *btf) {
    if (!btf || export_types.empty()) {
        report("No export types or BTF info found");
        return -1;
    }
    begin_set_up(export_types, btf);
    if (check_export_types_btf(export_types[0]) < 0) {
        report("export type check failed");
        return -1;
    }
    name_anonymous_columns(checked_export_value_member_types);
    setup_btf_dumper();

    switch (format) {
    case export_format_type::json:
        internal_event_processor = [this](const char *data) { print_export_event_to_json(data); };
        break;
    case export_format_type::raw_event:
        internal_event_processor = [this](const char *data) { raw_event_handler(data); };
        break;
    default:
        internal_event_processor = [this](const char *data) {
            print_export_event_to_plant_text_with_time(data);
        };
        emit_header(
            get_plant_text_checked_types_header(checked_export_value_member_types, time_header));
        break;
    }
    return 0;
}

int event_exporter::check_export_types_btf(const export_types_struct_meta &export_type) {
    const btf_type *type = btf__type_by_id(exported_btf, export_type.type_id);
    if (!type || !btf_is_struct(type)) {
        std::cerr << "type id " << export_type.type_id << " is not struct" << std::endl;
        return -1;
    }
    const char *btf_name = btf__name_by_offset(exported_btf, type->name_off);
    if (!btf_name)
        btf_name = "";
    if (export_type.name != btf_name)
        std::cerr << "type name " << export_type.name << " is not matched " << btf_name
                  << std::endl;
    long long struct_size = btf__resolve_size(exported_btf, export_type.type_id);
    if (struct_size < 0) {
        std::cerr << "cannot resolve the size of type id " << export_type.type_id << ": "
                  << struct_size << std::endl;
        return -1;
    }

    const btf_member *btf_members_list = btf_members(type);
    std::size_t count = std::min<std::size_t>(btf_vlen(type), export_type.members.size());
    for (std::size_t i = 0; i < count; i++) {
        const btf_member &member = btf_members_list[i];
        const char *member_name = btf__name_by_offset(exported_btf, member.name_off);
        if (!member_name || export_type.members[i].name != member_name)
            continue;
        const btf_type *member_type = btf__type_by_id(exported_btf, member.type);
        long long member_size = btf__resolve_size(exported_btf, member.type);
        if (!member_type || member_size < 0) {
            std::cerr << "cannot resolve the size of type id " << member.type << ": " << member_size
                      << std::endl;
            return -1;
        }
        checked_export_member column;
        column.meta = export_type.members[i];
        column.btf_type_record = member_type;
        column.type_id = member.type;
        column.bit_offset = btf_member_bit_offset(type, static_cast<std::uint32_t>(i));
        column.size = static_cast<std::size_t>(member_size);
        column.bit_size = btf_member_bitfield_size(type, static_cast<std::uint32_t>(i));
        column.form = value_form_of(exported_btf, dumped_parts, member.type, column.meta.type);
        checked_export_value_member_types.push_back(std::move(column));
    }
    if (!layout_fits(exported_btf, export_type.type_id, struct_size,
                     checked_export_value_member_types))
        return -1;
    event_record_size =
        record_extent(static_cast<std::size_t>(struct_size), checked_export_value_member_types);
    event_copy.assign(event_record_size, 0);
    return 0;
}

// ---- sampled-map set-up ----

int event_exporter::check_and_create_key_value_format(
    std::uint32_t key_type_id, std::uint32_t value_type_id, map_sample_meta sample_config,
    const std::vector<export_types_struct_meta> &export_types, const btf *btf,
    per_cpu_values per_cpu) {
    const export_types_struct_meta *export_type = nullptr;
    if (!export_types.empty())
        export_type = &export_types[0];
    begin_set_up(export_types, btf);
    if (check_sample_types_btf(key_type_id, checked_export_key_member_types, nullptr) < 0) {
        report("sample key type check failed");
        return -1;
    }
    if (check_sample_types_btf(value_type_id, checked_export_value_member_types, export_type) < 0) {
        report("sample value type check failed");
        return -1;
    }
    name_anonymous_columns(checked_export_key_member_types);
    name_anonymous_columns(checked_export_value_member_types);
    // Both sizes resolved inside the checks.
    key_record_size =
        record_extent(static_cast<std::size_t>(btf__resolve_size(exported_btf, key_type_id)),
                      checked_export_key_member_types);
    value_record_size =
        record_extent(static_cast<std::size_t>(btf__resolve_size(exported_btf, value_type_id)),
                      checked_export_value_member_types);
    key_copy.assign(key_record_size, 0);
    value_copy.assign(value_record_size, 0);
    sample_per_cpu = per_cpu.stride ? per_cpu : per_cpu_values{};
    cpu_value_copy.assign(sample_per_cpu.cpus ? value_record_size : 0, 0);

    sample_map_config = std::move(sample_config);
    sample_map_type kind = default_kv;
    auto found = sample_map_type_map.find(sample_map_config.type);
    if (found != sample_map_type_map.end())
        kind = found->second;
    else
        std::cerr << "warning: unknown sample map type: " << sample_map_config.type
                  << " print key-value as default" << std::endl;
    setup_btf_dumper();

    using buffer = std::vector<char>;
    switch (format) {
    case export_format_type::json:
        internal_sample_map_processor = [this](buffer &key, buffer &value) {
            return print_sample_event_to_json(key, value);
        };
        return 0;
    case export_format_type::raw_event:
        internal_sample_map_processor = [this](buffer &key, buffer &value) {
            return raw_sample_handler(key, value);
        };
        return 0;
    default:
        break;
    }
    switch (kind) {
    case log2_hist:
        internal_sample_map_processor = [this](buffer &key, buffer &value) {
            return print_sample_event_to_log2_hist(key, value);
        };
        return 0;
    case linear_hist:
        report("unimplemented print linear_hist");
        return -1;
    default:
        break;
    }
    internal_sample_map_processor = [this](buffer &key, buffer &value) {
        return print_sample_event_to_plant_text(key, value);
    };
    std::string key_header =
        get_plant_text_checked_types_header(checked_export_key_member_types, time_header);
    if (sample_per_cpu.cpus) {
        // A column of its own between the key and the value, titled like the others.
        cpu_column_offset = key_header.size();
        key_header += "CPU     ";
    }
    emit_header(get_plant_text_checked_types_header(checked_export_value_member_types, key_header));
    return 0;
}

int event_exporter::check_sample_types_btf(std::uint32_t type_id,
                                           std::vector<checked_export_member> &members,
                                           const export_types_struct_meta *export_type) {
    const btf_type *type = exported_btf ? btf__type_by_id(exported_btf, type_id) : nullptr;
    if (!type) {
        std::cerr << "type id " << type_id << " not found" << std::endl;
        return -1;
    }
    long long type_size = btf__resolve_size(exported_btf, type_id);
    if (type_size < 0) {
        std::cerr << "cannot resolve the size of type id " << type_id << ": " << type_size
                  << std::endl;
        return static_cast<int>(type_size);
    }
    if (export_type) {
        const char *btf_name = btf__name_by_offset(exported_btf, type->name_off);
        if (!btf_name)
            btf_name = "";
        if (export_type->name != btf_name) {
            std::cerr << "type name " << export_type->name << " is not matched " << btf_name
                      << std::endl;
            export_type = nullptr;
        }
    }
    if (!btf_is_struct(type)) {
        int result = check_and_push_export_type_btf(type_id, 0, 0, members, nullptr);
        return result < 0 || layout_fits(exported_btf, type_id, type_size, members) ? result : -1;
    }

    std::uint32_t vlen = btf_vlen(type);
    if (export_type && export_type->members.size() != vlen) {
        std::cerr << "vlen mismatch: " << vlen << " " << export_type->members.size() << std::endl;
        export_type = nullptr;
    }
    const btf_member *btf_members_list = btf_members(type);
    for (std::uint32_t i = 0; i < vlen; i++) {
        int result =
            check_and_push_export_type_btf(btf_members_list[i].type, btf_member_bit_offset(type, i),
                                           btf_member_bitfield_size(type, i), members,
                                           export_type ? &export_type->members[i] : nullptr);
        if (result < 0)
            return result;
    }
    return layout_fits(exported_btf, type_id, type_size, members) ? 0 : -1;
}

int event_exporter::check_and_push_export_type_btf(
    std::uint32_t type_id, std::uint32_t bit_offset, std::uint32_t bit_size,
    std::vector<checked_export_member> &members,
    const export_types_struct_member_meta *member_meta) {
    const btf_type *type = btf__type_by_id(exported_btf, type_id);
    if (!type) {
        std::cerr << "type id " << type_id << " not found" << std::endl;
        return -1;
    }
    long long type_size = btf__resolve_size(exported_btf, type_id);
    if (type_size < 0) {
        std::cerr << "cannot resolve the size of type id " << type_id << ": " << type_size
                  << std::endl;
        return static_cast<int>(type_size);
    }
    const char *name = "(anon)";
    if (type->name_off) {
        name = btf__name_by_offset(exported_btf, type->name_off);
        if (!name)
            name = "(invalid)";
    }

    if (!naming_fits(exported_btf, type_id))
        return -1;
    sprintf_printer declaration;
    declaration.buffer.reserve(line_reserve);
    btf_dump *dumper = btf_dump__new(exported_btf, btf_dump_event_printf, &declaration, nullptr);
    if (!dumper)
        return -1;
    std::unique_ptr<btf_dump, btf_dump_deleter> owned_dumper(dumper);
    btf_dump_emit_type_decl_opts opts{};
    opts.sz = sizeof(opts);
    opts.field_name = "";
    opts.indent_level = 2;
    opts.strip_mods = false;
    int result = btf_dump__emit_type_decl(dumper, type_id, &opts);
    rethrow_dump_error(declaration);
    if (result < 0)
        return result;

    checked_export_member column;
    if (member_meta && member_meta->type == declaration.buffer)
        column.meta = *member_meta;
    else
        column.meta = {name, declaration.buffer};
    column.btf_type_record = type;
    column.type_id = type_id;
    column.bit_offset = bit_offset;
    column.size = static_cast<std::size_t>(type_size);
    column.bit_size = bit_size;
    column.form = value_form_of(exported_btf, dumped_parts, type_id, column.meta.type);
    members.push_back(std::move(column));
    return 0;
}

// ---- rendering ----

namespace {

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

} // namespace

void event_exporter::append_json_string(const char *text, std::size_t length) {
    static const char hex[] = "0123456789abcdef";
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
            char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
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

int event_exporter::print_export_member(const char *data, std::size_t offset,
                                        const checked_export_member &member, bool quote) {
    using form = checked_export_member::value_form;
    const char *value = data + offset;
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
        if (member.size == 0)
            return quote ? printer.sprintf_event("\"\"") : 0;
        std::size_t length = strnlen(value, std::min(member.size, format_limit) - 1);
        if (quote)
            append_json_string(value, length);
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
        quote_unless_json_scalar(start);
    return result;
}

void event_exporter::dump_value_members_to_plant_text(
    const char *data, const std::vector<checked_export_member> &members) {
    std::string &line = printer.buffer;
    for (const auto &member : members) {
        if (line.size() < member.output_header_offset)
            line.append(member.output_header_offset - line.size(), ' ');
        else
            line.push_back(' ');
        if (member.bit_offset % 8) {
            report("bit offset not supported");
            return;
        }
        print_export_member(data, member.bit_offset / 8, member, false);
    }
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

void event_exporter::print_export_event_to_plant_text_with_time(const char *data) {
    begin_line();
    append_time();
    dump_value_members_to_plant_text(data, checked_export_value_member_types);
    emit_line();
}

void event_exporter::print_export_event_to_json(const char *data) {
    begin_line();
    dump_value_members_to_json(data, checked_export_value_member_types);
    emit_line();
}

void event_exporter::raw_event_handler(const char *data) {
    begin_line();
    if (user_export_event_handler)
        user_export_event_handler(user_ctx, data);
}

// ---- sampled-map printers ----

const char *event_exporter::value_of_cpu(const std::vector<char> &value, std::size_t cpu) {
    if (sample_per_cpu.cpus == 0)
        return value.data();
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

void event_exporter::append_cpu_column(std::size_t cpu) {
    std::string &line = printer.buffer;
    if (line.size() < cpu_column_offset)
        line.append(cpu_column_offset - line.size(), ' ');
    else
        line.push_back(' ');
    char text[24];
    line.append(text, std::to_chars(text, text + sizeof(text), cpu).ptr);
}

int event_exporter::print_sample_event_to_plant_text(std::vector<char> &key,
                                                     std::vector<char> &value) {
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

int event_exporter::print_sample_event_to_log2_hist(std::vector<char> &key,
                                                    std::vector<char> &value) {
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

int event_exporter::raw_sample_handler(std::vector<char> &, std::vector<char> &value) {
    if (user_export_event_handler)
        user_export_event_handler(user_ctx, value.data());
    return 0;
}

} // namespace korvana
