// The run configuration of one program, and the readers of the tracker configuration file.
#ifndef TOLVA_CONFIG_HPP
#define TOLVA_CONFIG_HPP

#include "export_events.hpp"

#include <cstdint>
#include <string>
#include <vector>

enum prog_type_value : int {
    prog_type_unknown = 0,
    prog_type_json = 1,
    prog_type_wasm = 2,
};

// What the front end knows about the program it runs: where it came from, its bytes and kind,
// its argument vector (the location first) and how its events are printed.
struct program_config_data {
    std::string url;
    bool use_cache = false;
    std::vector<char> program_data_buffer;
    int prog_type = prog_type_unknown;
    std::vector<std::string> args;
    export_format_type export_format = export_format_type::plain_text;

    // Reads "url", "program_data_buffer" and "args" from a JSON text. Never throws: a text that
    // is not one JSON value is reported and gives a value-initialised record.
    static program_config_data from_json_str(const std::string &text);
};

// A tracker configuration file: the run selection, the enabled trackers and the server's
// address. Nothing acts on these values after they are read.
struct tolva_config_data {
    std::string run_selected = "server";
    std::vector<program_config_data> enabled_trackers;
    std::int32_t exit_after = 0;
    std::int32_t server_port = 8527;
    std::string server_host = "localhost";

    // Reads the first JSON value of the file at `path`, which must end within the file's first
    // 64 MiB. Throws the JSON library's parse error when the file cannot be read or does not
    // begin with a JSON value that ends there.
    static tolva_config_data from_json_file(const std::string &path);
};

#endif
