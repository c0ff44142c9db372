/*
 * Checks the parser by feeding word lists to small parsers and comparing the values, error texts
 * and help text that come out. Two factories build a fresh parser for the table rows, since given
 * values stay stored in a parser after parse_args returns. In those rows element 0 only fills the
 * name slot, so the words under test start at element 1. Failures are compared as strings through
 * parse_error and help through help_of. Built-in help and version end the process, so their cases
 * run in a child process through a fixture.
 */
#include <argparse/argparse.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using argparse::ArgumentParser;
using argparse::default_arguments;
using words = std::vector<std::string>;

namespace {

// A parser shaped like a generated package command line: flags and options taking a word.
ArgumentParser package_parser() {
    // With no built-ins, the -h added below is an ordinary flag: giving it stores true and parsing
    // goes on. That is how a list such as --help --nope can reach its error instead of exiting.
    ArgumentParser parser("demo", "0.3.0", default_arguments::none);
    parser.add_argument("-h", "--help").help("help").default_value(false).implicit_value(true);
    parser.add_argument("--verbose").help("verbose").default_value(false).implicit_value(true);
    // --pid has no default and --count has one, so the tests can tell "nothing" from "the
    // default".
    parser.add_argument("-p", "--pid").help("pid to trace");
    parser.add_argument("--count").help("how many").default_value(std::string("5"));
    return parser;
}

// A parser shaped like a front end: built-in help and version, two flags, and one positional
// that takes every remaining word.
ArgumentParser front_parser() {
    // The built-in -h and -v are registered by the constructor, so they come before -j and -n in
    // the help.
    ArgumentParser parser("runner", "1.0");
    parser.add_description("runs things");
    // The missing leading dash makes this a positional. Its default is a word list because
    // remaining() also stores a word list; get<words> then works whether or not a word was given.
    parser.add_argument("url-and-args")
        .help("where the program is\nor \"--\" for a pipe")
        .default_value(words{"package.json"})
        .remaining();
    parser.add_argument("-j", "--json")
        .help("json output")
        .default_value(false)
        .implicit_value(true);
    parser.add_argument("-n", "--no-cache")
        .help("no cache")
        .default_value(false)
        .implicit_value(true);
    return parser;
}

// Takes the parser by value, so a failed parse leaves the caller's parser as it was. The copy
// works on its own because its name table holds indexes, not pointers. An empty result means the
// parse succeeded; an exception other than std::runtime_error passes through and fails the test.
std::string parse_error(ArgumentParser parser, const words &list) {
    try {
        parser.parse_args(list);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

std::string help_of(const ArgumentParser &parser) {
    std::ostringstream out;
    out << parser;
    return out.str();
}

TEST(ArgumentParser, OptionsYieldGivenWordElseDefault) {
    struct row {
        words list;
        std::optional<std::string> pid;
        std::string count;
        bool verbose;
    };
    // In the row with "--" and "--x", both are taken as values: the word after an option is
    // refused only if it is a registered option name, and neither is.
    const row rows[] = {
        {{"loc"}, std::nullopt, "5", false},
        {{"loc", "--pid", "42"}, "42", "5", false},
        {{"loc", "-p", "42", "--count", "7", "--verbose"}, "42", "7", true},
        // Values that look like negative numbers, or are empty, are still values.
        {{"loc", "--pid", "-1"}, "-1", "5", false},
        {{"loc", "--count", "-2.9"}, std::nullopt, "-2.9", false},
        {{"loc", "--pid", ""}, "", "5", false},
        {{"loc", "--pid", "--", "--count", "--x"}, "--", "--x", false},
        // The later of two occurrences wins.
        {{"loc", "--pid", "1", "-p", "2"}, "2", "5", false},
    };
    for (const row &r : rows) {
        // A new parser for each row, or the 42 given to --pid in one row would still be there in
        // the next.
        ArgumentParser parser = package_parser();
        parser.parse_args(r.list);
        SCOPED_TRACE(r.list.size());
        // Both names lead to the same argument, so either one must show the word whichever name
        // was typed.
        EXPECT_EQ(parser["--pid"].present<std::string>(), r.pid);
        EXPECT_EQ(parser["-p"].present<std::string>(), r.pid);
        EXPECT_EQ(parser.get<std::string>("--count"), r.count);
        EXPECT_EQ(parser["--verbose"].get<bool>(), r.verbose);
        EXPECT_FALSE(parser.get<bool>("-h"));
    }
}

TEST(ArgumentParser, RejectsUnknownSurplusAndMissingWords) {
    struct row {
        words list;
        std::string error;
    };
    // "-5" is too short to be a group, and "--pid=3" is looked up whole, as nothing splits at "=".
    // "--" and the empty word count as positionals, which this parser has none of. A missing value
    // is reported under the name as typed, so -p and not --pid.
    const row rows[] = {
        {{"loc", "--nope"}, "Unknown argument: --nope"},
        {{"loc", "--help", "--nope"}, "Unknown argument: --nope"},
        {{"loc", "-x"}, "Unknown argument: -x"},
        {{"loc", "-"}, "Unknown argument: -"},
        {{"loc", "-5"}, "Unknown argument: -5"},
        {{"loc", "--pid=3"}, "Unknown argument: --pid=3"},
        {{"loc", "plain"}, "Maximum number of positional arguments exceeded"},
        {{"loc", "--"}, "Maximum number of positional arguments exceeded"},
        {{"loc", ""}, "Maximum number of positional arguments exceeded"},
        {{"loc", "--pid"}, "Missing value for --pid"},
        {{"loc", "--count", "--verbose"}, "Missing value for --count"},
        {{"loc", "-p", "-h"}, "Missing value for -p"},
        // Only flags group; an option taking a word never does.
        {{"loc", "-hp"}, "Unknown argument: -hp"},
    };
    for (const row &r : rows)
        EXPECT_EQ(parse_error(package_parser(), r.list), r.error) << r.list.back();
}

TEST(ArgumentParser, NameSlotNamesOnlyAnUnnamedParser) {
    ArgumentParser unnamed("", "1", default_arguments::none);
    unnamed.add_argument("--flag").default_value(false).implicit_value(true);
    // The parser's name is empty, so element 0 becomes its name and shows up in the usage line.
    unnamed.parse_args(words{"./prog.json", "--flag"});
    EXPECT_EQ(unnamed.name(), "./prog.json");
    EXPECT_TRUE(help_of(unnamed).starts_with("Usage: ./prog.json [--flag]\n"));

    // Element 0 is never read as an option, even when it looks like one.
    ArgumentParser named = package_parser();
    named.parse_args(words{"--nope"});
    EXPECT_EQ(named.name(), "demo");

    // An empty list returns before element 0 is read, so it is neither an error nor a change of
    // name.
    named.parse_args(words{});
    EXPECT_EQ(named.name(), "demo");
}

TEST(ArgumentParser, RemainingPositionalEndsOptionRecognition) {
    struct row {
        words list;
        words positional;
        bool json;
        bool no_cache;
    };
    // Parsing stops at the first positional word. In the row with -h and -v after x.json they are
    // therefore plain words; were they still recognised, the built-in help would end the test
    // process. With -j alone no positional is given and the default package.json shows.
    const row rows[] = {
        {{"runner", "-j"}, {"package.json"}, true, false},
        {{"runner", "-n", "x.json"}, {"x.json"}, false, true},
        {{"runner", "-jn", "x.json"}, {"x.json"}, true, true},
        {{"runner", "-nj", "--json", "x.json"}, {"x.json"}, true, true},
        {{"runner", "x.json", "-h", "--json", "-v"},
         {"x.json", "-h", "--json", "-v"},
         false,
         false},
        {{"runner", "--"}, {"--"}, false, false},
        {{"runner", "-j", "--", "--pid", "3"}, {"--", "--pid", "3"}, true, false},
        {{"runner", "", "-j"}, {"", "-j"}, false, false},
    };
    for (const row &r : rows) {
        ArgumentParser parser = front_parser();
        parser.parse_args(r.list);
        EXPECT_EQ(parser.get<words>("url-and-args"), r.positional) << r.list.back();
        EXPECT_EQ(parser.get<bool>("--json"), r.json) << r.list.back();
        EXPECT_EQ(parser.get<bool>("-n"), r.no_cache) << r.list.back();
    }
    // A group is checked letter by letter before any flag is set, so the valid j does not save the
    // unknown x.
    EXPECT_EQ(parse_error(front_parser(), {"runner", "-jx", "a"}), "Unknown argument: -jx");
    EXPECT_EQ(parse_error(front_parser(), {"runner", "--what", "a"}), "Unknown argument: --what");
}

TEST(ArgumentParser, PositionalWithoutDefaultIsRequired) {
    ArgumentParser parser("p", "1", default_arguments::none);
    parser.add_argument("first");
    parser.add_argument("--flag").default_value(false).implicit_value(true);
    // parse_error works on a copy, so the --flag given here does not carry over to the parse
    // below.
    EXPECT_EQ(parse_error(parser, {"p", "--flag"}), "Missing positional argument: first");
    // Without remaining(), a positional takes one word and the options after it are still
    // recognised.
    parser.parse_args(words{"p", "a", "--flag"});
    EXPECT_EQ(parser.get<std::string>("first"), "a");
    EXPECT_TRUE(parser.get<bool>("--flag"));
}

TEST(ArgumentParser, LookupErrorsAreLogicErrors) {
    ArgumentParser parser = package_parser();
    parser.parse_args(words{"loc"});
    EXPECT_THROW((void)parser["--missing"], std::logic_error);
    // For --pid, get itself throws because there is neither a given word nor a default. In the
    // next two lines a default exists but has another type, so present throws.
    EXPECT_THROW((void)parser.get<bool>("--pid"), std::logic_error);            // no value at all
    EXPECT_THROW((void)parser.get<bool>("--count"), std::logic_error);          // text, not a flag
    EXPECT_THROW((void)parser.get<std::string>("--verbose"), std::logic_error); // flag, not text
    EXPECT_EQ(parser.present<std::string>("--pid"), std::nullopt);
}

TEST(ArgumentParser, NameRegisteredTwiceRefersToTheLaterArgument) {
    ArgumentParser parser("p", "1", default_arguments::none);
    parser.add_argument("-a", "--same").help("first").default_value(false).implicit_value(true);
    parser.add_argument("--same").help("second").default_value(std::string("x"));

    // --same now leads to the second argument, which takes "y" as its value, while -a still leads
    // to the first one, a flag.
    parser.parse_args(words{"p", "--same", "y", "-a"});
    EXPECT_EQ(parser.get<std::string>("--same"), "y");
    EXPECT_TRUE(parser.get<bool>("-a")); // the earlier argument keeps its other name
    const std::string help = help_of(parser);
    EXPECT_NE(help.find("first"), std::string::npos);
    // Only options that take a value show their default; the flag's false is left out.
    EXPECT_NE(help.find("second [default: x]"), std::string::npos);
}

TEST(ArgumentParser, HelpListsUsageDescriptionOptionsDefaultsAndEpilog) {
    ArgumentParser parser = front_parser();
    parser.add_epilog("see the manual");
    parser.add_argument("--label").help("a label").default_value(std::string(""));
    parser.add_argument("--level").help("a level").default_value(std::string("3"));
    // The widest names column, "-n, --no-cache", has 14 characters, so help texts start after 2 +
    // 14 + 2 = 18. The usage line puts options before positionals whatever the order of
    // registration, and an empty text default is shown as two quotes.
    EXPECT_EQ(help_of(parser),
              "Usage: runner [-h] [-v] [-j] [-n] [--label VALUE] [--level VALUE] url-and-args...\n"
              "\n"
              "runs things\n"
              "\n"
              "Positional arguments:\n"
              "  url-and-args    where the program is\n"
              "                  or \"--\" for a pipe [default: package.json]\n"
              "\n"
              "Optional arguments:\n"
              "  -h, --help      shows help message and exits\n"
              "  -v, --version   prints version information and exits\n"
              "  -j, --json      json output\n"
              "  -n, --no-cache  no cache\n"
              "  --label VALUE   a label [default: \"\"]\n"
              "  --level VALUE   a level [default: 3]\n"
              "\n"
              "see the manual\n");
}

TEST(ArgumentParser, HelpWrapsALongUsageLine) {
    ArgumentParser parser("p", "1", default_arguments::none);
    for (int i = 0; i < 12; ++i)
        parser.add_argument("--option_number_" + std::to_string(i));
    // "Usage: p" has 8 characters and each entry adds 26 with its space, so three entries reach 86
    // and a fourth would reach 112, over the limit of 100. The next line is indented by 9, under
    // the first entry.
    std::istringstream help(help_of(parser));
    std::string line;
    std::getline(help, line);
    EXPECT_TRUE(line.starts_with("Usage: p [--option_number_0 VALUE]"));
    EXPECT_LE(line.size(), 100u);
    std::getline(help, line);
    EXPECT_TRUE(line.starts_with("         [--option_number_")) << line;
}

TEST(ArgumentParser, WithoutDefaultArgumentsHelpAndVersionAreUnknown) {
    ArgumentParser parser("p", "1", default_arguments::none);
    EXPECT_EQ(parse_error(parser, {"p", "-h"}), "Unknown argument: -h");
    EXPECT_EQ(parse_error(parser, {"p", "--version"}), "Unknown argument: --version");
    // With no arguments, neither section title is written.
    EXPECT_EQ(help_of(parser), "Usage: p\n");
}

// The built-ins call std::exit, which would end the whole test run, so each parse happens in the
// child process of EXPECT_EXIT.
class BuiltinArguments : public testing::Test {
protected:
    // Runs a parse in a child process with its standard output in a file; returns that output.
    std::string output_of_exiting_parse(const words &list) {
        test_support::scratch_dir dir;
        const std::string path = (dir / "stdout").string();
        // The redirection affects only the child. Status 3 means the file could not be opened and
        // 2 that parsing returned; both fail the check for 0. The empty pattern accepts any error
        // output.
        EXPECT_EXIT(
            {
                if (!std::freopen(path.c_str(), "w", stdout))
                    std::_Exit(3);
                ArgumentParser parser = front_parser();
                parser.parse_args(list);
                std::_Exit(2); // not reached when a built-in acted
            },
            testing::ExitedWithCode(0), "");
        return test_support::read_file(path);
    }
};

TEST_F(BuiltinArguments, HelpAndVersionPrintOnStandardOutputAndExitZero) {
    // The help shows defaults, not given values, so this text also fits the case where -j is set
    // before h acts.
    const std::string help = help_of(front_parser());
    EXPECT_EQ(output_of_exiting_parse({"runner", "-h"}), help);
    // The parser exits at the first built-in it meets, so --nope is never reached, and below
    // --version wins over the later -h.
    EXPECT_EQ(output_of_exiting_parse({"runner", "--help", "--nope"}), help);
    EXPECT_EQ(output_of_exiting_parse({"runner", "-jh", "x"}), help);
    EXPECT_EQ(output_of_exiting_parse({"runner", "-v"}), "1.0\n");
    EXPECT_EQ(output_of_exiting_parse({"runner", "--version", "-h"}), "1.0\n");
}

TEST(ArgumentParser, ParsesArgcArgv) {
    ArgumentParser parser = front_parser();
    const char *argv[] = {"runner", "-n", "a.json", "-x"};
    // The count alone bounds the array, so it needs no null pointer at its end.
    parser.parse_args(4, argv);
    EXPECT_EQ(parser.get<words>("url-and-args"), (words{"a.json", "-x"}));
    EXPECT_TRUE(parser.get<bool>("--no-cache"));
}

} // namespace
