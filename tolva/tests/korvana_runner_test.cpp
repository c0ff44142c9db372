/*
 * These tests build a program_config_data from a JSON package or a WebAssembly module, give it to
 * a korvana_runner and check how start_tracker ends. The runner picks its program_runner by
 * prog_type when it is constructed; start_tracker then runs the program on the calling thread
 * until it ends or program_runner->stop() is called. Three results are told apart: the returned
 * number, the `running` flag, which is cleared at the end, and run_failed, which marks real
 * failures. Output is captured or sent through a pipe, so that a test can act at a known point of
 * the run.
 */
#include "korvana_runner.hpp"

#include "fixtures.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// Puts the package's text into the buffer and its path first among the arguments, where a command
// line has the program name. With {"--target_pid", "1"} the arguments become the path,
// "--target_pid" and "1".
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
    // Runs on the test's own thread, so a forgotten stop would show as a hang here; the time check
    // below catches only a stop that is obeyed late.
    int result = runner.start_tracker();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(runner.running);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
}

// The exit status follows run_failed: a failed run sets it, a shown help or version does not.
TEST(KorvanaRunner, FailedRunsAreMarkedForTheExitStatus) {
    struct run_case {
        std::vector<std::string> extra;
        std::string text; // replaces the package's text when not empty
        bool failed;
    };
    // Every case returns -1, so only run_failed separates a shown help or version from a bad
    // option value, an unknown option, a text that is no JSON and an object that cannot be used.
    // The last case keeps the real meta of the package and replaces just the object.
    const std::vector<run_case> cases = {
        {{"-h"}, "", false},
        {{"--version"}, "", false},
        {{"--target_pid", "abc"}, "", true},
        {{"--no-such-option"}, "", true},
        {{}, "not json", true},
        {{},
         R"({"bpf_object":"AAAA","bpf_object_size":3,"meta":)" +
             nlohmann::json::parse(fixtures::package("no_export"))["meta"].dump() + "}",
         true},
    };
    for (const run_case &c : cases) {
        SCOPED_TRACE(c.extra.empty() ? c.text : c.extra[0]);
        program_config_data config = package_config("no_export", c.extra);
        if (!c.text.empty())
            config.program_data_buffer.assign(c.text.begin(), c.text.end());
        korvana_runner runner(config);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(runner.start_tracker(), -1);
        // The texts are dropped, but both captures must be ended before the next turn starts new
        // ones.
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(runner.program_runner->run_failed.load(), c.failed);
    }
}

// Standard output goes to a pipe for the length of a test, so the test can see when the
// polling has begun: the event header is written then.
class stdout_pipe {
public:
    // Saves the real standard output and puts the pipe's write end in its place. The flush comes
    // first, or text still buffered from before would end up in the pipe. The extra write
    // descriptor is closed, which leaves standard output as the write end.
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
    // Flushes before switching back, so that the program's last buffered output goes into the pipe
    // and not into the test's own output.
    ~stdout_pipe() {
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ::close(reader);
    }
    // A copy would restore standard output and close the same descriptors a second time.
    stdout_pipe(const stdout_pipe &) = delete;
    stdout_pipe &operator=(const stdout_pipe &) = delete;

    // Reads the pipe until `text` has appeared or the time is up. It searches all output received
    // so far, so a word split over two reads is found, and one that came earlier matches at once.
    // The pipe is emptied only in here: what a program prints outside a call has to fit into the
    // pipe, or its write blocks.
    bool wait_for(const std::string &text, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (seen.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready = {reader, POLLIN, 0};
            // The time left is tested first because poll takes a negative time-out as "wait for
            // ever". Each round gets only what remains, so many small outputs cannot stretch the
            // total.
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

// The pipe is declared before the runner and so destroyed after it: standard output stays
// redirected for as long as the runner exists.
TEST(KorvanaRunner, StopWhilePollingEndsTheRunAndNamesTheProgram) {
    stdout_pipe output;
    korvana_runner runner(package_config("ringbuf_events", {"--target_pid", "1"}));
    EXPECT_EQ(runner.program_runner->get_name(), "");
    // Starts at 1, so the 0 expected below can only come from start_tracker.
    std::atomic<int> result{1};
    // Set before the thread starts. Set afterwards, it could overwrite the false that
    // start_tracker leaves when it ends.
    runner.running = true;
    runner.tracker_thread = std::thread([&] { result = runner.start_tracker(); });
    // "TIME" belongs to the event header. Waiting for it makes sure that the stop below meets a
    // polling run and not one that is still loading, which is the case of the first test.
    ASSERT_TRUE(output.wait_for("TIME", 20s));
    EXPECT_TRUE(runner.running);

    auto asked = std::chrono::steady_clock::now();
    runner.program_runner->stop();
    // Joined before the result and the name are read, so the run has finished with both.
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
    // An unknown kind gets no program runner, yet start_tracker may still be called: it returns -1
    // and clears `running` as after any other run.
    EXPECT_EQ(none.program_runner, nullptr);
    none.running = true;
    EXPECT_EQ(none.start_tracker(), -1);
    EXPECT_FALSE(none.running);

    config.prog_type = prog_type_wasm;
    korvana_runner module(config);
    ASSERT_NE(module.program_runner, nullptr);
    // The name is there before any start, unlike that of a package, which stays empty until it has
    // run. The buffer is empty here, so choosing the runner does not depend on the program's
    // bytes.
    EXPECT_EQ(module.program_runner->get_name(), "plinth module");
}

// Unlike package_config, this takes the complete argument list, program name included, and leaves
// url unset. That lets a test pass an empty list.
program_config_data module_config(std::vector<std::string> args) {
    program_config_data config;
    std::string text = test_support::read_file(PROBE_MODULE);
    config.program_data_buffer.assign(text.begin(), text.end());
    config.prog_type = prog_type_wasm;
    config.args = std::move(args);
    return config;
}

TEST(PlinthProgramRunner, HandsTheArgumentsToTheModuleAsOneJsonArray) {
    struct arguments_case {
        std::vector<std::string> args;
        std::string shown;
    };
    // `shown` is compact JSON with its escapes: the argument a"b\c must arrive as "a\"b\\c" in
    // quotes. No arguments at all give [] and not an empty text.
    const std::vector<arguments_case> cases = {
        {{"probe.wasm"}, "[\"probe.wasm\"]"},
        {{"p.wasm", "a\"b\\c", "--json"}, "[\"p.wasm\",\"a\\\"b\\\\c\",\"--json\"]"},
        // A byte that is no UTF-8 reaches the module as U+FFFD instead of ending the run.
        {{"p.wasm", "x\xffy"}, "[\"p.wasm\",\"x\xef\xbf\xbdy\"]"},
        {{}, "[]"},
    };
    for (const arguments_case &c : cases) {
        SCOPED_TRACE(c.shown);
        korvana_runner runner(module_config(c.args));
        CaptureStdout();
        runner.running = true;
        // The probe module returns 7, and start_tracker hands that number on unchanged.
        EXPECT_EQ(runner.start_tracker(), 7);
        EXPECT_FALSE(runner.running);
        // The module's own result is no failure of the run.
        EXPECT_FALSE(runner.program_runner->run_failed);
        std::string out = GetCapturedStdout();
        // The line break after the array fixes its end, so an array with further elements would
        // not match.
        EXPECT_NE(out.find("arguments " + c.shown + "\n"), std::string::npos) << out;
    }
}

TEST(PlinthProgramRunner, ModuleThatCannotStartAndStopBeforeStart) {
    program_config_data config = module_config({"bad.wasm"});
    // These are the four magic bytes of WebAssembly and one more, which is shorter than the
    // eight-byte header that a module begins with.
    config.program_data_buffer = {'\0', 'a', 's', 'm', '\x07'};
    korvana_runner bad(config);
    CaptureStdout();
    EXPECT_EQ(bad.start_tracker(), -1);
    // rfind with position 0 tests for a prefix: the message must open the output, while the error
    // text after it may vary.
    EXPECT_EQ(GetCapturedStdout().rfind("Load wasm module failed. error: ", 0), 0u);
    EXPECT_TRUE(bad.program_runner->run_failed);

    // A stop that comes before the module starts ends the run without starting it.
    korvana_runner stopped(module_config({"probe.wasm"}));
    stopped.program_runner->stop();
    CaptureStdout();
    // Returns 0 and not -1: an early stop counts as a normal end, and the probe's 7 and its output
    // are both absent.
    EXPECT_EQ(stopped.start_tracker(), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_FALSE(stopped.program_runner->run_failed);
}

} // namespace

namespace {

TEST(KorvanaRunner, DeeplyNestedPackageIsRefusedWithTheLimit) {
    program_config_data config = package_config("no_export");
    // The opening {"x": takes 5 bytes and is level 1. The next 255 brackets reach level 256 at
    // byte 260, so the bracket at byte 261 is the first one too deep, which is the position in the
    // message expected below.
    std::string deep = "{\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    config.program_data_buffer.assign(deep.begin(), deep.end());
    korvana_runner runner(config);
    // Construction succeeds even with this text; the error appears only when start_tracker parses
    // it.
    ASSERT_NE(runner.program_runner, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(runner.start_tracker(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "failed to parse json [json.exception.parse_error.101] parse error at byte 261: "
              "nesting deeper than the limit of 256 levels\n");
}

} // namespace
