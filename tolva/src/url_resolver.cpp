#include "url_resolver.hpp"

#include "streams.hpp"
#include "url_resolver_cache.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A reserved example domain (RFC 2606): no one can register it and serve programs from it, so a
// bare name runs nothing until KORVANA_REPOSITORY names a repository.
constexpr const char *default_repository_base = "https://repository.example.org/";

// Longer repository names are refused; real ones are a few dozen characters.
constexpr std::size_t max_program_name_length = 255;

// found: the program is in the record; not_found: the next kind of location may be tried;
// abandon: the location is unusable and no later attempt is made.
enum class step_result { found, not_found, abandon };

std::string get_remote_repo_base_url_from_env() {
    const char *base = std::getenv("KORVANA_REPOSITORY");
    return base ? base : default_repository_base;
}

// The URL as it may be shown or stored: credentials (user:password@) never leave the command
// line.
std::string without_user_info(const std::string &url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return url;
    auto authority_start = scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string::npos)
        authority_end = url.size();
    auto at = url.rfind('@', authority_end);
    if (at == std::string::npos || at < authority_start)
        return url;
    return url.substr(0, authority_start) + url.substr(at + 1);
}

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool resolve_package_type(program_config_data &config) {
    if (ends_with(config.url, ".json")) {
        config.prog_type = prog_type_json;
        return true;
    }
    if (ends_with(config.url, ".wasm")) {
        config.prog_type = prog_type_wasm;
        return true;
    }
    return false;
}

std::vector<char> get_file_contents(const std::string &path) {
    std::ifstream json_file(path, std::ios::binary);
    if (!json_file)
        return {};
    std::vector<char> bytes((std::istreambuf_iterator<char>(json_file)),
                            std::istreambuf_iterator<char>());
    if (json_file.bad())
        return {};
    return bytes;
}

step_result resolve_regular_url_path(program_config_data &config) {
    const std::string &url = config.url;
    std::error_code error;
    if (fs::is_regular_file(url, error)) {
        config.program_data_buffer = get_file_contents(url);
        return resolve_package_type(config) ? step_result::found : step_result::not_found;
    }
    if (url.size() <= 4 || url.compare(0, 4, "http") != 0)
        return step_result::not_found;

    std::string shown = without_user_info(url);
    auto location = get_url_local_path(shown);
    if (!location)
        return step_result::abandon;

    bool fetched = config.use_cache && is_in_cache(*location)
                       ? read_from_cache(*location, config.program_data_buffer)
                       : download_into_cache(*location, url, shown, config.program_data_buffer);
    if (!fetched)
        return step_result::not_found;
    return resolve_package_type(config) ? step_result::found : step_result::not_found;
}

step_result get_content_in_new_config(program_config_data &config, const std::string &address) {
    program_config_data new_config_data = config;
    new_config_data.url = address;
    step_result result = resolve_regular_url_path(new_config_data);
    if (result == step_result::found)
        config = std::move(new_config_data);
    return result;
}

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The whole of `location` as a name with an optional ':' and tag, by hand: std::regex recurses
// once per character and a long location would overflow the stack.
bool match_program_name(const std::string &location, std::string &program_name, std::string &tag) {
    if (location.size() > max_program_name_length)
        return false;
    std::size_t name_end = 0;
    while (name_end < location.size() && is_name_character(location[name_end]))
        name_end++;
    if (name_end == 0)
        return false;
    std::size_t tag_begin = name_end;
    if (tag_begin < location.size() && location[tag_begin] == ':')
        tag_begin++;
    for (std::size_t i = tag_begin; i < location.size(); i++)
        if (!is_name_character(location[i]))
            return false;
    program_name = location.substr(0, name_end);
    tag = location.substr(tag_begin);
    return true;
}

step_result try_get_content_from_name(const std::string &name, program_config_data &config) {
    std::string program_name;
    std::string tag;
    if (!match_program_name(name, program_name, tag))
        return step_result::not_found;
    if (tag == "latest")
        config.use_cache = false;

    step_result result = get_content_in_new_config(config, get_remote_repo_base_url_from_env() +
                                                               program_name + "/app.wasm");
    if (result != step_result::not_found)
        return result;
    return get_content_in_new_config(config, get_remote_repo_base_url_from_env() + program_name +
                                                 "/package.json");
}

bool read_standard_input(program_config_data &config) {
    if (::isatty(STDIN_FILENO)) {
        korvana::report("please input a file by pipe.");
        return false;
    }
    // Whatever arrives this way is taken for a package.
    config.prog_type = prog_type_json;
    for (int c; (c = std::fgetc(stdin)) != EOF;)
        config.program_data_buffer.push_back(static_cast<char>(c));
    return true;
}

} // namespace

bool resolve_url_path(program_config_data &config) {
    step_result result = resolve_regular_url_path(config);
    if (result == step_result::found)
        return true;
    if (result == step_result::abandon)
        return false;
    result = try_get_content_from_name(config.url, config);
    if (result == step_result::found)
        return true;
    if (result == step_result::abandon)
        return false;
    if (config.url == "--")
        return read_standard_input(config);
    korvana::report("invalid url: ", without_user_info(config.url));
    return false;
}
