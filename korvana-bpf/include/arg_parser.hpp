// A package's own command line: built-in help, version and verbose options and one option per
// data-section variable, whose values are written into the package's metadata before it loads.
#ifndef KORVANA_ARG_PARSER_HPP
#define KORVANA_ARG_PARSER_HPP

#include "korvana_meta.hpp"

#include <argparse/argparse.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace korvana {

// Where the help texts send the reader for more information. The project has no web page of its
// own yet, so this is a reserved example address that can never point at someone else's site.
inline constexpr char project_web_page[] = "https://example.org/tolva";

// One generated option. `value` borrows the variable's "value" member in the caller's metadata
// document (null for the built-in options); the record never owns what it points at.
struct possible_option_arg {
    std::string help;
    std::string long_name;
    std::string short_name;
    std::string type;
    std::string default_value;
    nlohmann::json *value = nullptr;
};

// Parses `args` (element 0 names the program) against the options generated from the compact
// "meta" text `json_config`. Returns 0 with `new_config` holding the changed metadata; 1 after
// the help or version (with `new_config` replaced); -1 after refused words or values (the
// error, then the help, on standard error) or when `json_config` is no usable metadata
// (`new_config` untouched in both).
int parse_args_for_json_config(const std::string &json_config, std::string &new_config,
                               std::vector<std::string> args);

// The same on a "meta" document already parsed, changed in place: the package runner's path,
// which hands the document on without writing and parsing it again. On -1 the document may
// hold the registration's additions ("cmdarg" and "value" members).
int parse_args_for_json_document(nlohmann::json &meta, std::vector<std::string> args);

// The text of member `name` of `j`: a string's characters, any other value's compact JSON;
// `default_value` when `j` is no object or lacks the member.
std::string get_value_or_default(const nlohmann::json &j, const char *name,
                                 std::string default_value);

// Acts on the built-in options: 1 after writing the help or the version, else 0 (the verbose
// option sets "debug_verbose" in `j`).
int process_default_args(const argparse::ArgumentParser &program, std::string &version,
                         nlohmann::json &j);

// The built-in options, then the variables' values; the first non-zero result.
int process_args(const argparse::ArgumentParser &program, nlohmann::json &j,
                 std::vector<possible_option_arg> &possible_args, std::string &version);

// Builds every option record from `bpf_skel` and registers it on `program`.
void register_args(argparse::ArgumentParser &program, nlohmann::json &bpf_skel,
                   std::vector<possible_option_arg> &possible_args);

// A parser named after `j`'s "obj_name" with `j`'s "version", with the parser's own help and
// version arguments.
argparse::ArgumentParser create_arg_parser_for_program(const nlohmann::json &j);

// Appends the records of the built-in help, version and verbose options.
void add_default_options(argparse::ArgumentParser &program,
                         std::vector<possible_option_arg> &possible_args, nlohmann::json &bpf_skel);

// Appends one record per data-section variable of `bpf_skel`, inserting "cmdarg": null and
// "value": null into variables that lack them. Metadata reader errors propagate.
void register_args_for_section_var(argparse::ArgumentParser &program, nlohmann::json &bpf_skel,
                                   std::vector<possible_option_arg> &possible_args);

// Puts the dashes in front of every record's names and registers every record except the
// placeholders ("--__korvana_dummy..."). Records are registered in order and the first option
// to claim a name keeps it, so the built-in options always keep theirs: a later option loses a
// name that is taken and the help lists it under its remaining name only; an option left with
// no name at all is not registered, is missing from the help and its variable keeps its value.
// Each dropped name is reported on standard error.
void set_program_arguments(argparse::ArgumentParser &program,
                           std::vector<possible_option_arg> &possible_args);

std::string get_default_var_help(data_section_variable_meta &var);
void process_and_auto_create_arguments(std::vector<possible_option_arg> &possible_args);
void add_argument_to_program(argparse::ArgumentParser &program, const possible_option_arg &arg);
argparse::Argument &add_argument(argparse::ArgumentParser &program, const possible_option_arg &arg);

// Writes each registered variable's option text (the given word, else its default), converted
// by the variable's C type, into its "value". A text that does not convert ends the walk with a
// std::runtime_error whose text is the "Error: " line; otherwise 0.
int process_args_for_section_value(const argparse::ArgumentParser &program,
                                   nlohmann::json &bpf_skel,
                                   std::vector<possible_option_arg> &possible_args);

// Converts one option's text into a T and stores it in the record's "value". Instantiated for
// std::string, double, float, unsigned long long, unsigned short, unsigned int, long long, long,
// short, int and bool.
template <typename T>
void process_arg_value(const argparse::ArgumentParser &program, possible_option_arg &arg);

using arg_value_processor =
    std::function<void(const argparse::ArgumentParser &, possible_option_arg &)>;

// C type text to value handler; char arrays ("char[...") are served apart by the text handler.
extern const std::map<std::string, arg_value_processor> arg_type_to_processor;

} // namespace korvana

#endif
