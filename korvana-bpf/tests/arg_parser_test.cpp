/*
 * Tests how command words and package defaults become values in the metadata JSON, and what is
 * printed when they cannot. Most cases build a small metadata text with meta_with or one_var, pass
 * it to run together with the words, and look at the result code, both captured streams and the
 * rewritten text. A few call the registering and converting steps directly to see the option
 * records and the JSON kinds. The first word is the package's location, so options start at the
 * second.
 */
#include "arg_parser.hpp"
#include "fixtures.hpp"
#include "korvana_meta.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;
using words = std::vector<std::string>;

namespace {

// Not valid JSON, so it cannot be mistaken for written metadata, and a test that parses it by
// accident fails with an exception.
const std::string untouched = "<untouched>";

// The result is 0 when the metadata was written and the program may go on, 1 when help or version
// was printed, and -1 when the words or the metadata were refused.
struct run_result {
    int result;
    std::string output;
    std::string err;
    std::string out; // standard output: the help or version that was asked for
};

// output starts as the marker, so a test can tell "never written" from "written with the same
// content". Both captures must be taken before the next run starts, because the test library
// allows one open capture per stream.
run_result run(const std::string &meta, const words &list) {
    run_result r{0, untouched, "", ""};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.result = korvana::parse_args_for_json_config(meta, r.output, list);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// A "meta" text with one ".rodata" section holding `variables` (a JSON array text).
std::string meta_with(const std::string &variables, const std::string &doc = "") {
    return R"({"bpf_skel":{"obj_name":"demo","maps":[],"progs":[],"data_sections":[)"
           R"({"name":".rodata","variables":)" +
           variables + "}]" + (doc.empty() ? "" : ",\"doc\":" + doc) + "}}";
}

// extra is the text of further members without a leading comma, such as "value":3. The variable is
// named x, so its option is --x.
std::string one_var(const std::string &type, const std::string &extra = "") {
    return meta_with(R"([{"name":"x","type":")" + type + "\"" + (extra.empty() ? "" : "," + extra) +
                     "}]");
}

// Returns a copy that is not const, so asking it for a missing "value" gives null instead of
// failing. Tests that expect null therefore accept an absent member as well as a null one.
json variable(const std::string &output, std::size_t index = 0, std::size_t section = 0) {
    return json::parse(output)["bpf_skel"]["data_sections"][section]["variables"][index];
}

// Serves as the expected text for tests that look for the help after an error. It uses EXPECT
// because the ASSERT macros cannot be used in a function that returns a value.
std::string help_for(const std::string &meta) {
    run_result r = run(meta, {"loc", "--help"});
    EXPECT_EQ(r.result, 1);
    return r.out;
}

// The fallback stands in only when the holder is no object or lacks the key; a null that is
// present reads as the text "null". Strings lose their quotes and escapes, while other values are
// written without spaces, so {"k": [1, 2]} becomes {"k":[1,2]}.
TEST(GetValueOrDefault, ReadsStringsRawAndOtherValuesCompact) {
    struct row {
        const char *holder;
        const char *expected;
    };
    const row rows[] = {
        {"null", "fallback"},
        {"[1,2]", "fallback"},
        {"\"m\"", "fallback"},
        {R"({"other":1})", "fallback"},
        {R"({"m":"a b"})", "a b"},
        {R"({"m":"quote\" \u00e9"})", "quote\" \u00e9"},
        {R"({"m":5})", "5"},
        {R"({"m":true})", "true"},
        {R"({"m":null})", "null"},
        {R"({"m":{"k": [1, 2]}})", R"({"k":[1,2]})"},
        {R"({"m":"\u00e9"})", "\u00e9"},
        {R"({"m":["\u00e9"]})", "[\"\u00e9\"]"},
    };
    for (const row &r : rows) {
        const json holder = json::parse(r.holder);
        EXPECT_EQ(korvana::get_value_or_default(holder, "m", "fallback"), r.expected) << r.holder;
        EXPECT_EQ(holder, json::parse(r.holder));
    }
}

// Each variable tries a different source for its option. The help comes from "cmdarg", else from
// the description, else from a generated sentence; the default in "cmdarg" beats the value, which
// is why "ten" gives 10 and not 5. A "cmdarg" that is no object is ignored, and a null value gives
// an empty default.
TEST(OptionRecords, ComeFromCmdargDescriptionValueAndDefaults) {
    json skel = json::parse(R"({"obj_name":"demo","maps":[],"progs":[],"data_sections":[
        {"name":".rodata","variables":[
            {"name":"pid","type":"int"},
            {"name":"target","type":"int","cmdarg":{"short":"p","long":"target","help":"who"}},
            {"name":"five","type":"int","value":5},
            {"name":"ten","type":"int","value":5,"cmdarg":{"default":10}},
            {"name":"text","type":"char[8]","value":"abc","description":"some text"},
            {"name":"pair","type":"int","value":[1,2],"cmdarg":{"help":7}},
            {"name":"none","type":"int","value":null},
            {"name":"flag","type":"bool","value":true},
            {"name":"dashed","type":"int","cmdarg":{"short":"-p2"}},
            {"name":"odd","type":"int","cmdarg":"not an object","description":"odd one"}]},
        {"name":".data","variables":[
            {"name":"__korvana_dummy_x","type":"struct x *"},
            {"name":"any","type":"long","cmdarg":{"long":"__korvana_dumm"}}]}]})");
    // With default_arguments::none the argument library adds no help or version of its own, which
    // leaves -h and -v free for the ones register_args adds.
    argparse::ArgumentParser program("demo", "1", argparse::default_arguments::none);
    std::vector<korvana::possible_option_arg> records;
    korvana::register_args(program, skel, records);

    struct row {
        const char *help, *long_name, *short_name, *type, *default_value;
    };
    // The order matters: three built-in options come first, then the variables section by section.
    // So pid is record 3, and the first variable of the second section is record 3 + 10 = 13.
    // "--p2" shows that a dash is put before a short name that already has one.
    const row expected[] = {
        {"shows help message and exits", "--help", "-h", "bool", "false"},
        {"prints version information and exits", "--version", "-v", "bool", "false"},
        {"prints libbpf debug information", "--verbose", "", "bool", "false"},
        {"set value of int variable pid", "--pid", "", "int", ""},
        {"who", "--target", "-p", "int", ""},
        {"set value of int variable five", "--five", "", "int", "5"},
        {"set value of int variable ten", "--ten", "", "int", "10"},
        {"some text", "--text", "", "char[8]", "abc"},
        {"7", "--pair", "", "int", "[1,2]"},
        {"set value of int variable none", "--none", "", "int", ""},
        {"set value of bool variable flag", "--flag", "", "bool", "true"},
        {"set value of int variable dashed", "--dashed", "--p2", "int", ""},
        {"odd one", "--odd", "", "int", ""},
        {"set value of struct x * variable __korvana_dummy_x", "--__korvana_dummy_x", "",
         "struct x *", ""},
        {"set value of long variable any", "--__korvana_dumm", "", "long", ""},
    };
    // An ASSERT, since the loop below indexes records by the expected rows and must not run past
    // its end.
    ASSERT_EQ(records.size(), std::size(expected));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(expected[i].long_name);
        EXPECT_EQ(records[i].help, expected[i].help);
        EXPECT_EQ(records[i].long_name, expected[i].long_name);
        EXPECT_EQ(records[i].short_name, expected[i].short_name);
        EXPECT_EQ(records[i].type, expected[i].type);
        EXPECT_EQ(records[i].default_value, expected[i].default_value);
        // Only the three built-in options have no variable behind them, so only their value
        // pointer is null.
        EXPECT_EQ(records[i].value == nullptr, i < 3);
    }
    // Each variable's record points at its own "value", inserted as null where it was missing.
    const json &pid = skel["data_sections"][0]["variables"][0];
    // Compares addresses, not contents: a value written through a record has to land in skel
    // itself, not in a copy of it.
    EXPECT_EQ(records[3].value, &pid["value"]);
    // Reading the variable also leaves a null "cmdarg" behind, which later shows up in the written
    // metadata.
    EXPECT_EQ(pid, json::parse(R"({"name":"pid","type":"int","cmdarg":null,"value":null})"));
    EXPECT_EQ(skel["data_sections"][0]["variables"][9]["cmdarg"], "not an object");
    EXPECT_EQ(records[13].value, &skel["data_sections"][1]["variables"][0]["value"]);

    // Every record but the placeholder is registered under its names.
    EXPECT_NO_THROW((void)program["--target"]);
    EXPECT_EQ(&program["-p"], &program["--target"]);
    EXPECT_NO_THROW((void)program["--p2"]);
    EXPECT_NO_THROW((void)program["--__korvana_dumm"]);
    EXPECT_THROW((void)program["--__korvana_dummy_x"], std::logic_error);
    // An option without a default is absent until a word gives it, which differs from having an
    // empty text.
    EXPECT_EQ(program.present<std::string>("--pid"), std::nullopt);
    EXPECT_EQ(program.get<std::string>("--pair"), "[1,2]");
    // The variable's value is true, yet the option reads false: a flag tells only whether it was
    // given, and the record's default "true" is not applied to it.
    EXPECT_FALSE(program.get<bool>("--flag"));
}

// The variable has no "type", so reading it throws. Nothing may have been added to the records or
// the document by then, not even the nulls that a successful pass inserts.
TEST(OptionRecords, MetadataReaderErrorsLeaveListAndDocumentAlone) {
    json skel = json::parse(R"({"obj_name":"demo","maps":[],"progs":[],
        "data_sections":[{"name":".rodata","variables":[{"name":"x"}]}]})");
    const json before = skel;
    argparse::ArgumentParser program("demo", "1", argparse::default_arguments::none);
    std::vector<korvana::possible_option_arg> records;
    testing::internal::CaptureStderr();
    EXPECT_THROW(korvana::register_args_for_section_var(program, skel, records),
                 std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: get type failed\n");
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(skel, before);
}

// Each row sends one word to a variable of the given type. An integer is accepted if it fits the
// width as signed or as unsigned, and is then wrapped: 2147483648 fits 32 unsigned bits and
// becomes 2147483648 - 4294967296 = -2147483648 for int, and -32768 becomes 65536 - 32768 = 32768
// for unsigned short.
TEST(PackageOptions, ValuesConvertByCType) {
    struct row {
        std::string type;
        std::string word;
        std::string value;   // the "value" written, as compact JSON ("null": left unchanged)
        std::string message; // on standard error after "Error: " ("" for none)
    };
    // The middle of the JSON library's type error, shared by the rows whose word is valid JSON of
    // a kind the type does not take.
    const std::string number = " type must be number, but is ";
    const row rows[] = {
        // Integers that fit the type's width, read as signed or unsigned, wrap to it as C does.
        {"int", "2147483648", "-2147483648", ""},
        {"int", "-2147483648", "-2147483648", ""},
        {"pid_t", "7", "7", ""},
        {"unsigned int", "-1", "4294967295", ""},
        {"unsigned int", "4294967295", "4294967295", ""},
        {"unsigned long long", "-1", "18446744073709551615", ""},
        {"short", "32768", "-32768", ""},
        {"unsigned short", "65535", "65535", ""},
        {"unsigned short", "-32768", "32768", ""},
        {"long long", "9223372036854775808", "-9223372036854775808", ""},
        {"long long", "-9223372036854775808", "-9223372036854775808", ""},
        {"long", "-5", "-5", ""},
        {"long", "9223372036854775808", "-9223372036854775808", ""},
        {"unsigned long long", "18446744073709551615", "18446744073709551615", ""},
        {"double", "18446744073709551615", "1.8446744073709552e+19", ""},
        // Whole floating values count like integers; booleans count as 1 or 0 where the library
        // allows it.
        {"int", " 1e3 ", "1000", ""},
        {"int", "-2.0", "-2", ""},
        {"unsigned int", "4.294967295e9", "4294967295", ""},
        {"unsigned long long", "1e19", "10000000000000000000", ""},
        {"int", "true", "1", ""},
        {"unsigned short", "false", "0", ""},
        {"long long", "true", "1", ""},
        {"unsigned long long", "true", "1", ""},
        // A word that fits neither reading of the width, or has a fraction, would load another
        // value than was asked: refused.
        {"unsigned int", "4294967296", "null", "4294967296 does not fit in 32 bits"},
        {"int", "-4294967296", "null", "-4294967296 does not fit in 32 bits"},
        {"int", "-2147483649", "null", "-2147483649 does not fit in 32 bits"},
        {"unsigned short", "70000", "null", "70000 does not fit in 16 bits"},
        {"short", "-32769", "null", "-32769 does not fit in 16 bits"},
        {"int", "1e10", "null", "1e10 does not fit in 32 bits"},
        {"int", " -1e10 ", "null", "-1e10 does not fit in 32 bits, signed or unsigned."},
        {"unsigned long long", "18446744073709551616", "null", "18446744073709551616 does not "},
        {"unsigned long long", "1e30", "null", "1e30 does not fit in 64 bits"},
        // Beyond 64 bits the parser rounds to the range's end; the word is still refused.
        {"long long", "-9223372036854775809", "null", "-9223372036854775809 does not fit"},
        {"long", "-1e30", "null", "-1e30 does not fit in 64 bits"},
        {"int", "1.9", "null", "1.9 is not a whole number."},
        {"int", "2.9", "null", "2.9 is not a whole number."},
        {"int", "-2.9", "null", "-2.9 is not a whole number."},
        {"long", "2.5", "null", "2.5 is not a whole number."},
        {"unsigned long long", "1.5", "null", "1.5 is not a whole number."},
        {"unsigned short", "-0.5", "null", "-0.5 is not a whole number."},
        {"unsigned int", "4294967295.5", "null", "4294967295.5 is not a whole number."},
        // Floating variables take the nearest value of their precision.
        {"float", "0.1", "0.10000000149011612", ""},
        {"float", "3", "3.0", ""},
        {"float", "true", "1.0", ""},
        {"float", "1e300", "3.4028234663852886e+38", ""},
        {"float", "-1e300", "-3.4028234663852886e+38", ""},
        {"double", "0.1", "0.1", ""},
        {"double", "-4", "-4.0", ""},
        {"char[16]", "hello world", "\"hello world\"", ""},
        {"char[4]", "-1", "\"-1\"", ""},
        {"char[8]", "", "\"\"", ""},
        // Kinds a type does not accept, and texts that are no JSON document.
        {"long", "true", "null", "[json.exception.type_error.302]" + number + "boolean"},
        {"double", "true", "null", "[json.exception.type_error.302]" + number + "boolean"},
        {"int", "\"5\"", "null", "[json.exception.type_error.302]" + number + "string"},
        {"int", "[1]", "null", "[json.exception.type_error.302]" + number + "array"},
        {"int", "null", "null", "[json.exception.type_error.302]" + number + "null"},
        {"int", "12abc", "null", "[json.exception.parse_error.101]"},
        {"int", "1 2", "null", "[json.exception.parse_error.101]"},
        {"int", "", "null", "[json.exception.parse_error.101]"},
        {"int", "1 /* note */", "null", "[json.exception.parse_error.101]"},
        {"double", "1e400", "null", "[json.exception.out_of_range.406]"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.type + " <- '" + r.word + "'");
        run_result out = run(one_var(r.type), {"loc", "--x", r.word});
        // An empty message marks a word that must be accepted. Rows with a message compare no
        // value, as a refused run writes no metadata to look at.
        if (r.message.empty()) {
            ASSERT_EQ(out.result, 0) << out.err;
            // Compared as text because JSON numbers of different kinds are equal when their values
            // are: 3 == 3.0 holds, but "3" and "3.0" differ.
            EXPECT_EQ(variable(out.output)["value"].dump(), r.value);
            EXPECT_EQ(out.err, "");
        } else {
            // Refused like an unknown word: the error, then the help, and no metadata.
            EXPECT_EQ(out.result, -1);
            EXPECT_EQ(out.output, untouched);
            // Only the start is compared, so a row may give a shortened message. The check after
            // it looks for the option, the type and the start of the help behind the message.
            EXPECT_TRUE(out.err.starts_with("Error: " + r.message)) << out.err;
            EXPECT_NE(out.err.find(" Failed to parse --x as " + r.type + "\nUsage: demo "),
                      std::string::npos)
                << out.err;
        }
    }
}

// Runs the steps one by one: register_args builds the records, parse_args reads the words, and
// process_args_for_section_value writes the values through the records. The stored values here
// come in as defaults, and a stored 2.5 becomes 2 for unsigned short, whereas a fraction given as
// a word is refused.
TEST(ValueConversion, WritesTheJsonKindOfTheCType) {
    json skel = json::parse(R"({"obj_name":"demo","maps":[],"progs":[],"data_sections":[
        {"name":".rodata","variables":[
            {"name":"a","type":"int","value":"5"},
            {"name":"b","type":"short","value":-1},
            {"name":"c","type":"unsigned int","value":-1},
            {"name":"d","type":"unsigned short","value":2.5},
            {"name":"e","type":"long","value":3},
            {"name":"f","type":"float","value":1},
            {"name":"g","type":"double","value":1},
            {"name":"h","type":"char[4]","value":12},
            {"name":"i","type":"bool","value":"yes"}]}]})");
    argparse::ArgumentParser program("demo", "1", argparse::default_arguments::none);
    std::vector<korvana::possible_option_arg> records;
    korvana::register_args(program, skel, records);
    // Only the bool is given. The other variables are converted from their own stored values.
    program.parse_args(words{"loc", "--i"});
    EXPECT_EQ(korvana::process_args_for_section_value(program, skel, records), 0);

    using k = json::value_t;
    // Kinds are checked apart from values, since a float variable holding the integer 1 would
    // still compare equal to 1.0.
    const k kinds[] = {k::number_integer,  k::number_integer, k::number_unsigned,
                       k::number_unsigned, k::number_integer, k::number_float,
                       k::number_float,    k::string,         k::boolean};
    const json &variables = skel["data_sections"][0]["variables"];
    for (std::size_t i = 0; i < std::size(kinds); ++i)
        EXPECT_EQ(variables[i]["value"].type(), kinds[i]) << variables[i]["name"];
    // The stored -1 wraps to 4294967296 - 1 in 32 unsigned bits.
    EXPECT_EQ(variables[2]["value"], 4294967295u);
    EXPECT_EQ(variables[3]["value"], 2u);
    EXPECT_EQ(variables[7]["value"], "12");
    EXPECT_EQ(variables[8]["value"], true);
}

// `--target_pid abc` must not run the tracer on every process with the package's value.
TEST(PackageOptions, FailedConversionRefusesTheWords) {
    const std::string meta = one_var("int", R"("value":3)");
    const std::string help = help_for(meta);
    run_result out = run(meta, {"loc", "--x", "oops"});
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.output, untouched);
    EXPECT_EQ(out.out, "");
    // The whole error stream is compared: the message, then the help. The help on standard output
    // ends with one newline more than here, so its last character is cut off.
    EXPECT_EQ(out.err, "Error: [json.exception.parse_error.101] parse error at line 1, column 1: "
                       "syntax error while parsing value - invalid literal; last read: 'o' Failed "
                       "to parse --x as int\n" +
                           help.substr(0, help.size() - 1));
}

// Without the option the stored value stays as it is, even when it is no boolean: 1 stays 1 and
// the default "x" is not applied. With the option the value becomes true whatever was there, so no
// word can set a variable to false.
TEST(PackageOptions, BoolOptionsOnlyEverWriteTrue) {
    struct row {
        std::string stored;
        bool given;
        std::string value;
    };
    const row rows[] = {
        {R"("value":true)", false, "true"},
        {R"("value":false)", false, "false"},
        {R"("value":null)", false, "null"},
        {"", false, "null"},
        {R"("value":false)", true, "true"},
        {R"("value":"odd")", true, "true"},
        {R"("value":1,"cmdarg":{"default":"x"})", false, "1"},
    };
    for (const row &r : rows) {
        words list{"loc"};
        if (r.given)
            list.push_back("--x");
        run_result out = run(one_var("bool", r.stored), list);
        ASSERT_EQ(out.result, 0) << out.err;
        EXPECT_EQ(variable(out.output)["value"].dump(), r.value) << r.stored;
    }
}

// With no options given, the defaults still go through the conversion. So b takes 10 from "cmdarg"
// over its value 5, c turns from 1 into 1.0, f wraps from -1 to 4294967295, and d, which has
// neither value nor default, stays null.
TEST(PackageOptions, DefaultsRewriteValuesOnEveryRun) {
    const std::string meta = meta_with(R"([
        {"name":"a","type":"int","value":7},
        {"name":"b","type":"int","value":5,"cmdarg":{"default":10}},
        {"name":"c","type":"float","value":1},
        {"name":"d","type":"int"},
        {"name":"e","type":"char[8]","value":"abc"},
        {"name":"f","type":"unsigned int","value":-1}])");
    run_result out = run(meta, {"loc"});
    ASSERT_EQ(out.result, 0) << out.err;
    EXPECT_EQ(out.err, "");
    const json expected[] = {7, 10, 1.0, nullptr, "abc", 4294967295u};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const json value = variable(out.output, i)["value"];
        // Compared as text to tell 1.0 from 1, which are equal as JSON values.
        EXPECT_EQ(value.dump(), expected[i].dump()) << i;
    }
    // The given word beats the default.
    out = run(meta, {"loc", "--b", "11"});
    EXPECT_EQ(variable(out.output, 1)["value"], 11);
}

// A type must be spelled exactly as known: "Int" and "unsigned  int" with two spaces are not int
// and unsigned int. Such a variable gets a line on standard error in each run and keeps its value,
// but the run still succeeds.
TEST(PackageOptions, UnknownTypesArePassedOverOnEveryRun) {
    const std::string meta = meta_with(R"([
        {"name":"a","type":"unsigned long","value":1},
        {"name":"b","type":"char","value":2},
        {"name":"c","type":"Int","value":3},
        {"name":"d","type":"unsigned  int","value":4},
        {"name":"e","type":"int","value":5}])");
    // In the second run --a is accepted as an option although its type is unknown. The 9 is
    // dropped, while --e, after it, is still converted.
    for (const words &list : {words{"loc"}, words{"loc", "--a", "9", "--e", "6"}}) {
        run_result out = run(meta, list);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.err, "unknown type: unsigned long\nunknown type: char\nunknown type: Int\n"
                           "unknown type: unsigned  int\n");
        // The stored values are 1 to 4 in order, so i + 1 is the unchanged value of variable i.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(variable(out.output, i)["value"], i + 1);
        EXPECT_EQ(variable(out.output, 4)["value"], list.size() == 1 ? 5 : 6);
    }
}

// A name that starts with "__korvana_dummy" marks a placeholder, and "__korvana_dumm", one letter
// shorter, is an ordinary variable. Placeholders are passed over before their type is looked at,
// so "struct event *" gives no line about an unknown type.
TEST(PackageOptions, PlaceholdersGetNoOptionAndNoValue) {
    const std::string meta = meta_with(R"([
        {"name":"__korvana_dummy","type":"int","value":1},
        {"name":"__korvana_dummy_event","type":"struct event *"},
        {"name":"__korvana_dumm","type":"int","value":2}])");
    run_result out = run(meta, {"loc", "--__korvana_dumm", "3"});
    ASSERT_EQ(out.result, 0) << out.err;
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(variable(out.output, 0)["value"], 1);
    EXPECT_EQ(variable(out.output, 1)["value"], nullptr);
    EXPECT_EQ(variable(out.output, 2)["value"], 3);
    // The placeholder's name is refused like any unknown option, even though the metadata has a
    // variable with that name.
    out = run(meta, {"loc", "--__korvana_dummy", "3"});
    EXPECT_EQ(out.result, -1);
    EXPECT_TRUE(out.err.starts_with("Unknown argument: --__korvana_dummy\n"));
}

// Help wins over version in whichever order they are given, and version wins over --verbose, so no
// debug line is printed then. Both return 1 and write to standard output only.
TEST(PackageOptions, BuiltinOptionsPrecedence) {
    const std::string meta = one_var("int", R"("value":1)");
    const std::string help = help_for(meta);
    // An ASSERT, because the rows below use this text as their expected output.
    ASSERT_TRUE(help.starts_with("Usage: demo [-h] [-v] [--verbose] [--x VALUE]\n")) << help;

    struct row {
        words list;
        int result;
        std::string out;
        bool debug_verbose;
    };
    const row rows[] = {
        {{"loc", "--help", "--version"}, 1, help, false},
        {{"loc", "-v", "-h"}, 1, help, false},
        {{"loc", "--version", "--verbose"}, 1, "0.1.0\n", false},
        {{"loc", "-v"}, 1, "0.1.0\n", false},
        {{"loc"}, 0, "", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.list.back());
        run_result out = run(meta, r.list);
        EXPECT_EQ(out.result, r.result);
        EXPECT_EQ(out.out, r.out);
        EXPECT_EQ(out.err, "");
        ASSERT_NE(out.output, untouched); // replaced after the built-in options too
        const json document = json::parse(out.output);
        EXPECT_EQ(document.contains("debug_verbose"), r.debug_verbose);
        if (r.debug_verbose) {
            EXPECT_EQ(document["debug_verbose"], true);
        }
    }
    // The help lists the variable with its default.
    EXPECT_NE(help.find("  --x VALUE      set value of int variable x [default: 1]\n"),
              std::string::npos)
        << help;
    // A "debug_verbose" already present is replaced.
    run_result out =
        run(R"({"debug_verbose":false,)" + one_var("int").substr(1), {"l", "--verbose"});
    EXPECT_EQ(json::parse(out.output)["debug_verbose"], true);
}

// These errors come from reading the words, before any option takes effect: with --help --bogus
// the unknown word is reported and the result is -1, not 1. A lone "--" counts as a positional
// word, and --x does not take the following --verbose as its value.
TEST(PackageOptions, WordErrorsPrintTheErrorAndTheHelp) {
    const std::string meta = one_var("int", R"("value":1)");
    const std::string help = help_for(meta);
    struct row {
        words list;
        std::string error;
    };
    const row rows[] = {
        {{"loc", "--help", "--bogus"}, "Unknown argument: --bogus"},
        {{"loc", "plain"}, "Maximum number of positional arguments exceeded"},
        {{"loc", "--"}, "Maximum number of positional arguments exceeded"},
        {{"loc", "--x"}, "Missing value for --x"},
        {{"loc", "--x", "--verbose"}, "Missing value for --x"},
    };
    for (const row &r : rows) {
        run_result out = run(meta, r.list);
        EXPECT_EQ(out.result, -1);
        // The error stands on its own line without the "Error: " that failed conversions carry,
        // and the help follows without its last newline.
        EXPECT_EQ(out.err, r.error + "\n" + help.substr(0, help.size() - 1)) << r.list[1];
        EXPECT_EQ(out.output, untouched);
    }
}

// Covers text that is not a single JSON document, including one with a comment or a second
// document behind it, and documents whose top level or "bpf_skel" has the wrong kind. These end
// with one line and no help. A null or empty "bpf_skel" takes another path, tested in
// MetadataWithoutSkelReportsAndShowsDefaults.
TEST(PackageOptions, UnusableMetadataTexts) {
    for (const char *meta : {"[1]", "5", "\"s\"", "{bad", "", R"({"bpf_skel":"x"})",
                             R"({"bpf_skel":[]})", "{} // note", "{} {}"}) {
        run_result out = run(meta, {"loc"});
        EXPECT_EQ(out.result, -1) << meta;
        EXPECT_EQ(out.err, "parse json config failed for args\n") << meta;
        EXPECT_EQ(out.output, untouched);
    }
}

// The runner changes the parsed "meta" in place; what it ends with is what the text interface
// writes, with the same result and the same lines.
TEST(PackageOptions, TheDocumentPathEndsWithWhatTheTextPathWrites) {
    struct row {
        std::string meta;
        words list;
        int result;
    };
    const std::string two =
        meta_with(R"([{"name":"x","type":"int","value":3},{"name":"label","type":"char[8]",)"
                  R"("cmdarg":{"short":"l","default":"none"}}])");
    // Covers the three results 0, 1 and -1, the last for bad words as well as bad metadata. Each
    // text must itself be valid JSON, since the loop parses it before calling the document
    // interface. The word -7 also shows that a negative number is taken as a value, not as an
    // option.
    const std::vector<row> rows = {
        {two, {"loc", "--x", "-7", "-l", "tagged"}, 0},
        {two, {"loc"}, 0},
        {two, {"loc", "--help"}, 1},
        {two, {"loc", "--x", "abc"}, -1},
        {two, {"loc", "--nope"}, -1},
        {"null", {"loc"}, -1},
        {"[1]", {"loc"}, -1},
        {R"({"bpf_skel":[]})", {"loc"}, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.meta + " " + testing::PrintToString(r.list));
        // The text interface runs first and to its end, as both runs capture the same streams.
        run_result text = run(r.meta, r.list);
        json document = json::parse(r.meta);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int result = korvana::parse_args_for_json_document(document, r.list);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(text.result, r.result);
        EXPECT_EQ(err, text.err);
        EXPECT_EQ(out, text.out);
        // A refused run leaves the marker in text.output, so there is no document to compare.
        if (r.result >= 0) {
            EXPECT_EQ(document, json::parse(text.output));
        }
    }
}

// Without a usable "bpf_skel" the options cannot be built, so even --help ends with -1. The reason
// and a help made from the default name and texts go to standard error.
TEST(PackageOptions, MetadataWithoutSkelReportsAndShowsDefaults) {
    for (const char *meta : {"{}", "null", R"({"bpf_skel":null})", R"({"bpf_skel":{}})"}) {
        run_result out = run(meta, {"loc", "--help"});
        EXPECT_EQ(out.result, -1) << meta;
        EXPECT_EQ(out.output, untouched);
        EXPECT_EQ(out.err, "error: get obj_name failed\n"
                           "json parse error: obj_name\n"
                           "Usage: korvana app\n"
                           "\n"
                           "A simple eBPF program\n"
                           "\n"
                           "Built with korvana-bpf framework.\n"
                           "See https://example.org/tolva for more information.\n")
            << meta;
    }
    // A holder of the wrong JSON type inside "bpf_skel" takes the same path.
    run_result out =
        run(R"({"bpf_skel":{"obj_name":5,"maps":[],"progs":[],"data_sections":[]}})", {"loc"});
    // The name in the usage line is the number 5 written as text, because the help reads it
    // leniently while the metadata reader insists on a string.
    EXPECT_EQ(out.result, -1);
    EXPECT_TRUE(out.err.starts_with("[json.exception.type_error.302] type must be string, but is "
                                    "number\nUsage: 5\n"))
        << out.err;
}

// The brief text beats the description, and each missing text has its own default. Members that
// are not strings are written as JSON, so version 2 gives "2" and a null version gives "null", not
// the default. A "doc" that is no object counts as having no members.
TEST(PackageOptions, DocumentationTexts) {
    struct row {
        std::string doc;
        std::string description;
        std::string version;
        std::string epilog;
    };
    const std::string default_epilog =
        "Built with korvana-bpf framework.\nSee https://example.org/tolva for more information.";
    const row rows[] = {
        {R"({"brief":"short","description":"long","version":"2.1","details":"more"})", "short",
         "2.1", "more"},
        {R"({"description":"long"})", "long", "0.1.0", default_epilog},
        {R"({"version":2})", "A simple eBPF program", "2", default_epilog},
        {R"({"version":null,"brief":{"a":1}})", R"({"a":1})", "null", default_epilog},
        {R"("a string")", "A simple eBPF program", "0.1.0", default_epilog},
        {"7", "A simple eBPF program", "0.1.0", default_epilog},
    };
    for (const row &r : rows) {
        // With no variables the help lists only the three built-in options, so its whole text can
        // be compared.
        const std::string meta = meta_with("[]", r.doc);
        EXPECT_EQ(help_for(meta), "Usage: demo [-h] [-v] [--verbose]\n\n" + r.description +
                                      "\n\nOptional arguments:\n"
                                      "  -h, --help     shows help message and exits\n"
                                      "  -v, --version  prints version information and exits\n"
                                      "  --verbose      prints libbpf debug information\n\n" +
                                      r.epilog + "\n\n")
            << r.doc;
        EXPECT_EQ(run(meta, {"loc", "--version"}).out, r.version + "\n") << r.doc;
    }
}

TEST(PackageOptions, OutputTextIsCompactSortedAndKeepsUnicode) {
    const std::string meta =
        R"({"zeta": 1, "bpf_skel": {"progs": [], "obj_name": "d\u00e9mo", "maps": [],
            "data_sections": [{"variables": [{"type": "char[8]", "name": "s"}], "name": ".bss"}]},
            "alpha": "\u00e9"})";
    run_result out = run(meta, {"loc", "--s", "\xc3\xa9t\xc3\xa9"});
    ASSERT_EQ(out.result, 0) << out.err;
    // A hex escape in C++ takes in all hex digits that follow it. The letters after \xa9 here are
    // not hex digits; a text that goes on with a to f would need its literal split.
    EXPECT_EQ(out.output,
              "{\"alpha\":\"\xc3\xa9\",\"bpf_skel\":{\"data_sections\":[{\"name\":\".bss\","
              "\"variables\":[{\"cmdarg\":null,\"name\":\"s\",\"type\":\"char[8]\",\"value\":"
              "\"\xc3\xa9t\xc3\xa9\"}]}],\"doc\":null,\"maps\":[],\"obj_name\":\"d\xc3\xa9mo\","
              "\"progs\":[]},\"zeta\":1}");

    // A word that is not valid UTF-8 cannot be written into the metadata: reported like any
    // value that does not convert, and the variable keeps its value.
    out = run(meta, {"loc", "--s", "ab\xff"});
    // The bytes a and b are at 0 and 1, so the invalid byte is reported at index 2.
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.output, untouched);
    EXPECT_TRUE(out.err.starts_with("Error: [json.exception.type_error.316] invalid UTF-8 byte at "
                                    "index 2: 0xFF Failed to parse --s as char[8]\nUsage: "))
        << out.err;
}

// The first word is otherwise not used in the help; here it replaces the empty object name in the
// usage line.
TEST(PackageOptions, EmptyObjectNameTakesTheLocation) {
    const std::string meta =
        R"({"bpf_skel":{"obj_name":"","maps":[],"progs":[],"data_sections":[]}})";
    run_result out = run(meta, {"./pkg.json", "-h"});
    EXPECT_TRUE(out.out.starts_with("Usage: ./pkg.json [-h]")) << out.out;
}

// Options claim names in the order they are registered: the built-in ones, then the variables
// section by section. An option that loses one name keeps the other, so volume stays reachable as
// --volume without -v. One that has no name left is not registered, and its variable keeps its
// value.
TEST(PackageOptions, CollidingNamesKeepTheFirstOption) {
    const std::string meta = R"({"bpf_skel":{"obj_name":"demo","maps":[],"progs":[],
        "data_sections":[
            {"name":".rodata","variables":[
                {"name":"verbose","type":"bool","value":false},
                {"name":"volume","type":"int","value":1,"cmdarg":{"short":"v"}},
                {"name":"x","type":"int","value":2}]},
            {"name":".bss","variables":[
                {"name":"x","type":"char[4]","value":"abc"},
                {"name":"y","type":"bool","cmdarg":{"long":"","help":"nameless"}}]}]}})";
    // One line for each dropped name and one for each option left without any. The last option has
    // an empty long name and no short one, so it lost nothing to an earlier option and gets only
    // the second kind.
    const std::string notices =
        "option name --verbose is already taken by an earlier option; dropped from the option "
        "\"set value of bool variable verbose\"\n"
        "the option \"set value of bool variable verbose\" has no name and is not registered; "
        "its variable keeps its value\n"
        "option name -v is already taken by an earlier option; dropped from the option \"set "
        "value of int variable volume\"\n"
        "option name --x is already taken by an earlier option; dropped from the option \"set "
        "value of char[4] variable x\"\n"
        "the option \"set value of char[4] variable x\" has no name and is not registered; its "
        "variable keeps its value\n"
        "the option \"nameless\" has no name and is not registered; its variable keeps its "
        "value\n";

    // Both --verbose and --x are names that two options wanted, so the values below show which one
    // got the word.
    run_result out = run(meta, {"loc", "--verbose", "--volume", "5", "--x", "9"});
    ASSERT_EQ(out.result, 0) << out.err;
    EXPECT_EQ(out.err, notices + "korvana-bpf: print debug info\n");
    const json document = json::parse(out.output);
    EXPECT_EQ(document["debug_verbose"], true);
    // The word --verbose switched on the debug output, and the variable of the same name keeps its
    // false.
    EXPECT_EQ(variable(out.output, 0)["value"], false);
    EXPECT_EQ(variable(out.output, 1)["value"], 5);
    EXPECT_EQ(variable(out.output, 2)["value"], 9);
    // The x of the second section, which lost its name to the int x of the first. That one took
    // the 9.
    EXPECT_EQ(variable(out.output, 0, 1)["value"], "abc");
    EXPECT_EQ(variable(out.output, 1, 1)["value"], nullptr);

    // "-v" stays the version; the help lists each option once, under the names it kept.
    out = run(meta, {"loc", "-v"});
    // The notices come from registering the options, so they appear even when the run only prints
    // the version.
    EXPECT_EQ(out.err, notices);
    EXPECT_EQ(out.out, "0.1.0\n");
    const std::string help = help_for(meta);
    EXPECT_TRUE(
        help.starts_with("Usage: demo [-h] [-v] [--verbose] [--volume VALUE] [--x VALUE]\n"))
        << help;
    EXPECT_NE(help.find("  --volume VALUE  set value of int variable volume [default: 1]\n"),
              std::string::npos)
        << help;
    // Options that were not registered must not be offered in the help either.
    EXPECT_EQ(help.find("variable verbose"), std::string::npos);
    EXPECT_EQ(help.find("nameless"), std::string::npos);
}

// An empty "long" in "cmdarg" removes the long name that would come from the variable, leaving -z
// alone. The value must then be found by the short name, and errors and help must use it too.
TEST(PackageOptions, OptionWithOnlyAShortNameIsFoundByIt) {
    const std::string meta = one_var("int", R"("value":1,"cmdarg":{"long":"","short":"z"})");
    run_result out = run(meta, {"loc", "-z", "4"});
    ASSERT_EQ(out.result, 0) << out.err;
    EXPECT_EQ(variable(out.output)["value"], 4);
    out = run(meta, {"loc", "-z", "x"});
    EXPECT_NE(out.err.find(" Failed to parse -z as int\nUsage: "), std::string::npos) << out.err;
    EXPECT_NE(help_for(meta).find("  -z VALUE       set value of int variable x [default: 1]\n"),
              std::string::npos)
        << help_for(meta);
}

// Uses the metadata of a package from the fixtures instead of a handmade text. Variables are found
// by position, so their order in that package matters here.
TEST(PackageOptions, ValuesReachAGeneratedPackageMetadata) {
    json package = json::parse(fixtures::package("ringbuf_events"));
    run_result out =
        run(package["meta"].dump(), {"ringbuf_events.json", "--target_pid", "4242", "-l", "probe",
                                     "--min_arg", "-5", "--scaled", "--ratio", "0.1", "--verbose"});
    ASSERT_EQ(out.result, 0) << out.err;
    EXPECT_EQ(out.err, "korvana-bpf: print debug info\n");

    // Reads the written text back with the project's own metadata reader, which shows that the
    // inserted values and nulls leave it readable.
    korvana::korvana_object_meta meta;
    meta.from_json_str(out.output);
    EXPECT_TRUE(meta.debug_verbose);
    const json document = json::parse(out.output);
    const json &rodata = document["bpf_skel"]["data_sections"][0]["variables"];
    EXPECT_EQ(rodata[0]["value"], 4242);
    EXPECT_EQ(rodata[1]["value"], -5);
    // No word given above matches 1099511627776 or the 1.5 below: these variables have kept the
    // package's own values.
    EXPECT_EQ(rodata[2]["value"], 1099511627776u);
    EXPECT_EQ(rodata[6]["value"], true);
    EXPECT_EQ(rodata[7]["value"], 1.5);
    // The word 0.1 as the nearest single-precision number, written with the digits of a double.
    EXPECT_EQ(rodata[8]["value"], 0.10000000149011612);
    EXPECT_EQ(rodata[9]["value"], "probe");
    const json &dummy = document["bpf_skel"]["data_sections"][1]["variables"][1];
    EXPECT_EQ(dummy["value"], nullptr);

    // The package's help names it after its object and documentation.
    out = run(package["meta"].dump(), {"ringbuf_events.json", "--help"});
    // The name comes from the object, not from the first word "ringbuf_events.json", which would
    // count only if the object name were empty.
    EXPECT_TRUE(out.out.starts_with("Usage: ringbuf_events [-h] [-v] [--verbose]")) << out.out;
    EXPECT_NE(out.out.find("\ngetpgid events through a ring buffer\n"), std::string::npos);
    EXPECT_NE(out.out.find("  -l, --label VALUE"), std::string::npos) << out.out;
    EXPECT_EQ(run(package["meta"].dump(), {"x", "-v"}).out, "0.3.0\n");
}

// Here name and version are read from the top level of the given document, so version 3 is used
// and the "9" inside "doc" is not. A document that is no object gives the default name and
// version.
TEST(CreateArgParserForProgram, UsesTopLevelNameAndVersionWithBuiltins) {
    argparse::ArgumentParser named = korvana::create_arg_parser_for_program(
        json::parse(R"({"obj_name":"probe","version":3,"doc":{"version":"9"}})"));
    EXPECT_EQ(named.name(), "probe");
    EXPECT_EQ(named.version(), "3");
    EXPECT_NO_THROW((void)named["-h"]);
    EXPECT_NO_THROW((void)named["--version"]);

    argparse::ArgumentParser plain = korvana::create_arg_parser_for_program(json::array());
    EXPECT_EQ(plain.name(), "korvana app");
    EXPECT_EQ(plain.version(), "0.1.0");
}

} // namespace

namespace {

TEST(PackageOptions, DeeplyNestedTextsAreRefusedWithTheLimit) {
    // The brackets balance, so the text is valid JSON and only its depth can be the reason for
    // refusing it.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // Metadata: refused before the options are built from it (they copy the document).
    run_result out = run(meta_with("[]", R"({"brief":"b","x":)" + deep + "}"), {"loc"});
    EXPECT_EQ(out.result, -1);
    // The byte position is left open with [0-9]+, as it shifts with the text that meta_with puts
    // before the brackets.
    EXPECT_THAT(out.err, testing::MatchesRegex("\\[json.exception.parse_error.101\\] parse error "
                                               "at byte [0-9]+: nesting deeper than the limit of "
                                               "256 levels\nparse json config failed for args\n"));
    EXPECT_EQ(out.output, untouched);
    // A word: refused like any value that does not convert.
    out = run(one_var("int", R"("value":3)"), {"loc", "--x", deep});
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.output, untouched);
    // The same limit applies to a word, but the message carries the option's name and type, since
    // here the value is at fault and not the metadata.
    EXPECT_THAT(out.err, testing::HasSubstr("nesting deeper than the limit of 256 levels Failed to "
                                            "parse --x as int\n"));
}

} // namespace
