/*
 * Turns the variables of a BPF object's data sections into command line options and stores the
 * words given for them in the package's JSON document. Registration builds one list of records,
 * fixed options first, whose value pointers lead to nodes of that document. After parsing, the
 * same list is walked again and a conversion chosen by the C type's text writes through those
 * pointers, so the document must stay in place between the two walks. parse_args_for_json_document
 * runs the sequence and returns 0 to go on, 1 after printing help or version, and -1 on failure.
 */
#include "arg_parser.hpp"
#include "c_type_table.hpp"
#include "number_conversion.hpp"
#include "streams.hpp"

#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace korvana {

namespace {

const std::string default_epilog = std::string("Built with korvana-bpf framework.\nSee ") +
                                   project_web_page + " for more information.";

// Placeholder variables of a BPF object get no option and no value.
bool is_placeholder(const std::string &long_name) {
    // The dashes are part of the comparison, so this matches only after
    // process_and_auto_create_arguments has added them.
    return long_name.starts_with("--__korvana_dummy");
}

// The name a registered record is found under; empty for a record that got no option.
const std::string &option_name(const possible_option_arg &arg) {
    // The reference leads into the record, and clearing a name in set_program_arguments changes
    // which one is returned: a record that lost its long name is looked up by its short one.
    return arg.long_name.empty() ? arg.short_name : arg.long_name;
}

std::string compact(const nlohmann::json &j) {
    // Strict handling throws on invalid UTF-8. Parsed text has been validated by the parser, and
    // process_arg_value tests the words it stores.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The JSON library's own conversion, except where it would convert a floating value that does
// not fit the target type.
template <typename T> T convert_number(const nlohmann::json &parsed) {
    // bool counts as an integral type in C++ and is excluded, so it takes the plain conversion at
    // the end.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        // Casting a double that is out of range to an integer type is undefined behaviour in C++,
        // hence the detour.
        if (parsed.is_number_float())
            return saturate_fraction<T>(parsed.get<double>());
    } else if constexpr (std::is_same_v<T, float>) {
        if (parsed.is_number_float())
            return saturate_to_float(parsed.get<double>());
    }
    return parsed.get<T>();
}

// The four characters JSON permits around a value; a word may carry them and still parse as a
// number.
constexpr const char *json_whitespace = " \t\n\r";

// Why a word for an integer variable is refused, or nothing when it may be converted. A word
// that does not fit would load another value than was asked: 4294967296 loads 0 into a 32-bit
// pid and so traces every process.
template <typename T>
std::optional<std::string> integer_word_refusal(const std::string &word,
                                                const nlohmann::json &parsed) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (!parsed.is_number())
            return std::nullopt;
        // The parser takes a numeral without fraction or exponent for a floating value only
        // beyond 64 bits, where its rounding could pass for the nearest end of the range.
        const bool beyond_64_bits =
            parsed.is_number_float() && word.find_first_of(".eE") == std::string::npos;
        // A numeral beyond 64 bits skips the width test and is refused: 18446744073709551616
        // parses as the double 2^64 and has neither a point nor an exponent. 1e3 has an exponent
        // and so goes through the test.
        if (!beyond_64_bits && whole_in_width_or_refuse<T>(parsed))
            return std::nullopt;
        // The word has parsed as a number, so it holds at least one character that is not
        // whitespace and neither search can come back empty. " 70000 " is shown as "70000".
        const std::size_t first = word.find_first_not_of(json_whitespace);
        const std::string shown =
            word.substr(first, word.find_last_not_of(json_whitespace) + 1 - first);
        // Integers get 0.0 here and so cannot be taken for fractions below.
        const double number = parsed.is_number_float() ? parsed.get<double>() : 0.0;
        // 1.5 truncates to 1 and is called not whole; 1e30 equals its own truncation and falls
        // through to the width message.
        if (parsed.is_number_float() && std::trunc(number) != number)
            return shown + " is not a whole number.";
        // The unsigned twin of the type counts the sign bit as well: int has 31 digits, unsigned
        // int 32.
        return shown + " does not fit in " +
               std::to_string(std::numeric_limits<std::make_unsigned_t<T>>::digits) +
               " bits, signed or unsigned.";
    } else {
        return std::nullopt;
    }
}

std::string refusal_text(const std::string &reason, const std::string &name,
                         const std::string &type) {
    // For example "Error: 70000 does not fit in 16 bits, signed or unsigned. Failed to parse
    // --port as unsigned short".
    return "Error: " + reason + " Failed to parse " + name + " as " + type;
}

} // namespace

// Looks up a key and returns its value as text. Anything that is not an object, null included,
// gives the default, so callers can pass a node that was just created by a lookup. A key that is
// present with a null value does not: it gives the text "null".
std::string get_value_or_default(const nlohmann::json &j, const char *name,
                                 std::string default_value) {
    if (!j.is_object())
        return default_value;
    auto found = j.find(name);
    if (found == j.end())
        return default_value;
    if (found->is_string())
        return found->get<std::string>();
    // Values other than strings come out as JSON text, so the number 5 becomes "5", which
    // process_arg_value can parse again.
    return found->dump(-1, ' ', false);
}

void add_default_options(argparse::ArgumentParser &,
                         std::vector<possible_option_arg> &possible_args, nlohmann::json &) {
    // These records go in before those of the variables, so they claim their names first and
    // process_default_args can rely on finding --help, --version and --verbose. Their null value
    // pointer means that there is no variable to write.
    possible_args.push_back(
        {"shows help message and exits", "help", "h", "bool", "false", nullptr});
    possible_args.push_back(
        {"prints version information and exits", "version", "v", "bool", "false", nullptr});
    possible_args.push_back(
        {"prints libbpf debug information", "verbose", "", "bool", "false", nullptr});
}

std::string get_default_var_help(data_section_variable_meta &var) {
    return "set value of " + var.type + " variable " + var.name;
}

void register_args_for_section_var(argparse::ArgumentParser &, nlohmann::json &bpf_skel,
                                   std::vector<possible_option_arg> &possible_args) {
    // The metadata and the raw JSON are walked side by side: the same indexes i and k must name
    // the same variable in both, the first giving its name and type, the second the node to be
    // written.
    bpf_skel_meta meta;
    meta.from_json_document(bpf_skel);
    nlohmann::json &sections = bpf_skel.at("data_sections");
    for (std::size_t i = 0; i < meta.data_sections.size(); ++i) {
        nlohmann::json &variables = sections.at(i).at("variables");
        for (std::size_t k = 0; k < meta.data_sections[i].variables.size(); ++k) {
            data_section_variable_meta &var_meta = meta.data_sections[i].variables[k];
            nlohmann::json &var = variables.at(k);
            // Looking up a missing key inserts a null, which get_value_or_default treats as having
            // no settings, so the variable gets its own name as the long option and no short one.
            const nlohmann::json &cmdarg = var["cmdarg"];
            std::string help = get_value_or_default(
                cmdarg, "help",
                get_value_or_default(var, "description", get_default_var_help(var_meta)));
            std::string short_name = get_value_or_default(cmdarg, "short", "");
            std::string long_name = get_value_or_default(cmdarg, "long", var_meta.name);
            // Uses find so that a missing value inserts nothing yet, and tests for null because
            // its text "null" would otherwise become the default. The order is the cmdarg default,
            // then the variable's value, then empty for no default.
            auto value = var.find("value");
            std::string default_value = get_value_or_default(
                cmdarg, "default",
                value != var.end() && !value->is_null() ? get_value_or_default(var, "value", "")
                                                        : "");
            // Creates the node when it is missing, so that the record has somewhere to write. JSON
            // objects are node-based maps here, so inserting moves neither cmdarg nor the nodes
            // that earlier records point to.
            nlohmann::json &value_node = var["value"];
            possible_args.push_back({std::move(help), std::move(long_name), std::move(short_name),
                                     var_meta.type, std::move(default_value), &value_node});
        }
    }
}

// Must run once per list, since a second run would turn "--pid" into "----pid". Empty names stay
// empty and keep meaning that the option has no such name.
void process_and_auto_create_arguments(std::vector<possible_option_arg> &possible_args) {
    for (possible_option_arg &arg : possible_args) {
        if (!arg.short_name.empty())
            arg.short_name = "-" + arg.short_name;
        if (!arg.long_name.empty())
            arg.long_name = "--" + arg.long_name;
    }
}

argparse::Argument &add_argument(argparse::ArgumentParser &program,
                                 const possible_option_arg &arg) {
    // An empty string must not reach the parser as a name. The caller makes sure that at least one
    // of the two is left.
    if (arg.short_name.empty())
        return program.add_argument(arg.long_name);
    if (arg.long_name.empty())
        return program.add_argument(arg.short_name);
    return program.add_argument(arg.short_name, arg.long_name);
}

void add_argument_to_program(argparse::ArgumentParser &program, const possible_option_arg &arg) {
    if (arg.default_value.empty() && arg.type != "bool") {
        add_argument(program, arg).help(arg.help);
    } else if (arg.type == "bool") {
        // A flag takes no word. The false here only means that the flag is absent, and
        // process_arg_value writes nothing for it, so a variable that is already true stays true.
        add_argument(program, arg).help(arg.help).default_value(false).implicit_value(true);
    } else {
        // The default is kept as text, the type in which process_arg_value asks for it.
        add_argument(program, arg).help(arg.help).default_value(arg.default_value);
    }
}

void set_program_arguments(argparse::ArgumentParser &program,
                           std::vector<possible_option_arg> &possible_args) {
    // The dashes come first because the placeholder test and the set of taken names both work on
    // the dashed form.
    process_and_auto_create_arguments(possible_args);
    std::set<std::string> taken;
    for (possible_option_arg &arg : possible_args) {
        if (is_placeholder(arg.long_name))
            continue;
        // Two options under one name would hand one option's word to the other's variable.
        for (std::string *name : {&arg.short_name, &arg.long_name}) {
            if (name->empty() || !taken.contains(*name))
                continue;
            korvana::report("option name ", *name,
                            " is already taken by an earlier option; dropped from the option \"",
                            arg.help, "\"");
            // Clears the name in the record itself, so the later walk looks up the name that was
            // really registered. A variable with the short name "h" and the long name "pid" loses
            // -h to the help option and stays reachable as --pid.
            name->clear();
        }
        if (option_name(arg).empty()) {
            korvana::report("the option \"", arg.help,
                            "\" has no name and is not registered; its variable keeps its value");
            continue;
        }
        // Names are recorded only for options that get registered, so placeholders do not block a
        // name for others.
        for (const std::string *name : {&arg.short_name, &arg.long_name}) {
            if (!name->empty())
                taken.insert(*name);
        }
        add_argument_to_program(program, arg);
    }
}

// Writes one option's value to its variable, converted to T. On any failure it throws before the
// variable is touched. T plays no part for type "bool", which is handled as a flag.
template <typename T>
void process_arg_value(const argparse::ArgumentParser &program, possible_option_arg &arg) {
    const std::string &name = option_name(arg);
    if (arg.type == "bool") {
        if (program[name].get<bool>() && arg.value)
            *arg.value = true;
        return;
    }
    const argparse::Argument &option = program[name];
    std::optional<std::string> text = option.present<std::string>();
    // An option without a value leaves the variable's node as it was.
    if (!text)
        return;
    std::optional<std::string> refusal;
    try {
        nlohmann::json converted;
        // Text is stored exactly as given and needs no quotes: 123 for a char array stays the
        // string "123".
        if constexpr (std::is_same_v<T, std::string>) {
            converted = *text;
            // A word that is no valid UTF-8 could not be written out with the metadata; report
            // it here like any other value that cannot be converted.
            (void)converted.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } else {
            check_json_depth(*text);
            // The word must be a complete JSON value, so 0x10 and 010 are parse errors and end as
            // refusals.
            nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, true, false);
            // Only the user's words are held to the width; the package's own default keeps its
            // conversion, as the section data would have taken it without options.
            if (option.is_used())
                refusal = integer_word_refusal<T>(*text, parsed);
            if (!refusal)
                converted = convert_number<T>(parsed);
        }
        if (!refusal && arg.value)
            *arg.value = std::move(converted);
    } catch (const nlohmann::json::exception &e) {
        refusal = e.what();
    }
    // A value that does not convert refuses the words like an unknown option would: running on
    // with the package's value would trace something else than was asked.
    if (refusal)
        throw std::runtime_error(refusal_text(*refusal, name, arg.type));
}

// The template's body is in this source, so these instantiations provide the symbols that other
// sources link against.
template void process_arg_value<std::string>(const argparse::ArgumentParser &,
                                             possible_option_arg &);
template void process_arg_value<double>(const argparse::ArgumentParser &, possible_option_arg &);
template void process_arg_value<float>(const argparse::ArgumentParser &, possible_option_arg &);
template void process_arg_value<unsigned long long>(const argparse::ArgumentParser &,
                                                    possible_option_arg &);
template void process_arg_value<unsigned short>(const argparse::ArgumentParser &,
                                                possible_option_arg &);
template void process_arg_value<unsigned int>(const argparse::ArgumentParser &,
                                              possible_option_arg &);
template void process_arg_value<long long>(const argparse::ArgumentParser &, possible_option_arg &);
template void process_arg_value<long>(const argparse::ArgumentParser &, possible_option_arg &);
template void process_arg_value<short>(const argparse::ArgumentParser &, possible_option_arg &);
template void process_arg_value<int>(const argparse::ArgumentParser &, possible_option_arg &);
template void process_arg_value<bool>(const argparse::ArgumentParser &, possible_option_arg &);

namespace {

// There is no default label, so a compiler that warns about unhandled enumerators points here when
// a type is added to c_type.
arg_value_processor processor_for(c_type type) {
    switch (type) {
    case c_type::c_bool:
        return process_arg_value<bool>;
    case c_type::c_int:
        return process_arg_value<int>;
    case c_type::c_short:
        return process_arg_value<short>;
    case c_type::c_long:
        return process_arg_value<long>;
    case c_type::c_long_long:
        return process_arg_value<long long>;
    case c_type::c_unsigned_int:
        return process_arg_value<unsigned int>;
    case c_type::c_unsigned_short:
        return process_arg_value<unsigned short>;
    case c_type::c_unsigned_long_long:
        return process_arg_value<unsigned long long>;
    case c_type::c_float:
        return process_arg_value<float>;
    case c_type::c_double:
        return process_arg_value<double>;
    case c_type::c_char_array:
        return process_arg_value<std::string>;
    case c_type::c_unknown:
        break;
    }
    return nullptr;
}

} // namespace

const std::map<std::string, arg_value_processor> arg_type_to_processor = [] {
    std::map<std::string, arg_value_processor> table;
    // emplace keeps the first entry if a text occurs twice.
    for (const c_type_text &entry : c_type_texts)
        table.emplace(entry.text, processor_for(entry.type));
    return table;
}();

int process_args_for_section_value(const argparse::ArgumentParser &program, nlohmann::json &,
                                   std::vector<possible_option_arg> &possible_args) {
    // Skips exactly the records that set_program_arguments left out, because asking the parser for
    // an unregistered name throws. The two conditions have to change together.
    for (possible_option_arg &arg : possible_args) {
        // Placeholders and options that lost every name were never registered.
        if (is_placeholder(arg.long_name) || option_name(arg).empty())
            continue;
        auto handler = arg_type_to_processor.find(arg.type);
        if (handler != arg_type_to_processor.end()) {
            handler->second(program, arg);
        } else if (c_type_of(arg.type) == c_type::c_char_array) {
            // The length is part of an array type's text, so a table of fixed texts cannot list
            // all char arrays; c_type_of recognises those the lookup missed.
            process_arg_value<std::string>(program, arg);
        } else {
            korvana::report("unknown type: ", arg.type);
        }
    }
    // Failed conversions leave as exceptions, so reaching the end means success, even if unknown
    // types were reported on the way.
    return 0;
}

int process_default_args(const argparse::ArgumentParser &program, std::string &version,
                         nlohmann::json &j) {
    // Asked-for texts are output, so `tolva pkg.json --help | less` shows them.
    if (program["--help"].get<bool>()) {
        std::cout << program << std::endl;
        // A result of 1 ends the run before any variable is written. Help wins when both help and
        // version are given.
        return 1;
    }
    if (program["--version"].get<bool>()) {
        std::cout << version << std::endl;
        return 1;
    }
    if (program["--verbose"].get<bool>()) {
        korvana::report("korvana-bpf: print debug info");
        j["debug_verbose"] = true;
    }
    return 0;
}

int process_args(const argparse::ArgumentParser &program, nlohmann::json &j,
                 std::vector<possible_option_arg> &possible_args, std::string &version) {
    // This reference stays valid although process_default_args may insert debug_verbose into j,
    // since map nodes do not move.
    nlohmann::json &bpf_skel = j["bpf_skel"];
    int result = process_default_args(program, version, j);
    if (result != 0)
        return result;
    return process_args_for_section_value(program, bpf_skel, possible_args);
}

void register_args(argparse::ArgumentParser &program, nlohmann::json &bpf_skel,
                   std::vector<possible_option_arg> &possible_args) {
    add_default_options(program, possible_args, bpf_skel);
    register_args_for_section_var(program, bpf_skel, possible_args);
    set_program_arguments(program, possible_args);
}

argparse::ArgumentParser create_arg_parser_for_program(const nlohmann::json &j) {
    // This parser brings the library's own help and version options, unlike the one in
    // parse_args_for_json_document, which registers its own.
    return argparse::ArgumentParser(get_value_or_default(j, "obj_name", "korvana app"),
                                    get_value_or_default(j, "version", "0.1.0"),
                                    argparse::default_arguments::all);
}

int parse_args_for_json_config(const std::string &json_config, std::string &new_config,
                               std::vector<std::string> args) {
    nlohmann::json j;
    try {
        check_json_depth(json_config);
    } catch (const nlohmann::json::exception &e) {
        korvana::report(e.what());
        korvana::report("parse json config failed for args");
        return -1;
    }
    try {
        j = nlohmann::json::parse(json_config, nullptr, true, false);
    } catch (const nlohmann::json::exception &) {
        korvana::report("parse json config failed for args");
        return -1;
    }
    int result = parse_args_for_json_document(j, std::move(args));
    // new_config is written for results 0 and 1 and keeps its old content on failure.
    if (result >= 0)
        new_config = compact(j);
    return result;
}

// Changes j in place; on -1 it may already hold the values of options converted before the one
// that failed. args starts with the program's name, which the parser skips.
int parse_args_for_json_document(nlohmann::json &j, std::vector<std::string> args) {
    // Looking up a key turns null into an object but throws on other kinds of value, and this
    // lookup happens outside the try block below.
    if (!j.is_object() && !j.is_null()) {
        korvana::report("parse json config failed for args");
        return -1;
    }
    nlohmann::json &bpf_skel = j["bpf_skel"];
    if (!bpf_skel.is_object() && !bpf_skel.is_null()) {
        korvana::report("parse json config failed for args");
        return -1;
    }

    std::string name = get_value_or_default(bpf_skel, "obj_name", "korvana app");
    const nlohmann::json doc = bpf_skel["doc"];
    std::string description = get_value_or_default(
        doc, "brief", get_value_or_default(doc, "description", "A simple eBPF program"));
    std::string version = get_value_or_default(doc, "version", "0.1.0");
    std::string epilog = get_value_or_default(doc, "details", default_epilog);

    // The library's default options are left out because they would clash with the registered -h
    // and -v, and its help action ends the process instead of returning 1.
    argparse::ArgumentParser program(name, version, argparse::default_arguments::none);
    program.add_description(description);
    program.add_epilog(epilog);
    std::vector<possible_option_arg> possible_args;
    // Every failure of the package's metadata or of the user's words ends here with its text
    // and the help, never as an exception to the package runner.
    try {
        register_args(program, bpf_skel, possible_args);
        program.parse_args(args);
        return process_args(program, j, possible_args, version);
    } catch (const std::exception &e) {
        korvana::report(e.what());
    } catch (...) {
        korvana::report("unknown error while parsing the program's arguments");
    }
    // The help lists what was registered before the failure, so it shows no options when the
    // metadata itself could not be read.
    korvana::report_text(program);
    // Refused words are a failed run, unlike the help or version that was asked for.
    return -1;
}

} // namespace korvana
