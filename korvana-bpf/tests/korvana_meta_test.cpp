#include "korvana_meta.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

using korvana::bpf_skel_meta;
using korvana::korvana_object_meta;

namespace {

const std::string minimal_skel = R"({"obj_name":"demo","maps":[],"progs":[],"data_sections":[]})";

std::string with_skel(const std::string &skel, const std::string &rest = "") {
    return "{\"bpf_skel\":" + skel + (rest.empty() ? "" : "," + rest) + "}";
}

// Runs a read and returns what it wrote on stderr and the error it raised ("" when none).
template <typename Read> std::pair<std::string, std::string> capture(Read read) {
    testing::internal::CaptureStderr();
    std::string error;
    try {
        read();
    } catch (const std::runtime_error &e) {
        error = std::string("runtime: ") + e.what();
    } catch (const nlohmann::json::exception &e) {
        error = std::string("json: ") + e.what();
    }
    return {testing::internal::GetCapturedStderr(), error};
}

TEST(KorvanaObjectMeta, MinimalDocumentKeepsEveryDefault) {
    korvana_object_meta meta;
    meta.from_json_str(with_skel(minimal_skel));
    EXPECT_EQ(meta.bpf_skel.obj_name, "demo");
    EXPECT_TRUE(meta.bpf_skel.maps.empty());
    EXPECT_TRUE(meta.bpf_skel.progs.empty());
    EXPECT_TRUE(meta.bpf_skel.data_sections.empty());
    EXPECT_TRUE(meta.export_types.empty());
    EXPECT_FALSE(meta.bpf_skel.doc.has_value());
    EXPECT_EQ(meta.perf_buffer_pages, 64u);
    EXPECT_EQ(meta.perf_buffer_time_ms, 10u);
    EXPECT_EQ(meta.poll_timeout_ms, 100);
    EXPECT_TRUE(meta.print_header);
    EXPECT_FALSE(meta.debug_verbose);
}

TEST(KorvanaObjectMeta, NumericSettingsConvertByFieldType) {
    struct row {
        std::string settings;
        std::uint64_t pages;
        std::int32_t poll_timeout;
    };
    const row rows[] = {
        {R"("poll_timeout_ms":true)", 64, 1},
        {R"("poll_timeout_ms":2.9)", 64, 2},
        {R"("poll_timeout_ms":4294967396)", 64, 100},
        {R"("poll_timeout_ms":-5)", 64, -5},
        {R"("perf_buffer_pages":-1)", std::numeric_limits<std::uint64_t>::max(), 100},
        {R"("perf_buffer_pages":2.5)", 2, 100},
        // Floating values outside the integer ranges convert without undefined behaviour.
        {R"("perf_buffer_pages":-2.5)", std::numeric_limits<std::uint64_t>::max() - 1, 100},
        {R"("perf_buffer_pages":1e30)", std::numeric_limits<std::uint64_t>::max(), 100},
        {R"("poll_timeout_ms":1e30)", 64, -1},
        {R"("perf_buffer_pages":18446744073709551615)", std::numeric_limits<std::uint64_t>::max(),
         100},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.settings);
        korvana_object_meta meta;
        meta.from_json_str(with_skel(minimal_skel, r.settings));
        EXPECT_EQ(meta.perf_buffer_pages, r.pages);
        EXPECT_EQ(meta.poll_timeout_ms, r.poll_timeout);
    }
}

TEST(KorvanaObjectMeta, FailuresPrintAndRaiseAsSpecified) {
    struct row {
        std::string text;
        std::string stderr_text;
        std::string error;
    };
    const row rows[] = {
        {R"({"export_types":[]})", "error: get bpf_skel failed\n",
         "runtime: json parse error: bpf_skel"},
        {R"([1,2])", "error: get bpf_skel failed\n", "runtime: json parse error: bpf_skel"},
        {with_skel(R"({"maps":[],"progs":[],"data_sections":[]})"), "error: get obj_name failed\n",
         "runtime: json parse error: obj_name"},
        {with_skel(R"({"obj_name":"x","progs":[],"data_sections":[]})"), "error: get maps failed\n",
         "runtime: json parse error: maps"},
        {with_skel(R"({"obj_name":"x","maps":[],"data_sections":[]})"), "error: get progs failed\n",
         "runtime: json parse error: progs"},
        {with_skel(R"({"obj_name":"x","maps":[],"progs":[]})"), "error: get data_sections failed\n",
         "runtime: json parse error: data_sections"},
        {with_skel(R"({"obj_name":3,"maps":[],"progs":[],"data_sections":[]})"), "",
         "json: [json.exception.type_error.302] type must be string, but is number"},
        {with_skel(R"({"obj_name":"x","maps":{},"progs":[],"data_sections":[]})"), "",
         "json: [json.exception.type_error.302] type must be array, but is object"},
        {with_skel(minimal_skel, R"("perf_buffer_pages":true)"), "",
         "json: [json.exception.type_error.302] type must be number, but is boolean"},
        {with_skel(minimal_skel, R"("export_types":null)"), "",
         "json: [json.exception.type_error.302] type must be array, but is null"},
        {with_skel(minimal_skel, R"("debug_verbose":null)"), "",
         "json: [json.exception.type_error.302] type must be boolean, but is null"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        korvana_object_meta meta;
        auto [err, error] = capture([&] { meta.from_json_str(r.text); });
        EXPECT_EQ(err, r.stderr_text);
        EXPECT_EQ(error, r.error);
    }
}

TEST(KorvanaObjectMeta, InvalidJsonIsTheLibrarysParseError) {
    for (const std::string &text :
         std::vector<std::string>{"", "{", with_skel(minimal_skel) + " {}",
                                  "{/* note */\"bpf_skel\":" + minimal_skel + "}"}) {
        SCOPED_TRACE(text);
        korvana_object_meta meta;
        EXPECT_THROW(meta.from_json_str(text), nlohmann::json::parse_error);
        EXPECT_EQ(meta.bpf_skel.obj_name, "");
    }
}

TEST(KorvanaObjectMeta, ExportTypesAreReadBeforeAMissingBpfSkel) {
    korvana_object_meta meta;
    auto [err, error] = capture([&] {
        meta.from_json_str(R"({"export_types":[{"name":"e","size":8,"type_id":3,"members":[]}]})");
    });
    EXPECT_EQ(error, "runtime: json parse error: bpf_skel");
    ASSERT_EQ(meta.export_types.size(), 1u);
    EXPECT_EQ(meta.export_types[0].name, "e");
}

TEST(BpfSkelMeta, DocIsAnOptionalBlock) {
    struct row {
        std::string doc;
        bool present;
        std::string brief;
    };
    const row rows[] = {
        {R"("doc":"text")", true, ""},
        {R"("doc":5)", true, ""},
        {R"("doc":null)", true, ""},
        {R"("doc":{"brief":"b","description":"ignored"})", true, "b"},
        {R"("doc":{"version":1,"brief":"b"})", false, ""},
        {"", false, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.doc);
        bpf_skel_meta skel;
        std::string text = R"({"obj_name":"d","maps":[],"progs":[],"data_sections":[])" +
                           (r.doc.empty() ? "" : "," + r.doc) + "}";
        auto [err, error] = capture([&] { skel.from_json_str(text); });
        EXPECT_EQ(err, "");
        EXPECT_EQ(error, "");
        EXPECT_EQ(skel.obj_name, "d");
        ASSERT_EQ(skel.doc.has_value(), r.present);
        if (r.present) {
            EXPECT_EQ(skel.doc->brief, r.brief);
            EXPECT_EQ(skel.doc->version, "");
            EXPECT_EQ(skel.doc->details, "");
        }
    }
}

TEST(BpfSkelMeta, WholeDocumentIsNotASkelObject) {
    bpf_skel_meta skel;
    auto [err, error] = capture([&] { skel.from_json_str(with_skel(minimal_skel)); });
    EXPECT_EQ(err, "error: get obj_name failed\n");
    EXPECT_EQ(error, "runtime: json parse error: obj_name");
}

std::string skel_with(const std::string &maps, const std::string &progs = "[]",
                      const std::string &sections = "[]") {
    return R"({"obj_name":"o","maps":)" + maps + R"(,"progs":)" + progs + R"(,"data_sections":)" +
           sections + "}";
}

TEST(MapMeta, ElementsReadWithSamplesAndRawText) {
    bpf_skel_meta skel;
    auto [err, error] = capture([&] {
        skel.from_json_str(skel_with(
            R"([{"name":"a","ident":"a_id"},
                {"name":"h","ident":"h","sample":{"unit":"us","interval":1000,"type":"log2_hist"}},
                {"name":"i","ident":"i","sample":{"interval":1000}},
                {"name":"e","ident":"e","sample":{}},
                {"name":"n","ident":"n","sample":null},
                {"name":"s","ident":"s","sample":{"interval":"1000"}},
                {"name":"f","ident":"f","sample":{"interval":2.9}},
                {"name":"m","ident":"m","sample":{"interval":-1}},
                {"name":"a","ident":"dup","description":"kept","mmaped":true},
                {"name":"ä","ident":"u"}])"));
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(err, "error: get interval failed\nerror: get interval failed\n");
    ASSERT_EQ(skel.maps.size(), 10u);
    const auto &m = skel.maps;
    EXPECT_EQ(m[0].raw_json_text, R"({"ident":"a_id","name":"a"})");
    EXPECT_FALSE(m[0].mmaped);
    EXPECT_FALSE(m[0].sample);
    ASSERT_TRUE(m[1].sample);
    EXPECT_EQ(m[1].sample->interval, 1000u);
    EXPECT_EQ(m[1].sample->type, "log2_hist");
    EXPECT_EQ(m[1].sample->unit, "us");
    EXPECT_EQ(
        m[1].raw_json_text,
        R"({"ident":"h","name":"h","sample":{"interval":1000,"type":"log2_hist","unit":"us"}})");
    ASSERT_TRUE(m[2].sample);
    EXPECT_EQ(m[2].sample->type, "");
    EXPECT_EQ(m[2].sample->unit, "(unit)");
    EXPECT_FALSE(m[3].sample);
    EXPECT_FALSE(m[4].sample);
    EXPECT_FALSE(m[5].sample);
    ASSERT_TRUE(m[6].sample);
    EXPECT_EQ(m[6].sample->interval, 2u);
    ASSERT_TRUE(m[7].sample);
    EXPECT_EQ(m[7].sample->interval, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(m[8].name, "a");
    EXPECT_TRUE(m[8].mmaped);
    EXPECT_EQ(m[8].raw_json_text,
              R"({"description":"kept","ident":"dup","mmaped":true,"name":"a"})");
    EXPECT_EQ(m[9].raw_json_text, "{\"ident\":\"u\",\"name\":\"\xc3\xa4\"}");
}

TEST(MapAndProgMeta, ElementFailuresFailTheWholeRead) {
    struct row {
        std::string skel;
        std::string stderr_text;
        std::string error;
    };
    const row rows[] = {
        {skel_with(R"([{"ident":"x"}])"), "error: get name failed\n",
         "runtime: json parse error: name"},
        {skel_with("[3]"), "error: get name failed\n", "runtime: json parse error: name"},
        {skel_with(R"([{"name":"x"}])"), "error: get ident failed\n",
         "runtime: json parse error: ident"},
        {skel_with(R"([{"name":"x","ident":"x","mmaped":1}])"), "",
         "json: [json.exception.type_error.302] type must be boolean, but is number"},
        {skel_with("[]", R"([{"name":"p","link":true}])"), "error: get attach failed\n",
         "runtime: json parse error: attach"},
        {skel_with("[]", R"([{"name":"p","attach":"tp/x"}])"), "error: get link failed\n",
         "runtime: json parse error: link"},
        {skel_with("[]", R"([{"name":5,"attach":"tp/x","link":true}])"), "",
         "json: [json.exception.type_error.302] type must be string, but is number"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.skel);
        bpf_skel_meta skel;
        auto [err, error] = capture([&] { skel.from_json_str(r.skel); });
        EXPECT_EQ(err, r.stderr_text);
        EXPECT_EQ(error, r.error);
        EXPECT_TRUE(skel.maps.empty());
        EXPECT_TRUE(skel.progs.empty());
    }
}

TEST(ProgMeta, ElementsKeepOrderAndRawText) {
    bpf_skel_meta skel;
    skel.from_json_str(skel_with("[]", R"([{"link":true,"name":"a","attach":"tp/x"},
                                           {"name":"b","attach":"tp/y","link":false}])"));
    ASSERT_EQ(skel.progs.size(), 2u);
    EXPECT_EQ(skel.progs[0].name, "a");
    EXPECT_TRUE(skel.progs[0].link);
    EXPECT_EQ(skel.progs[0].raw_json_text, R"({"attach":"tp/x","link":true,"name":"a"})");
    EXPECT_EQ(skel.progs[1].attach, "tp/y");
    EXPECT_FALSE(skel.progs[1].link);
}

TEST(DataSectionMeta, VariablesKeepTheirWholeEntry) {
    bpf_skel_meta skel;
    skel.from_json_str(skel_with("[]", "[]", R"([
        {"name":".rodata","variables":[
            {"type":"int","name":"pid","value":5,"description":"Prozess ü"},
            {"name":"pid","type":"char[16]"}]},
        {"variables":[],"name":".bss"}])"));
    ASSERT_EQ(skel.data_sections.size(), 2u);
    const auto &rodata = skel.data_sections[0];
    EXPECT_EQ(rodata.name, ".rodata");
    ASSERT_EQ(rodata.variables.size(), 2u);
    EXPECT_EQ(rodata.variables[0].type, "int");
    EXPECT_EQ(
        rodata.variables[0].raw_json_text,
        "{\"description\":\"Prozess \xc3\xbc\",\"name\":\"pid\",\"type\":\"int\",\"value\":5}");
    EXPECT_EQ(rodata.variables[1].type, "char[16]");
    EXPECT_EQ(skel.data_sections[1].name, ".bss");
    EXPECT_TRUE(skel.data_sections[1].variables.empty());
}

TEST(ExportTypesMeta, ReadsSizesAndMembers) {
    korvana_object_meta meta;
    meta.from_json_str(with_skel(minimal_skel, R"("export_types":[
        {"name":"event","size":true,"type_id":7,
         "members":[{"name":"pid","type":"int"},{"name":"comm","type":"char[16]"}]},
        {"name":"other","size":-1,"type_id":2.9,"members":[]}])"));
    ASSERT_EQ(meta.export_types.size(), 2u);
    const auto &event = meta.export_types[0];
    EXPECT_EQ(event.name, "event");
    EXPECT_EQ(event.size, 1u);
    EXPECT_EQ(event.type_id, 7u);
    ASSERT_EQ(event.members.size(), 2u);
    EXPECT_EQ(event.members[1].name, "comm");
    EXPECT_EQ(event.members[1].type, "char[16]");
    EXPECT_EQ(meta.export_types[1].size, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(meta.export_types[1].type_id, 2u);
}

TEST(DataSectionAndExportTypes, EntryFailures) {
    struct row {
        std::string text;
        std::string stderr_text;
        std::string error;
    };
    const auto section = [](const std::string &s) { return with_skel(skel_with("[]", "[]", s)); };
    const auto exports = [](const std::string &e) {
        return with_skel(minimal_skel, "\"export_types\":" + e);
    };
    const row rows[] = {
        {section(R"([{"name":".rodata"}])"), "error: get variables failed\n",
         "runtime: json parse error: variables"},
        {section(R"([{"name":".rodata","variables":{}}])"), "",
         "json: [json.exception.type_error.302] type must be array, but is object"},
        {section(R"([{"name":".rodata","variables":[{"name":"x"}]}])"), "error: get type failed\n",
         "runtime: json parse error: type"},
        {exports("[3]"), "error: get name failed\n", "runtime: json parse error: name"},
        {exports(R"([{"name":"e","size":4,"type_id":"1","members":[]}])"), "",
         "json: [json.exception.type_error.302] type must be number, but is string"},
        {exports(R"([{"name":"e","size":4,"type_id":1,"members":[]},{"name":"f"}])"),
         "error: get size failed\n", "runtime: json parse error: size"},
        {exports(R"([{"name":"e","size":4,"type_id":1,"members":[{"name":"m"}]}])"),
         "error: get type failed\n", "runtime: json parse error: type"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        korvana_object_meta meta;
        auto [err, error] = capture([&] { meta.from_json_str(r.text); });
        EXPECT_EQ(err, r.stderr_text);
        EXPECT_EQ(error, r.error);
    }
}

} // namespace

namespace {

std::string nested(std::size_t levels, const std::string &inner = "0") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonDepth, DeepDocumentsAreRefusedBeforeAnythingRecursesOverThem) {
    // Past the depth that overflows the stack under the sanitizers and in the release build.
    for (std::size_t levels : {5'000, 100'000}) {
        korvana_object_meta meta;
        auto [err, error] = capture(
            [&] { meta.from_json_str(with_skel(minimal_skel, "\"deep\":" + nested(levels))); });
        EXPECT_EQ(err, "");
        EXPECT_NE(error.find("json: [json.exception.parse_error.101]"), std::string::npos) << error;
        EXPECT_NE(error.find("the limit of 256 levels"), std::string::npos) << error;
        bpf_skel_meta skel;
        EXPECT_NE(capture([&] { skel.from_json_str(nested(levels)); }).second, "");
    }
}

TEST(JsonDepth, TheLimitCountsOnlyBracketsOutsideStrings) {
    // 256 levels in all are read; brackets and escaped quotes inside strings do not nest.
    std::string text = with_skel(minimal_skel, "\"deep\":" + nested(255, "\"[[\\\"{{\""));
    korvana_object_meta meta;
    EXPECT_EQ(capture([&] { meta.from_json_str(text); }).second, "");
    EXPECT_EQ(meta.bpf_skel.obj_name, "demo");
    EXPECT_NE(capture([&] {
                  meta.from_json_str(with_skel(minimal_skel, "\"deep\":" + nested(256)));
              }).second,
              "");
}

} // namespace
