// The package generator as a build runs it: its command line, and the metadata it writes for
// an object, checked against what the runtime needs from it.
#include "fixtures.hpp"
#include "support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

const std::string package_inputs =
    std::string(KORVANA_FIXTURE_DIR) + "/fixture_package_inputs_obj.bpf.o";

struct generated {
    int status = -1;
    std::string out;
    std::string err;
    json package;
};

// Runs make_package with `words`; with `object`, on that object into a scratch package
// that is read back when the run succeeded.
generated run_make_package(const std::vector<std::string> &words,
                           const std::string &object = package_inputs) {
    support::scratch_dir scratch;
    std::vector<std::string> argv = {MAKE_PACKAGE};
    std::string output = (scratch / "package.json").string();
    if (!object.empty())
        argv.insert(argv.end(), {"--object", object, "--output", output});
    argv.insert(argv.end(), words.begin(), words.end());
    support::child c(argv);
    generated result;
    result.status = c.wait();
    result.out = c.stdout_text();
    result.err = c.stderr_text();
    if (result.status == 0 && !object.empty())
        result.package = json::parse(support::read_file(output));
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
    // slot_limit and the function's own static first_getpgid.empty are left out.
    EXPECT_THAT(variables_of(run.package, ".rodata"), ElementsAre("target_pid", "min_arg"));
    EXPECT_THAT(variables_of(run.package, ".bss"),
                ElementsAre("first_calls", "second_calls", "__korvana_dummy_event"));
}

} // namespace
