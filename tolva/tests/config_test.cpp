/*
 * These tests write JSON texts to scratch files or pass them as strings to the two readers,
 * tolva_config_data::from_json_file and program_config_data::from_json_str, and compare the
 * resulting records and everything printed on standard error. A key that is absent or does not
 * convert keeps its default and is reported in one line, so the expected messages also show which
 * keys were accepted. The readers differ on bad text: the file reader throws a parse_error and
 * prints nothing, while the string reader prints a message and returns an empty record. Both
 * refuse deep nesting, and the file reader also has a size limit.
 */
#include "config.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Builds the expected standard error text, one line for each key. The tests compare it as a whole,
// so the keys must be given in the order in which the reader reports them.
std::string lines_of(std::initializer_list<const char *> keys) {
    std::string lines;
    for (const char *key : keys)
        lines += std::string(key) + " use default value\n";
    return lines;
}

const std::string all_file_keys =
    lines_of({"run_selected", "enabled_trackers", "server_host", "server_port", "exit_after"});
// Also what an element of enabled_trackers prints when none of its keys can be read.
const std::string all_run_keys = lines_of({"url", "program_data_buffer", "args"});

// A file holding `content`, in a scratch directory of its own.
struct temporary_file {
    explicit temporary_file(const std::string &content)
        : path(dir.write("tracker.json", content)) {}
    // Must stay declared before path: members are initialised in declaration order, and path comes
    // from dir.write.
    test_support::scratch_dir dir;
    std::string path;
};

// One text and the whole record expected from it. `trackers` is only the number of elements, and
// `messages` is the complete standard error output, empty when every key was accepted.
struct file_case {
    const char *name;
    std::string text;
    std::string run_selected;
    std::size_t trackers;
    int exit_after;
    int server_port;
    std::string server_host;
    std::string messages;
};

TEST(TrackerConfigFile, ReadsEveryKeyByItsRule) {
    // Numbers convert by truncation and then by their low 32 bits: 8080.9 gives 8080, -7.9 gives
    // -7, 4294967295 (2^32 - 1) gives -1 and 4294967298 (2^32 + 2) gives 2. Booleans count as 1
    // and 0. A string, a null or a fraction beyond the integer range, such as 1e30, leaves the
    // default and its message. A top-level value that is no object acts like an empty object.
    const std::vector<file_case> cases = {
        {"empty object", "{}", "server", 0, 0, 8527, "localhost", all_file_keys},
        {"array", "[1, 2]", "server", 0, 0, 8527, "localhost", all_file_keys},
        {"number", "5", "server", 0, 0, 8527, "localhost", all_file_keys},
        {"all keys",
         R"({"run_selected":"client","enabled_trackers":[],"server_host":"h","server_port":1,"exit_after":2})",
         "client", 0, 2, 1, "h", ""},
        {"trailing text ignored",
         R"({"run_selected":"x","enabled_trackers":[],"server_host":"h","server_port":1,"exit_after":2} junk {)",
         "x", 0, 2, 1, "h", ""},
        {"port in quotes",
         R"({"run_selected":"s","enabled_trackers":[],"server_host":"h","server_port":"8080","exit_after":0})",
         "s", 0, 0, 8527, "h", lines_of({"server_port"})},
        {"port with fraction, exit_after boolean",
         R"({"run_selected":"s","enabled_trackers":[],"server_host":"h","server_port":8080.9,"exit_after":true})",
         "s", 0, 1, 8080, "h", ""},
        {"negative fraction truncates toward zero",
         R"({"run_selected":"s","enabled_trackers":[],"server_host":"h","server_port":-7.9,"exit_after":false})",
         "s", 0, 0, -7, "h", ""},
        {"low 32 bits of an unsigned",
         R"({"run_selected":"s","enabled_trackers":[],"server_host":"h","server_port":4294967295,"exit_after":4294967298})",
         "s", 0, 2, -1, "h", ""},
        {"fraction out of range does not convert",
         R"({"run_selected":"s","enabled_trackers":[],"server_host":"h","server_port":1e30,"exit_after":null})",
         "s", 0, 0, 8527, "h", lines_of({"server_port", "exit_after"})},
        {"host as number, trackers as object",
         R"({"run_selected":"s","enabled_trackers":{"url":"a"},"server_host":5,"server_port":1,"exit_after":0})",
         "s", 0, 0, 1, "localhost", lines_of({"enabled_trackers", "server_host"})},
    };
    for (const file_case &c : cases) {
        SCOPED_TRACE(c.name);
        temporary_file file(c.text);
        // Only the read stands between the two capture calls. Google Test allows one capture of a
        // stream at a time, so each turn of the loop has to end its own.
        CaptureStderr();
        tolva_config_data config = tolva_config_data::from_json_file(file.path);
        EXPECT_EQ(GetCapturedStderr(), c.messages);
        EXPECT_EQ(config.run_selected, c.run_selected);
        EXPECT_EQ(config.enabled_trackers.size(), c.trackers);
        EXPECT_EQ(config.exit_after, c.exit_after);
        EXPECT_EQ(config.server_port, c.server_port);
        EXPECT_EQ(config.server_host, c.server_host);
    }
}

// The three elements are an object with only a url, a bare number and a complete object. None is
// dropped: the number still takes its place in the list, as a record of defaults.
TEST(TrackerConfigFile, EveryTrackerElementBecomesARunConfiguration) {
    temporary_file file(R"({"run_selected":"s","enabled_trackers":[{"url":"a.json"},5,
        {"url":"b","program_data_buffer":[104,105],"args":["b","-x"]}],
        "server_host":"h","server_port":1,"exit_after":0})");
    CaptureStderr();
    tolva_config_data config = tolva_config_data::from_json_file(file.path);
    // Messages come in element order: the first element lacks two keys, the number 5 lacks all
    // three, and the third element adds nothing.
    EXPECT_EQ(GetCapturedStderr(), lines_of({"program_data_buffer", "args"}) + all_run_keys);
    // An ASSERT, because the lines below index the elements and must not run on a shorter list.
    ASSERT_EQ(config.enabled_trackers.size(), 3u);
    EXPECT_EQ(config.enabled_trackers[0].url, "a.json");
    EXPECT_TRUE(config.enabled_trackers[1].url.empty());
    const program_config_data &third = config.enabled_trackers[2];
    EXPECT_EQ(std::string(third.program_data_buffer.begin(), third.program_data_buffer.end()),
              "hi");
    EXPECT_EQ(third.args, (std::vector<std::string>{"b", "-x"}));
    // The JSON sets none of these three fields, and no message mentions them: they hold these
    // values after every such read.
    EXPECT_FALSE(third.use_cache);
    EXPECT_EQ(third.prog_type, prog_type_unknown);
    EXPECT_EQ(third.export_format, export_format_type::plain_text);
}

// The four paths cover a file that cannot be opened, one without any text, a value that stops
// after a colon and a comment before the value. All give the same exception type, so a caller
// needs one handler for them.
TEST(TrackerConfigFile, MissingEmptyOrBrokenFileThrowsTheParseErrorSilently) {
    temporary_file empty("");
    temporary_file broken("{\"run_selected\": ");
    temporary_file comment("// a comment\n{}");
    for (const std::string &path :
         {std::string("/nonexistent/tracker.json"), empty.path, broken.path, comment.path}) {
        SCOPED_TRACE(path);
        CaptureStderr();
        EXPECT_THROW(tolva_config_data::from_json_file(path), nlohmann::json::parse_error);
        EXPECT_EQ(GetCapturedStderr(), "");
    }
}

// One text for the string reader. `bytes` is compared as chars, so a value above 127 is written as
// its escape, such as '\xff'.
struct run_case {
    const char *name;
    std::string text;
    std::string url;
    std::vector<char> bytes;
    std::vector<std::string> args;
    std::string messages;
};

TEST(RunConfiguration, FromJsonStrReadsUrlBufferAndArgs) {
    // Buffer elements truncate to an integer and keep the low 8 bits: 256 gives 0x00, -1 gives
    // 0xff, 300.7 gives 300 - 256 = 44 = 0x2c and -0.5 gives 0x00. An array is taken whole or not
    // at all: in [104,"i"] the good 104 is dropped with the bad element. The other keys are still
    // read, so a failure in one leaves the rest in place.
    const std::vector<run_case> cases = {
        {"empty object", "{}", "", {}, {}, all_run_keys},
        {"not an object", "[\"url\"]", "", {}, {}, all_run_keys},
        {"all keys",
         R"({"url":"u.json","program_data_buffer":[104,105],"args":["u.json","-v"]})",
         "u.json",
         {'h', 'i'},
         {"u.json", "-v"},
         ""},
        {"low 8 bits and booleans",
         R"({"url":"u","program_data_buffer":[256,-1,true,false,300.7,-0.5],"args":[]})",
         "u",
         {'\x00', '\xff', '\x01', '\x00', '\x2c', '\x00'},
         {},
         ""},
        {"one bad byte keeps the buffer empty",
         R"({"url":"u","program_data_buffer":[104,"i"],"args":["a"]})",
         "u",
         {},
         {"a"},
         lines_of({"program_data_buffer"})},
        {"one bad arg keeps args empty",
         R"({"url":"u","program_data_buffer":[],"args":["a",1]})",
         "u",
         {},
         {},
         lines_of({"args"})},
        {"url as number, buffer as null",
         R"({"url":7,"program_data_buffer":null,"args":["a"]})",
         "",
         {},
         {"a"},
         lines_of({"url", "program_data_buffer"})},
    };
    for (const run_case &c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStderr();
        program_config_data data = program_config_data::from_json_str(c.text);
        EXPECT_EQ(GetCapturedStderr(), c.messages);
        EXPECT_EQ(data.url, c.url);
        EXPECT_EQ(data.program_data_buffer, c.bytes);
        EXPECT_EQ(data.args, c.args);
        EXPECT_FALSE(data.use_cache);
        EXPECT_EQ(data.prog_type, prog_type_unknown);
    }
}

// Stricter than the file reader, which ignores text after the first complete value: here the same
// kind of trailing text discards the url before it too.
TEST(RunConfiguration, TextThatIsNotOneJsonValueGivesTheEmptyRecord) {
    for (std::string text : {"not json", R"({"url":"a"} trailing)", "", "/* c */ {}"}) {
        SCOPED_TRACE(text);
        CaptureStderr();
        program_config_data data = program_config_data::from_json_str(text);
        // The message repeats the input unchanged, so for the empty string it ends in a space and
        // the line break.
        EXPECT_EQ(GetCapturedStderr(), "json parse error for tracker_config_data! " + text + "\n");
        EXPECT_TRUE(data.url.empty());
        EXPECT_TRUE(data.args.empty());
        EXPECT_TRUE(data.program_data_buffer.empty());
    }
}

} // namespace

namespace {

TEST(TrackerConfigFile, DeeplyNestedFilesAndTextsAreRefusedWithTheLimit) {
    // 100,000 levels lie far above the limit of 256. The brackets are balanced, so depth alone is
    // the reason to refuse the text.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    temporary_file file("{\"enabled_trackers\":[{\"args\":" + deep + "}]}");
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    // ADD_FAILURE catches the case where the call returns normally.
    try {
        tolva_config_data::from_json_file(file.path);
        ADD_FAILURE() << "no error";
    } catch (const nlohmann::json::parse_error &e) {
        EXPECT_NE(std::string(e.what()).find("nesting deeper than the limit of 256 levels"),
                  std::string::npos)
            << e.what();
    }
    CaptureStderr();
    program_config_data data = program_config_data::from_json_str("{\"url\":" + deep + "}");
    EXPECT_EQ(data.url, "");
    // Looks only for the start of the message and does not compare the whole, since the string
    // reader repeats its input, here over 200,000 characters.
    EXPECT_NE(GetCapturedStderr().find("json parse error for tracker_config_data!"),
              std::string::npos);
}

} // namespace

namespace {

// The reader takes at most 64 MiB: an endless input (a device, a file that grows) must not run
// the process out of memory.
TEST(TrackerConfigFile, ReadingStopsAtTheLimit) {
    // 64 << 20 is 67108864, the number of bytes that the message below names. off_t is the type
    // that truncate takes.
    constexpr off_t limit = 64 << 20;
    const std::string limit_message =
        "no complete JSON value in the first 67108864 bytes (64 MiB), "
        "the limit of a tracker configuration file";
    // Turns the outcome of a read into text: the message of the parse_error, or "no error" when a
    // record came back. An exception of another type passes through and fails the test.
    auto refusal = [](const std::string &path) -> std::string {
        try {
            tolva_config_data::from_json_file(path);
        } catch (const nlohmann::json::parse_error &e) {
            return e.what();
        }
        return "no error";
    };
    CaptureStderr();
    // This device never reports an end of file, so the read can finish only because the reader
    // itself stops.
    EXPECT_NE(refusal("/dev/zero").find(limit_message), std::string::npos);
    EXPECT_EQ(GetCapturedStderr(), "");

    // A value that ends within the limit is read, whatever follows it; one that the limit cuts
    // is refused. The files are sparse: their tails read as zero bytes.
    temporary_file complete("{\"exit_after\":3}");
    // The string opened here has no closing quote, so its value is still incomplete at whatever
    // size the file is given.
    temporary_file cut("{\"run_selected\":\"");
    for (const std::string &path : {complete.path, cut.path})
        ASSERT_EQ(::truncate(path.c_str(), limit + 4096), 0);
    CaptureStderr();
    // Both files are now 4096 bytes longer than the limit, so size alone is no reason to refuse:
    // this value is complete after its closing brace. The four messages are for the keys that the
    // short text leaves out.
    EXPECT_EQ(tolva_config_data::from_json_file(complete.path).exit_after, 3);
    EXPECT_EQ(GetCapturedStderr(),
              lines_of({"run_selected", "enabled_trackers", "server_host", "server_port"}));
    EXPECT_NE(refusal(cut.path).find(limit_message), std::string::npos) << refusal(cut.path);

    // A file of exactly the limit is within it: its own error is reported, not the limit.
    ASSERT_EQ(::truncate(cut.path.c_str(), limit), 0);
    // One boundary, two answers: at limit + 4096 bytes this same text gave the limit message, and
    // at exactly the limit it must not.
    EXPECT_EQ(refusal(cut.path).find(limit_message), std::string::npos) << refusal(cut.path);
}

} // namespace
