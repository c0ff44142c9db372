/*
 * Turns tracker configuration JSON into the two config records, by a lenient route for settings
 * and two different routes for syntax errors. Both readers check the text's nesting depth first,
 * then parse it, then hand the document to `read_key`, which pairs a key with a converter. A
 * converter answers nullopt for a value it will not take, and the field then keeps the default its
 * struct gave it. One bad setting therefore costs only itself, while broken JSON gives a default
 * record in `from_json_str` and an exception in `from_json_file`.
 */
#include "config.hpp"
#include "korvana_meta.hpp"
#include "number_conversion.hpp"
#include "streams.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

using nlohmann::json;

namespace {

// What the tracker configuration reader takes of a file: far above any configuration, even one
// that carries its programs' bytes, and far below what would exhaust memory.
constexpr std::size_t max_tracker_config_size = 64 << 20;

// A tracker setting read wrongly would run something else than asked, so a fraction outside the
// target's range is refused rather than brought into it.
std::optional<std::int64_t> truncated_integer(const json &value) {
    switch (value.type()) {
    case json::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
        return value.get<std::int64_t>();
    // The library's parser stores a non-negative integer as unsigned, so 8527 comes through here
    // and -1 through the case above.
    case json::value_t::number_unsigned:
        return korvana::wrap_integer<std::int64_t>(value);
    case json::value_t::number_float:
        return korvana::fraction_or_refuse<std::int64_t>(value.get<double>());
    default:
        return std::nullopt;
    }
}

// Fractions are checked against the 32-bit range directly. By way of `truncated_integer` they
// would meet only the 64-bit range, so 4294967297.5 would pass and then be wrapped into some other
// number.
std::optional<std::int32_t> to_int(const json &value) {
    if (value.is_number_float())
        return korvana::fraction_or_refuse<std::int32_t>(value.get<double>());
    auto integer = truncated_integer(value);
    if (!integer)
        return std::nullopt;
    return korvana::wrap_bits<std::int32_t>(static_cast<std::uint64_t>(*integer));
}

std::optional<char> to_byte(const json &value) {
    auto integer = truncated_integer(value);
    if (!integer)
        return std::nullopt;
    return korvana::wrap_bits<char>(static_cast<std::uint64_t>(*integer));
}

std::optional<std::string> to_text(const json &value) {
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

// All or nothing: one refused element refuses the list, so ["a", 1] read as texts leaves the field
// at its default rather than holding just "a". An empty array is a valid list and does replace the
// field.
template <typename T, typename Convert>
std::optional<std::vector<T>> to_list(const json &value, Convert convert) {
    if (!value.is_array())
        return std::nullopt;
    std::vector<T> list;
    list.reserve(value.size());
    for (const json &element : value) {
        auto converted = convert(element);
        if (!converted)
            return std::nullopt;
        list.push_back(std::move(*converted));
    }
    return list;
}

// Replaces `field` with the converted member `key` of `document`, or keeps it and says so.
template <typename T, typename Convert>
void read_key(const json &document, const char *key, T &field, Convert convert) {
    std::optional<T> converted;
    try {
        if (document.is_object()) {
            auto member = document.find(key);
            if (member != document.end())
                converted = convert(*member);
        }
    } catch (const std::exception &) {
        // An exception from a converter counts as a refusal, the same as a missing key or a wrong
        // type.
        converted.reset();
    }
    if (converted)
        field = std::move(*converted);
    else
        korvana::report(key, " use default value");
}

// The record's other members have no key here and keep their struct defaults.
void from_json(const json &j, program_config_data &data) {
    read_key(j, "url", data.url, to_text);
    read_key(j, "program_data_buffer", data.program_data_buffer,
             [](const json &value) { return to_list<char>(value, to_byte); });
    read_key(j, "args", data.args,
             [](const json &value) { return to_list<std::string>(value, to_text); });
}

// Never refuses: an element that is no object, as in [5], becomes a record of defaults with three
// reports, and the rest of the list survives.
std::optional<program_config_data> to_run_configuration(const json &value) {
    program_config_data data{};
    from_json(value, data);
    return data;
}

} // namespace

program_config_data program_config_data::from_json_str(const std::string &text) {
    try {
        korvana::check_json_depth(text);
        json j = json::parse(text);
        program_config_data data{};
        from_json(j, data);
        return data;
    } catch (...) {
        // The record is built anew here, so nothing read before the failure leaks into the result.
        korvana::report("json parse error for tracker_config_data! ", text);
        return program_config_data{};
    }
}

tolva_config_data tolva_config_data::from_json_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    // One byte beyond the cap tells a file that is longer (or endless, as /dev/zero) from one
    // that just fits.
    std::string text;
    char chunk[65536];
    while (file && text.size() <= max_tracker_config_size) {
        // With exactly 64 MiB gathered, the size asked for is 1, the probing byte. A short last
        // read sets the stream's fail bit but still counts its bytes in gcount(), so they are
        // appended before the loop tests the stream.
        file.read(chunk, static_cast<std::streamsize>(
                             std::min(sizeof(chunk), max_tracker_config_size + 1 - text.size())));
        text.append(chunk, static_cast<std::size_t>(file.gcount()));
    }
    const bool beyond_cap = text.size() > max_tracker_config_size;
    // The probing byte is dropped. A longer file is still accepted if its first value ends within
    // the cap.
    if (beyond_cap)
        text.resize(max_tracker_config_size);
    korvana::check_json_depth(text);
    std::istringstream in(text);
    json j;
    // Reads one value from the start of the file; whatever follows it stays unread.
    try {
        in >> j;
    } catch (const json::parse_error &) {
        if (!beyond_cap)
            throw;
        throw json::parse_error::create(101, max_tracker_config_size + 1,
                                        "no complete JSON value in the first " +
                                            std::to_string(max_tracker_config_size) +
                                            " bytes (64 MiB), the limit of a tracker "
                                            "configuration file",
                                        nullptr);
    }
    tolva_config_data config;
    read_key(j, "run_selected", config.run_selected, to_text);
    read_key(j, "enabled_trackers", config.enabled_trackers, [](const json &value) {
        return to_list<program_config_data>(value, to_run_configuration);
    });
    read_key(j, "server_host", config.server_host, to_text);
    read_key(j, "server_port", config.server_port, to_int);
    read_key(j, "exit_after", config.exit_after, to_int);
    return config;
}
