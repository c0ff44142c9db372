// The event exporter over BTF built in memory: the line printer, set-up checks, plain-text,
// JSON, raw and sampled-map output.
#include "export_events.hpp"

#include <bpf/btf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using korvana::event_exporter;
using korvana::export_types_struct_member_meta;
using korvana::export_types_struct_meta;
using korvana::map_sample_meta;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// BTF objects have to be released with btf__free, not with delete.
struct btf_deleter {
    void operator()(btf *b) const { btf__free(b); }
};
using btf_ptr = std::unique_ptr<btf, btf_deleter>;

// The texts an exporter hands to its output handler, and the contexts they came with.
struct line_sink {
    std::vector<std::string> lines;
    // Grows in step with lines: entry i is the context that came with line i.
    std::vector<void *> contexts;

    // The handler refers to this sink by pointer, so the sink has to outlive the exporter's last
    // output and must not be moved.
    std::function<void(void *, const char *)> handler() {
        return [this](void *ctx, const char *text) {
            contexts.push_back(ctx);
            lines.emplace_back(text);
        };
    }
};

// Replaces the leading "HH:MM:SS" of a row by "TT:TT:TT", after checking its shape.
std::string masked_time(const std::string &row) {
    static const std::regex time_prefix("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]");
    // A row without a time fails here and is returned unchanged, so the caller's comparison shows
    // the whole row as well.
    EXPECT_TRUE(std::regex_search(row, time_prefix)) << row;
    return std::regex_replace(row, time_prefix, "TT:TT:TT",
                              std::regex_constants::format_first_only);
}

std::vector<std::string> masked_rows(const std::vector<std::string> &lines, size_t first = 1) {
    std::vector<std::string> rows;
    for (size_t i = first; i < lines.size(); i++)
        rows.push_back(masked_time(lines[i]));
    return rows;
}

// libbpf's btf__add functions return a negative error code on failure, which the cast would turn
// into a huge type id, so the sign is checked first.
std::uint32_t id(int type_id) {
    EXPECT_GT(type_id, 0);
    return static_cast<std::uint32_t>(type_id);
}

// Named integer types that most tests share.
struct base_types {
    // Members are initialised in the order they are declared: the BTF first, then the raw pointer,
    // then the types, so int is id 1 and unsigned long long id 5. Reordering them would use b
    // before it is set.
    btf_ptr types{btf__new_empty()};
    btf *b = types.get();
    int int_id = btf__add_int(b, "int", 4, BTF_INT_SIGNED);
    int uint_id = btf__add_int(b, "unsigned int", 4, 0);
    int char_id = btf__add_int(b, "char", 1, BTF_INT_CHAR);
    int uchar_id = btf__add_int(b, "unsigned char", 1, 0);
    int u64_id = btf__add_int(b, "unsigned long long", 8, 0);

    // The int serves as the index type that BTF wants for every array.
    int array(int element, unsigned count) { return btf__add_array(b, int_id, element, count); }
};

// struct event { int pid; char comm[16]; unsigned long long ts; }
struct event_btf : base_types {
    int comm_id = array(char_id, 16);
    // The lambda runs once, while the object is built, and after comm_id, which it uses. Offsets
    // are in bits: comm starts at byte 4 and ts at byte 24, leaving a hole of four bytes behind
    // comm.
    int event_id = [this] {
        int struct_id = btf__add_struct(b, "event", 32);
        btf__add_field(b, "pid", int_id, 0, 0);
        btf__add_field(b, "comm", comm_id, 32, 0);
        btf__add_field(b, "ts", u64_id, 192, 0);
        return struct_id;
    }();

    // Describes the struct as a package's metadata does. The members are in the order of the BTF
    // fields, because the exporter pairs the two lists by position.
    export_types_struct_meta export_type() const {
        return {{{"pid", "int"}, {"comm", "char[16]"}, {"ts", "unsigned long long"}},
                "event",
                32,
                id(event_id)};
    }
};

// Has to match event_btf byte for byte: the compiler puts comm at 4 and ts at 24, after the same
// four bytes of padding. The assertion below catches a change of the size.
struct event_record {
    int pid;
    char comm[16];
    unsigned long long ts;
};
static_assert(sizeof(event_record) == 32);

// The record starts zeroed, so a short comm is terminated and the padding is defined. A text of 16
// bytes or more fills the array and leaves no NUL, which the tests of the cut rely on.
event_record make_event(int pid, const char *comm, unsigned long long ts) {
    event_record e{};
    e.pid = pid;
    std::memcpy(e.comm, comm, std::min(std::strlen(comm), sizeof(e.comm)));
    e.ts = ts;
    return e;
}

// Hands over the object's own bytes, padding included, so T has to be a plain record laid out like
// its BTF type.
template <typename T> void send(const event_exporter &exporter, const T &record) {
    exporter.handler_export_events(reinterpret_cast<const char *>(&record), sizeof(record));
}

struct captured {
    int result;
    std::string err;
};

// Runs the call with stderr captured and returns both its result and the text. googletest allows
// one such capture at a time, so calls of this helper cannot be nested.
template <typename F> captured with_stderr(F &&call) {
    testing::internal::CaptureStderr();
    int result = call();
    return {result, testing::internal::GetCapturedStderr()};
}

template <typename F> std::string stdout_of(F &&call) {
    testing::internal::CaptureStdout();
    call();
    // The output goes through stdio, so its buffer is flushed before the capture is read;
    // otherwise text could be missing here and turn up later.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// ---- line printer ----

TEST(SprintfPrinter, EachCallAppendsAtMost511Characters) {
    event_exporter::sprintf_printer printer;
    std::string long_text(600, 'x');
    // The result is the full length, as with snprintf, although only 511 characters were kept.
    EXPECT_EQ(printer.sprintf_event("%s", long_text.c_str()), 600);
    EXPECT_EQ(printer.buffer, std::string(511, 'x'));
    // The limit applies to each call and not to the line, so the buffer can grow to 513 characters
    // here.
    EXPECT_EQ(printer.sprintf_event("%d", 42), 2);
    EXPECT_EQ(printer.buffer, std::string(511, 'x') + "42");
}

// The integer and text formats that the BTF dumper prints with give what the C formatter
// gives, limits, the 511 cut and the result included.
TEST(SprintfPrinter, DumperFormatsMatchTheCFormatter) {
    std::string long_text(600, 'z');
    // Formats the same arguments with snprintf into 512 bytes, which leaves room for 511
    // characters and the NUL, and expects the same text and the same result from the printer.
    auto expect_same = [](const char *fmt, auto... args) {
        SCOPED_TRACE(fmt);
        char expected[512];
        int expected_result = std::snprintf(expected, sizeof(expected), fmt, args...);
        event_exporter::sprintf_printer printer;
        // Text that is already in the buffer must stay, so the "<" in front proves that the call
        // appends.
        printer.buffer = "<";
        EXPECT_EQ(printer.sprintf_event(fmt, args...), expected_result);
        EXPECT_EQ(printer.buffer, std::string("<") + expected);
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    expect_same("%d%s%s", INT_MIN, "", "");
    expect_same("%d%s%s", 0, ",", " ");
    expect_same("%u%s%s", UINT_MAX, "", "");
    expect_same("%ld|%lu", LONG_MIN, ULONG_MAX);
    expect_same("%lld%s%s", LLONG_MIN, "", "");
    expect_same("%llu%s%s", ULLONG_MAX, "", "");
    expect_same("%s%s%s", "GREEN", "", "");
    // The 600 characters pass the limit before " = 7" is reached: the result is still 604, and the
    // text is 511 times z.
    expect_same("%s = %d", long_text.c_str(), 7);
    expect_same("x%dy%uz", -1, 1u);
    // Others go to the C formatter itself.
    expect_same("%5d|%-4s|%x|%%", 42, "ab", 255u);
#pragma GCC diagnostic pop
}

TEST(SprintfPrinter, BoundedCallCutsAtNMinusOne) {
    std::string long_y(600, 'y');
    // n counts the terminating NUL as in snprintf, so 5 keeps "abcd", and both 0 and 1 keep
    // nothing. A larger n does not lift the limit of 511 for one call.
    struct {
        size_t n;
        const char *text;
        std::string appended;
    } cases[] = {
        {5, "abcdefgh", "abcd"},
        {0, "abcdefgh", ""},
        {1, "abcdefgh", ""},
        {9, "abcdefgh", "abcdefgh"},
        {1000, long_y.c_str(), std::string(511, 'y')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        event_exporter::sprintf_printer printer;
        // The result is the length of the whole text, whatever was cut.
        EXPECT_EQ(printer.snprintf_event(c.n, "%s", c.text), static_cast<int>(strlen(c.text)));
        EXPECT_EQ(printer.buffer, c.appended);
    }
}

TEST(SprintfPrinter, EmitsToTheHandlerWithoutLineEndOrToStdoutWithOne) {
    event_exporter::sprintf_printer printer;
    printer.sprintf_event("row %d", 1);
    line_sink sink;
    // Only its address is compared; the value is never read.
    int context;
    printer.export_to_handler_or_print(&context, sink.handler());
    EXPECT_THAT(sink.lines, ElementsAre("row 1"));
    EXPECT_THAT(sink.contexts, ElementsAre(&context));
    // Without a handler lines are held until a flush, or until they fill the output limit.
    EXPECT_EQ(stdout_of([&] { printer.export_to_handler_or_print(nullptr, {}); }), "");
    // Emitting does not empty the buffer, so the same row can be sent again and again below.
    EXPECT_EQ(printer.buffer, "row 1");
    EXPECT_EQ(stdout_of([&] { printer.flush_output(); }), "row 1\n");
    EXPECT_EQ(stdout_of([&] { printer.flush_output(); }), "");

    // "row 1" with its line end takes six bytes, so this many rows still fit into the output limit
    // and are held. The next one goes over it and makes the printer write out everything.
    std::size_t lines = event_exporter::sprintf_printer::output_limit / 6;
    std::string out = stdout_of([&] {
        for (std::size_t i = 0; i < lines; ++i)
            printer.export_to_handler_or_print(nullptr, {});
    });
    EXPECT_EQ(out, "");
    out = stdout_of([&] { printer.export_to_handler_or_print(nullptr, {}); });
    // All the held rows and the one that went over the limit come out together, so no row is lost
    // and none stays behind for the flush below.
    EXPECT_EQ(out.size(), (lines + 1) * 6);
    EXPECT_EQ(out.substr(out.size() - 12), "row 1\nrow 1\n");
    EXPECT_EQ(stdout_of([&] { printer.flush_output(); }), "");
}

// ---- plain-text and JSON events ----

TEST(EventExport, PlainTextHeaderAndRowAlignToTheColumns) {
    event_btf types;
    event_exporter exporter;
    line_sink sink;
    int context;
    exporter.set_export_type(export_format_type::plain_text, sink.handler(), &context);
    ASSERT_EQ(exporter.check_and_create_export_format({types.export_type()}, types.b), 0);
    send(exporter, make_event(1234, "curl", 5));
    ASSERT_EQ(sink.lines.size(), 2u);
    // Titles shorter than six characters are filled up to six, and two spaces follow, so these
    // columns are eight wide: PID starts at 9, COMM at 17 and TS at 25.
    EXPECT_EQ(sink.lines[0], "TIME     PID     COMM    TS      ");
    // The second and third values start at 17 and 25, under their titles. The padding that follows
    // a value comes before the next one, so the last value ends the row without spaces.
    EXPECT_THAT(masked_rows(sink.lines), ElementsAre("TT:TT:TT  1234   curl    5"));
    // The header and the row both carry the context given to set_export_type.
    EXPECT_THAT(sink.contexts, ElementsAre(&context, &context));
}

TEST(EventExport, WithoutHandlerHeaderAndRowsGoToStdout) {
    event_btf types;
    event_exporter exporter;
    exporter.set_export_type(export_format_type::plain_text, {}, nullptr);
    std::string out = stdout_of([&] {
        ASSERT_EQ(exporter.check_and_create_export_format({types.export_type()}, types.b), 0);
        send(exporter, make_event(1, "a", 2));
    });
    // Without a handler even the header is held back until the flush.
    EXPECT_EQ(out, "");
    out = stdout_of([&] { exporter.flush_output(); });
    EXPECT_EQ(std::regex_replace(out, std::regex("\\d\\d:\\d\\d:\\d\\d"), "TT:TT:TT"),
              "TIME     PID     COMM    TS      \nTT:TT:TT  1      a       2\n");
}

// Integers of every width, signed and unsigned, behind a typedef and a const, at their limits.
TEST(EventExport, IntegersRenderInDecimalAtEveryWidth) {
    base_types t;
    int s8 = btf__add_int(t.b, "signed char", 1, BTF_INT_SIGNED);
    int s16 = btf__add_int(t.b, "short", 2, BTF_INT_SIGNED);
    int u16 = btf__add_int(t.b, "unsigned short", 2, 0);
    int s64 = btf__add_int(t.b, "long long", 8, BTF_INT_SIGNED);
    int u32_typedef = btf__add_typedef(t.b, "u32", t.uint_id);
    int const_int = btf__add_const(t.b, t.int_id);
    // The fields fill all 40 bytes without a hole; the offsets below are in bytes and become bits
    // when the fields are added.
    int struct_id = btf__add_struct(t.b, "widths", 40);
    const std::vector<std::pair<const char *, int>> fields = {
        {"a", s8},        {"b", t.uchar_id}, {"c", s16},      {"d", u16},         {"e", t.int_id},
        {"f", t.uint_id}, {"g", s64},        {"h", t.u64_id}, {"i", u32_typedef}, {"j", const_int}};
    const unsigned offsets[] = {0, 1, 2, 4, 8, 12, 16, 24, 32, 36};
    export_types_struct_meta type{{}, "widths", 40, id(struct_id)};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        btf__add_field(t.b, fields[i].first, fields[i].second, offsets[i] * 8, 0);
        // The listed type text is "int" for all ten fields although their BTF types differ. The
        // columns are still rendered by their BTF types, as the limits below show.
        type.members.push_back({fields[i].first, "int"});
    }
    struct record {
        std::int8_t a;
        std::uint8_t b;
        std::int16_t c;
        std::uint16_t d;
        std::int32_t e;
        std::uint32_t f;
        std::int64_t g;
        std::uint64_t h;
        std::uint32_t i;
        std::int32_t j;
    };
    static_assert(sizeof(record) == 40);
    // The smallest value of each signed type and 0 for the unsigned ones. The last field, the
    // const int, is -1 so that its sign is seen too.
    const record low{INT8_MIN, 0, INT16_MIN, 0, INT32_MIN, 0, INT64_MIN, 0, 0, -1};
    const record high{INT8_MAX,   UINT8_MAX, INT16_MAX,  UINT16_MAX, INT32_MAX,
                      UINT32_MAX, INT64_MAX, UINT64_MAX, UINT32_MAX, INT32_MAX};
    const char *low_text = "-128 0 -32768 0 -2147483648 0 -9223372036854775808 0 0 -1";
    const char *high_text = "127 255 32767 65535 2147483647 4294967295 9223372036854775807 "
                            "18446744073709551615 4294967295 2147483647";

    event_exporter json_exporter;
    line_sink json_lines;
    json_exporter.set_export_type(export_format_type::json, json_lines.handler(), nullptr);
    ASSERT_EQ(json_exporter.check_and_create_export_format({type}, t.b), 0);
    event_exporter plain_exporter;
    line_sink plain_lines;
    plain_exporter.set_export_type(export_format_type::plain_text, plain_lines.handler(), nullptr);
    ASSERT_EQ(plain_exporter.check_and_create_export_format({type}, t.b), 0);
    for (const record &r : {low, high}) {
        send(json_exporter, r);
        send(plain_exporter, r);
    }
    auto values_of = [](const std::string &line) {
        std::string values;
        json object = json::parse(line);
        // nlohmann::json sorts the keys, and the names a to j are in the order of the fields, so
        // the values come out in that order. dump() writes 64-bit integers exactly.
        for (auto &[key, value] : object.items())
            values += (values.empty() ? "" : " ") + value.dump();
        return values;
    };
    ASSERT_EQ(json_lines.lines.size(), 2u);
    EXPECT_EQ(values_of(json_lines.lines[0]), low_text) << json_lines.lines[0];
    EXPECT_EQ(values_of(json_lines.lines[1]), high_text) << json_lines.lines[1];
    ASSERT_EQ(plain_lines.lines.size(), 3u);
    auto words_of = [](const std::string &row) {
        // Cuts the time and the space behind it. Reading word by word then drops the column
        // padding, so the values can be compared with the same text as the JSON ones.
        std::istringstream in(row.substr(9));
        std::string word, words;
        while (in >> word)
            words += (words.empty() ? "" : " ") + word;
        return words;
    };
    EXPECT_EQ(words_of(plain_lines.lines[1]), low_text);
    EXPECT_EQ(words_of(plain_lines.lines[2]), high_text);
}

TEST(EventExport, LongValuePushesTheRestOfTheRowRight) {
    base_types t;
    int filename_id = t.array(t.char_id, 40);
    int struct_id = btf__add_struct(t.b, "open_event", 44);
    btf__add_field(t.b, "filename", filename_id, 0, 0);
    btf__add_field(t.b, "pid", t.int_id, 320, 0);
    struct {
        char filename[40];
        int pid;
    } record{};
    // With 35 characters in an array of 40 the zeroed rest of the record ends the name, so nothing
    // of it is cut.
    std::string name(35, 'f');
    std::memcpy(record.filename, name.data(), name.size());
    record.pid = 77;

    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::plain_text, sink.handler(), nullptr);
    ASSERT_EQ(
        exporter.check_and_create_export_format(
            {{{{"filename", "char[40]"}, {"pid", "int"}}, "open_event", 44, id(struct_id)}}, t.b),
        0);
    send(exporter, record);
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[0], "TIME     FILENAME  PID     ");
    // A value wider than its column is followed by a single space. The next value moves right and
    // the header stays as it was.
    EXPECT_EQ(masked_time(sink.lines[1]), "TT:TT:TT  " + name + " 77");
}

TEST(EventExport, SixAndEightCharacterNamesInTheHeader) {
    base_types t;
    int struct_id = btf__add_struct(t.b, "names", 8);
    btf__add_field(t.b, "abcdef", t.int_id, 0, 0);
    btf__add_field(t.b, "longname", t.int_id, 32, 0);
    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::plain_text, sink.handler(), nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format(
                  {{{{"abcdef", "int"}, {"longname", "int"}}, "names", 8, id(struct_id)}}, t.b),
              0);
    // "ABCDEF" has exactly the six characters that titles are filled up to. The longer "LONGNAME"
    // is not cut; it makes its column ten wide.
    EXPECT_THAT(sink.lines, ElementsAre("TIME     ABCDEF  LONGNAME  "));
}

TEST(EventExport, NoMatchingMembersGivesTimeOnlyRowsAndEmptyObjects) {
    event_btf types;
    auto export_type = types.export_type();
    // A column is made only where the listed name equals the BTF name. With every name changed no
    // column is left, yet set-up succeeds.
    for (auto &member : export_type.members)
        member.name += "_x";
    for (auto format : {export_format_type::plain_text, export_format_type::json}) {
        event_exporter exporter;
        line_sink sink;
        exporter.set_export_type(format, sink.handler(), nullptr);
        ASSERT_EQ(exporter.check_and_create_export_format({export_type}, types.b), 0);
        send(exporter, make_event(1, "a", 2));
        if (format == export_format_type::json) {
            EXPECT_THAT(sink.lines, ElementsAre("{}"));
        } else {
            ASSERT_EQ(sink.lines.size(), 2u);
            EXPECT_EQ(sink.lines[0], "TIME     ");
            // The time and the space behind it are written even when there are no columns.
            EXPECT_EQ(masked_time(sink.lines[1]), "TT:TT:TT ");
        }
    }
}

TEST(EventExport, HeaderLongerThan511IsCut) {
    base_types t;
    // The full header would take 9 + 70 * 8 = 569 characters.
    int struct_id = btf__add_struct(t.b, "wide", 70 * 4);
    export_types_struct_meta export_type{{}, "wide", 70 * 4, 0};
    std::string full = "TIME     ";
    for (int i = 0; i < 70; i++) {
        std::string name = "f" + std::to_string(i);
        btf__add_field(t.b, name.c_str(), t.int_id, i * 32, 0);
        export_type.members.push_back({name, "int"});
        // Builds the uncut header in the exporter's layout: the name in capitals, filled up to six
        // characters, and two spaces.
        full += "F" + std::to_string(i) + std::string(6 - name.size(), ' ') + "  ";
    }
    export_type.type_id = id(struct_id);
    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::plain_text, sink.handler(), nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format({export_type}, t.b), 0);
    ASSERT_EQ(sink.lines.size(), 1u);
    // The header is cut like the text of one print call, at 511 characters, and set-up still
    // succeeds.
    EXPECT_EQ(sink.lines[0], full.substr(0, 511));
}

TEST(EventExport, JsonObjectPerEventWithoutHeader) {
    event_btf types;
    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::json, sink.handler(), nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format({types.export_type()}, types.b), 0);
    send(exporter, make_event(1234, "curl", 5));
    EXPECT_THAT(sink.lines, ElementsAre(R"({"pid":1234,"comm":"curl","ts":5})"));
}

// A name that a local user chose (a file, a command) must not drive root's terminal or forge a
// line: plain text escapes control bytes, JSON escapes them its own way.
TEST(EventExport, CharArraysAreBoundedAndEscaped) {
    auto repeated = [](const std::string &text, int times) {
        std::string out;
        for (int i = 0; i < times; i++)
            out += text;
        return out;
    };
    // Each case gives the bytes of comm and the expected text in both formats. Where they differ:
    // JSON writes control bytes as its own escapes and puts U+FFFD in place of bytes that are not
    // UTF-8, while plain text shows both as \x escapes. DEL and the C1 characters are escaped in
    // plain text only.
    struct {
        std::string bytes;
        std::string plain;
        std::string json_text;
    } cases[] = {
        {"curl", "curl", R"("curl")"},
        {"0123456789abcdef", "0123456789abcde", R"("0123456789abcde")"},
        {"a\"b\\c", "a\"b\\c", R"("a\"b\\c")"},
        {"t\tn\n\x01", R"(t\tn\n\x01)", R"("t\tn\n\u0001")"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xe2\x82\xac 5", "\xe2\x82\xac 5", "\"\xe2\x82\xac 5\""},
        {"bad\xff\xc3", R"(bad\xff\xc3)", R"("bad\ufffd\ufffd")"},
        // A new title, and an erase through the C1 CSI of UTF-8 and through a lone 0x9b byte.
        {"\x1b]0;owned\x07", R"(\x1b]0;owned\x07)", R"("\u001b]0;owned\u0007")"},
        {"\xc2\x9bJ", R"(\xc2\x9bJ)", "\"\xc2\x9bJ\""},
        {"\x9bJ", R"(\x9bJ)", R"("\ufffdJ")"},
        {"a\r\x7f", R"(a\r\x7f)", "\"a\\r\x7f\""},
        // The cut counts the array's bytes, not the escapes.
        {std::string(16, '\n'), repeated(R"(\n)", 15), "\"" + repeated(R"(\n)", 15) + "\""},
    };
    // A 16-byte text fills the array without a NUL, and its last byte is left out, so 15
    // characters remain in both formats.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plain);
        for (auto format : {export_format_type::plain_text, export_format_type::json}) {
            event_btf types;
            event_exporter exporter;
            line_sink sink;
            exporter.set_export_type(format, sink.handler(), nullptr);
            ASSERT_EQ(exporter.check_and_create_export_format({types.export_type()}, types.b), 0);
            send(exporter, make_event(1, c.bytes.c_str(), 2));
            // The last line is the event in both formats; plain text has its header before it.
            const std::string &line = sink.lines.back();
            if (format == export_format_type::plain_text) {
                // Rebuilds the row: comm is filled up to eight characters, and from eight on one
                // space separates it from ts. The width counts the escaped text, so "\x9bJ" takes
                // five places.
                EXPECT_EQ(masked_time(line),
                          "TT:TT:TT  1      " + c.plain +
                              std::string(8 - std::min<size_t>(8, c.plain.size()), ' ') +
                              (c.plain.size() >= 8 ? " " : "") + "2");
            } else {
                EXPECT_EQ(line, R"({"pid":1,"comm":)" + c.json_text + R"(,"ts":2})");
                EXPECT_TRUE(json::accept(line)) << line;
            }
        }
    }
}

TEST(EventExport, BoolIsTrueForAnyNonZeroFirstByte) {
    base_types t;
    int bool_id = btf__add_int(t.b, "_Bool", 1, BTF_INT_BOOL);
    int typedef_id = btf__add_typedef(t.b, "bool", bool_id);
    int struct_id = btf__add_struct(t.b, "flags", 2);
    btf__add_field(t.b, "ok", typedef_id, 0, 0);
    btf__add_field(t.b, "done", typedef_id, 8, 0);
    export_types_struct_meta export_type{
        {{"ok", "bool"}, {"done", "bool"}}, "flags", 2, id(struct_id)};
    // The first flag is 2, not 1, so the test fails if only the value 1 is taken as true.
    unsigned char record[2] = {2, 0};
    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::plain_text, sink.handler(), nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format({export_type}, t.b), 0);
    send(exporter, record);
    // The new format takes effect with the set-up that follows. JSON has no header, so the sink
    // ends up with three lines: header, row and object.
    exporter.set_export_type(export_format_type::json, sink.handler(), nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format({export_type}, t.b), 0);
    send(exporter, record);
    ASSERT_EQ(sink.lines.size(), 3u);
    EXPECT_EQ(masked_time(sink.lines[1]), "TT:TT:TT  true   false");
    EXPECT_EQ(sink.lines[2], R"({"ok":true,"done":false})");
}

// Everything the typed dump prints that JSON does not take bare becomes a JSON string.
TEST(EventExport, JsonKeepsNumbersAndQuotesOtherDumpedText) {
    base_types t;
    int enum_id = btf__add_enum(t.b, "color", 4);
    btf__add_enum_value(t.b, "RED", 0);
    btf__add_enum_value(t.b, "GREEN", 1);
    // Enum names, pointers and arrays are not valid JSON when written bare, so those three fields
    // arrive as strings; the integers and the double stay numbers.
    int ptr_id = btf__add_ptr(t.b, t.char_id);
    int array_id = t.array(t.int_id, 3);
    int double_id = btf__add_float(t.b, "double", 8);
    int struct_id = btf__add_struct(t.b, "mixed", 48);
    btf__add_field(t.b, "i", t.int_id, 0, 0);
    btf__add_field(t.b, "e", enum_id, 32, 0);
    btf__add_field(t.b, "p", ptr_id, 64, 0);
    btf__add_field(t.b, "a", array_id, 128, 0);
    btf__add_field(t.b, "f", double_id, 256, 0);
    // The quote in the name has to be escaped in the key as well, or the line would not parse.
    btf__add_field(t.b, "q\"", t.u64_id, 320, 0);
    export_types_struct_meta export_type{{{"i", "int"},
                                          {"e", "enum color"},
                                          {"p", "char *"},
                                          {"a", "int[3]"},
                                          {"f", "double"},
                                          {"q\"", "unsigned long long"}},
                                         "mixed",
                                         48,
                                         id(struct_id)};
    // Laid out like the BTF above: the pointer at byte 8, the array at 16, the explicit pad at 28
    // and the double at 32. The assertion fixes the size at 48.
    struct {
        int i;
        int e;
        const void *p;
        int a[3];
        int pad;
        double f;
        unsigned long long q;
    } record{
        -5, 1, reinterpret_cast<const void *>(0x1234), {1, 2, 3}, 0, 1.5, 18446744073709551615ull};
    static_assert(sizeof(record) == 48);
    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::json, sink.handler(), nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format({export_type}, t.b), 0);
    send(exporter, record);
    ASSERT_EQ(sink.lines.size(), 1u);
    json object = json::parse(sink.lines[0]);
    EXPECT_EQ(object["i"], -5);
    EXPECT_EQ(object["e"], "GREEN");
    EXPECT_EQ(object["p"], "0x1234");
    EXPECT_TRUE(object["a"].is_string());
    // Only part of the text is checked, so the brackets around the numbers are left open here.
    EXPECT_THAT(object["a"].get<std::string>(), HasSubstr("1,2,3"));
    EXPECT_DOUBLE_EQ(object["f"].get<double>(), 1.5);
    // The largest 64-bit value must come through as an exact integer and not rounded to a double.
    EXPECT_EQ(object["q\""], 18446744073709551615ull);
}

TEST(EventExport, BitfieldColumnEndsTheRowButTheLineStillGoesOut) {
    base_types t;
    int struct_id = btf__add_struct(t.b, "bits", 4);
    btf__add_field(t.b, "first", t.uchar_id, 0, 0);
    // Five bits starting at bit 11. Set-up accepts the column and gives it a title; only rendering
    // it is refused.
    btf__add_field(t.b, "flags", t.uint_id, 11, 5);
    btf__add_field(t.b, "last", t.uchar_id, 24, 0);
    export_types_struct_meta export_type{
        {{"first", "unsigned char"}, {"flags", "unsigned int"}, {"last", "unsigned char"}},
        "bits",
        4,
        id(struct_id)};
    unsigned char record[4] = {7, 0, 0, 9};
    for (auto format : {export_format_type::plain_text, export_format_type::json}) {
        event_exporter exporter;
        line_sink sink;
        exporter.set_export_type(format, sink.handler(), nullptr);
        ASSERT_EQ(exporter.check_and_create_export_format({export_type}, t.b), 0);
        auto run = with_stderr([&] {
            // Two events, because the message is printed for each event and a failed row must not
            // disturb the next one.
            send(exporter, record);
            send(exporter, record);
            return 0;
        });
        EXPECT_EQ(run.err, "bit offset not supported\nbit offset not supported\n");
        if (format == export_format_type::json) {
            // The object is closed after the columns before the bitfield, so it stays valid JSON.
            // The "last" field, which holds 9, is left out because rendering stops at the
            // bitfield.
            EXPECT_THAT(sink.lines, ElementsAre(R"({"first":7})", R"({"first":7})"));
            EXPECT_TRUE(json::accept(sink.lines[0]));
        } else {
            EXPECT_EQ(sink.lines[0], "TIME     FIRST   FLAGS   LAST    ");
            // The spaces after 7 are the padding written before the next column, which then never
            // came.
            EXPECT_THAT(masked_rows(sink.lines),
                        ElementsAre("TT:TT:TT  7      ", "TT:TT:TT  7      "));
        }
    }
}

TEST(EventExport, BitfieldAsFirstColumnGivesAnEmptyJsonObject) {
    base_types t;
    int struct_id = btf__add_struct(t.b, "bits", 4);
    btf__add_field(t.b, "flags", t.uint_id, 3, 5);
    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::json, sink.handler(), nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format(
                  {{{{"flags", "unsigned int"}}, "bits", 4, id(struct_id)}}, t.b),
              0);
    // All five bits of the field are set, so a value rendered by mistake would not look like an
    // empty one.
    unsigned int record = 0xff;
    with_stderr([&] {
        send(exporter, record);
        return 0;
    });
    // No comma or key may be left behind when the very first column fails.
    EXPECT_THAT(sink.lines, ElementsAre("{}"));
}

// A record shorter than the structure renders as if its missing bytes were zero. The
// record here is a heap block of exactly that length, so a read past it shows under ASan.
TEST(EventExport, ShortRecordNeverReadsPastItsEnd) {
    event_btf types;
    for (auto format : {export_format_type::plain_text, export_format_type::json}) {
        event_exporter exporter;
        line_sink sink;
        exporter.set_export_type(format, sink.handler(), nullptr);
        ASSERT_EQ(exporter.check_and_create_export_format({types.export_type()}, types.b), 0);
        auto full = make_event(1234, "curl", 5);
        // 6 bytes hold the pid and "cu"; 0 bytes hold nothing; 24 bytes end exactly where ts
        // begins. Each makes the missing fields print as 0 or as an empty text.
        for (size_t size : {size_t{6}, size_t{0}, size_t{24}}) {
            // Size 0 still gets a block of one byte, so the pointer is valid while the length
            // passed on is 0.
            auto block = std::make_unique<char[]>(size ? size : 1);
            std::memcpy(block.get(), &full, size);
            exporter.handler_export_events(block.get(), size);
        }
        // A complete record after the short ones shows that their zero filling does not stick to
        // later events.
        exporter.handler_export_events(reinterpret_cast<const char *>(&full), sizeof(full));
        if (format == export_format_type::json) {
            EXPECT_THAT(sink.lines, ElementsAre(R"({"pid":1234,"comm":"cu","ts":0})",
                                                R"({"pid":0,"comm":"","ts":0})",
                                                R"({"pid":1234,"comm":"curl","ts":0})",
                                                R"({"pid":1234,"comm":"curl","ts":5})"));
        } else {
            EXPECT_THAT(masked_rows(sink.lines),
                        ElementsAre("TT:TT:TT  1234   cu      0", "TT:TT:TT  0              0",
                                    "TT:TT:TT  1234   curl    0", "TT:TT:TT  1234   curl    5"));
        }
    }
}

TEST(EventExport, RawEventsGoToTheHandlerOnly) {
    event_btf types;
    event_exporter exporter;
    std::vector<const char *> received;
    int context;
    exporter.set_export_type(
        export_format_type::raw_event,
        [&](void *ctx, const char *data) {
            EXPECT_EQ(ctx, &context);
            received.push_back(data);
        },
        &context);
    ASSERT_EQ(exporter.check_and_create_export_format({types.export_type()}, types.b), 0);
    auto e = make_event(1, "a", 2);
    send(exporter, e);
    // The handler gets the very address of the event, with no copy and no text made of it. The
    // data has no terminating NUL, so such a handler must know the record's size itself.
    EXPECT_THAT(received, ElementsAre(reinterpret_cast<const char *>(&e)));

    // Without a handler raw events are dropped; they do not fall back to stdout as text does.
    event_exporter silent;
    silent.set_export_type(export_format_type::raw_event, {}, nullptr);
    EXPECT_EQ(stdout_of([&] {
                  ASSERT_EQ(silent.check_and_create_export_format({types.export_type()}, types.b),
                            0);
                  send(silent, e);
              }),
              "");
}

TEST(EventExport, NothingIsRenderedBeforeSetUpOrForANullEvent) {
    event_btf types;
    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::json, sink.handler(), nullptr);
    // No printer is bound before set-up, so the event is dropped without an error, while the
    // sample call reports -1.
    send(exporter, make_event(1, "a", 2));
    std::vector<char> key(4), value(4);
    EXPECT_EQ(exporter.handler_sample_key_value(key, value), -1);
    ASSERT_EQ(exporter.check_and_create_export_format({types.export_type()}, types.b), 0);
    // A null event is ignored even when a size comes with it.
    exporter.handler_export_events(nullptr, 32);
    EXPECT_THAT(sink.lines, IsEmpty());
}

TEST(EventExport, SecondSetExportTypeKeepsThePrinterAndColumns) {
    event_btf types;
    event_exporter exporter;
    line_sink first, second;
    int context;
    exporter.set_export_type(export_format_type::json, first.handler(), nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format({types.export_type()}, types.b), 0);
    // Handler and context are replaced at once, but the format stays the one of the last set-up.
    // The event therefore reaches the second sink as JSON and without a header.
    exporter.set_export_type(export_format_type::plain_text, second.handler(), &context);
    send(exporter, make_event(3, "b", 4));
    EXPECT_THAT(first.lines, IsEmpty());
    EXPECT_THAT(second.lines, ElementsAre(R"({"pid":3,"comm":"b","ts":4})"));
    EXPECT_THAT(second.contexts, ElementsAre(&context));
}

TEST(EventExport, RepeatedSetUpReplacesTheColumns) {
    event_btf types;
    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::plain_text, sink.handler(), nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format({types.export_type()}, types.b), 0);
    // The second set-up emits its header again, which makes three lines with the row. The columns
    // are replaced and not added to, or the second header would list them twice.
    ASSERT_EQ(exporter.check_and_create_export_format({types.export_type()}, types.b), 0);
    send(exporter, make_event(1234, "curl", 5));
    ASSERT_EQ(sink.lines.size(), 3u);
    EXPECT_EQ(sink.lines[0], "TIME     PID     COMM    TS      ");
    EXPECT_EQ(sink.lines[1], sink.lines[0]);
    EXPECT_EQ(masked_time(sink.lines[2]), "TT:TT:TT  1234   curl    5");
}

// ---- export-type check ----

TEST(ExportTypeCheck, RefusalsAndWarnings) {
    event_btf types;
    auto good = types.export_type();
    auto renamed = good;
    // Only the name differs; the type id and the members still fit the BTF. That draws a warning
    // and not a refusal.
    renamed.name = "other";
    auto not_struct = good;
    not_struct.type_id = id(types.int_id);
    auto missing = good;
    // No type has this id, so it is refused with the same message as a type that is not a struct.
    missing.type_id = 999;
    struct {
        const char *what;
        std::vector<export_types_struct_meta> export_types;
        const struct btf *types;
        int result;
        // The complete stderr text, so an additional message fails the case too.
        std::string err;
        std::string header;
    } cases[] = {
        {"no BTF", {good}, nullptr, -1, "No export types or BTF info found\n", ""},
        {"no types", {}, types.b, -1, "No export types or BTF info found\n", ""},
        {"int",
         {not_struct},
         types.b,
         -1,
         "type id " + std::to_string(types.int_id) + " is not struct\nexport type check failed\n",
         ""},
        {"unknown id",
         {missing},
         types.b,
         -1,
         "type id 999 is not struct\nexport type check failed\n",
         ""},
        {"two types",
         {good, renamed},
         types.b,
         0,
         "Warning: mutiple export types not supported now. use the first struct as output "
         "event.\n",
         "TIME     PID     COMM    TS      "},
        {"renamed",
         {renamed},
         types.b,
         0,
         "type name other is not matched event\n",
         "TIME     PID     COMM    TS      "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        event_exporter exporter;
        line_sink sink;
        exporter.set_export_type(export_format_type::plain_text, sink.handler(), nullptr);
        auto run = with_stderr(
            [&] { return exporter.check_and_create_export_format(c.export_types, c.types); });
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.err, c.err);
        // A header comes out only after a successful set-up; a refused one must not have emitted
        // anything.
        if (c.result == 0)
            EXPECT_THAT(sink.lines, ElementsAre(c.header));
        else
            EXPECT_THAT(sink.lines, IsEmpty());
    }
}

TEST(ExportTypeCheck, MembersPairByPosition) {
    event_btf types;
    using members = std::vector<export_types_struct_member_meta>;
    // The listed member i is compared with field i of the BTF. Reversed, ts meets pid and pid
    // meets ts, so only comm in the middle keeps its column. Where the lists differ in length, the
    // surplus entries of the longer one are ignored.
    struct {
        const char *what;
        members listed;
        std::string header;
    } cases[] = {
        {"reversed",
         {{"ts", "unsigned long long"}, {"comm", "char[16]"}, {"pid", "int"}},
         "TIME     COMM    "},
        {"fewer", {{"pid", "int"}, {"comm", "char[16]"}}, "TIME     PID     COMM    "},
        {"more",
         {{"pid", "int"}, {"comm", "char[16]"}, {"ts", "unsigned long long"}, {"extra", "int"}},
         "TIME     PID     COMM    TS      "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto export_type = types.export_type();
        export_type.members = c.listed;
        event_exporter exporter;
        line_sink sink;
        exporter.set_export_type(export_format_type::plain_text, sink.handler(), nullptr);
        ASSERT_EQ(exporter.check_and_create_export_format({export_type}, types.b), 0);
        EXPECT_THAT(sink.lines, ElementsAre(c.header));
    }
}

// A member whose size BTF cannot give (here a forward declaration) fails set-up instead of
// becoming a huge size.
TEST(ExportTypeCheck, UnresolvableMemberSizeFailsSetUp) {
    base_types t;
    // A forward declaration names a struct without giving its size, so the offset of its end
    // cannot be worked out.
    int fwd_id = btf__add_fwd(t.b, "opaque", BTF_FWD_STRUCT);
    int struct_id = btf__add_struct(t.b, "holder", 8);
    btf__add_field(t.b, "pid", t.int_id, 0, 0);
    btf__add_field(t.b, "inner", fwd_id, 32, 0);
    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::plain_text, sink.handler(), nullptr);
    auto run = with_stderr([&] {
        return exporter.check_and_create_export_format(
            {{{{"pid", "int"}, {"inner", "struct opaque"}}, "holder", 8, id(struct_id)}}, t.b);
    });
    EXPECT_EQ(run.result, -1);
    EXPECT_THAT(run.err, HasSubstr("cannot resolve the size of type id " + std::to_string(fwd_id)));
    EXPECT_THAT(run.err, HasSubstr("export type check failed\n"));
    EXPECT_THAT(sink.lines, IsEmpty());
    // After the refusal no printer is bound, not even one for pid, which by itself was fine.
    send(exporter, std::uint64_t{0});
    EXPECT_THAT(sink.lines, IsEmpty());
}

// ---- sampled maps ----

// Key u32 (a typedef), value struct pair { u64 a; u64 b; } with u64 a typedef.
struct kv_btf : base_types {
    int u32_id = btf__add_typedef(b, "u32", uint_id);
    int u64_typedef_id = btf__add_typedef(b, "u64", u64_id);
    // Both fields go through the typedef, so their columns are named "u64" after it and not after
    // the type behind it.
    int pair_id = [this] {
        int struct_id = btf__add_struct(b, "pair", 16);
        btf__add_field(b, "a", u64_typedef_id, 0, 0);
        btf__add_field(b, "b", u64_typedef_id, 64, 0);
        return struct_id;
    }();
    // Four counters of four bytes each: the histogram struct is nothing but this 16-byte array.
    int slots_id = array(uint_id, 4);
    int hist_id = [this] {
        int struct_id = btf__add_struct(b, "hist", 16);
        btf__add_field(b, "slots", slots_id, 0, 0);
        return struct_id;
    }();

    // The type text has to be spelled exactly like this for a sampled value: the name "slots" is
    // taken only if the description matches the BTF.
    export_types_struct_meta hist_type() const {
        return {{{"slots", "unsigned int[4]"}}, "hist", 16, id(hist_id)};
    }
};

// Copies the object's bytes as they lie in memory, which is the form in which the exporter gets
// keys and values.
template <typename T> std::vector<char> bytes_of(const T &value) {
    const char *p = reinterpret_cast<const char *>(&value);
    return {p, p + sizeof(value)};
}

// The exporter holds a handler that points to the sink beside it, so a case has to stay where it
// was created.
struct kv_case {
    kv_btf types;
    event_exporter exporter;
    line_sink sink;

    // Sets the exporter up for a map with a u32 key. A value_id of 0 stands for the pair struct,
    // and without a handler the text goes to stdout. The context is the sink's address in either
    // case.
    captured set_up(export_format_type format, const std::string &sample_type,
                    std::vector<export_types_struct_meta> export_types, int value_id = 0,
                    bool with_handler = true) {
        exporter.set_export_type(format, with_handler ? sink.handler() : nullptr, &sink);
        // The last text, "usecs", becomes the heading of the histogram's first column.
        map_sample_meta sample{100, sample_type, "usecs"};
        return with_stderr([&] {
            return exporter.check_and_create_key_value_format(
                id(types.u32_id), id(value_id ? value_id : types.pair_id), sample, export_types,
                types.b);
        });
    }
};

TEST(SampledMap, KeyValueRowsAlignToTheirHeader) {
    kv_case c;
    auto run = c.set_up(export_format_type::plain_text, "", {});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "warning: unknown sample map type:  print key-value as default\n");
    auto key = bytes_of(std::uint32_t{5});
    auto value = bytes_of(std::array<std::uint64_t, 2>{1, 2});
    EXPECT_EQ(c.exporter.handler_sample_key_value(key, value), 0);
    ASSERT_EQ(c.sink.lines.size(), 2u);
    // Without an export type the columns are titled by their types: one for the key and one for
    // each field of the value.
    EXPECT_EQ(c.sink.lines[0], "TIME     U32     U64     U64     ");
    EXPECT_EQ(masked_time(c.sink.lines[1]), "TT:TT:TT  5      1       2");
}

TEST(SampledMap, JsonHoldsKeyAndValueObjects) {
    kv_case c;
    // In JSON "log2_hist" does not draw a histogram: the entry is written as one object holding
    // the key and the value.
    EXPECT_EQ(c.set_up(export_format_type::json, "log2_hist", {}).result, 0);
    auto key = bytes_of(std::uint32_t{5});
    auto value = bytes_of(std::array<std::uint64_t, 2>{1, 2});
    EXPECT_EQ(c.exporter.handler_sample_key_value(key, value), 0);
    EXPECT_THAT(c.sink.lines, ElementsAre(R"({"key":{"u32":5},"value":{"u64":1,"u64":2}})"));
}

// The same sample type is refused in plain text only, the one format that would have to draw it.
// After the refusal nothing is bound, so entries return -1; JSON and raw output accept them.
TEST(SampledMap, LinearHistogramOnlyOutsidePlainText) {
    for (auto format : {export_format_type::plain_text, export_format_type::json,
                        export_format_type::raw_event}) {
        kv_case c;
        auto run = c.set_up(format, "linear_hist", {});
        std::vector<char> key(4), value(16);
        if (format == export_format_type::plain_text) {
            EXPECT_EQ(run.result, -1);
            EXPECT_EQ(run.err, "unimplemented print linear_hist\n");
            EXPECT_EQ(c.exporter.handler_sample_key_value(key, value), -1);
        } else {
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(c.exporter.handler_sample_key_value(key, value), 0);
        }
    }
}

TEST(SampledMap, Log2HistogramPrintsKeyLineThenTheCounters) {
    kv_case c;
    // The export type gives the column its name "slots", which the histogram printer looks for.
    // Without a handler the key line goes to stdout as well.
    auto run = c.set_up(export_format_type::plain_text, "log2_hist", {c.types.hist_type()},
                        c.types.hist_id, false);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "");
    auto key = bytes_of(std::uint32_t{5});
    auto value = bytes_of(std::array<std::uint32_t, 4>{0, 3, 1, 0});
    int result = 0;
    std::string out = stdout_of([&] { result = c.exporter.handler_sample_key_value(key, value); });
    EXPECT_EQ(result, 0);
    // The largest count, 3, fills 40 places, and 1 gets 40 / 3 = 13 of them. Slot 0 is printed
    // although it is empty, because a later slot has a count; the empty slot 3 at the end is left
    // out.
    EXPECT_EQ(out, "key =  5\n\n"
                   "     usecs               : count    distribution\n"
                   "         0 -> 1          : 0        |" +
                       std::string(40, ' ') +
                       "|\n"
                       "         2 -> 3          : 3        |" +
                       std::string(40, '*') +
                       "|\n"
                       "         4 -> 7          : 1        |" +
                       std::string(13, '*') + std::string(27, ' ') + "|\n");
}

TEST(SampledMap, Log2KeyTextGoesToTheHandlerAndTheHistogramToStdout) {
    kv_case c;
    ASSERT_EQ(c.set_up(export_format_type::plain_text, "log2_hist", {c.types.hist_type()},
                       c.types.hist_id)
                  .result,
              0);
    auto key = bytes_of(std::uint32_t{5});
    auto value = bytes_of(std::array<std::uint32_t, 4>{1, 0, 0, 0});
    std::string out = stdout_of([&] { c.exporter.handler_sample_key_value(key, value); });
    // The key text arrives as one message with its line end inside. Only the table goes to stdout,
    // so the two have to be captured separately.
    EXPECT_THAT(c.sink.lines, ElementsAre("key =  5\n"));
    EXPECT_THAT(out, HasSubstr(" : count    distribution\n"));
}

// A per-CPU map's buffer holds each CPU's value 8-byte aligned: a histogram adds the counters
// of every CPU and shows the other columns of each; a buffer that ends early reads as zeros.
TEST(SampledMap, Log2HistogramOfPerCpuValuesAddsTheCpus) {
    kv_case c;
    // Four counters and a total make 20 bytes. The other struct named "hist" stays in the BTF, and
    // the new one is chosen by its id.
    int struct_id = btf__add_struct(c.types.b, "hist", 20);
    btf__add_field(c.types.b, "slots", c.types.slots_id, 0, 0);
    btf__add_field(c.types.b, "total", c.types.uint_id, 128, 0);
    c.exporter.set_export_type(export_format_type::plain_text, c.sink.handler(), nullptr);
    // The last argument, {3, 24}, is the number of CPUs and the distance between their values: 20
    // bytes rounded up to a multiple of 8.
    ASSERT_EQ(c.exporter.check_and_create_key_value_format(
                  id(c.types.u32_id), id(struct_id), {100, "log2_hist", "usecs"},
                  {{{{"slots", "unsigned int[4]"}, {"total", "unsigned int"}},
                    "hist",
                    20,
                    id(struct_id)}},
                  c.types.b, {3, 24}),
              0);
    auto key = bytes_of(std::uint32_t{5});
    // CPU 0: slot 1 twice; CPU 1: slot 1 once and slot 2 once; CPU 2: missing from the buffer.
    std::array<std::uint32_t, 12> cpus{0, 2, 0, 0, 2, 0, 0, 1, 1, 0, 2, 0};
    // The buffer is 48 bytes, two values of 24. Words 4 and 10 are the totals and words 5 and 11
    // padding. The third CPU would start at byte 48, where the buffer ends, so its total reads as
    // 0.
    std::vector<char> value = bytes_of(cpus);
    std::string out = stdout_of([&] { c.exporter.handler_sample_key_value(key, value); });
    EXPECT_THAT(c.sink.lines,
                ElementsAre("key =  5\ntotal (CPU 0) = 2\ntotal (CPU 1) = 2\ntotal (CPU 2) = 0\n"));
    // Slot 1 adds up to 2 + 1 + 0 = 3 and slot 2 to 0 + 1 + 0 = 1, while the totals above stay
    // separate for each CPU.
    EXPECT_THAT(out, HasSubstr("         2 -> 3          : 3        |"));
    EXPECT_THAT(out, HasSubstr("         4 -> 7          : 1        |"));
}

TEST(SampledMap, Log2WithoutSlotsColumnReportsIt) {
    // In every case the value's column is not recognised as "slots": nothing names it, or the
    // description differs in type text, member count or struct name. Set-up still succeeds; only
    // the last two cases warn.
    struct {
        const char *what;
        std::vector<export_types_struct_meta> export_types;
        std::string setup_err;
    } cases[] = {
        {"no export type", {}, ""},
        {"type text differs", {{{{"slots", "int[4]"}}, "hist", 16, 0}}, ""},
        {"vlen mismatch",
         {{{{"slots", "unsigned int[4]"}, {"more", "int"}}, "hist", 16, 0}},
         "vlen mismatch: 1 2\n"},
        {"name mismatch",
         {{{{"slots", "unsigned int[4]"}}, "other", 16, 0}},
         "type name other is not matched hist\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        kv_case c;
        auto run =
            c.set_up(export_format_type::plain_text, "log2_hist", tc.export_types, c.types.hist_id);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.err, tc.setup_err);
        auto key = bytes_of(std::uint32_t{9});
        auto value = bytes_of(std::array<std::uint32_t, 4>{1, 0, 0, 0});
        // The second round shows that the failure is reported for each entry anew and leaves
        // nothing behind.
        for (int round = 0; round < 2; round++) {
            auto entry =
                with_stderr([&] { return c.exporter.handler_sample_key_value(key, value); });
            EXPECT_EQ(entry.result, -1);
            EXPECT_EQ(entry.err, "slots not found.\n");
        }
        ASSERT_EQ(c.sink.lines.size(), 2u);
        // The key and the column, under the name "(anon)" of its unnamed array type, have gone out
        // by the time the missing slots are noticed. So there is one line for each of the two
        // rounds.
        EXPECT_THAT(c.sink.lines[0], testing::StartsWith("key =  9\n(anon) = "));
    }
}

TEST(SampledMap, Log2WithBitfieldValueEmitsNothing) {
    kv_case c;
    int struct_id = btf__add_struct(c.types.b, "bits_hist", 20);
    // The bitfield comes before the slots, so rendering fails before the histogram is reached.
    // Unlike the case of the missing slots, not even the key line goes out.
    btf__add_field(c.types.b, "flags", c.types.uint_id, 3, 5);
    btf__add_field(c.types.b, "slots", c.types.slots_id, 32, 0);
    ASSERT_EQ(c.set_up(export_format_type::plain_text, "log2_hist", {}, struct_id).result, 0);
    std::vector<char> key(4), value(20);
    auto entry = with_stderr([&] { return c.exporter.handler_sample_key_value(key, value); });
    EXPECT_EQ(entry.result, -1);
    EXPECT_EQ(entry.err, "bit offset not supported\n");
    EXPECT_THAT(c.sink.lines, IsEmpty());
}

TEST(SampledMap, SetUpRefusalsAndWarnings) {
    kv_case missing_key;
    // No type has the id 999 or 998. The message tells which side failed: the key is named here
    // and the value in the next case.
    missing_key.exporter.set_export_type(export_format_type::plain_text, {}, nullptr);
    auto run = with_stderr([&] {
        return missing_key.exporter.check_and_create_key_value_format(
            999, id(missing_key.types.pair_id), {}, {}, missing_key.types.b);
    });
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, "type id 999 not found\nsample key type check failed\n");

    kv_case missing_value;
    missing_value.exporter.set_export_type(export_format_type::plain_text, {}, nullptr);
    run = with_stderr([&] {
        return missing_value.exporter.check_and_create_key_value_format(
            id(missing_value.types.u32_id), 998, {}, {}, missing_value.types.b);
    });
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, "type id 998 not found\nsample value type check failed\n");

    kv_case two;
    // Two export types draw a warning only, and the first is used. "log2_hist" is a known sample
    // type, so no second warning follows.
    run = two.set_up(export_format_type::json, "log2_hist",
                     {two.types.hist_type(), two.types.hist_type()}, two.types.hist_id);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "Warning: mutiple export types not supported now. use the first struct as "
                       "output event.\n");
}

TEST(SampledMap, RawHandsOverTheValueBuffer) {
    kv_case c;
    std::vector<const char *> received;
    c.exporter.set_export_type(
        export_format_type::raw_event, [&](void *, const char *data) { received.push_back(data); },
        nullptr);
    ASSERT_EQ(c.exporter.check_and_create_key_value_format(id(c.types.u32_id), id(c.types.pair_id),
                                                           {100, "log2_hist", "usecs"}, {},
                                                           c.types.b),
              0);
    std::vector<char> key(4), value(16);
    EXPECT_EQ(c.exporter.handler_sample_key_value(key, value), 0);
    // The handler receives the address of the value's own bytes; the key is not passed on.
    EXPECT_THAT(received, ElementsAre(value.data()));

    kv_case silent;
    // A raw set-up without a handler is accepted, and its entries return 0 while nothing is
    // printed.
    EXPECT_EQ(silent.set_up(export_format_type::raw_event, "", {}, 0, false).result, 0);
    EXPECT_EQ(
        stdout_of([&] { EXPECT_EQ(silent.exporter.handler_sample_key_value(key, value), 0); }), "");
}

TEST(SampledMap, ShortBuffersRenderAsZeroFilled) {
    kv_case c;
    ASSERT_EQ(c.set_up(export_format_type::json, "", {}).result, 0);
    // The key has one byte of four and the value 8 of 16. The missing bytes count as zeros, so the
    // key reads as 7 on a little-endian machine and the second u64 as 0.
    std::vector<char> key{7}, value(8, 0), empty;
    value[0] = 3;
    EXPECT_EQ(c.exporter.handler_sample_key_value(key, value), 0);
    // Entirely empty buffers are rendered too, and the 7 and 3 of the entry before must not show
    // in them.
    EXPECT_EQ(c.exporter.handler_sample_key_value(empty, empty), 0);
    EXPECT_THAT(c.sink.lines, ElementsAre(R"({"key":{"u32":7},"value":{"u64":3,"u64":0}})",
                                          R"({"key":{"u32":0},"value":{"u64":0,"u64":0}})"));
}

TEST(SampledMap, RepeatedSetUpReplacesKeyAndValueColumns) {
    kv_case c;
    ASSERT_EQ(c.set_up(export_format_type::plain_text, "", {}).result, 0);
    ASSERT_EQ(c.set_up(export_format_type::plain_text, "", {}).result, 0);
    auto key = bytes_of(std::uint32_t{5});
    auto value = bytes_of(std::array<std::uint64_t, 2>{1, 2});
    c.exporter.handler_sample_key_value(key, value);
    // Two headers and one row: the second set-up replaced the columns of both the key and the
    // value.
    ASSERT_EQ(c.sink.lines.size(), 3u);
    EXPECT_EQ(c.sink.lines[1], "TIME     U32     U64     U64     ");
    EXPECT_EQ(masked_time(c.sink.lines[2]), "TT:TT:TT  5      1       2");
}

// Events and map values share the value columns: a set-up of either kind unbinds the printer
// of the other, which would read the other kind's layout.
TEST(SampledMap, SetUpOfTheOtherKindUnbindsThePreviousPrinter) {
    kv_case c;
    event_btf events;
    c.exporter.set_export_type(export_format_type::json, c.sink.handler(), nullptr);
    ASSERT_EQ(c.exporter.check_and_create_export_format({events.export_type()}, events.b), 0);
    // This set-up takes the value columns over for the map, so the event sent next is dropped
    // instead of being read with the pair's layout.
    ASSERT_EQ(c.set_up(export_format_type::json, "log2_hist", {}).result, 0);
    send(c.exporter, make_event(1, "a", 2));
    EXPECT_THAT(c.sink.lines, IsEmpty());

    // The same in the other direction: once events are set up again, an entry is refused with -1.
    ASSERT_EQ(c.exporter.check_and_create_export_format({events.export_type()}, events.b), 0);
    std::vector<char> key(4), value(16);
    EXPECT_EQ(c.exporter.handler_sample_key_value(key, value), -1);
}

TEST(SampledMapTypes, OnlyTheTwoHistogramNames) {
    // The size check makes the test fail when a sample type is added without being covered here.
    EXPECT_EQ(korvana::sample_map_type_map.size(), 2u);
    EXPECT_EQ(korvana::sample_map_type_map.at("log2_hist"), event_exporter::log2_hist);
    EXPECT_EQ(korvana::sample_map_type_map.at("linear_hist"), event_exporter::linear_hist);
    // The lookup is case-sensitive.
    EXPECT_EQ(korvana::sample_map_type_map.count("LOG2_HIST"), 0u);
}

// Naming a column's type writes out the anonymous struct it is, with one padding field for
// every 64 bits of a hole: 2^31 bits make half a gigabyte of text.
TEST(EventExport, ColumnTypesThatTakeGigabytesToNameAreRefused) {
    struct naming_case {
        const char *name;
        std::function<int(base_types &)> build; // the anonymous struct's id
    } cases[] = {
        // Found by the export fuzzer.
        {"hole before a member",
         [](base_types &t) {
             int anonymous_id = btf__add_struct(t.b, nullptr, 8);
             // 0x7fffffc0 bits are 33554431 whole steps of 64 bits, and each would become a
             // padding field of its own.
             btf__add_field(t.b, "far", t.int_id, 0x7fffffc0, 0);
             return anonymous_id;
         }},
        // The tail after the last member is padded too: 16 MiB take 27 MB of text.
        {"tail after the last member",
         [](base_types &t) {
             // Beyond the first 8 bytes 2097151 steps of 64 bits are left, all of them behind the
             // only member.
             int anonymous_id = btf__add_struct(t.b, nullptr, 16 << 20);
             btf__add_field(t.b, "first", t.int_id, 0, 0);
             return anonymous_id;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        base_types types;
        int anonymous_id = c.build(types);
        int struct_id = btf__add_struct(types.b, "event", 8);
        btf__add_field(types.b, "pid", anonymous_id, 0, 0);
        // A sampled map's columns are named from the BTF.
        event_exporter sampler;
        sampler.set_export_type(export_format_type::json, {}, nullptr);
        auto run = with_stderr([&] {
            return sampler.check_and_create_key_value_format(id(types.int_id), id(struct_id), {},
                                                             {}, types.b);
        });
        EXPECT_EQ(run.result, -1);
        // The message names the anonymous struct and not the struct around it. Only its beginning
        // is compared, because a further line about the refused value follows.
        EXPECT_TRUE(run.err.starts_with("type id " + std::to_string(anonymous_id) +
                                        " takes more than the limit of 1048576 bytes to name\n"))
            << run.err;
    }
}

// Only holes take padding fields: members that follow each other closely name in a few bytes
// each, wherever they lie.
TEST(EventExport, AnonymousStructsOfRealLayoutsAreNamed) {
    struct layout_case {
        const char *name;
        std::function<int(base_types &)> build; // the anonymous struct's id
    } cases[] = {
        {"400 fields of 64 bits",
         [](base_types &t) {
             // 400 fields of 8 bytes lie without a gap, so the name holds the 400 fields and no
             // padding.
             int anonymous_id = btf__add_struct(t.b, nullptr, 400 * 8);
             for (int i = 0; i < 400; i++)
                 btf__add_field(t.b, ("f" + std::to_string(i)).c_str(), t.u64_id, i * 64, 0);
             return anonymous_id;
         }},
        {"an int after a 1 MiB array",
         [](base_types &t) {
             int array_id = t.array(t.uchar_id, 1 << 20);
             int anonymous_id = btf__add_struct(t.b, nullptr, (1 << 20) + 4);
             btf__add_field(t.b, "data", array_id, 0, 0);
             // The int starts exactly where the array ends, at bit 8388608. A limit that looked at
             // the offset instead of the hole before it would refuse this struct.
             btf__add_field(t.b, "tail", t.int_id, (1 << 20) * 8, 0);
             return anonymous_id;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        base_types types;
        int anonymous_id = c.build(types);
        // Gives 3200 bytes for the first layout and 1048580 for the second; the outer struct and
        // the value buffer take the same size.
        long long size = btf__resolve_size(types.b, id(anonymous_id));
        // The value's one column is of the anonymous struct: its name is the whole definition.
        int struct_id = btf__add_struct(types.b, "event", static_cast<std::uint32_t>(size));
        btf__add_field(types.b, "inner", anonymous_id, 0, 0);
        event_exporter sampler;
        line_sink sink;
        sampler.set_export_type(export_format_type::json, sink.handler(), nullptr);
        auto run = with_stderr([&] {
            return sampler.check_and_create_key_value_format(id(types.int_id), id(struct_id), {},
                                                             {}, types.b);
        });
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.err, "warning: unknown sample map type:  print key-value as default\n");
        std::vector<char> key(4, 0), value(static_cast<std::size_t>(size), 0);
        value[0] = 7;
        EXPECT_EQ(sampler.handler_sample_key_value(key, value), 0);
        ASSERT_EQ(sink.lines.size(), 1u);
        // The first element is 7 in both layouts, directly in the braces or inside the array's
        // bracket. The pattern leaves the rest of the value open.
        EXPECT_THAT(sink.lines[0], testing::MatchesRegex("\\{\"key\":\\{\"int\":0\\},\"value\":"
                                                         "\\{\"\\(anon\\)\":\"\\{\\[?7,.*"));
    }
}

TEST(EventExport, LayoutsLargerThanTheirTypeOrTheLimitAreRefused) {
    // Each would make the exporter allocate, and clear on every short event, hundreds of MB.
    struct layout_case {
        const char *name;
        std::function<int(base_types &)> build; // the struct's id
        std::string message;                    // after "type id " and that id
    } cases[] = {
        {"member far past the struct",
         [](base_types &t) {
             int struct_id = btf__add_struct(t.b, "event", 8);
             // The member starts at byte 0x7fffffe0 / 8 = 268435452, and its four bytes end at
             // 268435456.
             btf__add_field(t.b, "pid", t.int_id, 0x7fffffe0, 0);
             return struct_id;
         },
         " ends at byte 268435456, past the 8 bytes of its type\n"},
        {"array member larger than the struct",
         [](base_types &t) {
             // 100 million ints of four bytes end at byte 400000000, although the member itself
             // starts at 0.
             int array_id = t.array(t.int_id, 100'000'000);
             int struct_id = btf__add_struct(t.b, "event", 8);
             btf__add_field(t.b, "pid", array_id, 0, 0);
             return struct_id;
         },
         " ends at byte 400000000, past the 8 bytes of its type\n"},
        {"struct beyond the limit",
         [](base_types &t) {
             // 300 << 20 is 314572800 bytes. The member lies well inside the struct, so the size
             // alone is what gets refused.
             int struct_id = btf__add_struct(t.b, "event", 300 << 20);
             btf__add_field(t.b, "pid", t.int_id, 0, 0);
             return struct_id;
         },
         " is 314572800 bytes, more than the export layout limit of 4194304 bytes\n"},
        {"bitfield past the struct",
         [](base_types &t) {
             int struct_id = btf__add_struct(t.b, "event", 4);
             // Three bits from bit 30 on end at bit 33, which is rounded up to the fifth byte of a
             // 4-byte struct.
             btf__add_field(t.b, "pid", t.int_id, 30, 3);
             return struct_id;
         },
         " ends at byte 5, past the 4 bytes of its type\n"},
        // Found by the export fuzzer: elements of no size take no bytes, but the dumper still
        // visits each of them, for hours.
        {"array of 2^31 empty structs",
         [](base_types &t) {
             int empty_id = btf__add_struct(t.b, "nothing", 0);
             // The array's size is 2^31 times 0, so it passes the check of where a member ends;
             // only the count of rendering steps stops it.
             int array_id = t.array(empty_id, 1u << 31);
             int struct_id = btf__add_struct(t.b, "event", 8);
             btf__add_field(t.b, "pid", array_id, 0, 0);
             return struct_id;
         },
         " takes more than the limit of 8388608 steps to render\n"},
        {"variable of a huge array inside a member",
         [](base_types &t) {
             // The array hides behind a variable inside a nested struct, and both structs claim 8
             // bytes. The count of steps has to follow the variable to its type to see the
             // 637534208 elements.
             int huge_id = t.array(t.char_id, 637534208);
             int variable_id = btf__add_var(t.b, "LICENSE", BTF_VAR_GLOBAL_ALLOCATED, huge_id);
             int inner_id = btf__add_struct(t.b, "trace_entry", 8);
             btf__add_field(t.b, "type", variable_id, 0, 0);
             int struct_id = btf__add_struct(t.b, "event", 8);
             btf__add_field(t.b, "pid", inner_id, 0, 0);
             return struct_id;
         },
         " takes more than the limit of 8388608 steps to render\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        base_types types;
        std::uint32_t struct_id = id(c.build(types));
        // A message that starts with " is" speaks of the struct itself; the others speak of one of
        // its members. The prefix is chosen accordingly.
        std::string said = (c.message.starts_with(" is") ? "type id " : "a member of type id ") +
                           std::to_string(struct_id) + c.message;
        event_exporter exporter;
        exporter.set_export_type(export_format_type::json, {}, nullptr);
        // The size listed here is 8 in every case; the messages quote the size that the BTF gives.
        export_types_struct_meta export_type{{{"pid", "int"}}, "event", 8, struct_id};
        auto run = with_stderr(
            [&] { return exporter.check_and_create_export_format({export_type}, types.b); });
        EXPECT_EQ(run.result, -1);
        EXPECT_EQ(run.err, said + "export type check failed\n");

        // The same layout as a sampled map's value.
        event_exporter sampler;
        sampler.set_export_type(export_format_type::json, {}, nullptr);
        // Both kinds of set-up apply the same limits with the same message. Only the last line
        // tells which check failed.
        run = with_stderr([&] {
            return sampler.check_and_create_key_value_format(id(types.int_id), struct_id, {}, {},
                                                             types.b);
        });
        EXPECT_EQ(run.result, -1);
        EXPECT_EQ(run.err, said + "sample value type check failed\n");
    }
}

// ---- anonymous members ----

// struct value { int pid; union { int a; unsigned int b; }; struct { int c; int d; }; int tail; }
struct anonymous_btf : base_types {
    // A null name makes the union anonymous. Both fields start at bit 0, so they show the same
    // four bytes.
    int union_id = [this] {
        int union_id = btf__add_union(b, nullptr, 4);
        btf__add_field(b, "a", int_id, 0, 0);
        btf__add_field(b, "b", uint_id, 0, 0);
        return union_id;
    }();
    int pair_id = [this] {
        int struct_id = btf__add_struct(b, nullptr, 8);
        btf__add_field(b, "c", int_id, 0, 0);
        btf__add_field(b, "d", int_id, 32, 0);
        return struct_id;
    }();
    // The members follow each other without a gap: pid at byte 0, the union at 4, the pair at 8
    // and the tail at 16.
    int value_id = [this] {
        int struct_id = btf__add_struct(b, "value", 20);
        btf__add_field(b, "pid", int_id, 0, 0);
        btf__add_field(b, nullptr, union_id, 32, 0);
        btf__add_field(b, nullptr, pair_id, 64, 0);
        btf__add_field(b, "tail", int_id, 128, 0);
        return struct_id;
    }();
    // What the exporter prints for the types of the two anonymous members.
    const std::string union_text = "union {\n\t\t\tint a;\n\t\t\tunsigned int b;\n\t\t}";
    const std::string pair_text = "struct {\n\t\t\tint c;\n\t\t\tint d;\n\t\t}";
};

// Anonymous members, as a package names them (""), get a name each: a header title and a JSON
// key of their own, never one that another column has.
TEST(EventExport, AnonymousMembersGetNamesOfTheirOwn) {
    anonymous_btf t;
    // The -1 fills the union, so its signed field prints -1 and its unsigned one 4294967295. The 3
    // and 9 belong to the unnamed struct.
    const int value[5] = {7, -1, 3, 9, 11};
    export_types_struct_meta export_type{
        {{"pid", "int"}, {"", t.union_text}, {"", t.pair_text}, {"tail", "int"}},
        "value",
        20,
        id(t.value_id)};
    for (auto format : {export_format_type::plain_text, export_format_type::json}) {
        event_exporter exporter;
        line_sink sink;
        exporter.set_export_type(format, sink.handler(), nullptr);
        ASSERT_EQ(exporter.check_and_create_export_format({export_type}, t.b), 0);
        send(exporter, value);
        if (format == export_format_type::json) {
            EXPECT_THAT(sink.lines, ElementsAre(R"x({"pid":7,"(anon)":"{-1,4294967295,}",)x"
                                                R"x("(anon)_2":"{3,9,}","tail":11})x"));
        } else {
            // Titles are the column names in capitals. "(ANON)_2" has eight characters and widens
            // its column to ten, like any other long name.
            EXPECT_EQ(sink.lines.at(0), "TIME     PID     (ANON)  (ANON)_2  TAIL    ");
        }
    }

    // A sampled value's column named after its unnamed type ("(anon)", its description does
    // not match) keeps that name, and the member that the package names "" gets another.
    export_types_struct_meta sample_type{
        {{"pid", "int"}, {"", "union other"}, {"", t.pair_text}, {"tail", "int"}},
        "value",
        20,
        id(t.value_id)};
    // The same value as a sampled map's entry: its columns are named by matching the package's
    // member list, and the two unnamed ones still end up with different names.
    event_exporter sampler;
    line_sink sink;
    sampler.set_export_type(export_format_type::json, sink.handler(), nullptr);
    ASSERT_EQ(sampler.check_and_create_key_value_format(id(t.int_id), id(t.value_id), {},
                                                        {sample_type}, t.b),
              0);
    auto key = bytes_of(1);
    auto sampled = bytes_of(value);
    auto run = with_stderr([&] { return sampler.handler_sample_key_value(key, sampled); });
    EXPECT_EQ(run.result, 0);
    EXPECT_THAT(sink.lines, ElementsAre(R"x({"key":{"int":1},"value":{"pid":7,)x"
                                        R"x("(anon)":"{-1,4294967295,}","(anon)_2":"{3,9,}",)x"
                                        R"x("tail":11}})x"));
}

// ---- values that one typed dump of libbpf 1.1 would cut short ----

void print_into(void *ctx, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
void print_into(void *ctx, const char *fmt, va_list args) {
    // One print call keeps at most 511 characters here, like the exporter's printer. The dumps
    // compared below print in short pieces.
    char text[512];
    std::vsnprintf(text, sizeof(text), fmt, args);
    static_cast<std::string *>(ctx)->append(text);
}

// What one btf_dump__dump_type_data call prints for the value, with the exporter's options.
std::string dumped_once(const btf *types, int type_id, const void *data, size_t size) {
    std::string text;
    // The dumper writes into text through its context pointer, so text is declared first and
    // outlives it.
    std::unique_ptr<btf_dump, void (*)(btf_dump *)> dumper(
        btf_dump__new(types, print_into, &text, nullptr), btf_dump__free);
    btf_dump_type_data_opts opts{};
    // libbpf reads the size of the options struct from this field to know which fields the caller
    // has.
    opts.sz = sizeof(opts);
    opts.compact = true;
    // With these options the value comes out on one line, without field names and with zeros
    // included, which is the form of the exporter's columns.
    opts.skip_names = true;
    opts.emit_zeroes = true;
    // A negative result is an error code; a successful dump returns a count of bytes.
    EXPECT_GE(btf_dump__dump_type_data(dumper.get(), id(type_id), data, size, &opts), 0);
    return text;
}

// The one column of a struct event { <type> value; }, rendered in both formats.
struct one_column {
    std::string row;
    std::string json_value;
};
template <typename T> one_column render_one_column(base_types &t, int type_id, const T &value) {
    // Adds the wrapper struct to the caller's BTF, so the test's types have to be complete by now.
    // Its size is sizeof(T), so T must be as large as the BTF type.
    int event_id = btf__add_struct(t.b, "event", sizeof(T));
    btf__add_field(t.b, "value", type_id, 0, 0);
    export_types_struct_meta export_type{
        {{"value", "struct value"}}, "event", sizeof(T), id(event_id)};
    one_column rendered;
    for (auto format : {export_format_type::plain_text, export_format_type::json}) {
        event_exporter exporter;
        line_sink sink;
        exporter.set_export_type(format, sink.handler(), nullptr);
        EXPECT_EQ(exporter.check_and_create_export_format({export_type}, t.b), 0);
        send(exporter, value);
        if (format == export_format_type::json) {
            EXPECT_EQ(sink.lines.size(), 1u);
            // The conversion to std::string throws if the column is not a JSON string, so this
            // also checks that the dumped text was quoted.
            rendered.json_value = json::parse(sink.lines.at(0))["value"];
        } else {
            EXPECT_EQ(sink.lines.size(), 2u);
            // Removes the eight characters of the time and the two spaces behind it, leaving only
            // the value.
            rendered.row = masked_time(sink.lines.at(1)).substr(10);
        }
    }
    return rendered;
}

// After the first char array that ends in a NUL, one dump prints later arrays as [] and a
// later one-byte integer not at all; the exporter renders every one in its place.
TEST(EventExport, ValuesAfterTheFirstTerminatedCharArrayKeepTheirPlace) {
    base_types t;
    int name_id = t.array(t.char_id, 8);
    int counts_id = t.array(t.uint_id, 2);
    // Bit offsets for the struct below: target at byte 8, counts at 16 and small at 24. Three
    // bytes of padding bring pair to 28, where names begins, and its 12 bytes end at 40.
    int pair_id = btf__add_struct(t.b, "pair", 28);
    btf__add_field(t.b, "source", name_id, 0, 0);
    btf__add_field(t.b, "target", name_id, 64, 0);
    btf__add_field(t.b, "counts", counts_id, 128, 0);
    btf__add_field(t.b, "small", t.uchar_id, 192, 0);
    // An array of three arrays of four chars: each inner array ends at its own NUL and must not
    // end the others.
    int names_id = t.array(t.array(t.char_id, 4), 3);
    int value_id = btf__add_struct(t.b, "value", 40);
    btf__add_field(t.b, "pair", pair_id, 0, 0);
    btf__add_field(t.b, "names", names_id, 224, 0);
    struct {
        struct {
            char source[8] = "ab";
            char target[8] = "cd";
            unsigned int counts[2] = {1, 2};
            unsigned char small = 9;
        } pair;
        char names[3][4] = {"x", "yz", "w"};
    } value;
    static_assert(sizeof(value) == 40);
    // The chars print one by one up to the NUL, so "ab" becomes ['a','b',]. Each element is
    // followed by a comma, the last one included.
    const std::string whole = "{{['a','b',],['c','d',],[1,2,],9,},[['x',],['y','z',],['w',],],}";
    // Makes sure that a single dump really loses part of this value; if it did not, the comparison
    // below would prove nothing about rendering in parts.
    ASSERT_NE(dumped_once(t.b, value_id, &value, sizeof(value)), whole);

    one_column rendered = render_one_column(t, value_id, value);
    EXPECT_EQ(rendered.row, whole);
    EXPECT_EQ(rendered.json_value, whole);
}

// Dumped in parts, a value prints as one dump prints it where that dump loses nothing (its
// only char array comes last): bitfields, enums, pointers, unions, floats and arrays alike.
TEST(EventExport, ValuesDumpedInPartsPrintAsOneDumpWould) {
    base_types t;
    int enum_id = btf__add_enum(t.b, "color", 4);
    btf__add_enum_value(t.b, "RED", 0);
    btf__add_enum_value(t.b, "GREEN", 1);
    int bool_id = btf__add_int(t.b, "_Bool", 1, BTF_INT_BOOL);
    int pointer_id = btf__add_ptr(t.b, t.int_id);
    int float_id = btf__add_float(t.b, "float", 4);
    int pair_id = t.array(t.int_id, 2);
    int tail_id = t.array(t.char_id, 8);
    int union_id = btf__add_union(t.b, nullptr, 8);
    btf__add_field(t.b, "x", t.int_id, 0, 0);
    btf__add_field(t.b, "big", t.u64_id, 0, 0);
    int value_id = btf__add_struct(t.b, "value", 48);
    // The three bitfields take bits 0 to 2, 3 to 42 and 43 to 44, so wide starts in the middle of
    // a byte and crosses byte borders. The flag then starts cleanly at byte 6.
    btf__add_field(t.b, "small", t.int_id, 0, 3);
    btf__add_field(t.b, "wide", t.u64_id, 3, 40);
    btf__add_field(t.b, "shade", enum_id, 43, 2);
    btf__add_field(t.b, "flag", bool_id, 48, 0);
    btf__add_field(t.b, "where", pointer_id, 64, 0);
    btf__add_field(t.b, "either", union_id, 128, 0);
    btf__add_field(t.b, "color", enum_id, 192, 0);
    btf__add_field(t.b, "ratio", float_id, 224, 0);
    btf__add_field(t.b, "pair", pair_id, 256, 0);
    btf__add_field(t.b, "tail", tail_id, 320, 0);
    unsigned char value[48] = {};
    // Puts 6 into small, 0x123456789a into wide and 1, GREEN, into shade. Six bytes are copied,
    // which covers the 45 bits in use on a little-endian machine and leaves byte 6 to the flag.
    unsigned long long bits = 6 | 0x123456789aull << 3 | 1ull << 43;
    std::memcpy(value, &bits, 6);
    value[6] = 1;
    unsigned long long where = 0x1234;
    std::memcpy(value + 8, &where, 8);
    // The union shows the same bytes twice: as an int they are -7, and as an unsigned 64-bit
    // number 18446744073709551609.
    long long either = -7;
    std::memcpy(value + 16, &either, 8);
    value[24] = 1;
    float ratio = 0.5f;
    std::memcpy(value + 28, &ratio, 4);
    int pair[2] = {-1, 40000};
    std::memcpy(value + 32, pair, 8);
    // Four letters in the zeroed array of eight, so it ends in a NUL. Being the last field, it has
    // nothing behind it that the single dump could lose.
    std::memcpy(value + 40, "tail", 4);
    std::string once = dumped_once(t.b, value_id, value, sizeof(value));
    // Checks the reference text itself first: a dump without the bitfields or the enum's name
    // would be a poor measure for the exporter.
    ASSERT_THAT(once, HasSubstr("0x6,0x123456789a,GREEN,"));

    one_column rendered = render_one_column(t, value_id, value);
    EXPECT_EQ(rendered.row, once);
    EXPECT_EQ(rendered.json_value, once);
}

} // namespace
