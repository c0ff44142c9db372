// Writes the values of a package's variables into the object's ".rodata" and ".bss" memory
// before the object is loaded.
#include "c_type_table.hpp"
#include "korvana_bpf.hpp"
#include "number_conversion.hpp"
#include "streams.hpp"

#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvana {

using nlohmann::json;

namespace {

using btf_type_map = std::map<std::string, section_data_btf_type>;

// The JSON number conversion into an unsigned integer of T's width: integers wrap, floating
// values are cut toward zero; booleans only below 8 bytes.
template <typename T> T convert_value(const json &value) {
    static_assert(std::is_unsigned_v<T>);
    if (value.is_number_integer())
        return wrap_integer<T>(value);
    if (value.is_number_float())
        return wrap_bits<T>(float_to_uint64(value.get<double>()));
    if (value.is_boolean() && sizeof(T) < 8)
        return value.get<bool>() ? 1 : 0;
    throw json::type_error::create(
        302, std::string("type must be number, but is ") + value.type_name(), &value);
}

btf_type_map build_btf_type_map(const struct btf *btf_data, const std::string &section_name,
                                std::uint32_t &section_size) {
    btf_type_map table;
    // Only a DATASEC record has the variable entries that are read below.
    int id = btf__find_by_name_kind(btf_data, section_name.c_str(), BTF_KIND_DATASEC);
    if (id < 0) {
        korvana::report("failed to find btf type for section ", section_name);
        return table;
    }
    const struct btf_type *section = btf__type_by_id(btf_data, id);
    if (!section)
        return table;
    section_size = section->size;
    const struct btf_var_secinfo *entries = btf_var_secinfos(section);
    std::uint64_t end = 0;
    for (unsigned i = 0; i < btf_vlen(section); i++) {
        const struct btf_var_secinfo &entry = entries[i];
        const struct btf_type *var = btf__type_by_id(btf_data, entry.type);
        const char *name = var ? btf__name_by_offset(btf_data, var->name_off) : nullptr;
        if (!name)
            throw std::runtime_error("variable #" + std::to_string(i) + " of section " +
                                     section_name + " has no name in the BTF");
        if (entry.offset < end) {
            korvana_report_format(
                "Something is wrong for %s's variable #%d: need offset %d, already at %d.\n",
                section_name.c_str(), static_cast<int>(i), static_cast<int>(entry.offset),
                static_cast<int>(end));
            table.clear();
            return table;
        }
        table[name] = section_data_btf_type{var->type, entry.size, entry.offset};
        end = static_cast<std::uint64_t>(entry.offset) + entry.size;
    }
    return table;
}

template <typename Float> bool store_float(const json &value, unsigned char *address) {
    Float converted;
    try {
        converted = round_to_floating<Float>(value.get<double>());
    } catch (const json::exception &e) {
        korvana::report("load section value failed: ", e.what());
        return false;
    }
    std::memcpy(address, &converted, sizeof(converted));
    return true;
}

// The text bounded by the array, zero-terminated, the rest of the array cleared.
void store_text(const std::string &text, unsigned char *address, std::uint32_t size) {
    if (size == 0)
        return;
    std::size_t length = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(address, text.data(), length);
    std::memset(address + length, 0, size - length);
}

// A variable's entry with a "value" that is not null: what the load must not lose.
bool carries_value(const json &entry) {
    if (!entry.is_object())
        return false;
    auto value = entry.find("value");
    return value != entry.end() && !value->is_null();
}

bool carries_value(const data_section_variable_meta &variable) {
    return carries_value(json::parse(variable.raw_json_text));
}

// True when no variable of the section has a value: then nothing is lost if none is written.
bool carries_no_values(const data_section_meta &section) {
    return std::none_of(section.variables.begin(), section.variables.end(),
                        [](const data_section_variable_meta &v) { return carries_value(v); });
}

} // namespace

// Converts the entry's "value" to T and stores its bytes at the offset; a null value stores
// nothing. False (after a message) for a value of a kind T does not take.
template <typename T>
bool load_data(const json &entry, unsigned char *buffer, std::uint64_t offset, std::size_t size) {
    const json &value = entry.at("value");
    if (value.is_null())
        return true;
    T converted;
    try {
        converted = convert_value<T>(value);
    } catch (const json::exception &e) {
        korvana::report("load section value failed: ", e.what());
        return false;
    }
    std::memcpy(buffer + offset, &converted, std::min(size, sizeof(T)));
    return true;
}

int bpf_skeleton::load_section_data() {
    bool written = true;
    // Every section is tried, so that one load reports every value it could not write.
    for (const auto &section : meta.bpf_skel.data_sections) {
        if (section.name == ".rodata")
            written &= load_section_data_to_buffer(section, rodata_data);
        else if (section.name == ".bss")
            written &= load_section_data_to_buffer(section, bss_data);
        else
            korvana::report("unsupported section: ", section.name);
    }
    return written ? 0 : -1;
}

std::size_t bpf_skeleton::section_mapping_size(const data_section_meta &section,
                                               const unsigned char *memory) const {
    const std::string ident = section.name.substr(1);
    const auto &maps = meta.bpf_skel.maps;
    // libbpf fills the memory slot of every map with the ident in turn: the last one holds.
    for (std::size_t i = std::min(maps.size(), map_handles.size()); i-- > 0;) {
        if (maps[i].ident != ident || !map_handles[i])
            continue;
        struct bpf_map *map = map_handles[i];
        std::size_t size = 0;
        const void *initial = bpf_map__initial_value(map, &size);
        if (initial != memory || !bpf_map__is_internal(map) ||
            !std::string_view(bpf_map__name(map)).ends_with(section.name)) {
            korvana::report("error: map ", maps[i].name, " with ident ", ident,
                            " is not the map of section ", section.name,
                            ", its variables are not written");
            return 0;
        }
        return size;
    }
    return 0;
}

bool bpf_skeleton::load_section_data_to_buffer(const data_section_meta &section,
                                               unsigned char *buffer) {
    if (!buffer) {
        if (!section.variables.empty())
            korvana::report("error: no memory mapped for section ", section.name,
                            ", its variables are not written");
        return carries_no_values(section);
    }
    // Every write is bounded by what is really mapped there, never by what the BTF claims.
    const std::size_t mapped_size = section_mapping_size(section, buffer);
    if (mapped_size == 0)
        return carries_no_values(section);
    struct btf *btf_data = get_btf_data();
    if (!btf_data) {
        korvana::report("error: btf is null");
        return carries_no_values(section);
    }
    std::uint32_t section_size = 0;
    btf_type_map table = build_btf_type_map(btf_data, section.name, section_size);
    if (table.empty())
        return carries_no_values(section);

    bool written = true;
    for (const auto &variable : section.variables) {
        auto found = table.find(variable.name);
        if (found == table.end()) {
            korvana::report("error: variable not found: ", variable.name);
            written &= !carries_value(variable);
            continue;
        }
        json json_obj = json::parse(variable.raw_json_text);
        if (!json_obj.is_object() || !json_obj.contains("value"))
            continue;
        const json &value = json_obj.at("value");
        if (meta.debug_verbose)
            korvana::report("korvana-bpf: load runtime arg for ", variable.name, ": ",
                            value.dump());

        if (value.is_null())
            continue;
        const section_data_btf_type &place = found->second;
        if (static_cast<std::uint64_t>(place.offset) + place.size > section_size ||
            static_cast<std::uint64_t>(place.offset) + place.size > mapped_size) {
            korvana::report("error: variable ", variable.name, " lies outside section ",
                            section.name);
            written = false;
            continue;
        }
        unsigned char *address = buffer + place.offset;
        const c_type type = c_type_of(variable.type);
        if (type == c_type::c_float && place.size == sizeof(float)) {
            written &= store_float<float>(value, address);
        } else if (type == c_type::c_double && place.size == sizeof(double)) {
            written &= store_float<double>(value, address);
        } else if (type == c_type::c_char_array && value.is_string()) {
            store_text(value.get_ref<const std::string &>(), address, place.size);
        } else {
            switch (place.size) {
            case 1:
                written &= load_data<std::uint8_t>(json_obj, buffer, place.offset, 1);
                break;
            case 2:
                written &= load_data<std::uint16_t>(json_obj, buffer, place.offset, 2);
                break;
            case 4:
                written &= load_data<std::uint32_t>(json_obj, buffer, place.offset, 4);
                break;
            case 8:
                written &= load_data<std::uint64_t>(json_obj, buffer, place.offset, 8);
                break;
            default:
                break;
            }
        }
    }
    return written;
}

} // namespace korvana
