// A small command-line argument parser: named options (flags or options taking one word) and
// positional arguments, built-in help and version, and a help text written to a stream.
//
// Word rules of parse_args:
// - Element 0 is the program's name slot, never an option; it names the parser only when the
//   parser's name is empty.
// - A word that begins with "-" (but is not "--") is an option: a registered name, or several
//   one-letter flags grouped after one dash ("-jn"). Anything else is "Unknown argument: ".
// - An option that takes a value takes the next word, whatever it looks like ("-1", "-2.9", the
//   empty word), unless that word is itself a registered option name.
// - Every other word, "--" included, is positional. A positional marked remaining() takes that
//   word and every word after it; options are then no longer recognised.
// - A name registered twice refers to the later argument; both are listed in the help.
#ifndef ARGPARSE_ARGPARSE_HPP
#define ARGPARSE_ARGPARSE_HPP

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace argparse {

// Which built-in arguments a parser adds for itself.
enum class default_arguments : unsigned {
    none = 0,
    help = 1,
    version = 2,
    all = help | version,
};

inline bool has_default(default_arguments set, default_arguments one) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(one)) != 0;
}

class ArgumentParser;

class Argument {
public:
    using value_type = std::variant<bool, std::string, std::vector<std::string>>;

    Argument &help(std::string text) {
        help_ = std::move(text);
        return *this;
    }

    Argument &default_value(bool value) {
        default_ = value_type(value);
        return *this;
    }
    Argument &default_value(const char *value) { return default_value(std::string(value)); }
    Argument &default_value(std::string value) {
        default_ = value_type(std::move(value));
        return *this;
    }
    Argument &default_value(std::vector<std::string> value) {
        default_ = value_type(std::move(value));
        return *this;
    }

    // Makes the argument a flag: it takes no value word and yields `value` when given.
    Argument &implicit_value(bool value) {
        implicit_ = value;
        return *this;
    }

    // For a positional: it takes its first word and every word after it.
    Argument &remaining() {
        remaining_ = true;
        return *this;
    }

    // The given value, else the default; throws std::logic_error when there is neither or the
    // value is of another kind than T.
    template <typename T> T get() const {
        if (auto value = present<T>())
            return *std::move(value);
        throw std::logic_error("No value provided for '" + display_name() + "'");
    }

    // The given value, else the default, else nothing.
    template <typename T> std::optional<T> present() const {
        static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                          std::is_same_v<T, std::vector<std::string>>,
                      "an argument holds a bool, a std::string or a std::vector<std::string>");
        const std::optional<value_type> &value = given_ ? given_ : default_;
        if (!value)
            return std::nullopt;
        if (const T *held = std::get_if<T>(&*value))
            return *held;
        throw std::logic_error("Argument '" + display_name() +
                               "' does not hold a value of the requested type");
    }

    bool is_used() const { return given_.has_value(); }

private:
    friend class ArgumentParser;

    enum class builtin { none, help, version };

    explicit Argument(std::vector<std::string> names) : names_(std::move(names)) {}

    bool is_positional() const { return names_.front().empty() || names_.front()[0] != '-'; }
    bool is_flag() const { return implicit_.has_value(); }
    // The longest name, which is the one a user recognises most easily in a message.
    std::string display_name() const {
        return *std::max_element(names_.begin(), names_.end(),
                                 [](const auto &a, const auto &b) { return a.size() < b.size(); });
    }

    std::vector<std::string> names_;
    std::string help_;
    std::optional<value_type> default_;
    std::optional<value_type> given_;
    std::optional<bool> implicit_;
    bool remaining_ = false;
    builtin builtin_ = builtin::none;
};

class ArgumentParser {
public:
    explicit ArgumentParser(std::string name = {}, std::string version = "1.0",
                            default_arguments defaults = default_arguments::all)
        : name_(std::move(name)), version_(std::move(version)) {
        if (has_default(defaults, default_arguments::help)) {
            add_argument("-h", "--help")
                .help("shows help message and exits")
                .default_value(false)
                .implicit_value(true)
                .builtin_ = Argument::builtin::help;
        }
        if (has_default(defaults, default_arguments::version)) {
            add_argument("-v", "--version")
                .help("prints version information and exits")
                .default_value(false)
                .implicit_value(true)
                .builtin_ = Argument::builtin::version;
        }
    }

    ArgumentParser &add_description(std::string text) {
        description_ = std::move(text);
        return *this;
    }
    ArgumentParser &add_epilog(std::string text) {
        epilog_ = std::move(text);
        return *this;
    }

    Argument &add_argument(std::string name) { return add({std::move(name)}); }
    Argument &add_argument(std::string short_name, std::string long_name) {
        return add({std::move(short_name), std::move(long_name)});
    }

    // Throws std::runtime_error for an unknown option, a surplus positional word, a missing
    // option value or a missing positional argument. The built-in help and version print on
    // standard output and end the process with status 0 when they are met.
    void parse_args(const std::vector<std::string> &words) {
        if (words.empty())
            return;
        if (name_.empty())
            name_ = words.front();
        std::size_t next_positional = 0;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string &word = words[i];
            if (!word.empty() && word[0] == '-' && word != "--") {
                i = parse_option(words, i);
                continue;
            }
            std::optional<std::size_t> positional = positional_at(next_positional++);
            if (!positional)
                throw std::runtime_error("Maximum number of positional arguments exceeded");
            Argument &argument = arguments_[*positional];
            if (argument.remaining_) {
                argument.given_ = std::vector<std::string>(
                    words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
                break;
            }
            argument.given_ = word;
        }
        for (const Argument &argument : arguments_) {
            if (argument.is_positional() && !argument.given_ && !argument.default_)
                throw std::runtime_error("Missing positional argument: " + argument.names_.front());
        }
    }

    void parse_args(int argc, const char *const argv[]) {
        parse_args(std::vector<std::string>(argv, argv + argc));
    }

    // Looks an argument up by any of its names; throws std::logic_error for an unknown name.
    Argument &operator[](std::string_view name) { return arguments_[index_of(name)]; }
    const Argument &operator[](std::string_view name) const { return arguments_[index_of(name)]; }

    template <typename T> T get(std::string_view name) const { return (*this)[name].get<T>(); }
    template <typename T> std::optional<T> present(std::string_view name) const {
        return (*this)[name].present<T>();
    }

    const std::string &name() const { return name_; }
    const std::string &version() const { return version_; }

    friend std::ostream &operator<<(std::ostream &out, const ArgumentParser &parser) {
        parser.write_help(out);
        return out;
    }

private:
    Argument &add(std::vector<std::string> names) {
        arguments_.push_back(Argument(std::move(names)));
        for (const std::string &name : arguments_.back().names_)
            by_name_[name] = arguments_.size() - 1;
        return arguments_.back();
    }

    std::size_t index_of(std::string_view name) const {
        auto found = by_name_.find(name);
        if (found == by_name_.end())
            throw std::logic_error("No such argument: " + std::string(name));
        return found->second;
    }

    std::optional<std::size_t> option_index(std::string_view name) const {
        auto found = by_name_.find(name);
        if (found == by_name_.end() || arguments_[found->second].is_positional())
            return std::nullopt;
        return found->second;
    }

    std::optional<std::size_t> positional_at(std::size_t position) const {
        for (std::size_t i = 0; i < arguments_.size(); ++i) {
            if (arguments_[i].is_positional() && position-- == 0)
                return i;
        }
        return std::nullopt;
    }

    // Handles the option word at `at`; returns the index of the last word it used.
    std::size_t parse_option(const std::vector<std::string> &words, std::size_t at) {
        const std::string &word = words[at];
        if (auto index = option_index(word)) {
            Argument &argument = arguments_[*index];
            if (argument.is_flag()) {
                give_flag(argument);
                return at;
            }
            if (at + 1 >= words.size() || option_index(words[at + 1]))
                throw std::runtime_error("Missing value for " + word);
            argument.given_ = words[at + 1];
            return at + 1;
        }
        if (word.size() > 2 && word[1] != '-') {
            std::vector<std::size_t> group;
            for (std::size_t i = 1; i < word.size(); ++i) {
                auto index = option_index(std::string{'-', word[i]});
                if (!index || !arguments_[*index].is_flag())
                    throw std::runtime_error("Unknown argument: " + word);
                group.push_back(*index);
            }
            for (std::size_t index : group)
                give_flag(arguments_[index]);
            return at;
        }
        throw std::runtime_error("Unknown argument: " + word);
    }

    void give_flag(Argument &argument) {
        argument.given_ = *argument.implicit_;
        if (argument.builtin_ == Argument::builtin::help) {
            std::cout << *this << std::flush;
            std::exit(0);
        }
        if (argument.builtin_ == Argument::builtin::version) {
            std::cout << version_ << std::endl;
            std::exit(0);
        }
    }

    static std::string shown_default(const Argument::value_type &value) {
        if (const auto *text = std::get_if<std::string>(&value))
            return text->empty() ? "\"\"" : *text;
        if (const auto *words = std::get_if<std::vector<std::string>>(&value)) {
            std::string joined;
            for (const std::string &word : *words)
                joined += (joined.empty() ? "" : " ") + word;
            return joined;
        }
        return std::get<bool>(value) ? "true" : "false";
    }

    static std::string names_column(const Argument &argument) {
        std::string column;
        for (const std::string &name : argument.names_)
            column += (column.empty() ? "" : ", ") + name;
        if (!argument.is_positional() && !argument.is_flag())
            column += " VALUE";
        return column;
    }

    static std::string usage_entry(const Argument &argument) {
        if (argument.is_positional())
            return argument.names_.front() + (argument.remaining_ ? "..." : "");
        return "[" + argument.names_.front() + (argument.is_flag() ? "" : " VALUE") + "]";
    }

    void write_help(std::ostream &out) const {
        constexpr std::size_t usage_width = 100;
        std::string usage = "Usage: " + name_;
        const std::string usage_indent(std::min<std::size_t>(usage.size() + 1, 40), ' ');
        std::size_t line_start = 0;
        auto append_usage = [&](const std::string &entry) {
            if (usage.size() - line_start + 1 + entry.size() > usage_width &&
                usage.size() - line_start > usage_indent.size()) {
                usage += "\n";
                line_start = usage.size();
                usage += usage_indent + entry;
                return;
            }
            usage += " " + entry;
        };
        for (const Argument &argument : arguments_) {
            if (!argument.is_positional())
                append_usage(usage_entry(argument));
        }
        for (const Argument &argument : arguments_) {
            if (argument.is_positional())
                append_usage(usage_entry(argument));
        }
        out << usage << "\n";
        if (!description_.empty())
            out << "\n" << description_ << "\n";

        std::size_t width = 0;
        for (const Argument &argument : arguments_)
            width = std::max(width, names_column(argument).size());
        width = std::min<std::size_t>(width, 32);
        auto write_section = [&](const char *title, bool positional) {
            bool any = false;
            for (const Argument &argument : arguments_) {
                if (argument.is_positional() != positional)
                    continue;
                if (!any)
                    out << "\n" << title << ":\n";
                any = true;
                write_entry(out, argument, width);
            }
        };
        write_section("Positional arguments", true);
        write_section("Optional arguments", false);
        if (!epilog_.empty())
            out << "\n" << epilog_ << "\n";
    }

    static void write_entry(std::ostream &out, const Argument &argument, std::size_t width) {
        const std::string indent(2 + width + 2, ' ');
        std::string names = names_column(argument);
        out << "  " << names;
        if (names.size() > width)
            out << "\n" << indent;
        else
            out << std::string(width - names.size() + 2, ' ');
        std::string help = argument.help_;
        if (argument.default_ && !argument.is_flag())
            help += (help.empty() ? "" : " ") +
                    ("[default: " + shown_default(*argument.default_) + "]");
        // Continuation lines of a multi-line help text line up with its first line.
        std::istringstream lines(help);
        std::string line;
        bool first = true;
        while (std::getline(lines, line)) {
            out << (first ? "" : indent) << line << "\n";
            first = false;
        }
        if (first)
            out << "\n";
    }

    std::string name_;
    std::string version_;
    std::string description_;
    std::string epilog_;
    // A deque keeps every Argument& handed out valid while more arguments are added.
    std::deque<Argument> arguments_;
    std::map<std::string, std::size_t, std::less<>> by_name_;
};

} // namespace argparse

#endif
