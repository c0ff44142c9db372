/*
 * Prepares an exporter for events or for sampled maps: it turns BTF types into lists of columns
 * and binds the function that will print each record. Both set-ups clear the earlier state, check
 * the types, name the anonymous columns, work out how many bytes a record must have, create the
 * dumper and then choose a processor by format. Column names have to be final before a header is
 * made from them. The exporter keeps the BTF pointer and the processors capture the exporter's
 * address, so the BTF must outlive their use and a bound exporter must not move.
 */
#include "btf_limits.hpp"
#include "export_events_internal.hpp"

#include "c_type_table.hpp"
#include "streams.hpp"

#include <bpf/btf.h>

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>

namespace korvana {

namespace {

// Pieces that the BTF dumper prints land in the exporter's current line. libbpf calls this
// from its C frames, which an exception must not unwind: an error is kept for the caller.
void btf_dump_event_printf(void *ctx, const char *fmt, va_list args)
    __attribute__((format(printf, 2, 0)));

void btf_dump_event_printf(void *ctx, const char *fmt, va_list args) {
    auto *printer = static_cast<event_exporter::sprintf_printer *>(ctx);
    // After the first error the remaining pieces are dropped, so the exception that is kept is the
    // one that began the trouble.
    if (printer->dump_error)
        return;
    try {
        printer->vsprintf_event(fmt, args);
    } catch (...) {
        printer->dump_error = std::current_exception();
    }
}

// The form of a column's value: the type text picks char arrays and booleans, and the BTF
// type, past typedefs and qualifiers, picks whole-byte integers of 1 to 8 bytes and values that
// the dumper must print in parts.
event_exporter::checked_export_member::value_form value_form_of(const btf *types,
                                                                typed_data_parts &parts,
                                                                std::uint32_t type_id,
                                                                const std::string &type_text) {
    using form = event_exporter::checked_export_member::value_form;
    // The text is asked first because booleans and character arrays need their own output whatever
    // the BTF says: a bool is an integer in BTF and would otherwise go on to the tests below.
    switch (c_column_type_of(type_text)) {
    case c_type::c_char_array:
        return form::char_array;
    case c_type::c_bool:
        return form::boolean;
    default:
        break;
    }
    // Has to come before the dumper is chosen as the fallback below.
    if (parts.needs_parts(type_id))
        return form::dumped_in_parts;
    // A negative result is an error and 0 is void. Neither has a record to look at, so both end as
    // `dumped`.
    int resolved = btf__resolve_type(types, type_id);
    const btf_type *type =
        resolved > 0 ? btf__type_by_id(types, static_cast<std::uint32_t>(resolved)) : nullptr;
    if (!type || !btf_is_int(type))
        return form::dumped;
    std::uint8_t encoding = btf_int_encoding(type);
    std::uint32_t size = type->size;
    // Just plain integers that fill their bytes take the direct path. A 4-byte int with 32 bits at
    // offset 0 qualifies; one with 24 bits, a 16-byte one, or one flagged as char or bool is left
    // to the dumper.
    if ((encoding & ~BTF_INT_SIGNED) != 0 || btf_int_offset(type) != 0 ||
        btf_int_bits(type) != size * 8 || (size != 1 && size != 2 && size != 4 && size != 8))
        return form::dumped;
    return (encoding & BTF_INT_SIGNED) ? form::signed_integer : form::unsigned_integer;
}

// Bytes a record needs so that every column (and the first byte of a bool) can be read.
std::size_t record_extent(std::size_t type_size,
                          const std::vector<event_exporter::checked_export_member> &members) {
    // Starts from the type's size, so the result is not smaller than the type. A column of size 0
    // at bit 64 of an 8-byte struct, such as a flexible array at its end, raises it to 8 + 1 = 9.
    std::size_t extent = type_size;
    for (const auto &member : members)
        extent = std::max(extent, member.bit_offset / 8 + std::max<std::size_t>(member.size, 1));
    return extent;
}

// A member without a name (an anonymous struct or union) would leave an empty title in the
// header and repeat the key "" in a JSON object: each becomes "(anon)", "(anon)_2", ..., a name
// that no other column of the list has.
void name_anonymous_columns(std::vector<event_exporter::checked_export_member> &columns) {
    // All existing names are collected before any is made up, so that a member further down the
    // list that is really called "(anon)" keeps its name to itself.
    std::unordered_set<std::string> taken;
    for (const auto &column : columns)
        taken.insert(column.meta.name);
    std::size_t count = 0;
    for (auto &column : columns) {
        if (!column.meta.name.empty())
            continue;
        std::string name;
        do {
            // The count carries on from one column to the next. Two anonymous columns become
            // "(anon)" and "(anon)_2"; if a member already has the second name, the loop goes on
            // to "(anon)_3".
            count++;
            name = count == 1 ? "(anon)" : "(anon)_" + std::to_string(count);
        } while (taken.count(name));
        taken.insert(name);
        column.meta.name = std::move(name);
    }
}

// The byte size of type `type_id`, or libbpf's negative error after a message.
long long resolved_size(const btf *types, std::uint32_t type_id) {
    long long size = btf__resolve_size(types, type_id);
    if (size < 0)
        korvana::report("cannot resolve the size of type id ", type_id, ": ", size);
    return size;
}

// The record of type `type_id` and its byte size, or a negative result after a message: -1
// when the BTF holds no such type, libbpf's error when the size does not resolve.
long long find_type_and_size(const btf *types, std::uint32_t type_id, const btf_type *&type) {
    // A null BTF counts as one that holds no such type. `type` is null whenever that is the
    // failure, but it is set when just the size did not resolve, so callers must go by the result.
    type = types ? btf__type_by_id(types, type_id) : nullptr;
    if (!type) {
        korvana::report("type id ", type_id, " not found");
        return -1;
    }
    return resolved_size(types, type_id);
}

// Whether the BTF name of `type` is the export type's `name`; a message when it is not.
bool name_matches(const btf *types, const btf_type *type, const std::string &name) {
    const char *btf_name = btf__name_by_offset(types, type->name_off);
    // Comparing a std::string with a null pointer is undefined, so a name that cannot be read
    // counts as empty.
    if (!btf_name)
        btf_name = "";
    if (name == btf_name)
        return true;
    korvana::report("type name ", name, " is not matched ", btf_name);
    return false;
}

} // namespace

void event_exporter::setup_btf_dumper() {
    // The dumper keeps the address of `printer` and writes through it on each dump, so that member
    // must stay where it is for as long as the dumper lives.
    btf_dump *dumper = btf_dump__new(exported_btf, btf_dump_event_printf, &printer, nullptr);
    if (!dumper) {
        report("Failed to create btf dump");
        return;
    }
    btf_dumper.reset(dumper);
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
    // Must be done before columns are checked, because value_form_of asks it about types of the
    // new BTF.
    dumped_parts.reset(btf);
    // Cleared before anything can fail: if this set-up is refused, events and samples are turned
    // away instead of being printed with the columns of an earlier one.
    internal_event_processor = nullptr;
    internal_sample_map_processor = nullptr;
    checked_export_key_member_types.clear();
    checked_export_value_member_types.clear();
}

int event_exporter::check_and_create_export_format(
    const std::vector<export_types_struct_meta> &export_types, const btf *btf) {
    // Events need an export type, as it says which members to print; for sampled maps it is
    // optional.
    if (!btf || export_types.empty()) {
        report("No export types or BTF info found");
        return -1;
    }
    begin_set_up(export_types, btf);
    if (check_export_types_btf(export_types[0]) < 0) {
        report("export type check failed");
        return -1;
    }
    // Before the header below and before any event is printed, since both use these names.
    name_anonymous_columns(checked_export_value_member_types);
    setup_btf_dumper();

    // Bound to a const exporter: rendering changes only the state declared mutable for it.
    const event_exporter *self = this;
    switch (format) {
    case export_format_type::json:
        internal_event_processor = [self](const char *data) {
            self->print_export_event_to_json(data);
        };
        break;
    case export_format_type::raw_event:
        internal_event_processor = [self](const char *data) { self->raw_event_handler(data); };
        break;
    // Plain text is the one format here with a title line. It is emitted once, at set-up, ahead of
    // any event.
    default:
        internal_event_processor = [self](const char *data) {
            self->print_export_event_to_plant_text_with_time(data);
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
        korvana::report("type id ", export_type.type_id, " is not struct");
        return -1;
    }
    // A struct of another name is still rendered by its members.
    name_matches(exported_btf, type, export_type.name);
    long long struct_size = resolved_size(exported_btf, export_type.type_id);
    if (struct_size < 0)
        return -1;

    const btf_member *btf_members_list = btf_members(type);
    // Members are paired by position, so the shorter of the two lists sets the limit.
    std::size_t count = std::min<std::size_t>(btf_vlen(type), export_type.members.size());
    for (std::size_t i = 0; i < count; i++) {
        const btf_member &member = btf_members_list[i];
        const char *member_name = btf__name_by_offset(exported_btf, member.name_off);
        // A pair whose names differ is skipped and the rest go on: BTF members a, b, c against
        // export members a, x, c give the columns a and c.
        if (!member_name || export_type.members[i].name != member_name)
            continue;
        const btf_type *member_type = btf__type_by_id(exported_btf, member.type);
        long long member_size = resolved_size(exported_btf, member.type);
        if (!member_type || member_size < 0)
            return -1;
        checked_export_member column;
        column.meta = export_type.members[i];
        column.btf_type_record = member_type;
        column.type_id = member.type;
        // The libbpf helpers are needed here because a struct with bit-fields packs the field's
        // width into the same word as its offset. The width is 0 for a member that is no
        // bit-field.
        column.bit_offset = btf_member_bit_offset(type, static_cast<std::uint32_t>(i));
        column.size = static_cast<std::size_t>(member_size);
        column.bit_size = btf_member_bitfield_size(type, static_cast<std::uint32_t>(i));
        // Uses the type text from the export type, so `meta` has to be filled in first.
        column.form = value_form_of(exported_btf, dumped_parts, member.type, column.meta.type);
        checked_export_value_member_types.push_back(std::move(column));
    }
    // One bad column refuses the whole type. This stands before the record size is worked out from
    // the same offsets and sizes.
    if (!layout_fits(exported_btf, export_type.type_id, struct_size,
                     checked_export_value_member_types))
        return -1;
    event_record_size =
        record_extent(static_cast<std::size_t>(struct_size), checked_export_value_member_types);
    // Kept at exactly the record size: handler_export_events pads short records in this buffer
    // without testing its length.
    event_copy.assign(event_record_size, 0);
    return 0;
}

// ---- sampled-map set-up ----

int event_exporter::check_and_create_key_value_format(
    std::uint32_t key_type_id, std::uint32_t value_type_id, map_sample_meta sample_config,
    const std::vector<export_types_struct_meta> &export_types, const btf *btf,
    per_cpu_values per_cpu) {
    // Stays null when no export type is given; the columns are then described from the BTF alone.
    const export_types_struct_meta *export_type = nullptr;
    if (!export_types.empty())
        export_type = &export_types[0];
    begin_set_up(export_types, btf);
    // The export type describes the value, so the key is checked without one.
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
    // A stride of 0 would place all CPUs at the same bytes, so such a description is replaced by a
    // default one.
    sample_per_cpu = per_cpu.stride ? per_cpu : per_cpu_values{};
    // The scratch value is needed just for per-CPU maps, where the last CPU's part of the buffer
    // may be short.
    cpu_value_copy.assign(sample_per_cpu.cpus ? value_record_size : 0, 0);

    // The parameter is moved from here, so the lines below must read the member.
    sample_map_config = std::move(sample_config);
    sample_map_type kind = default_kv;
    auto found = sample_map_type_map.find(sample_map_config.type);
    if (found != sample_map_type_map.end())
        kind = found->second;
    else
        korvana::report("warning: unknown sample map type: ", sample_map_config.type,
                        " print key-value as default");
    setup_btf_dumper();

    using buffer = std::vector<char>;
    const event_exporter *self = this;
    // The format is decided before the kind of map: with JSON or raw output, a histogram setting
    // changes nothing.
    switch (format) {
    case export_format_type::json:
        internal_sample_map_processor = [self](buffer &key, buffer &value) {
            return self->print_sample_event_to_json(key, value);
        };
        return 0;
    case export_format_type::raw_event:
        internal_sample_map_processor = [self](buffer &key, buffer &value) {
            return self->raw_sample_handler(key, value);
        };
        return 0;
    default:
        break;
    }
    switch (kind) {
    // Returns before the header is made, as column titles belong to the plain key-value lines.
    case log2_hist:
        internal_sample_map_processor = [self](buffer &key, buffer &value) {
            return self->print_sample_event_to_log2_hist(key, value);
        };
        return 0;
    case linear_hist:
        report("unimplemented print linear_hist");
        return -1;
    default:
        break;
    }
    internal_sample_map_processor = [self](buffer &key, buffer &value) {
        return self->print_sample_event_to_plant_text(key, value);
    };
    // The title line is built from left to right, each call continuing the text it is given: time,
    // key columns, the CPU column if there is one, then the value columns.
    std::string key_header =
        get_plant_text_checked_types_header(checked_export_key_member_types, time_header);
    if (sample_per_cpu.cpus) {
        // A column of its own between the key and the value, titled like the others.
        cpu_column_offset = key_header.size();
        // Appended after the offset was taken, so that `cpu_column_offset` points at the start of
        // this title and not past it.
        key_header += "CPU     ";
    }
    emit_header(get_plant_text_checked_types_header(checked_export_value_member_types, key_header));
    return 0;
}

int event_exporter::check_sample_types_btf(std::uint32_t type_id,
                                           std::vector<checked_export_member> &members,
                                           const export_types_struct_meta *export_type) {
    const btf_type *type = nullptr;
    long long type_size = find_type_and_size(exported_btf, type_id, type);
    if (type_size < 0)
        return static_cast<int>(type_size);
    // A type of another name does not fail the check. It just loses the export type's
    // descriptions, and its columns are described from the BTF.
    if (export_type && !name_matches(exported_btf, type, export_type->name))
        export_type = nullptr;
    // Anything but a struct, a union included, becomes a single column at offset 0.
    if (!btf_is_struct(type)) {
        int result = check_and_push_export_type_btf(type_id, 0, 0, members, nullptr);
        // An error from the column passes through unchanged and skips the layout test; a layout
        // that does not fit gives -1.
        return result < 0 || layout_fits(exported_btf, type_id, type_size, members) ? result : -1;
    }

    std::uint32_t vlen = btf_vlen(type);
    // Descriptions are matched to members by index, so with differing counts they could land on
    // the wrong member. All of them are dropped, and the check goes on.
    if (export_type && export_type->members.size() != vlen) {
        korvana::report("vlen mismatch: ", vlen, " ", export_type->members.size());
        export_type = nullptr;
    }
    const btf_member *btf_members_list = btf_members(type);
    for (std::uint32_t i = 0; i < vlen; i++) {
        int result =
            check_and_push_export_type_btf(btf_members_list[i].type, btf_member_bit_offset(type, i),
                                           btf_member_bitfield_size(type, i), members,
                                           export_type ? &export_type->members[i] : nullptr);
        // Columns added so far stay in `members`; the next set-up clears them.
        if (result < 0)
            return result;
    }
    return layout_fits(exported_btf, type_id, type_size, members) ? 0 : -1;
}

int event_exporter::check_and_push_export_type_btf(
    std::uint32_t type_id, std::uint32_t bit_offset, std::uint32_t bit_size,
    std::vector<checked_export_member> &members,
    const export_types_struct_member_meta *member_meta) {
    const btf_type *type = nullptr;
    long long type_size = find_type_and_size(exported_btf, type_id, type);
    if (type_size < 0)
        return static_cast<int>(type_size);
    // Used when no description matches: the column is then titled with the name of its type, and a
    // type that has none, such as a pointer, gives "(anon)".
    const char *name = "(anon)";
    if (type->name_off) {
        name = btf__name_by_offset(exported_btf, type->name_off);
        if (!name)
            name = "(invalid)";
    }

    if (!naming_fits(exported_btf, type_id))
        return -1;
    // Collects the declaration's text apart from the exporter's own line. It is declared before
    // the dumper's owner, so it is still alive when the dumper is freed.
    sprintf_printer declaration;
    declaration.buffer.reserve(line_reserve);
    btf_dump *dumper = btf_dump__new(exported_btf, btf_dump_event_printf, &declaration, nullptr);
    if (!dumper)
        return -1;
    // Frees the dumper on each way out below, also when the kept exception is thrown again.
    std::unique_ptr<btf_dump, btf_dump_deleter> owned_dumper(dumper);
    btf_dump_emit_type_decl_opts opts{};
    opts.sz = sizeof(opts);
    // With an empty field name the dumper prints the type alone, which is the text compared and
    // stored below.
    opts.field_name = "";
    opts.indent_level = 2;
    // Qualifiers stay in the text, so a `const` in the BTF must also be in a description for the
    // two to match.
    opts.strip_mods = false;
    int result = btf_dump__emit_type_decl(dumper, type_id, &opts);
    // An error kept by the callback is thrown here, once libbpf's C frames are gone. It comes
    // before the result is looked at, because text cut short by such an error must not be used.
    rethrow_dump_error(declaration);
    if (result < 0)
        return result;

    checked_export_member column;
    // A description is trusted for its name just when its type text equals the dumped declaration
    // to the letter. Otherwise name and text both come from the BTF, so the two sources do not mix
    // in one column.
    if (member_meta && member_meta->type == declaration.buffer)
        column.meta = *member_meta;
    else
        column.meta = {name, declaration.buffer};
    column.btf_type_record = type;
    column.type_id = type_id;
    column.bit_offset = bit_offset;
    column.size = static_cast<std::size_t>(type_size);
    column.bit_size = bit_size;
    // Reads the type text chosen above, so it has to come after `meta` is set.
    column.form = value_form_of(exported_btf, dumped_parts, type_id, column.meta.type);
    members.push_back(std::move(column));
    return 0;
}

} // namespace korvana
