#include "korvana_runner.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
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

// Standard output goes to a pipe for the length of a test, so the test can see when the
// polling has begun: the event header is written then.
class stdout_pipe {
public:
    stdout_pipe() {
        std::fflush(stdout);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        reader = fds[0];
        saved = ::dup(STDOUT_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
    }
    ~stdout_pipe() {
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ::close(reader);
    }
    stdout_pipe(const stdout_pipe &) = delete;
    stdout_pipe &operator=(const stdout_pipe &) = delete;

    bool wait_for(const std::string &text, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (seen.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready = {reader, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[4096];
            ssize_t got = ::read(reader, chunk, sizeof(chunk));
            if (got <= 0)
                return false;
            seen.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }

private:
    int reader = -1;
    int saved = -1;
    std::string seen;
};

TEST(KorvanaRunner, StopWhilePollingEndsTheRunAndNamesTheProgram) {
    stdout_pipe output;
    korvana_runner runner(package_config("ringbuf_events", {"--target_pid", "1"}));
    EXPECT_EQ(runner.program_runner->get_name(), "");
    std::atomic<int> result{1};
    runner.running = true;
    runner.tracker_thread = std::thread([&] { result = runner.start_tracker(); });
    ASSERT_TRUE(output.wait_for("TIME", 20s));
    EXPECT_TRUE(runner.running);

    auto asked = std::chrono::steady_clock::now();
    runner.program_runner->stop();
    runner.tracker_thread.join();
    // One 100 ms poll time-out at most, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(runner.running);
    EXPECT_EQ(runner.program_runner->get_name(), "ringbuf_events");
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

namespace {

TEST(KorvanaRunner, DeeplyNestedPackageIsRefusedWithTheLimit) {
    program_config_data config = package_config("no_export");
    std::string deep = "{\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    config.program_data_buffer.assign(deep.begin(), deep.end());
    korvana_runner runner(config);
    ASSERT_NE(runner.program_runner, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(runner.start_tracker(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "failed to parse json [json.exception.parse_error.101] parse error at byte 261: "
              "nesting deeper than the limit of 256 levels\n");
}

} // namespace
