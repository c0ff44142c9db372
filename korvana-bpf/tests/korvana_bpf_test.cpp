// Loading, attaching, every export channel, and stopping real programs on the running kernel.
#include "bpf/ringbuf_events.h"
#include "runtime_support.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>

using namespace runtime_support;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

static_assert(sizeof(event) == 64);

struct perf_event_t {
    int pid;
    long long arg;
    char comm[16];
};

constexpr int hist_slots = 26;

// Loads the package; the messages of the load are returned through `messages`.
int open_and_load(korvana::bpf_skeleton &program, const json &package,
                  std::string *messages = nullptr) {
    if (program.open_from_json_config(package.dump()) != 0)
        return -1;
    CaptureStderr();
    int result = program.load_and_attach();
    std::string err = GetCapturedStderr();
    if (messages)
        *messages = err;
    return result;
}

unsigned long long calls_seen(korvana::bpf_skeleton &program) {
    auto bss = read_section(program.get_fd(".bss"));
    return value_at<unsigned long long>(bss, 0);
}

TEST(LoadAndAttach, LoadsAttachesAndRunsTheProgram) {
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, own_fixture("no_export")), 0);
    EXPECT_GE(program.get_fd("handle_getpgid"), 0);
    EXPECT_EQ(program.get_fd("no_such_name"), -1);
    for (int i = 0; i < 5; i++)
        trigger(i);
    EXPECT_EQ(calls_seen(program), 5u);
    // Loaded and attached already: nothing is done again.
    EXPECT_EQ(program.load_and_attach(), 0);
    trigger(1);
    EXPECT_EQ(calls_seen(program), 6u);
}

TEST(LoadAndAttach, ProgramWithoutLinkIsLoadedButNotAttached) {
    json package = own_fixture("no_export");
    package["meta"]["bpf_skel"]["progs"][0]["link"] = false;
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, package), 0);
    EXPECT_GE(program.get_fd("handle_getpgid"), 0);
    trigger(1);
    trigger(2);
    EXPECT_EQ(calls_seen(program), 0u);
}

TEST(LoadAndAttach, FailedStepsAreReportedAndLeaveTheProgramInvalid) {
    json unknown_map = own_fixture("no_export");
    unknown_map["meta"]["bpf_skel"]["maps"].push_back(
        json::object({{"name", "no_such_map"}, {"ident", "no_such_map"}}));
    json unknown_prog = own_fixture("no_export");
    unknown_prog["meta"]["bpf_skel"]["progs"][0]["name"] = "no_such_prog";

    struct failure_case {
        std::string name;
        json package;
        const char *btf_path;
        std::string message;
    } cases[] = {
        {"unknown map", unknown_map, nullptr, "failed to open skeleton\n"},
        {"unknown program", unknown_prog, nullptr, "failed to open skeleton\n"},
        {"missing kernel BTF file", own_fixture("ringbuf_events"), "/nonexistent/vmlinux",
         "failed to load skeleton\n"},
    };
    for (const auto &c : cases) {
        if (c.btf_path)
            ::setenv("BTF_FILE_PATH", c.btf_path, 1);
        korvana::bpf_skeleton program;
        std::string messages;
        EXPECT_EQ(open_and_load(program, c.package, &messages), -1) << c.name;
        ::unsetenv("BTF_FILE_PATH");
        EXPECT_THAT(messages, HasSubstr(c.message)) << c.name;
        // libbpf's own warning comes first, whatever the verbose flag.
        EXPECT_THAT(messages, HasSubstr("libbpf: ")) << c.name;
        CaptureStderr();
        EXPECT_EQ(program.load_and_attach(), -1);
        EXPECT_EQ(GetCapturedStderr(), "invalid program state\n") << c.name;
    }
}

// libbpf stops attaching at the first program that fails and keeps the links made before it:
// the failed load must release them, or the first program goes on running for nobody.
TEST(LoadAndAttach, FailedAttachLeavesNoProgramAttached) {
    json package = own_fixture("attach_failure");
    const json &progs = package["meta"]["bpf_skel"]["progs"];
    ASSERT_EQ(progs.size(), 2u);
    ASSERT_EQ(progs[0]["name"], "handle_getpgid"); // attached first, then the second fails

    std::vector<std::string> before = bpf_descriptors();
    korvana::bpf_skeleton program;
    std::string messages;
    EXPECT_EQ(open_and_load(program, package, &messages), -1);
    EXPECT_THAT(messages, HasSubstr("failed to attach skeleton\n"));
    EXPECT_EQ(bpf_descriptors(), before);
    EXPECT_EQ(program.get_fd("handle_getpgid"), -EINVAL);
    CaptureStderr();
    EXPECT_EQ(program.load_and_attach(), -1);
    EXPECT_EQ(GetCapturedStderr(), "invalid program state\n");
}

TEST(LoadAndAttach, KernelBtfFileFromTheEnvironmentIsUsed) {
    ::setenv("BTF_FILE_PATH", "/sys/kernel/btf/vmlinux", 1);
    korvana::bpf_skeleton program;
    std::string messages;
    int result = open_and_load(program, own_fixture("ringbuf_events"), &messages);
    ::unsetenv("BTF_FILE_PATH");
    EXPECT_EQ(result, 0) << messages;
}

TEST(RingBuffer, EventsCarryTheVariablesAndStopEndsTheWait) {
    json package = own_fixture("ringbuf_events");
    variable(package, "label")["value"] = "tolva";
    variable(package, "tag")["value"] = 42;
    variable(package, "scaled")["value"] = true;
    variable(package, "max_arg")["value"] = 1000;
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, package), 0);

    collector events(sizeof(event));
    int context = 0;
    waiter wait(program, export_format_type::raw_event, events.handler(), &context);
    for (long arg : {7, 5000, 8, 9})
        trigger(arg);
    ASSERT_TRUE(events.wait_for([&] { return events.raws.size() >= 3; }));

    auto stop_ms = time_of([&] { program.destroy(); });
    EXPECT_EQ(wait.join(), 0);
    EXPECT_LT(stop_ms, 1000); // one poll time-out of 100 ms, with room for a busy machine

    ASSERT_EQ(events.raws.size(), 3u);
    long long expected_args[] = {7, 8, 9};
    for (std::size_t i = 0; i < 3; i++) {
        event e;
        std::memcpy(&e, events.raws[i].data(), sizeof(e));
        EXPECT_EQ(e.pid, ::getpid());
        EXPECT_EQ(e.arg, expected_args[i]);
        EXPECT_STREQ(e.label, "tolva");
        EXPECT_EQ(e.tag, 42);
        EXPECT_TRUE(e.scaled);
        EXPECT_EQ(e.seq, i + 1);
        EXPECT_EQ(events.contexts[i], &context);
    }

    // A stopped program refuses a wait; loaded again it runs again.
    CaptureStderr();
    EXPECT_EQ(program.wait_and_poll(), -1);
    EXPECT_EQ(GetCapturedStderr(), "ebpf program is not running\n");
    ASSERT_EQ(program.load_and_attach(), 0);
    collector again(sizeof(event));
    waiter second(program, export_format_type::raw_event, again.handler());
    trigger(11);
    ASSERT_TRUE(again.wait_for([&] { return again.raws.size() >= 1; }));
    program.destroy();
    EXPECT_EQ(second.join(), 0);
    event e;
    std::memcpy(&e, again.raws[0].data(), sizeof(e));
    EXPECT_EQ(e.arg, 11);
    EXPECT_EQ(e.seq, 1u); // a fresh object: its .bss starts from the package again
}

TEST(RingBuffer, RingBufferWithoutExportTypesIsNoChannel) {
    json package = own_fixture("ringbuf_events");
    package["meta"]["export_types"] = json::array();
    package["meta"]["debug_verbose"] = true;
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, package), 0);
    collector texts;
    std::string err;
    {
        output_watch watch({STDERR_FILENO});
        waiter wait(program, export_format_type::json, texts.handler());
        // Printed once the wait holds the program.
        EXPECT_TRUE(watch.wait_for("Runing eBPF program...\n"));
        auto stop_ms = time_of([&] { program.destroy(); });
        EXPECT_EQ(wait.join(), 0);
        EXPECT_LT(stop_ms, 1000);
        err = watch.text();
    }
    EXPECT_THAT(err, HasSubstr("korvana-bpf: wait and poll events type 3 on map id: 0\n"
                               "Runing eBPF program...\n"));
    EXPECT_EQ(texts.count(), 0u);
}

TEST(PerfBuffer, EventsArriveAndStopEndsTheWait) {
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, own_fixture("perf_events")), 0);
    collector events(sizeof(perf_event_t));
    waiter wait(program, export_format_type::raw_event, events.handler());
    // Events before the perf buffer exists are not kept: trigger until one arrives.
    bool arrived = false;
    for (int i = 0; i < 200 && !arrived; i++) {
        trigger(77);
        arrived = events.wait_for([&] { return !events.raws.empty(); }, 50ms);
    }
    ASSERT_TRUE(arrived);
    auto stop_ms = time_of([&] { program.destroy(); });
    EXPECT_EQ(wait.join(), 0);
    EXPECT_LT(stop_ms, 1000);
    perf_event_t e;
    std::memcpy(&e, events.raws[0].data(), sizeof(e));
    EXPECT_EQ(e.pid, ::getpid());
    EXPECT_EQ(e.arg, 77);
}

TEST(PerfBuffer, RefusedPageCountIsTheResult) {
    // 2^52 pages wrap to nothing inside libbpf, and the run would print nothing ever.
    for (std::uint64_t pages :
         {std::uint64_t(3), std::uint64_t(0), std::uint64_t(1) << 52, std::uint64_t(32768)}) {
        json package = own_fixture("perf_events");
        package["meta"]["perf_buffer_pages"] = pages;
        korvana::bpf_skeleton program;
        ASSERT_EQ(open_and_load(program, package), 0);
        collector events;
        CaptureStderr();
        EXPECT_EQ(
            program.wait_and_poll_to_handler(export_format_type::json, events.handler(), nullptr),
            -22);
        EXPECT_EQ(GetCapturedStderr(), "perf_buffer_pages " + std::to_string(pages) +
                                           " is not a power of two from 1 to 16384\n"
                                           "failed to open perf buffer: -22\n");
    }
}

TEST(SampledMap, EveryEntryIsHandedOverAndTheMapEmptied) {
    json package = own_fixture("hist_map_kv");
    map_entry(package, "hists")["sample"]["interval"] = 20;
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, package), 0);
    collector values(hist_slots * sizeof(unsigned int));
    waiter wait(program, export_format_type::raw_event, values.handler());
    // getpgid(8) counts in slot 3, getpgid(1) in slot 0.
    for (long arg : {8, 8, 1})
        trigger(arg);
    auto total = [&](int slot) {
        unsigned long long sum = 0;
        for (const auto &raw : values.raws)
            sum += reinterpret_cast<const unsigned int *>(raw.data())[slot];
        return sum;
    };
    ASSERT_TRUE(values.wait_for([&] { return total(3) + total(0) >= 3; }));
    // More calls, seen once a later cycle has run: a map that was not emptied would have handed
    // slot 3 over again by then. A call between a cycle's read and its delete is not counted,
    // so the calls go on until one shows.
    bool later_cycle = false;
    for (int i = 0; i < 200 && !later_cycle; i++) {
        trigger(1);
        later_cycle = values.wait_for([&] { return total(0) >= 2; }, 50ms);
    }
    auto stop_ms = time_of([&] { program.destroy(); });
    EXPECT_EQ(wait.join(), 0);
    EXPECT_TRUE(later_cycle);
    EXPECT_LT(stop_ms, 1000);
    EXPECT_EQ(total(3), 2u);
    EXPECT_GE(total(0), 2u);
}

TEST(SampledMap, LongIntervalDoesNotDelayTheStop) {
    json package = own_fixture("hist_map_kv");
    map_entry(package, "hists")["sample"]["interval"] = 600000;
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, package), 0);
    trigger(4);
    collector lines;
    CaptureStderr(); // the unknown-type warning
    waiter wait(program, export_format_type::plain_text, lines.handler());
    // The key/value header comes at set-up, just before the first pause.
    ASSERT_TRUE(lines.wait_for([&] { return !lines.texts.empty(); }));
    auto stop_ms = time_of([&] { program.destroy(); });
    EXPECT_EQ(wait.join(), 0);
    GetCapturedStderr();
    EXPECT_LT(stop_ms, 1000);
    // A stop that cuts a pause short still gets that cycle's dump; one that lands before the
    // first pause begins ends the loop with the header alone.
    EXPECT_GE(lines.count(), 1u);
    EXPECT_LE(lines.count(), 2u);
}

// Ctrl-C stops the run from the main thread while a dump is under way (or during the pause
// before it): the dump still hands over every entry before the map is emptied.
TEST(SampledMap, StopFromAnotherThreadLetsTheCycleDumpFinish) {
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, own_fixture("percpu_sample")), 0);
    for (long arg : {31, 32, 33, 34, 35})
        trigger(arg);
    std::mutex mutex;
    std::condition_variable changed;
    int entries = 0;
    bool stop_requested = false;
    auto handler = [&](void *, const char *) {
        std::unique_lock lock(mutex);
        entries++;
        changed.notify_all();
        // The first entry waits until the stop has been asked for.
        changed.wait_for(lock, 10s, [&] { return stop_requested; });
    };
    waiter wait(program, export_format_type::raw_event, handler);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entries > 0; }));
    }
    program.request_stop();
    {
        std::lock_guard lock(mutex);
        stop_requested = true;
    }
    changed.notify_all();
    program.destroy();
    EXPECT_EQ(wait.join(), 0);
    EXPECT_EQ(entries, 5);
}

TEST(SampledMap, ArrayMapThatCannotBeEmptiedEndsTheWaitWithAFailure) {
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, own_fixture("array_sample")), 0);
    trigger(1);
    trigger(2);
    collector values(sizeof(unsigned long long));
    CaptureStderr();
    int result =
        program.wait_and_poll_to_handler(export_format_type::raw_event, values.handler(), nullptr);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("failed to cleanup map : -22\n"));
    EXPECT_EQ(result, -1);
    // The one dump before the failure handed over every slot of the array.
    ASSERT_EQ(values.raws.size(), 4u);
    EXPECT_EQ(value_at<unsigned long long>(
                  std::vector<unsigned char>(values.raws[0].begin(), values.raws[0].end()), 0),
              2u);
}

TEST(SampledMap, PerCpuValuesArriveWholeForEveryCpu) {
    int cpus = libbpf_num_possible_cpus();
    ASSERT_GT(cpus, 0);
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, own_fixture("percpu_sample")), 0);
    for (int i = 0; i < 5; i++)
        trigger(21);
    collector values(sizeof(unsigned long long) * static_cast<std::size_t>(cpus));
    waiter wait(program, export_format_type::raw_event, values.handler());
    ASSERT_TRUE(values.wait_for([&] { return !values.raws.empty(); }));
    program.destroy();
    EXPECT_EQ(wait.join(), 0);
    unsigned long long total = 0;
    for (int cpu = 0; cpu < cpus; cpu++)
        total += reinterpret_cast<const unsigned long long *>(values.raws[0].data())[cpu];
    EXPECT_EQ(total, 5u);
}

// Calls getpgid(arg) `count` times from a thread pinned to `cpu`.
void trigger_on_cpu(int cpu, long arg, int count) {
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0) << cpu;
        for (int i = 0; i < count; i++)
            trigger(arg);
    }).join();
}

// Two CPUs this process may run on, the highest first; the second is -1 when there is one only.
std::pair<int, int> two_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    EXPECT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    if (cpus.size() < 2)
        return {cpus.at(0), -1};
    return {cpus.back(), cpus.front()};
}

// Counts of one key on two CPUs: five calls on the first, two on the second.
void count_on_two_cpus(long arg, std::pair<int, int> cpus) {
    trigger_on_cpu(cpus.first, arg, 5);
    if (cpus.second >= 0)
        trigger_on_cpu(cpus.second, arg, 2);
}

// Waits until `done` holds for the lines of one wait, then stops the program.
std::vector<std::string>
lines_until(korvana::bpf_skeleton &program, export_format_type format,
            const std::function<bool(const std::vector<std::string> &)> &done) {
    collector lines;
    CaptureStderr(); // the unknown-type warning
    {
        waiter wait(program, format, lines.handler());
        EXPECT_TRUE(lines.wait_for([&] { return done(lines.texts); }));
        program.destroy();
        EXPECT_EQ(wait.join(), 0);
    }
    GetCapturedStderr();
    return lines.texts;
}

// A per-CPU map holds one value per possible CPU for each key: every one is shown, in a row of
// its own that names the CPU.
TEST(SampledMap, PerCpuValuesShowOneRowPerCpu) {
    const int cpus = libbpf_num_possible_cpus();
    ASSERT_GT(cpus, 0);
    const auto chosen = two_cpus();
    auto expected_count = [&](int cpu) {
        return cpu == chosen.first ? 5 : cpu == chosen.second ? 2 : 0;
    };

    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, own_fixture("percpu_sample")), 0);
    count_on_two_cpus(41, chosen);
    auto rows_of_41 = [](const std::vector<std::string> &lines) {
        std::vector<std::string> rows;
        for (std::size_t i = 1; i < lines.size(); i++)
            if (lines[i].find(" 41 ") != std::string::npos)
                rows.push_back(lines[i]);
        return rows;
    };
    std::vector<std::string> text = lines_until(
        program, export_format_type::plain_text, [&](const std::vector<std::string> &lines) {
            return rows_of_41(lines).size() >= static_cast<std::size_t>(cpus);
        });
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], "TIME     U64     CPU     U64     ");
    std::vector<std::string> rows = rows_of_41(text);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(cpus));
    for (int cpu = 0; cpu < cpus; cpu++) {
        // TIME, then the key at 10, the CPU at 17 and the count at 25, as the titles lie.
        std::string expected =
            std::string(2, ' ') + "41" + std::string(5, ' ') + std::to_string(cpu);
        expected.resize(17, ' ');
        expected += std::to_string(expected_count(cpu));
        EXPECT_EQ(rows[cpu].substr(8), expected) << rows[cpu];
    }

    ASSERT_EQ(program.load_and_attach(), 0);
    count_on_two_cpus(42, chosen);
    std::vector<std::string> json_lines =
        lines_until(program, export_format_type::json, [&](const std::vector<std::string> &lines) {
            return lines.size() >= static_cast<std::size_t>(cpus);
        });
    ASSERT_EQ(json_lines.size(), static_cast<std::size_t>(cpus));
    for (int cpu = 0; cpu < cpus; cpu++)
        EXPECT_EQ(json_lines[cpu],
                  "{\"key\":{\"u64\":42},\"cpu\":" + std::to_string(cpu) +
                      ",\"value\":{\"u64\":" + std::to_string(expected_count(cpu)) + "}}");
}

// A histogram of a per-CPU map adds the counts of every CPU.
TEST(SampledMap, PerCpuHistogramAddsTheCpusCounts) {
    const auto chosen = two_cpus();
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, own_fixture("percpu_hist")), 0);
    count_on_two_cpus(8, chosen);
    testing::internal::CaptureStdout();
    std::vector<std::string> keys =
        lines_until(program, export_format_type::plain_text,
                    [](const std::vector<std::string> &lines) { return !lines.empty(); });
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], "key =  " + std::to_string(::getpid()) + "\n");
    const int total = chosen.second >= 0 ? 7 : 5;
    EXPECT_THAT(out, testing::ContainsRegex("8 -> 15 +: " + std::to_string(total) + " "));
}

TEST(SampledMap, SeveralCandidatesWarnAndTheLastOneWins) {
    json package = own_fixture("ringbuf_events");
    map_entry(package, ".bss")["sample"] = json::object({{"interval", 0}});
    map_entry(package, ".rodata")["sample"] = json::object({{"interval", 0}});
    package["meta"]["debug_verbose"] = true;
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, package), 0);
    collector values(8);
    CaptureStderr();
    // .bss is an array map: the wait ends by itself when it cannot be emptied.
    int result =
        program.wait_and_poll_to_handler(export_format_type::raw_event, values.handler(), nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Warning: Multiple export maps found\n"
                                               "Warning: Multiple export maps found\n"
                                               "korvana-bpf: wait and poll events type 2 on "
                                               "map id: 2\n"));
}

TEST(NoChannel, WaitsUntilStoppedWithinOnePause) {
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, own_fixture("no_export")), 0);
    {
        output_watch watch({STDERR_FILENO});
        waiter wait(program, export_format_type::plain_text, nullptr);
        trigger(3);
        EXPECT_TRUE(watch.wait_for("Runing eBPF program...\n"));
        auto stop_ms = time_of([&] { program.destroy(); });
        EXPECT_EQ(wait.join(), 0);
        EXPECT_LT(stop_ms, 1000);
        EXPECT_EQ(watch.text(), "Runing eBPF program...\n");
    }
    // Stopping again, or a stopped program, changes nothing.
    program.destroy();
    EXPECT_EQ(calls_seen(program), 1u);
}

TEST(Stop, StopRacingTheStartOfAWaitIsNeverLost) {
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, own_fixture("ringbuf_events")), 0);
    collector events(sizeof(event));
    for (int round = 0; round < 30; round++) {
        ASSERT_EQ(program.load_and_attach(), 0);
        CaptureStderr();
        waiter wait(program, export_format_type::raw_event, events.handler());
        if (round % 3 == 1)
            std::this_thread::yield();
        program.destroy();
        int result = wait.join();
        std::string err = GetCapturedStderr();
        // Either the wait saw the stop (0) or began after it had finished (-1).
        EXPECT_TRUE(result == 0 || (result == -1 && err == "ebpf program is not running\n"))
            << result << " " << err;
    }
}

TEST(Stop, DestroyingTheObjectWhileItWaitsEndsTheWait) {
    auto program = std::make_unique<korvana::bpf_skeleton>();
    ASSERT_EQ(open_and_load(*program, own_fixture("ringbuf_events")), 0);
    collector events(sizeof(event));
    int result = -100;
    std::thread wait([&] {
        result = program->wait_and_poll_to_handler(export_format_type::raw_event, events.handler(),
                                                   nullptr);
    });
    trigger(1);
    ASSERT_TRUE(events.wait_for([&] { return !events.raws.empty(); }));
    auto stop_ms = time_of([&] { program.reset(); });
    wait.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(stop_ms, 1000);
}

// Events that keep coming faster than the handler takes them must not hold the stop off:
// libbpf's ring buffer poll goes on for as long as new records arrive.
TEST(Stop, StopEndsARingBufferWaitThatEventsKeepBusy) {
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, own_fixture("ringbuf_events")), 0);
    std::atomic<long> handled{0};
    auto slow_handler = [&](void *, const char *) {
        handled++;
        auto until = std::chrono::steady_clock::now() + 20us;
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    std::atomic<bool> flooding{true};
    // Three producers outrun the handler by far; they stop by themselves after 5 s at most,
    // so a wait that ignores the stop still ends and the test reports it instead of hanging.
    std::vector<std::thread> producers;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; i < 3; i++)
        producers.emplace_back([&] {
            while (flooding && std::chrono::steady_clock::now() < deadline)
                trigger(1);
        });
    waiter wait(program, export_format_type::raw_event, slow_handler);
    while (handled < 2000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    auto stop_ms = time_of([&] { program.destroy(); });
    flooding = false;
    for (auto &producer : producers)
        producer.join();
    EXPECT_EQ(wait.join(), 0);
    EXPECT_GE(handled.load(), 2000);
    EXPECT_LT(stop_ms, 1000);
}

// Triggers events until the first one reaches the collector: then the wait is polling.
bool first_event_arrives(collector &events) {
    for (int i = 0; i < 200; i++) {
        trigger(1);
        if (events.wait_for([&] { return !events.raws.empty(); }, 50ms))
            return true;
    }
    return false;
}

// A stop wakes the ring and perf buffers' poll at once, whatever time-out the package asks for.
TEST(Stop, StopWakesAPollWithALongTimeOutAtOnce) {
    for (const char *name : {"ringbuf_events", "perf_events"}) {
        SCOPED_TRACE(name);
        json package = own_fixture(name);
        package["meta"]["poll_timeout_ms"] = 60000;
        korvana::bpf_skeleton program;
        ASSERT_EQ(open_and_load(program, package), 0);
        collector events(sizeof(perf_event_t));
        waiter wait(program, export_format_type::raw_event, events.handler());
        ASSERT_TRUE(first_event_arrives(events));
        // The handler has returned and the wait is back in its poll once no more events come.
        std::this_thread::yield();
        auto stop_ms = time_of([&] { program.destroy(); });
        EXPECT_EQ(wait.join(), 0);
        EXPECT_LT(stop_ms, 1000);
    }
}

// Opening or loading frees the buffers that a wait polls: both are refused while it runs, from
// another thread and from the wait's own handler, and the wait goes on.
TEST(Stop, OpenAndLoadAreRefusedWhileAWaitRuns) {
    const std::string text = own_fixture("ringbuf_events").dump();
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, json::parse(text)), 0);
    std::atomic<int> from_handler_open{-100}, from_handler_load{-100};
    collector events(sizeof(event));
    auto record = events.handler();
    auto handler = [&](void *context, const char *data) {
        if (from_handler_open == -100) {
            from_handler_open = program.open_from_json_config(text);
            from_handler_load = program.load_and_attach();
        }
        record(context, data);
    };
    CaptureStderr();
    waiter wait(program, export_format_type::raw_event, handler);
    ASSERT_TRUE(first_event_arrives(events));
    EXPECT_EQ(program.open_from_json_config(text), -1);
    EXPECT_EQ(program.load_and_attach(), -1);
    std::size_t before = events.count();
    trigger(2);
    EXPECT_TRUE(events.wait_for([&] { return events.raws.size() > before; }));
    program.destroy();
    EXPECT_EQ(wait.join(), 0);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(from_handler_open, -1);
    EXPECT_EQ(from_handler_load, -1);
    EXPECT_EQ(err, "cannot open the program while a wait runs on it\n"
                   "cannot load the program while a wait runs on it\n"
                   "cannot open the program while a wait runs on it\n"
                   "cannot load the program while a wait runs on it\n");
    // Once the wait is over the program may be loaded again.
    EXPECT_EQ(open_and_load(program, json::parse(text)), 0);
}

TEST(Stop, NegativePollTimeoutIsClamped) {
    for (int timeout : {-1, -100000}) {
        json package = own_fixture("ringbuf_events");
        package["meta"]["poll_timeout_ms"] = timeout;
        korvana::bpf_skeleton program;
        ASSERT_EQ(open_and_load(program, package), 0);
        collector events(sizeof(event));
        CaptureStderr();
        waiter wait(program, export_format_type::raw_event, events.handler());
        trigger(1);
        ASSERT_TRUE(events.wait_for([&] { return !events.raws.empty(); }));
        auto stop_ms = time_of([&] { program.destroy(); });
        EXPECT_LT(stop_ms, 1000) << timeout;
        EXPECT_EQ(wait.join(), 0);
        std::string err = GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr("poll_timeout_ms " + std::to_string(timeout))) << err;
    }
}

TEST(Stop, ExporterErrorsEndTheWaitWithoutCrossingLibbpf) {
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, own_fixture("ringbuf_events")), 0);
    trigger(1);
    CaptureStderr();
    int result = program.wait_and_poll_to_handler(
        export_format_type::raw_event,
        [](void *, const char *) { throw std::runtime_error("handler gave up"); }, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Exception: handler gave up\n"));
    // The program still runs and can be waited on again.
    collector events(sizeof(event));
    waiter wait(program, export_format_type::raw_event, events.handler());
    trigger(2);
    ASSERT_TRUE(events.wait_for([&] { return !events.raws.empty(); }));
    program.destroy();
    EXPECT_EQ(wait.join(), 0);
}

TEST(Reload, FailedReloadReleasesEverythingOnce) {
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, own_fixture("ringbuf_events")), 0);
    program.destroy();
    ::setenv("BTF_FILE_PATH", "/nonexistent/vmlinux", 1);
    CaptureStderr();
    EXPECT_EQ(program.load_and_attach(), -1);
    ::unsetenv("BTF_FILE_PATH");
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("failed to load skeleton\n"));
    // Opened again it loads from scratch.
    ASSERT_EQ(open_and_load(program, own_fixture("no_export")), 0);
    trigger(1);
    EXPECT_EQ(calls_seen(program), 1u);
}

// Opening a loaded program again releases its object; a reopen whose meta fails keeps the
// old object only until the program goes, and nothing is released twice (ASan checks).
TEST(Reload, ReopeningALoadedProgramReplacesItsObject) {
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, own_fixture("ringbuf_events")), 0);
    ASSERT_EQ(open_and_load(program, own_fixture("no_export")), 0);
    EXPECT_EQ(program.get_fd("events"), -1);
    trigger(1);
    EXPECT_EQ(calls_seen(program), 1u);

    program.destroy();
    // The meta's names and lists are replaced before the missing key is met.
    json broken = own_fixture("ringbuf_events");
    broken["meta"]["bpf_skel"].erase("data_sections");
    CaptureStderr();
    EXPECT_EQ(program.open_from_json_config(broken.dump()), -1);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("json parse error: data_sections"));
    CaptureStderr();
    EXPECT_EQ(program.load_and_attach(), -1);
    EXPECT_EQ(program.wait_and_poll(), -1);
    GetCapturedStderr();
}

} // namespace

namespace {

TEST(Rendering, RingBufferEventsAsJsonToTheHandler) {
    json package = own_fixture("ringbuf_events");
    variable(package, "label")["value"] = "tolva";
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, package), 0);
    collector lines;
    waiter wait(program, export_format_type::json, lines.handler());
    trigger(7);
    ASSERT_TRUE(lines.wait_for([&] { return !lines.texts.empty(); }));
    program.destroy();
    EXPECT_EQ(wait.join(), 0);
    json event = json::parse(lines.texts[0]);
    EXPECT_EQ(event["pid"], ::getpid());
    EXPECT_EQ(event["arg"], 7);
    EXPECT_EQ(event["label"], "tolva");
    EXPECT_EQ(event["seq"], 1);
}

TEST(Rendering, PlainTextHeaderThenRows) {
    korvana::bpf_skeleton program;
    ASSERT_EQ(open_and_load(program, own_fixture("ringbuf_events")), 0);
    trigger(12345);
    collector lines;
    waiter wait(program, export_format_type::plain_text, lines.handler());
    ASSERT_TRUE(lines.wait_for([&] { return lines.texts.size() >= 2; }));
    program.destroy();
    EXPECT_EQ(wait.join(), 0);
    EXPECT_THAT(lines.texts[0], testing::StartsWith("TIME "));
    EXPECT_THAT(lines.texts[1], testing::ContainsRegex("^[0-9][0-9]:[0-9][0-9]:[0-9][0-9] +" +
                                                       std::to_string(::getpid()) + " "));
    EXPECT_THAT(lines.texts[1], HasSubstr(" 12345 "));
}

TEST(Rendering, SampledMapAsLog2HistogramAndAsKeyValueJson) {
    korvana::bpf_skeleton hist;
    ASSERT_EQ(open_and_load(hist, own_fixture("hist_map")), 0);
    trigger(8);
    collector keys;
    testing::internal::CaptureStdout();
    {
        // The key line goes to the handler; the histogram always to standard output.
        waiter wait(hist, export_format_type::plain_text, keys.handler());
        ASSERT_TRUE(keys.wait_for([&] { return !keys.texts.empty(); }));
        hist.destroy();
        EXPECT_EQ(wait.join(), 0);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(keys.texts[0], testing::StartsWith("key = "));
    EXPECT_THAT(out, HasSubstr("arg"));
    EXPECT_THAT(out, testing::ContainsRegex("8 -> 15 +: 1 "));

    korvana::bpf_skeleton kv;
    ASSERT_EQ(open_and_load(kv, own_fixture("hist_map_kv")), 0);
    trigger(8);
    collector lines;
    CaptureStderr(); // the unknown-type warning
    {
        waiter kv_wait(kv, export_format_type::json, lines.handler());
        ASSERT_TRUE(lines.wait_for([&] { return !lines.texts.empty(); }));
        kv.destroy();
        EXPECT_EQ(kv_wait.join(), 0);
    }
    GetCapturedStderr();
    json entry = json::parse(lines.texts[0]);
    EXPECT_TRUE(entry.contains("key")) << lines.texts[0];
    EXPECT_TRUE(entry.contains("value")) << lines.texts[0];
    EXPECT_THAT(lines.texts[0], HasSubstr(std::to_string(::getpid())));
}

} // namespace

namespace {

void ignore_signal(int) {}

// A signal interrupts the polls, and both waits go on: only a stop ends them.
TEST(Signals, InterruptedPollsGoOnUntilStopped) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    struct channel_case {
        std::string package;
        std::size_t record_size;
    };
    const std::vector<channel_case> cases = {
        {"ringbuf_events", sizeof(event)},
        {"perf_events", sizeof(perf_event_t)},
    };
    for (const channel_case &c : cases) {
        SCOPED_TRACE(c.package);
        korvana::bpf_skeleton program;
        ASSERT_EQ(open_and_load(program, own_fixture(c.package)), 0);
        collector events(c.record_size);
        waiter wait(program, export_format_type::raw_event, events.handler());
        bool arrived = false;
        for (int i = 0; i < 200 && !arrived; i++) {
            trigger(5);
            arrived = events.wait_for([&] { return !events.raws.empty(); }, 50ms);
        }
        ASSERT_TRUE(arrived);
        for (int i = 0; i < 20; i++) {
            ::pthread_kill(wait.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(5ms);
        }
        std::size_t before = events.count();
        trigger(6);
        EXPECT_TRUE(events.wait_for([&] { return events.raws.size() > before; }));
        program.destroy();
        EXPECT_EQ(wait.join(), 0);
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}

} // namespace
