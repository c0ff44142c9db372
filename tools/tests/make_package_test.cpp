// The package generator as a build runs it: its command line, and the metadata it writes for
// an object, checked against what the runtime needs from it.
#include "fixtures.hpp"
#include "support.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using namespace std::chrono_literals;

namespace {

const std::string package_inputs =
    std::string(KORVANA_FIXTURE_DIR) + "/fixture_package_inputs_obj.bpf.o";

struct generated {
    int status = -1;
    std::string out;
    std::string err;
    json package;
};

// Runs make_package with `words`; with `object`, on that object into `output` (a scratch
// file by default), which is read back when the run succeeded.
generated run_make_package(const std::vector<std::string> &words,
                           const std::string &object = package_inputs, std::string output = "") {
    test_support::scratch_dir scratch;
    std::vector<std::string> argv = {MAKE_PACKAGE};
    if (output.empty())
        output = (scratch / "package.json").string();
    if (!object.empty())
        argv.insert(argv.end(), {"--object", object, "--output", output});
    argv.insert(argv.end(), words.begin(), words.end());
    support::child c(argv);
    generated result;
    result.status = c.wait();
    result.out = c.stdout_text();
    result.err = c.stderr_text();
    if (result.status == 0 && !object.empty())
        result.package = json::parse(test_support::read_file(output));
    return result;
}

TEST(MakePackage, HelpPrintsTheUsageAndSucceeds) {
    for (const char *flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        generated run = run_make_package({flag}, "");
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.out, HasSubstr("usage: make_package --object"));
        EXPECT_THAT(run.out, HasSubstr("--export-struct"));
        EXPECT_THAT(run.err, IsEmpty());
    }
    generated refused = run_make_package({"--object"}, "");
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("missing value for --object"));
}

// The names of a data section's variables in a package.
std::vector<std::string> variables_of(const json &package, const std::string &section) {
    std::vector<std::string> names;
    for (const auto &data_section : package["meta"]["bpf_skel"]["data_sections"])
        if (data_section["name"] == section)
            for (const auto &variable : data_section["variables"])
                names.push_back(variable["name"]);
    return names;
}

TEST(MakePackage, StaticVariablesKeepTheirCompiledValuesAndGetNoOption) {
    generated run = run_make_package({});
    ASSERT_EQ(run.status, 0) << run.err;
    // slot_limit and the function's own static count.empty are left out.
    EXPECT_THAT(variables_of(run.package, ".rodata"), ElementsAre("target_pid", "min_arg"));
    EXPECT_THAT(variables_of(run.package, ".bss"), ElementsAre("__korvana_dummy_event"));
}

// The map entry of a package by its name.
json map_entry(const json &package, const std::string &name) {
    for (const auto &map : package["meta"]["bpf_skel"]["maps"])
        if (map["name"] == name)
            return map;
    return nullptr;
}

// A global-data map goes by its section as well as by libbpf's name for it.
TEST(MakePackage, SampleNamesAMapByItsNameOrItsSection) {
    const json sample = {{"interval", 100}};
    struct sample_case {
        std::string map_name;
        std::string entry;
    } cases[] = {{"hists", "hists"}, {".bss", ".bss"}, {"inputs.bss", ".bss"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.map_name);
        generated run = run_make_package(
            {"--obj-name", "inputs", "--sample", c.map_name + "=" + sample.dump()});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(map_entry(run.package, c.entry)["sample"], sample);
        for (const auto &map : run.package["meta"]["bpf_skel"]["maps"])
            EXPECT_EQ(map.contains("sample"), map["name"] == c.entry) << map;
    }
    generated unknown = run_make_package({"--sample", R"(.data={"interval":100})"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "make_package: --sample names no map of the object: .data\n");
}

std::vector<std::string> member_types(const json &export_type) {
    std::vector<std::string> types;
    for (const auto &member : export_type["members"])
        types.push_back(member["type"]);
    return types;
}

void trigger(long arg) {
    ::syscall(SYS_getpgid, arg);
}

// tolva on `package` with the target_pid option set to this process, called with getpgid(3)
// until standard output matches `pattern`; then Ctrl-C.
struct traced_run {
    bool matched;
    std::string out, err;
};
traced_run run_traced(const std::string &package, const std::string &pattern,
                      const std::vector<std::string> &front_end_words = {}) {
    std::vector<std::string> argv = {TOLVA_BINARY};
    argv.insert(argv.end(), front_end_words.begin(), front_end_words.end());
    argv.insert(argv.end(), {package, "--target_pid", std::to_string(::getpid())});
    support::child c(argv);
    bool matched = false;
    for (int i = 0; i < 100 && !matched; i++) {
        trigger(3);
        matched = c.wait_for(pattern, 100ms);
    }
    c.interrupt();
    EXPECT_EQ(c.wait(10s), 0);
    return {matched, c.stdout_text(), c.stderr_text()};
}

std::string own_comm() {
    std::string comm = test_support::read_file("/proc/self/comm");
    return comm.substr(0, comm.find('\n'));
}

// A sampled map's value columns take the names of the exported struct's members only where
// the member's type text is the exporter's own: "slots" draws the histogram.
TEST(MakePackage, ExportedMembersAreTypedAsTheExporterPrintsThemAndKeepTheirNames) {
    test_support::scratch_dir scratch;
    std::string histogram = (scratch / "histogram.json").string();
    std::string key_value = (scratch / "key_value.json").string();
    generated run =
        run_make_package({"--export-struct", "hist", "--sample",
                          R"(hists={"interval":100,"type":"log2_hist","unit":"calls"})"},
                         package_inputs, histogram);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run_make_package({"--export-struct", "hist", "--sample", R"(hists={"interval":100})"},
                               package_inputs, key_value)
                  .status,
              0);
    json meta = run.package["meta"];
    EXPECT_THAT(member_types(meta["export_types"][0]), ElementsAre("__u32[8]", "char[16]"));
    // Variables keep the resolution that their options convert by.
    json rodata = meta["bpf_skel"]["data_sections"][0]["variables"];
    EXPECT_EQ(rodata[0]["type"], "int");          // pid_t
    EXPECT_EQ(rodata[1]["type"], "unsigned int"); // __u32

    traced_run drawn = run_traced(histogram, "calls +: count +distribution\n");
    EXPECT_TRUE(drawn.matched) << drawn.out << drawn.err;
    EXPECT_THAT(drawn.out, HasSubstr("comm = " + own_comm() + "\n"));
    EXPECT_THAT(drawn.err, Not(HasSubstr("slots not found.")));

    traced_run rows = run_traced(key_value, "\"value\":\\{", {"--json"});
    EXPECT_TRUE(rows.matched) << rows.out << rows.err;
    EXPECT_THAT(rows.out, HasSubstr(",\"comm\":\"" + own_comm() + "\"}}"));
    EXPECT_THAT(rows.out, HasSubstr("{\"slots\":\"[0,0,0,"));
}

std::map<std::string, bool> links_of(const json &package) {
    std::map<std::string, bool> links;
    for (const auto &prog : package["meta"]["bpf_skel"]["progs"])
        links[prog["name"]] = prog["link"];
    return links;
}

// Lines of a plain-text run of the events package that hold the union of a call's argument.
std::size_t rows_of_call(const std::string &out, long arg) {
    std::size_t rows = 0;
    for (const std::string &line : support::lines(out))
        rows += line.find(" {" + std::to_string(arg) + ",") != std::string::npos;
    return rows;
}

// Both programs report every call; a program left without link is loaded and stays silent.
TEST(MakePackage, NoLinkLeavesAProgramUnattached) {
    test_support::scratch_dir scratch;
    struct link_case {
        std::vector<std::string> flags;
        std::map<std::string, bool> links;
        std::size_t rows_per_call;
    } cases[] = {
        {{}, {{"first_getpgid", true}, {"second_getpgid", true}}, 2},
        {{"--no-link", "first_getpgid"}, {{"first_getpgid", false}, {"second_getpgid", true}}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rows_per_call);
        std::string package = (scratch / "events.json").string();
        std::vector<std::string> flags = {"--export-struct", "event"};
        flags.insert(flags.end(), c.flags.begin(), c.flags.end());
        generated run = run_make_package(flags, package_inputs, package);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(links_of(run.package), c.links);

        support::child tolva({TOLVA_BINARY, package, "--target_pid", std::to_string(::getpid())});
        ASSERT_TRUE(tolva.wait_for("TIME +PID", 20s)) << tolva.stderr_text();
        // Every event of the first call is out before the first one of the second.
        trigger(7);
        trigger(8);
        EXPECT_TRUE(tolva.wait_for(" \\{8,", 10s));
        tolva.interrupt();
        EXPECT_EQ(tolva.wait(10s), 0);
        EXPECT_EQ(rows_of_call(tolva.stdout_text(), 7), c.rows_per_call) << tolva.stdout_text();
    }
    generated unknown = run_make_package({"--no-link", "third_getpgid"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err,
              "make_package: --no-link names no program of the object: third_getpgid\n");
}

// Anonymous members and the char arrays after the first terminated one, from the kernel to a
// JSON line: every member has a key of its own and every value is there.
TEST(MakePackage, EventsWithAnonymousMembersKeepEveryValue) {
    test_support::scratch_dir scratch;
    std::string events = (scratch / "events.json").string();
    ASSERT_EQ(run_make_package({"--export-struct", "event", "--no-link", "first_getpgid"},
                               package_inputs, events)
                  .status,
              0);
    traced_run run = run_traced(events, "\"comm\":", {"--json"});
    ASSERT_TRUE(run.matched) << run.err;
    json event = json::parse(support::lines(run.out).at(0));
    EXPECT_EQ(event.size(), 4u) << event;
    EXPECT_EQ(event["pid"], ::getpid());
    EXPECT_EQ(event["(anon)"], "{3,[3,],}");
    EXPECT_EQ(event["(anon)_2"], "{['/','d','e','v','/','s','o','u','r','c','e',],"
                                 "['/','m','n','t','/','t','a','r','g','e','t',],}");
    EXPECT_EQ(event["comm"], own_comm());
}

} // namespace
