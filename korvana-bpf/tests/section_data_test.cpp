// Variables' values reach the loaded program's ".rodata" and ".bss" as the kernel holds them.
#include "arg_parser.hpp"
#include "runtime_support.hpp"

#include <gmock/gmock.h>

using namespace runtime_support;
using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Loads the package and reads back both data sections through the C interface's lookup.
struct loaded_sections {
    std::vector<unsigned char> rodata;
    std::vector<unsigned char> bss;
    std::map<std::string, std::uint32_t> rodata_offsets;
    std::map<std::string, std::uint32_t> bss_offsets;
    std::string messages;
};

loaded_sections load(const json &package) {
    loaded_sections out;
    auto object = object_of(package);
    out.rodata_offsets = offsets_of(object, ".rodata");
    out.bss_offsets = offsets_of(object, ".bss");

    korvana::bpf_skeleton program;
    EXPECT_EQ(program.open_from_json_config(package.dump()), 0);
    CaptureStderr();
    int result = program.load_and_attach();
    out.messages = GetCapturedStderr();
    EXPECT_EQ(result, 0) << out.messages;
    if (result == 0) {
        out.rodata = read_section(program.get_fd(".rodata"));
        out.bss = read_section(program.get_fd(".bss"));
    }
    return out;
}

// Opens and loads the package, expecting the load's result, and gives the load's messages.
std::string messages_of_load(const json &package, int expected) {
    korvana::bpf_skeleton program;
    EXPECT_EQ(program.open_from_json_config(package.dump()), 0);
    CaptureStderr();
    EXPECT_EQ(program.load_and_attach(), expected);
    return GetCapturedStderr();
}

TEST(SectionData, ValuesOfEveryKindReachTheKernel) {
    json package = own_fixture("ringbuf_events");
    variable(package, "min_arg")["value"] = -5;
    variable(package, "max_arg")["value"] = 12345678901234ULL;
    variable(package, "tag")["value"] = 70000;        // 2 bytes: modulo 2^16
    variable(package, "small_value")["value"] = -3.9; // truncated toward zero
    variable(package, "limit")["value"] = true;       // 4 bytes: a boolean is 1
    variable(package, "scaled")["value"] = true;
    variable(package, "scale")["value"] = 2.75;   // double: IEEE bytes
    variable(package, "ratio")["value"] = -0.125; // float: IEEE bytes
    variable(package, "label")["value"] = "a label longer than its array";
    variable(package, "event_count")["value"] = 9223372036854777856.0; // above 2^63, exact

    auto loaded = load(package);
    ASSERT_FALSE(loaded.rodata.empty());
    auto &ro = loaded.rodata;
    auto &at = loaded.rodata_offsets;
    EXPECT_EQ(value_at<int>(ro, at["target_pid"]), ::getpid());
    EXPECT_EQ(value_at<long long>(ro, at["min_arg"]), -5);
    EXPECT_EQ(value_at<unsigned long long>(ro, at["max_arg"]), 12345678901234ULL);
    EXPECT_EQ(value_at<unsigned short>(ro, at["tag"]), 4464);
    EXPECT_EQ(value_at<short>(ro, at["small_value"]), -3);
    EXPECT_EQ(value_at<unsigned int>(ro, at["limit"]), 1u);
    EXPECT_EQ(value_at<bool>(ro, at["scaled"]), true);
    EXPECT_EQ(value_at<double>(ro, at["scale"]), 2.75);
    EXPECT_EQ(value_at<float>(ro, at["ratio"]), -0.125f);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ro.data() + at["label"]), 16),
              std::string("a label longer ") + '\0');
    EXPECT_EQ(value_at<unsigned long long>(loaded.bss, loaded.bss_offsets["event_count"]),
              9223372036854777856ULL);
}

TEST(SectionData, NumberConversionsWrapTruncateAndRound) {
    struct conversion_case {
        const char *variable;
        json value;
        unsigned long long stored; // the variable's bytes, zero-extended
    } cases[] = {
        {"limit", -1, 0xFFFFFFFFull},
        {"tag", -3.9, 0xFFFDull},
        {"scaled", 3.9, 3},
        {"tag", 1e30, 0xFFFFull}, // beyond 64 bits: the nearest end of the range
        {"limit", -1e30, 0},      // nearest end, INT64_MIN, keeps its low bytes
        {"max_arg", -2, 0xFFFFFFFFFFFFFFFEull},
        {"max_arg", 1.8446744073709552e19, 0xFFFFFFFFFFFFFFFFull},
        {"ratio", 1e300, 0x7F800000ull},         // float: beyond its range, infinity
        {"ratio", -3.4028235e38, 0xFF7FFFFFull}, // rounds to -FLT_MAX
        {"ratio", 0.25, 0x3E800000ull},
    };
    std::map<std::string, std::size_t> sizes = {
        {"limit", 4}, {"tag", 2}, {"scaled", 1}, {"max_arg", 8}, {"ratio", 4}};
    for (const auto &c : cases) {
        json package = own_fixture("ringbuf_events");
        variable(package, c.variable)["value"] = c.value;
        auto loaded = load(package);
        ASSERT_FALSE(loaded.rodata.empty());
        unsigned long long stored = 0;
        std::memcpy(&stored, loaded.rodata.data() + loaded.rodata_offsets[c.variable],
                    sizes[c.variable]);
        EXPECT_EQ(stored, c.stored) << c.variable << " = " << c.value.dump();
    }
}

TEST(SectionData, VariablesWithoutValuesKeepTheObjectsOwn) {
    json package = own_fixture("ringbuf_events");
    variable(package, "min_arg").erase("value");
    variable(package, "tag")["value"] = nullptr;
    variable(package, "small_value")["value"] = 11; // after the variables passed by above
    package["meta"]["bpf_skel"]["data_sections"][0]["variables"].push_back(
        json::object({{"name", "no_such_variable"}, {"type", "int"}}));
    package["meta"]["bpf_skel"]["data_sections"].insert(
        package["meta"]["bpf_skel"]["data_sections"].begin(),
        json::object({{"name", ".data"}, {"variables", json::array()}}));

    auto loaded = load(package);
    ASSERT_FALSE(loaded.rodata.empty());
    auto &at = loaded.rodata_offsets;
    EXPECT_EQ(value_at<long long>(loaded.rodata, at["min_arg"]), -1000000);
    EXPECT_EQ(value_at<unsigned short>(loaded.rodata, at["tag"]), 7);
    EXPECT_EQ(value_at<short>(loaded.rodata, at["small_value"]), 11);
    EXPECT_THAT(loaded.messages, HasSubstr("unsupported section: .data\n"));
    EXPECT_THAT(loaded.messages, HasSubstr("error: variable not found: no_such_variable\n"));
    EXPECT_THAT(loaded.messages, Not(HasSubstr("korvana-bpf: load runtime arg")));
}

// A value that cannot be written fails the load: running without it would run a program other
// than was asked (a filter that traces everything). Every such value is reported first.
TEST(SectionData, ValuesThatCannotBeWrittenFailTheLoad) {
    json package = own_fixture("ringbuf_events");
    variable(package, "limit")["value"] = "10";
    variable(package, "max_arg")["value"] = true;
    variable(package, "scale")["value"] = "x";
    variable(package, "small_value")["value"] = 11;
    package["meta"]["bpf_skel"]["data_sections"][0]["variables"].push_back(
        json::object({{"name", "no_such_variable"}, {"type", "int"}, {"value", 1}}));

    std::vector<std::string> before = bpf_descriptors();
    korvana::bpf_skeleton program;
    ASSERT_EQ(program.open_from_json_config(package.dump()), 0);
    CaptureStderr();
    EXPECT_EQ(program.load_and_attach(), -1);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("load section value failed: [json.exception.type_error.302] "
                               "type must be number, but is string\n"));
    EXPECT_THAT(err, HasSubstr("load section value failed: [json.exception.type_error.302] "
                               "type must be number, but is boolean\n"));
    EXPECT_THAT(err, HasSubstr("error: variable not found: no_such_variable\n"));
    EXPECT_THAT(err, testing::EndsWith("failed to write the values of the variables\n"));
    EXPECT_THAT(err, Not(HasSubstr("failed to load skeleton")));
    // Nothing was loaded into the kernel.
    EXPECT_EQ(bpf_descriptors(), before);
}

TEST(SectionData, VerboseShowsEachValueAndLibbpfDebugLines) {
    json package = own_fixture("no_export");
    package["meta"]["debug_verbose"] = true;
    variable(package, "calls")["value"] = nullptr;
    // The debug flag belongs to the loading thread only.
    loaded_sections loaded;
    std::thread([&] { loaded = load(package); }).join();
    EXPECT_THAT(loaded.messages, HasSubstr("korvana-bpf: load runtime arg for target_pid: " +
                                           std::to_string(::getpid()) + "\n"));
    EXPECT_THAT(loaded.messages, HasSubstr("korvana-bpf: load runtime arg for calls: null\n"));
    EXPECT_THAT(loaded.messages, HasSubstr("libbpf: "));

    auto quiet = load(own_fixture("no_export"));
    EXPECT_THAT(quiet.messages, Not(HasSubstr("libbpf: loading")));
}

TEST(SectionData, NoMappingFailsTheLoadOfAValue) {
    // Without the map that carries the "rodata" ident the section has no memory to write.
    json package = own_fixture("no_export");
    for (auto &map : package["meta"]["bpf_skel"]["maps"])
        if (map["ident"] == "rodata")
            map["ident"] = "RODATA";
    std::string err = messages_of_load(package, -1);
    EXPECT_THAT(err, HasSubstr("error: no memory mapped for section .rodata"));
    EXPECT_THAT(err, HasSubstr("failed to write the values of the variables\n"));

    // Without a value there is nothing to lose.
    variable(package, "target_pid").erase("value");
    auto loaded = load(package);
    EXPECT_THAT(loaded.messages, HasSubstr("error: no memory mapped for section .rodata"));
    EXPECT_EQ(value_at<int>(loaded.rodata, loaded.rodata_offsets["target_pid"]), 0);
}

TEST(SectionData, OptionsOfTypedefVariablesReachTheProgram) {
    // Declared as pid_t, u32, __u64 and bool; the package names them by the types they stand
    // for, so each gets its option and the program sees the given words. The event's members
    // keep their declared names, as the exporter's dumper prints them.
    json package = fixture("typedef_vars");
    std::map<std::string, json> types;
    for (const auto &section : package["meta"]["bpf_skel"]["data_sections"])
        for (const auto &var : section["variables"])
            types[var["name"]] = var["type"];
    EXPECT_EQ(types["target_pid"], "int");
    EXPECT_EQ(types["min_arg"], "unsigned int");
    EXPECT_EQ(types["max_arg"], "unsigned long long");
    EXPECT_EQ(types["enabled"], "bool");
    EXPECT_EQ(types["hits"], "unsigned long long");
    std::vector<std::string> columns;
    for (const auto &member : package["meta"]["export_types"][0]["members"])
        columns.push_back(member["type"]);
    EXPECT_THAT(columns, testing::ElementsAre("u32", "__u64", "bool", "char[16]"));

    std::string meta;
    CaptureStderr();
    int parsed = korvana::parse_args_for_json_config(
        package["meta"].dump(), meta,
        {"typedef_vars", "--target_pid", std::to_string(::getpid()), "--min_arg", "4000000000",
         "--max_arg", "4000000002", "--enabled"});
    std::string parse_messages = GetCapturedStderr();
    ASSERT_EQ(parsed, 0) << parse_messages;
    EXPECT_THAT(parse_messages, Not(HasSubstr("unknown type")));
    package["meta"] = json::parse(meta);

    auto object = object_of(package);
    auto offsets = offsets_of(object, ".rodata");
    korvana::bpf_skeleton program;
    ASSERT_EQ(program.open_from_json_config(package.dump()), 0);
    ASSERT_EQ(program.load_and_attach(), 0);
    auto rodata = read_section(program.get_fd(".rodata"));
    EXPECT_EQ(value_at<int>(rodata, offsets["target_pid"]), ::getpid());
    EXPECT_EQ(value_at<unsigned int>(rodata, offsets["min_arg"]), 4000000000u);
    EXPECT_EQ(value_at<unsigned long long>(rodata, offsets["max_arg"]), 4000000002ull);
    EXPECT_EQ(value_at<bool>(rodata, offsets["enabled"]), true);

    // The program filters by those values: two of the three calls lie inside the range.
    for (long arg : {3999999999L, 4000000000L, 4000000002L})
        trigger(arg);
    auto bss = read_section(program.get_fd(".bss"));
    EXPECT_EQ(value_at<unsigned long long>(bss, offsets_of(object, ".bss")["hits"]), 2u);
}

} // namespace

namespace {

json with_object(json package, const std::vector<unsigned char> &object) {
    package["bpf_object"] = base64_encode(compress(object));
    package["bpf_object_size"] = object.size();
    return package;
}

TEST(SectionData, TheWholeTextFitsItsOwnMapping) {
    json package = own_fixture("big_bss");
    variable(package, "big_text")["value"] = std::string(70'000, 'x');
    auto loaded = load(package);
    ASSERT_EQ(loaded.bss.size(), 65536u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(loaded.bss.data())),
              std::string(65535, 'x'));
    EXPECT_EQ(value_at<int>(loaded.rodata, loaded.rodata_offsets["target_pid"]), ::getpid());
}

TEST(SectionData, SwappedIdentsWriteNeitherSection) {
    // The 64 KiB text would land in the few bytes of ".rodata", the ".rodata" values in ".bss".
    json package = own_fixture("big_bss");
    map_entry(package, ".rodata")["ident"] = "bss";
    map_entry(package, ".bss")["ident"] = "rodata";
    variable(package, "big_text")["value"] = std::string(65'535, 'x');
    std::string err = messages_of_load(package, -1);
    EXPECT_THAT(err, HasSubstr("error: map .bss with ident rodata is not the map of section "
                               ".rodata, its variables are not written\n"));
    EXPECT_THAT(err, HasSubstr("error: map .rodata with ident bss is not the map of section .bss, "
                               "its variables are not written\n"));
    EXPECT_THAT(err, HasSubstr("failed to write the values of the variables\n"));
}

TEST(SectionData, WritesStayInsideTheMappingWhateverTheBtfClaims) {
    struct lie_case {
        const char *name;
        std::uint32_t claimed_size;
        std::map<std::string, variable_place> lies;
        const char *variable;
    } cases[] = {
        // A section claimed to be 1 MiB with its text array stretched to fill it.
        {"larger section", 1 << 20, {{"note", {4, (1 << 20) - 4}}}, "note"},
        // A variable placed far beyond the small mapping.
        {"far offset", 1 << 20, {{"target_pid", {(1 << 20) - 8, 4}}}, "target_pid"},
        // Just past the end: the bytes would land in the page after the mapping.
        {"next page", 4096 + 8, {{"target_pid", {4096, 4}}}, "target_pid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        json package = own_fixture("big_bss");
        variable(package, "note")["value"] = std::string(2000, 'n');
        auto object = object_of(package);
        patch_datasec(object, ".rodata", c.claimed_size, c.lies);
        std::string err = messages_of_load(with_object(package, object), -1);
        EXPECT_THAT(err, HasSubstr(std::string("error: variable ") + c.variable +
                                   " lies outside section .rodata"));
    }
}

} // namespace
