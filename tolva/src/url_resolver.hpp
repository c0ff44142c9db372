// Turns the location a user named into a program's bytes and kind: a local file, an http(s)
// URL downloaded with curl into the download cache, a repository name, or "--" for standard
// input.
#ifndef TOLVA_URL_RESOLVER_HPP
#define TOLVA_URL_RESOLVER_HPP

#include "config.hpp"

#include <string>

// Fills `config.program_data_buffer` and `config.prog_type` from `config.url`. False after a
// message on standard error (or standard output for a terminal on "--").
bool resolve_url_path(program_config_data &config);

// The root of the download cache before it is made absolute: KORVANA_HOME, else "/tmp/vusk/".
std::string get_local_home_path_from_env();

#endif
