// The WebAssembly host against its baselines, measured in the same run:
//  - per event: an event delivered into a module whose process_event parses the event's JSON,
//    against the same C code compiled natively consuming the same text; and the host's own cost
//    per event (copy and nested call) with a process_event that does nothing;
//  - start-up to the first event of `tolva app.wasm` against `tolva package.json` running the
//    same package;
//  - peak memory of the two runs.
// Each figure is the median of several runs; the spread (min-max) is printed beside it.
#include "fixtures.hpp"
#include "plinth.hpp"

#include "event_consumer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int repetitions = 5;
constexpr int events_per_run = 100000;

struct spread {
    double median = 0, low = 0, high = 0;
};

spread spread_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

std::vector<char> module_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A typical event of the ring buffer fixture, as the host hands it to a module.
const std::string event_text = "{\"pid\":48213,\"tid\":48213,\"arg\":1000002,\"comm\":\"frontend_"
                               "bench\",\"label\":\"none\",\"tag\":7,\"scaled\":false,\"seq\":"
                               "123456}";

// Nanoseconds per event delivered into the module at `path`, one value per run.
std::vector<double> module_ns_per_event(const std::string &path) {
    std::vector<char> bytes = module_bytes(path);
    auto host = std::make_unique<plinth_program>();
    std::vector<double> runs;
    if (host->start(bytes, "[]") != 0)
        return runs;
    for (int run = 0; run < repetitions; ++run) {
        auto begin = clock_type::now();
        for (int i = 0; i < events_per_run; ++i)
            host->process_event(event_text.c_str());
        std::chrono::duration<double, std::nano> spent = clock_type::now() - begin;
        runs.push_back(spent.count() / events_per_run);
    }
    return runs;
}

std::vector<double> native_ns_per_event() {
    std::vector<double> runs;
    // The copy into a buffer is part of what the module's side gets too.
    std::vector<char> buffer(4096);
    volatile long long sink = 0;
    for (int run = 0; run < repetitions; ++run) {
        auto begin = clock_type::now();
        for (int i = 0; i < events_per_run; ++i) {
            std::copy(event_text.begin(), event_text.end(), buffer.begin());
            sink = sink + consume_event(buffer.data(), static_cast<int>(event_text.size()));
        }
        std::chrono::duration<double, std::nano> spent = clock_type::now() - begin;
        runs.push_back(spent.count() / events_per_run);
    }
    return runs;
}

struct run_figures {
    bool ok = false;
    double startup_ms = 0;
    double peak_mib = 0;
};

// Starts tolva with `words`, triggers getpgid(arg) until a line holding that event appears,
// then stops it with SIGINT and reads its peak resident memory.
run_figures first_event(const std::vector<std::string> &words, long arg) {
    run_figures result;
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copy = words;
    std::vector<char *> argv;
    for (std::string &word : copy)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    auto started = clock_type::now();
    int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    if (error != 0) {
        ::close(out_pipe[0]);
        return result;
    }
    const std::string wanted = "\"arg\":" + std::to_string(arg) + ",";
    std::string seen;
    auto deadline = started + 20s;
    while (clock_type::now() < deadline) {
        ::syscall(SYS_getpgid, arg);
        pollfd ready = {out_pipe[0], POLLIN, 0};
        if (::poll(&ready, 1, 1) <= 0)
            continue;
        char chunk[4096];
        ssize_t got = ::read(out_pipe[0], chunk, sizeof(chunk));
        if (got <= 0)
            break;
        seen.append(chunk, static_cast<std::size_t>(got));
        if (seen.find(wanted) != std::string::npos) {
            result.ok = true;
            result.startup_ms =
                std::chrono::duration<double, std::milli>(clock_type::now() - started).count();
            break;
        }
    }
    ::kill(pid, SIGINT);
    int status = 0;
    rusage usage = {};
    ::wait4(pid, &status, 0, &usage);
    ::close(out_pipe[0]);
    result.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return result;
}

void print_row(const char *name, const spread &s, const char *unit) {
    std::printf("%-44s %10.1f %s  (%.1f-%.1f)\n", name, s.median, unit, s.low, s.high);
}

void print_ratio(const char *name, const spread &ours, const spread &baseline) {
    std::printf("%-44s x%.2f\n", name, ours.median / baseline.median);
}

} // namespace

int main() {
    std::printf("median of %d runs, spread in brackets\n\n", repetitions);

    std::vector<double> parsing = module_ns_per_event(PARSING_MODULE);
    std::vector<double> empty = module_ns_per_event(EMPTY_MODULE);
    std::vector<double> native = native_ns_per_event();
    if (parsing.empty() || empty.empty()) {
        std::printf("the benchmark modules did not start\n");
        return 1;
    }
    spread parsing_ns = spread_of(parsing), empty_ns = spread_of(empty),
           native_ns = spread_of(native);
    std::printf("per event (%d events a run, %zu-byte event)\n", events_per_run, event_text.size());
    print_row("module process_event parsing the JSON", parsing_ns, "ns/event");
    print_row("same C compiled natively", native_ns, "ns/event");
    print_row("host alone (copy + nested call)", empty_ns, "ns/event");
    print_ratio("ratio module / native", parsing_ns, native_ns);

    const std::string package = fixtures::path("ringbuf_events");
    std::vector<double> module_startup, package_startup, module_peak, package_peak;
    for (int run = 0; run < repetitions; ++run) {
        long arg = 2000000 + run;
        run_figures module =
            first_event({TOLVA_BINARY, EVENT_PRINTER_MODULE, std::to_string(arg)}, arg);
        run_figures json = first_event({TOLVA_BINARY, "-j", package}, arg);
        if (!module.ok || !json.ok) {
            std::printf("\na run did not reach its first event\n");
            return 1;
        }
        module_startup.push_back(module.startup_ms);
        package_startup.push_back(json.startup_ms);
        module_peak.push_back(module.peak_mib);
        package_peak.push_back(json.peak_mib);
    }
    spread module_start = spread_of(module_startup), package_start = spread_of(package_startup);
    spread module_memory = spread_of(module_peak), package_memory = spread_of(package_peak);
    std::printf("\nstart-up to the first event\n");
    print_row("tolva app.wasm (module embedding the package)", module_start, "ms");
    print_row("tolva package.json (same package)", package_start, "ms");
    print_ratio("ratio module / package", module_start, package_start);
    std::printf("\npeak resident memory\n");
    print_row("tolva app.wasm", module_memory, "MiB");
    print_row("tolva package.json", package_memory, "MiB");
    print_ratio("ratio module / package", module_memory, package_memory);
    return 0;
}
