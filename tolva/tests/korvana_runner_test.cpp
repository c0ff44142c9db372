#include "korvana_runner.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using namespace std::chrono_literals;

namespace {

program_config_data package_config(const std::string &name, std::vector<std::string> extra = {}) {
    program_config_data config;
    std::string text = fixtures::package(name);
    config.url = fixtures::path(name);
    config.program_data_buffer.assign(text.begin(), text.end());
    config.prog_type = prog_type_json;
    config.args = {config.url};
    config.args.insert(config.args.end(), extra.begin(), extra.end());
    return config;
}

TEST(KorvanaRunner, StopBeforeTheProgramRunsStillEndsTheRun) {
    korvana_runner runner(package_config("ringbuf_events", {"--target_pid", "1"}));
    ASSERT_NE(runner.program_runner, nullptr);
    // The stop arrives while nothing is loaded yet; the skeleton alone would forget it and the
    // run would poll until a second Ctrl-C.
    runner.program_runner->stop();
    CaptureStdout();
    auto begun = std::chrono::steady_clock::now();
    int result = runner.start_tracker();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(runner.running);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
}

TEST(KorvanaRunner, StopWhileRunningEndsThePollingAndNamesTheProgram) {
    korvana_runner runner(package_config("no_export"));
    EXPECT_EQ(runner.program_runner->get_name(), "");
    runner.running = true;
    runner.tracker_thread = std::thread([&runner] { runner.start_tracker(); });
    for (int i = 0; i < 2000 && runner.program_runner->get_name().empty(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(runner.program_runner->get_name(), "no_export");
    EXPECT_TRUE(runner.running);
    // The destructor's stop and join end the run; a hang here fails the test by its time-out.
}

TEST(KorvanaRunner, ChoosesTheRunnerByProgramKind) {
    program_config_data config;
    config.args = {"x"};
    config.prog_type = prog_type_unknown;
    korvana_runner none(config);
    EXPECT_EQ(none.program_runner, nullptr);
    none.running = true;
    EXPECT_EQ(none.start_tracker(), -1);
    EXPECT_FALSE(none.running);

    config.prog_type = prog_type_wasm;
    korvana_runner module(config);
    ASSERT_NE(module.program_runner, nullptr);
    EXPECT_EQ(module.program_runner->get_name(), "plinth module");
    testing::internal::CaptureStderr();
    EXPECT_EQ(module.start_tracker(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "this build cannot run WebAssembly modules yet\n");
}

} // namespace
