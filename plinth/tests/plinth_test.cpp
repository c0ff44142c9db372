// The WebAssembly host running real modules, whose BPF programs load into the running kernel.
#include "fixtures.hpp"
#include "plinth.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

std::vector<char> module_bytes(const std::string &name) {
    std::string bytes =
        test_support::read_file(std::string(PLINTH_MODULE_DIR) + "/" + name + ".wasm");
    return {bytes.begin(), bytes.end()};
}

// The ring buffer fixture, tracing only this process.
std::string own_package(const std::string &name = "ringbuf_events") {
    json package = json::parse(fixtures::package(name));
    for (json &section : package["meta"]["bpf_skel"]["data_sections"])
        for (json &variable : section["variables"])
            if (variable["name"] == "target_pid")
                variable["value"] = ::getpid();
    return package.dump();
}

void trigger(long arg) {
    ::syscall(SYS_getpgid, arg);
}

struct finished_run {
    int result;
    std::string out;
    std::string err;
};

// Starts a module on this thread with the output captured; `after` runs on the same thread
// once start() has returned, while the host object still lives.
finished_run run_module(const std::string &name, const std::string &json_env,
                        const std::function<void(plinth_program &)> &after = {}) {
    std::vector<char> bytes = module_bytes(name);
    auto host = std::make_unique<plinth_program>();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = host->start(bytes, json_env);
    if (after)
        after(*host);
    host.reset();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {result, out, err};
}

// Host-side receiver of every event that the module passed on.
struct event_log {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> texts;

    static void handler(void *context, const char *event) {
        auto *log = static_cast<event_log *>(context);
        std::lock_guard guard(log->mutex);
        log->texts.emplace_back(event);
        log->arrived.notify_all();
    }
    bool wait_for(const std::function<bool(const std::vector<std::string> &)> &done,
                  std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, timeout, [&] { return done(texts); });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard guard(mutex);
        return texts;
    }
};

bool holds_arg(const std::string &text, long arg) {
    return text.find("\"arg\":" + std::to_string(arg) + ",") != std::string::npos;
}

// A module polling a program on its own thread, as the runner runs it; the test thread
// triggers events and stops the run.
class polling_run {
public:
    polling_run(const std::string &json_env, const std::string &module = "probe")
        : bytes(module_bytes(module)) {
        host->register_event_handler(event_log::handler, &log);
        worker = std::thread([this, json_env] {
            result = host->start(bytes, json_env);
            ended = true;
        });
    }
    ~polling_run() {
        if (worker.joinable()) {
            host->stop_programs();
            worker.join();
        }
    }
    // Stops every program and returns bpf_main's result.
    int stop() {
        host->stop_programs();
        worker.join();
        return result;
    }
    // Triggers getpgid(arg) until an event of it reaches the handler.
    bool trigger_until_seen(long arg) {
        for (int attempt = 0; attempt < 200; attempt++) {
            trigger(arg);
            if (log.wait_for(
                    [&](const std::vector<std::string> &texts) {
                        for (const std::string &text : texts)
                            if (holds_arg(text, arg))
                                return true;
                        return false;
                    },
                    50ms))
                return true;
        }
        return false;
    }

    std::vector<char> bytes;
    std::unique_ptr<plinth_program> host = std::make_unique<plinth_program>();
    event_log log;
    std::thread worker;
    std::atomic<bool> ended{false};
    int result = -1000;
};

TEST(PlinthStart, BpfMainResultsAndFailures) {
    struct start_case {
        std::string module;
        std::string json_env;
        int result;
        std::string out_part;
    };
    const std::vector<start_case> cases = {
        {"probe", "return 7", 7, ""},
        {"probe", "return -5", -5, ""},
        {"probe", "exit 0", 0, ""},
        {"probe", "exit 2", -1, "call wasm function init failed. error: Exception: env.exit(2)\n"},
        {"probe", "trap", -1, "call wasm function init failed. error: Exception: "},
        {"no_main", "", -1,
         "The wasm function main wasm function is not found. Use default main function "
         "instead.\nInit wasm functions failed.\n"},
        {"main_signature", "", -1, "call wasm function init failed. error: Exception: "},
        // A result other than one i32 is a signature the host does not call.
        {"main_i64", "", -1,
         "call wasm function init failed. error: Exception: bpf_main has type (i32, i32) -> "
         "(i64); the host calls it as (i32, i32) -> (i32)\n"},
        {"main_f32", "", -1,
         "call wasm function init failed. error: Exception: bpf_main has type (i32, i32) -> "
         "(f32); the host calls it as (i32, i32) -> (i32)\n"},
        {"large_memory", "", -1, "Instantiate wasm module failed. error: "},
        {"main_only", "", 0,
         "The wasm function process_event wasm function is not found.  Use default process "
         "function instead.\n"},
        // Built by plain clang: without an allocator it runs, with one it is refused before
        // its allocator and the host's buffers can meet.
        {"plain_static", "[\"x\"]", 5, ""},
        {"plain_allocator", "[\"x\"]", -1,
         "Instantiate wasm module failed. error: its code grows its memory; for the host's "
         "buffers, link it with -Wl,--export=malloc -Wl,--export=free\n"},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.module + " " + c.json_env);
        finished_run run = run_module(c.module, c.json_env);
        EXPECT_EQ(run.result, c.result);
        if (c.out_part.empty())
            EXPECT_THAT(run.out, Not(HasSubstr("failed")));
        else
            EXPECT_THAT(run.out, HasSubstr(c.out_part));
    }
}

// The host's buffers lie in the module's memory, which it reaches without the module's export.
TEST(PlinthStart, ModuleThatDoesNotExportItsMemoryRuns) {
    finished_run run = run_module("hidden_memory", "A");
    EXPECT_EQ(run.result, 'A');
    EXPECT_THAT(run.out, Not(HasSubstr("failed")));
}

TEST(PlinthStart, BytesThatAreNoModule) {
    struct bytes_case {
        std::vector<char> bytes;
        std::string out_part;
    };
    const std::vector<bytes_case> cases = {
        {{}, "Open wasm app file failed.\n"},
        {{'\0', 'a', 's', 'm', '\x07'}, "Load wasm module failed. error: "},
        {std::vector<char>(64 * 1024, 'x'), "Load wasm module failed. error: "},
    };
    for (const bytes_case &c : cases) {
        std::vector<char> bytes = c.bytes;
        auto host = std::make_unique<plinth_program>();
        testing::internal::CaptureStdout();
        EXPECT_EQ(host->start(bytes, "[]"), -1);
        host.reset();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, HasSubstr(c.out_part));
    }
    // Destroying an object that never started only shuts the runtime down.
    plinth_program *never_started = new plinth_program;
    delete never_started;
}

// A text cut to its buffer is no longer JSON: the host says so.
TEST(PlinthStart, ArgumentTextIsCutAndTerminated) {
    const std::string cut_notice = "the argument text has 2097159 bytes: bpf_main receives its "
                                   "first 1048575\n";
    finished_run whole = run_module("probe", "length abc");
    EXPECT_EQ(whole.result, 10);
    // The buffer reused memory the module had filled: the host cleared all of it.
    EXPECT_THAT(whole.out, HasSubstr("the argument buffer is the constructor's block\n"));
    EXPECT_THAT(whole.out, Not(HasSubstr("the argument text has")));
    finished_run cut = run_module("probe", "length " + std::string(2 * 1024 * 1024, 'a'));
    EXPECT_EQ(cut.result, 1048575);
    EXPECT_THAT(cut.out, HasSubstr(cut_notice));
    finished_run exact = run_module("probe", "length " + std::string(1048575 - 7, 'a'));
    EXPECT_EQ(exact.result, 1048575);
    EXPECT_THAT(exact.out, Not(HasSubstr("the argument text has")));
}

TEST(PlinthHostFunctions, IdsRunsAndWaitsOfCreatedPrograms) {
    const std::string package = own_package();
    finished_run ids = run_module("probe", "ids " + package);
    EXPECT_EQ(ids.result, 0);
    EXPECT_THAT(ids.out, HasSubstr("ids 0 -1 2\nrun -1 -1\n"));
    EXPECT_THAT(ids.err, HasSubstr("invalid program state"));

    finished_run twice = run_module("probe", "twice " + package);
    EXPECT_THAT(twice.out, HasSubstr("run 0 0\n"));

    finished_run early = run_module("probe", "early " + package);
    EXPECT_THAT(early.out, HasSubstr("wait -1\n"));
    EXPECT_THAT(early.err, HasSubstr("ebpf program is not running"));
}

// Descriptors of BPF links that this process holds: one per attached program.
int bpf_links_held() {
    int links = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        links += std::filesystem::read_symlink(entry.path(), error) == "anon_inode:bpf_link";
    }
    return links;
}

// A package whose second program cannot attach: run_bpf fails, and the first program, attached
// before the failure, does not go on running while the module's run goes on.
TEST(PlinthHostFunctions, FailedRunLeavesNoProgramAttached) {
    int links_before = bpf_links_held();
    int links_during = -1;
    finished_run twice = run_module("probe", "twice " + own_package("attach_failure"),
                                    [&](plinth_program &) { links_during = bpf_links_held(); });
    EXPECT_THAT(twice.out, HasSubstr("run -1 -1\n"));
    EXPECT_THAT(twice.err, HasSubstr("failed to attach skeleton"));
    EXPECT_EQ(links_during, links_before);
}

// Where the layer calls the module on its own, the host functions either reach the host object
// or fail cleanly: before bpf_main's run (start function, _initialize and C constructors) and
// while the host object is destroyed (the module's free) they are refused; from the module's
// malloc, which allocates the host's buffers, they reach the host object.
TEST(PlinthHostFunctions, CallsWhereTheLayerCallsTheModuleFailCleanly) {
    auto count = [](const std::string &text, const std::string &part) {
        int found = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++found;
        return found;
    };
    finished_run early = run_module("early_calls", "[]");
    // Two refusals in the start function, three in _initialize, and run_bpf(7) from each of
    // the two allocations, which the host object answers.
    EXPECT_EQ(early.result, -7) << early.out;
    EXPECT_EQ(count(early.out, "create_bpf refused: called outside the module's run\n"), 1);
    EXPECT_EQ(count(early.out, "run_bpf refused: called outside the module's run\n"), 2);
    // Two more from the module's free of the two buffers.
    EXPECT_EQ(count(early.out, "wait_and_poll_bpf refused: called outside the module's run\n"), 4);

    // An address cannot be resolved before the instance exists: the start function traps.
    finished_run start = run_module("start_create", "[]");
    EXPECT_EQ(start.result, -1);
    EXPECT_THAT(start.out, HasSubstr("Instantiate wasm module failed. error: a host function that "
                                     "takes an address was called from the start function"));

    finished_run constructor = run_module("constructor_calls", "[]");
    EXPECT_EQ(constructor.result, -1);
    EXPECT_THAT(constructor.out, HasSubstr("run_bpf refused: called outside the module's run\n"));
}

TEST(PlinthHostFunctions, PackageTextEndsAtItsLengthOrItsFirstZero) {
    const std::string package = own_package();
    struct text_case {
        std::string json_env;
        int result;
    };
    std::string with_zero = "whole " + package;
    with_zero[6 + package.size() / 2] = '\0';
    const std::vector<text_case> cases = {
        {"cut " + std::to_string(package.size()) + " " + package, 0},
        {"cut " + std::to_string(package.size() - 1) + " " + package, -1},
        {"whole " + package, 0},
        {with_zero, -1},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.json_env.substr(0, 12));
        EXPECT_EQ(run_module("probe", c.json_env).result, c.result);
    }
}

int open_descriptors() {
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// A failed open keeps nothing (no memory, no descriptor) but its id; a module may create at most
// 64 programs, and a package text longer than a download may be is refused before it is copied.
TEST(PlinthHostFunctions, WhatAModuleCanMakeTheHostHoldIsBounded) {
    int before = open_descriptors();
    int during = 0;
    finished_run failing =
        run_module("probe", "fail 70", [&](plinth_program &) { during = open_descriptors(); });
    EXPECT_EQ(failing.result, 0);
    EXPECT_LT(during - before, 16);
    // Ids 0 to 63 were used up by failed opens; the calls past the cap used none.
    EXPECT_THAT(failing.out, HasSubstr("fail -1 -1 -1\n"));
    EXPECT_THAT(failing.err, HasSubstr("invalid program state\nebpf program is not running\n"));
    std::string refusal = "create_bpf refused: a module may create at most 64 programs\n";
    int refusals = 0;
    for (auto at = failing.out.find(refusal); at != std::string::npos;
         at = failing.out.find(refusal, at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 6);

    finished_run huge = run_module("probe", "huge");
    EXPECT_EQ(huge.result, -1);
    EXPECT_THAT(huge.out,
                HasSubstr("create_bpf refused: a package text may have at most 268435456 bytes\n"));
    EXPECT_THAT(huge.err, Not(HasSubstr("failed to parse json")));
}

TEST(PlinthHostFunctions, RangeOutsideMemoryTrapsBeforeTheHost) {
    finished_run run = run_module("probe", "outside");
    EXPECT_EQ(run.result, -1);
    EXPECT_THAT(run.out, HasSubstr("call wasm function init failed. error: Exception: "));
    EXPECT_THAT(run.out, HasSubstr("out of bounds"));
    // create_bpf never ran: no package was parsed.
    EXPECT_THAT(run.err, Not(HasSubstr("failed to parse json")));
}

TEST(PlinthEvents, TextIsCutZeroFilledAndCarriesTheContext) {
    std::vector<std::string> seen;
    finished_run run = run_module("probe", "report", [&](plinth_program &host) {
        event_log log;
        host.register_event_handler(event_log::handler, &log);
        host.process_event(std::string(5000, 'x').c_str());
        host.process_event(std::string(100, 'y').c_str());
        host.process_event(std::string(4096, 'z').c_str());
        seen = log.snapshot();
    });
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"context=0 length=4095 zeros=1",
                                              "context=0 length=100 zeros=1",
                                              "context=0 length=4095 zeros=1"}));
    // Once: later cut events of the same program go unreported.
    const std::string notice =
        "an event has 5000 bytes: process_event receives its first 4095 (later cut events of "
        "its program go unreported)\n";
    auto first = run.out.find(notice);
    EXPECT_NE(first, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("an event has", first + 1), std::string::npos) << run.out;
}

TEST(PlinthEvents, FailedOrMissingProcessEvent) {
    struct module_case {
        std::string module;
        std::vector<std::string> handed_on;
        std::string out_part;
    };
    const std::vector<module_case> cases = {
        {"main_only", {"{\"a\":1}"}, ""},
        {"event_trap", {}, "call wasm function process_event failed. error: Exception: "},
        {"event_signature", {}, "call wasm function process_event failed. error: Exception: "},
        {"event_f64",
         {},
         "call wasm function process_event failed. error: Exception: process_event has type "
         "(i32, i32, i32) -> (f64); the host calls it as (i32, i32, i32) -> (i32)\n"},
        {"event_none",
         {},
         "call wasm function process_event failed. error: Exception: process_event has type "
         "(i32, i32, i32) -> (); the host calls it as (i32, i32, i32) -> (i32)\n"},
    };
    for (const module_case &c : cases) {
        SCOPED_TRACE(c.module);
        std::vector<std::string> seen;
        finished_run run = run_module(c.module, "", [&](plinth_program &host) {
            event_log log;
            host.register_event_handler(event_log::handler, &log);
            host.process_event("{\"a\":1}");
            seen = log.snapshot();
        });
        EXPECT_EQ(seen, c.handed_on);
        EXPECT_THAT(run.out, HasSubstr(c.out_part));
    }
}

TEST(PlinthEvents, KernelEventsReachTheModuleAsJsonUntilStopped) {
    polling_run run("filter " + own_package());
    ASSERT_TRUE(run.trigger_until_seen(3));
    trigger(1);
    trigger(2);
    ASSERT_TRUE(run.trigger_until_seen(4));
    EXPECT_EQ(run.stop(), 0);

    bool rewritten = false;
    for (const std::string &text : run.log.snapshot()) {
        EXPECT_FALSE(holds_arg(text, 1)) << text;
        if (text.rfind("rewritten ", 0) == 0) {
            rewritten = true;
            continue;
        }
        json event = json::parse(text);
        EXPECT_EQ(event["pid"], ::getpid());
        EXPECT_TRUE(event.contains("comm"));
    }
    EXPECT_TRUE(rewritten);
    // After the stop the host refuses new programs and runs.
    EXPECT_EQ(run.host->create_bpf_program(own_package().data()), -1);
    EXPECT_EQ(run.host->run_bpf_program(0), -1);
}

TEST(PlinthEvents, MemoryGrowingInProcessEventKeepsDeliveryIntact) {
    polling_run run("grow " + own_package());
    for (long arg = 10; arg < 40; arg++)
        ASSERT_TRUE(run.trigger_until_seen(arg));
    EXPECT_EQ(run.stop(), 0);
    for (const std::string &text : run.log.snapshot()) {
        ASSERT_NE(text, "argument buffer overwritten");
        EXPECT_NO_THROW(json::parse(text)) << text;
    }
}

TEST(PlinthEvents, WaitFromInsideItsOwnEventsIsRefused) {
    testing::internal::CaptureStdout();
    {
        polling_run run("nested " + own_package());
        ASSERT_TRUE(run.trigger_until_seen(5));
        EXPECT_EQ(run.stop(), 0);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("wait_and_poll_bpf(0) refused"));
    EXPECT_THAT(out, HasSubstr("nested -1\n"));
}

// A wait on another program from inside process_event delivers that program's events into the
// same buffer; when it returns, the outer event is back in it, for the module and the handler.
TEST(PlinthEvents, ANestedWaitLeavesTheOuterEventAsItWas) {
    polling_run run("nest-other " + own_package());
    // The events of the inner wait reach the handler first; the outer one only once the inner
    // wait has ended.
    ASSERT_TRUE(run.trigger_until_seen(71));
    ASSERT_TRUE(run.trigger_until_seen(72));
    EXPECT_EQ(run.stop(), 0);
    std::vector<std::string> seen = run.log.snapshot();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "outer kept 0"), seen.end());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "outer overwritten 0"), seen.end());
}

TEST(PlinthEvents, ExitInsideProcessEventEndsTheRunAsASuccess) {
    testing::internal::CaptureStdout();
    int result = -1000;
    bool returned = false;
    {
        polling_run run("quit " + own_package());
        for (int i = 0; i < 400 && !run.ended; i++) {
            trigger(7);
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(run.ended);
        run.worker.join();
        result = run.result;
        returned = !run.host->failed();
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(returned);
    EXPECT_THAT(out, HasSubstr("call wasm function process_event failed. error: Exception: "
                               "env.exit(0)\n"));
}

// A module without a libc prints, allocates and parses through the runtime's built-in libc,
// imported from "env" beside the host functions; its exit and abort end the run as a trap does.
TEST(PlinthBuiltinLibc, ModuleWithoutALibcRunsOnTheBuiltinOne) {
    struct start_case {
        std::string json_env;
        int result;
        std::string out_part;
    };
    const std::vector<start_case> cases = {
        {"print this", 3, "arguments 10 print this\n"},
        {"exit 0", 0, ""},
        {"exit 4", -1, "call wasm function init failed. error: Exception: env.exit(4)\n"},
        {"abort", -1, "call wasm function init failed. error: Exception: env.abort()\n"},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.json_env);
        finished_run run = run_module("bare", c.json_env);
        EXPECT_EQ(run.result, c.result);
        if (c.out_part.empty())
            EXPECT_THAT(run.out, Not(HasSubstr("failed")));
        else
            EXPECT_THAT(run.out, HasSubstr(c.out_part));
    }
}

TEST(PlinthBuiltinLibc, EventsReachAModuleWithoutALibc) {
    testing::internal::CaptureStdout();
    {
        polling_run run("events " + own_package(), "bare");
        ASSERT_TRUE(run.trigger_until_seen(31));
        ASSERT_TRUE(run.trigger_until_seen(32));
        EXPECT_EQ(run.stop(), 0);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("arg 31 in "));
    EXPECT_THAT(out, HasSubstr("arg 32 in "));
}

// A trap in process_event leaves the module's state (its C stack pointer among it) as the trap
// left it: the module is not called again, and its run ends as a failure.
TEST(PlinthEvents, ATrapInProcessEventEndsTheRunAsAFailure) {
    testing::internal::CaptureStdout();
    int result = -1000;
    bool ended = false, failed = false;
    {
        polling_run run("crash " + own_package());
        for (int i = 0; i < 400 && !run.ended; i++) {
            trigger(8);
            std::this_thread::sleep_for(10ms);
        }
        ended = run.ended;
        if (ended) {
            run.worker.join();
            result = run.result;
            failed = run.host->failed();
        }
    }
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << out;
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(failed);
    // One trap, one line: the module takes no event after it.
    auto first = out.find("call wasm function process_event failed. error: Exception: ");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("call wasm function process_event failed", first + 1), std::string::npos)
        << out;
    EXPECT_THAT(out, HasSubstr("call wasm function init failed. error: Exception: the run ends "
                               "after a trap in process_event\n"));
}

TEST(PlinthStop, StopEndsAWaitPromptlyWhateverThePollTimeout) {
    json package = json::parse(own_package());
    package["meta"]["poll_timeout_ms"] = 60000;
    polling_run run("filter " + package.dump());
    ASSERT_TRUE(run.trigger_until_seen(6));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(run.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

} // namespace
