// Rendering of one typical event by the exporter, as plain text and as JSON, against the same
// line built with one hand-written snprintf, measured in the same run.
#include "export_events.hpp"
#include "median_ratio.hpp"

#include <benchmark/benchmark.h>
#include <bpf/btf.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Counts heap allocations, to show that rendering allocates nothing per event. GCC cannot
// see that the replaced new and delete pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<std::size_t> allocations{0};

// Replaces the global operator new, so allocations through new anywhere in the program are
// counted, but direct malloc calls are not. A size of 0 asks for 1 byte, because malloc(0) may
// return null while new must not. Relaxed order is enough for a plain count.
void *operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
// The sized form must be replaced too, so that this memory goes back to free, matching the malloc
// above.
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// filename ends at byte 24 + 127 = 151, so with 8-byte alignment duration_ns starts at 152 and the
// struct takes 160 bytes.
struct event {
    int pid;
    int ppid;
    char comm[16];
    char filename[127];
    unsigned long long duration_ns;
};

struct btf_deleter {
    void operator()(btf *b) const { btf__free(b); }
};

// The BTF that a compiler would emit for struct event.
std::unique_ptr<btf, btf_deleter> event_btf(std::uint32_t &event_id) {
    std::unique_ptr<btf, btf_deleter> types(btf__new_empty());
    btf *b = types.get();
    int int_id = btf__add_int(b, "int", 4, BTF_INT_SIGNED);
    int char_id = btf__add_int(b, "char", 1, BTF_INT_CHAR);
    // The arguments are the index type, the element type and the length, so int_id here only types
    // the index.
    int comm_id = btf__add_array(b, int_id, char_id, 16);
    int filename_id = btf__add_array(b, int_id, char_id, 127);
    int u64_id = btf__add_int(b, "unsigned long long", 8, 0);
    // The struct has to be added before its fields, since btf__add_field appends to the type added
    // last.
    event_id = static_cast<std::uint32_t>(btf__add_struct(b, "event", sizeof(event)));
    // BTF counts offsets in bits, hence the factor 8: ppid at byte 4 is given as 32.
    btf__add_field(b, "pid", int_id, offsetof(event, pid) * 8, 0);
    btf__add_field(b, "ppid", int_id, offsetof(event, ppid) * 8, 0);
    btf__add_field(b, "comm", comm_id, offsetof(event, comm) * 8, 0);
    btf__add_field(b, "filename", filename_id, offsetof(event, filename) * 8, 0);
    btf__add_field(b, "duration_ns", u64_id, offsetof(event, duration_ns) * 8, 0);
    return types;
}

// Describes the same struct as the BTF above, so a change to event has to be made in both places
// and in the hand-written formats below.
korvana::export_types_struct_meta event_export_type(std::uint32_t event_id) {
    return {{{"pid", "int"},
             {"ppid", "int"},
             {"comm", "char[16]"},
             {"filename", "char[127]"},
             {"duration_ns", "unsigned long long"}},
            "event",
            sizeof(event),
            event_id};
}

event typical_event() {
    event e{};
    e.pid = 123456;
    e.ppid = 4321;
    // This name has 15 characters and with its null byte fills comm exactly; a longer one would
    // overflow the array.
    std::strcpy(e.comm, "systemd-journal");
    std::strcpy(e.filename, "/usr/lib/x86_64-linux-gnu/libc.so.6");
    e.duration_ns = 987654321;
    return e;
}

// The handler of the runs: takes the line as a real consumer would, without keeping it.
void consume_line(void *ctx, const char *text) {
    *static_cast<std::size_t *>(ctx) += std::strlen(text);
}

void render_with_exporter(benchmark::State &state, export_format_type format) {
    std::uint32_t event_id;
    // Fills event_id, which is needed below, and is declared before the exporter so that the BTF
    // is destroyed after it.
    auto types = event_btf(event_id);
    korvana::event_exporter exporter;
    std::size_t characters = 0;
    exporter.set_export_type(format, consume_line, &characters);
    if (exporter.check_and_create_export_format({event_export_type(event_id)}, types.get()) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    event e = typical_event();
    const char *data = reinterpret_cast<const char *>(&e);
    // One event is rendered before counting starts, so work done only for the first event stays
    // out of the result.
    exporter.handler_export_events(data, sizeof(e));
    std::size_t before = allocations.load();
    for (auto _ : state)
        exporter.handler_export_events(data, sizeof(e));
    // kAvgIterations divides the difference by the number of iterations, giving allocations per
    // event.
    state.counters["allocs_per_event"] = benchmark::Counter(
        static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
    benchmark::DoNotOptimize(characters);
}

void exporter_plain_text(benchmark::State &state) {
    render_with_exporter(state, export_format_type::plain_text);
}

void exporter_json(benchmark::State &state) {
    render_with_exporter(state, export_format_type::json);
}

// The plain-text row with its time column, in one snprintf.
void hand_written_plain_text(benchmark::State &state) {
    event e = typical_event();
    std::size_t characters = 0;
    char line[2048];
    for (auto _ : state) {
        // The clock is read and formatted inside the loop, so the cost of the time column is part
        // of each measured line.
        std::time_t now = std::time(nullptr);
        std::tm local;
        char clock[32];
        localtime_r(&now, &local);
        std::strftime(clock, sizeof(clock), "%H:%M:%S", &local);
        // The precisions 15 and 126 are one less than the array sizes, so reading stops inside the
        // arrays even without a null byte.
        std::snprintf(line, sizeof(line), "%-8s  %-6d %-7d %-16.*s%-.*s %llu", clock, e.pid, e.ppid,
                      15, e.comm, 126, e.filename, e.duration_ns);
        consume_line(&characters, line);
    }
    benchmark::DoNotOptimize(characters);
}

void hand_written_json(benchmark::State &state) {
    event e = typical_event();
    std::size_t characters = 0;
    char line[2048];
    for (auto _ : state) {
        // The strings are copied in without escaping, which gives valid JSON only because
        // typical_event has no quotes, backslashes or control characters in them.
        std::snprintf(line, sizeof(line),
                      "{\"pid\":%d,\"ppid\":%d,\"comm\":\"%.*s\",\"filename\":\"%.*s\","
                      "\"duration_ns\":%llu}",
                      e.pid, e.ppid, 15, e.comm, 126, e.filename, e.duration_ns);
        consume_line(&characters, line);
    }
    benchmark::DoNotOptimize(characters);
}

// The function names become the benchmark names that main passes to print_ratio, so renaming one
// means changing it there too.
BENCHMARK(exporter_plain_text)->Repetitions(bench::repetitions);
BENCHMARK(hand_written_plain_text)->Repetitions(bench::repetitions);
BENCHMARK(exporter_json)->Repetitions(bench::repetitions);
BENCHMARK(hand_written_json)->Repetitions(bench::repetitions);

} // namespace

int main(int argc, char **argv) {
    bench::take_repetitions_in_turns();
    benchmark::Initialize(&argc, argv);
    // The reporter is handed to the run and asked for ratios only afterwards, when the runs it
    // compares are done.
    bench::median_ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("exporter_plain_text", "hand_written_plain_text", 1e9, "ns/event");
    reporter.print_ratio("exporter_json", "hand_written_json", 1e9, "ns/event");
    benchmark::Shutdown();
    return 0;
}
