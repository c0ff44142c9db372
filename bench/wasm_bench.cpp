// The WebAssembly host against its baselines, measured in the same run:
//  - per event: kernel events delivered into a waiting module whose process_event parses each
//    event's JSON, against the same C code compiled natively consuming the same texts in the
//    wait's handler; and the host's own cost per event (copy and nested call), from a
//    process_event and a handler that do nothing;
//  - start-up to the first event of `tolva app.wasm` against `tolva package.json` running the
//    same package;
//  - peak memory of the two runs.
// Each figure is the median of the benchmarks' repeated runs; the spread (fastest-slowest) is
// printed beside it.
#include "fixtures.hpp"
#include "median_ratio.hpp"
#include "plinth.hpp"
#include "spawn_child.hpp"
#include "spread.hpp"

#include "event_consumer.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench::repetitions;
using bench::spread;
using bench::spread_of;
constexpr int events_per_run = 200000;

std::vector<char> module_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr long delivered_arg = 3000001;

void trigger(long arg) {
    ::syscall(SYS_getpgid, arg);
}

// The ring buffer fixture, tracing only this process.
std::string own_package() {
    nlohmann::json package = nlohmann::json::parse(fixtures::package("ringbuf_events"));
    for (auto &section : package["meta"]["bpf_skel"]["data_sections"])
        for (auto &variable : section["variables"])
            if (variable.value("name", std::string()) == "target_pid")
                variable["value"] = ::getpid();
    return package.dump();
}

// Counts the events that reach the end of a consumer, on the consumer's thread. At the first
// event of a measured batch the consumer waits, off CPU, until the whole batch is in the ring
// buffer: it then takes the batch in one go, and its CPU time is that of the events alone, not
// of wake-ups whose number would depend on how the two threads happen to take turns.
struct event_counter {
    std::atomic<long> count{0};
    // The count at which the next batch begins (0: none), and whether it has all been sent.
    std::atomic<long> batch_begins{0};
    std::atomic<bool> batch_sent{false};
    static void handler(void *context, const char *) {
        auto *counter = static_cast<event_counter *>(context);
        long seen = counter->count.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (seen == counter->batch_begins.load(std::memory_order_acquire))
            counter->batch_sent.wait(false);
    }
};

// CPU time of one thread so far, in nanoseconds.
double thread_cpu_ns(pthread_t thread) {
    clockid_t clock;
    timespec now = {};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &now) != 0)
        return 0;
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Sends `total` events in batches that the ring buffer holds, each once the consumer has
// taken the previous one, and returns the consumer thread's CPU nanoseconds per event (what
// it costs, whatever the producer's pace); -1 when events stop arriving.
double ns_per_delivered_event(event_counter &counter, long total, pthread_t consumer) {
    constexpr long batch = 1000;
    // Warm up: the program is attached once the first event arrives.
    auto deadline = clock_type::now() + 20s;
    while (counter.count.load() == 0) {
        trigger(delivered_arg);
        std::this_thread::sleep_for(1ms);
        if (clock_type::now() > deadline)
            return -1;
    }
    std::this_thread::sleep_for(50ms);
    long base = counter.count.load();
    double begin = thread_cpu_ns(consumer);
    for (long sent = 0; sent < total; sent += batch) {
        counter.batch_sent = false;
        counter.batch_begins = base + sent + 1;
        for (long i = 0; i < batch; ++i)
            trigger(delivered_arg);
        counter.batch_sent = true;
        counter.batch_sent.notify_all();
        // A light poll: spinning on the count would pull its cache line away from the consumer
        // at every event, which costs the consumer more than some events do.
        auto batch_deadline = clock_type::now() + 10s;
        while (counter.count.load(std::memory_order_acquire) - base < sent + batch) {
            if (clock_type::now() > batch_deadline)
                return -1;
            std::this_thread::sleep_for(20us);
        }
    }
    return (thread_cpu_ns(consumer) - begin) / static_cast<double>(total);
}

// Events of the package into the module's process_event, then counted by the host-side
// handler.
double module_run(const std::string &module_path, const std::string &package) {
    std::vector<char> bytes = module_bytes(module_path);
    auto host = std::make_unique<plinth_program>();
    event_counter counter;
    host->register_event_handler(event_counter::handler, &counter);
    std::thread worker([&] { host->start(bytes, package); });
    double result = ns_per_delivered_event(counter, events_per_run, worker.native_handle());
    host->stop_programs();
    worker.join();
    return result;
}

// The same events as JSON texts to a native handler, which parses them or only counts them.
double native_run(const std::string &package, bool parse) {
    korvana::bpf_skeleton program;
    if (program.open_from_json_config(package) < 0 || program.load_and_attach() < 0)
        return -1;
    event_counter counter;
    volatile long long sink = 0;
    std::thread worker([&] {
        program.wait_and_poll_to_handler(
            export_format_type::json,
            [&](void *, const char *text) {
                if (parse)
                    sink = sink + consume_event(text, static_cast<int>(std::strlen(text)));
                event_counter::handler(&counter, text);
            },
            nullptr);
    });
    double result = ns_per_delivered_event(counter, events_per_run, worker.native_handle());
    program.destroy();
    worker.join();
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

    const std::string own = own_package();
    std::vector<double> parsing, empty, native, native_count;
    for (int run = 0; run < repetitions; ++run) {
        parsing.push_back(module_run(PARSING_MODULE, own));
        empty.push_back(module_run(EMPTY_MODULE, own));
        native.push_back(native_run(own, true));
        native_count.push_back(native_run(own, false));
        for (double value : {parsing.back(), empty.back(), native.back(), native_count.back()})
            if (value < 0) {
                std::printf("events stopped arriving\n");
                return 1;
            }
    }
    spread parsing_ns = spread_of(parsing), empty_ns = spread_of(empty),
           native_ns = spread_of(native), count_ns = spread_of(native_count);
    std::printf("per event (%d getpgid() events a run, rendered as JSON by the ring buffer "
                "fixture's exporter)\n",
                events_per_run);
    print_row("module process_event parsing the JSON", parsing_ns, "CPU ns/event");
    print_row("same C compiled natively, in the handler", native_ns, "CPU ns/event");
    print_row("module process_event doing nothing", empty_ns, "CPU ns/event");
    print_row("native handler doing nothing", count_ns, "CPU ns/event");
    print_ratio("ratio module / native (parsing)", parsing_ns, native_ns);
    std::printf("%-44s %10.1f CPU ns/event\n", "host's own cost (copy + nested call)",
                empty_ns.median - count_ns.median);

    const std::string package = fixtures::path("ringbuf_events");
    std::vector<double> module_startup, package_startup, module_peak, package_peak;
    for (int run = 0; run < repetitions; ++run) {
        long arg = 2000000 + run;
        const std::string needle = "\"arg\":" + std::to_string(arg) + ",";
        bench::first_line_run module = bench::run_to_first_line(
            {TOLVA_BINARY, EVENT_PRINTER_MODULE, std::to_string(arg)}, needle, arg);
        bench::first_line_run json =
            bench::run_to_first_line({TOLVA_BINARY, "-j", package}, needle, arg);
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
