// End to end: one ring-buffer event per getpgid() call of this process, N calls from a load
// generator, consumed by tolva (plain text and JSON), by a minimal hand-written libbpf
// consumer (the practical limit), by bpftrace where it runs, and by a WebAssembly module that
// only counts them (what the host's delivery keeps at this load). Each consumer's output goes to
// a pipe that this program drains; its CPU time is read from /proc for its threads only.
#include "fixtures.hpp"
#include "spawn_child.hpp"
#include "spread.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The argument of getpgid() marks the phase of a run: the reader searches the output lines for
// these numbers and needs to know nothing else about a consumer's format. They have the same
// number of digits and differ from one another, so a search for one cannot match another. The
// counting module receives them on its command line, so a change here reaches it too.
constexpr long warm_up_arg = 1000001;
constexpr long measured_arg = 1000002;
constexpr long end_arg = 1000003;
constexpr long event_count = 300000;
// An odd count gives the sorted runs a true middle: with 3, median_of reports runs[1].
constexpr int repetitions = 3;
// Start-up runs are short: more of them, taken in turns so that a slow spell of the machine
// falls on every consumer alike.
constexpr long startup_arg = 1000004;
constexpr int startup_repetitions = 11;

// The times and write calls are totals over the measured burst, which main divides by `delivered`.
// `ok` starts false, so an early return from measure() already means failure, and measure() sets
// it only when `delivered` is above zero, which keeps those divisions defined.
struct figures {
    long delivered = 0;
    double seconds = 0;
    double cpu_ns = 0;
    // The split of the consumer's cost: user time (rendering, ring-buffer reads), system time
    // (writes, polls) and write calls, from /proc over the measured burst.
    double user_ns = 0;
    double system_ns = 0;
    double writes = 0;
    // Peak resident memory of the consumer over the whole run, in MiB.
    double peak_mib = 0;
    bool ok = false;
};

// User and system nanoseconds of the whole process, and its write calls so far.
struct process_usage {
    double user_ns = 0, system_ns = 0, writes = 0;
};

// These counters only grow, so a cost is the difference between a call before the burst and one
// after it. A file that cannot be opened leaves its values at zero.
process_usage usage_of(pid_t pid) {
    process_usage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, and that name may itself hold spaces or
    // a ')'. Searching for the last ')' and stepping over it and one space lands on field 3,
    // whatever the name is.
    std::size_t end_of_name = text.rfind(')');
    if (end_of_name != std::string::npos) {
        std::istringstream fields(text.substr(end_of_name + 2));
        std::string field;
        // The times are counted in clock ticks. At 100 ticks per second, 250 ticks become 250 *
        // 1e9 / 100 = 2.5e9 ns, and one tick is 10 ms, so this split is much coarser than the
        // schedstat times behind `cpu_ns`.
        double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        // Fields 14 and 15 (utime, stime); the state is field 3.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                usage.user_ns = std::stod(field) * 1e9 / ticks;
            if (i == 15)
                usage.system_ns = std::stod(field) * 1e9 / ticks;
        }
    }
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    // The file is a list of names and numbers, so reading a word and then a number stays in step.
    // The extracted word keeps its colon.
    for (std::string key; io >> key;) {
        double value = 0;
        io >> value;
        if (key == "syscw:")
            usage.writes = value;
    }
    return usage;
}

// Nanoseconds on CPU of every thread of `pid`.
double thread_cpu_ns(pid_t pid) {
    double total = 0;
    std::error_code error;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // The first number in a thread's schedstat is its time on CPU in nanoseconds. Passing `error`
    // turns a missing directory into an empty range and a total of 0 instead of an exception, and
    // a thread whose file cannot be read adds nothing.
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "schedstat");
        double on_cpu = 0;
        if (in >> on_cpu)
            total += on_cpu;
    }
    return total;
}

// The result is ignored: the argument is a label to find again in the consumer's output, not a
// process to look up.
void trigger(long arg) {
    ::syscall(SYS_getpgid, arg);
}

// Takes one consumer through warm-up, pause, burst and end marker while a second thread drains its
// pipe. The draining has to go on throughout, because a full pipe would block the consumer and the
// run would then measure the pipe. A failed spawn, or 60 s without a warm-up or an end marker,
// gives a result with `ok` false.
figures measure(const std::vector<std::string> &words) {
    figures result;
    std::atomic<long> warm_seen{0}, measured_seen{0};
    std::atomic<bool> end_seen{false};
    clock_type::time_point end_time;
    auto started = clock_type::now();
    int output = -1;
    pid_t child = bench::spawn_with_output(words, "/tmp/frontend_bench.stderr", output);
    if (child < 0)
        return result;

    std::thread reader([&, fd = output] {
        const std::string warm = std::to_string(warm_up_arg);
        const std::string measured = std::to_string(measured_arg);
        const std::string end = std::to_string(end_arg);
        std::string line;
        char chunk[1 << 16];
        for (;;) {
            ssize_t got = ::read(fd, chunk, sizeof(chunk));
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got; ++i) {
                if (chunk[i] != '\n') {
                    // `line` outlives the chunk, so a line split across two reads is joined before
                    // it is searched.
                    line += chunk[i];
                    continue;
                }
                // This test has to come first: a line such as "counted 300000 at 1000003" also
                // holds the end argument and would otherwise pass for a plain end event, losing
                // its count. Searching backwards from position 0 can match only at the start of
                // the line, and the number begins after the 8 characters of the prefix.
                if (line.rfind("counted ", 0) == 0) {
                    // A consumer that only counts says at the end how many it saw.
                    measured_seen = std::atol(line.c_str() + 8);
                    end_time = clock_type::now();
                    end_seen = true;
                } else if (line.find(measured) != std::string::npos) {
                    measured_seen.fetch_add(1, std::memory_order_relaxed);
                } else if (line.find(warm) != std::string::npos) {
                    warm_seen.fetch_add(1);
                } else if (!end_seen && line.find(end) != std::string::npos) {
                    // The time is stored before the flag is set, because the main thread reads the
                    // plain variable `end_time` only once it has seen the atomic `end_seen`.
                    // Further end lines are passed over, so the time is that of the first one.
                    end_time = clock_type::now();
                    end_seen = true;
                }
                line.clear();
            }
        }
        ::close(fd);
    });

    bool ready = false;
    // Calls made before the consumer has attached leave no event, so the warm-up call is repeated
    // about every millisecond until one shows up in the output. The 60 s run from before the spawn
    // and so include loading.
    for (auto deadline = started + 60s; clock_type::now() < deadline;) {
        trigger(warm_up_arg);
        if (warm_seen > 0) {
            ready = true;
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (ready) {
        // Let the warm-up events drain before the measured burst.
        std::this_thread::sleep_for(300ms);
        // The starting values are taken after the pause, so loading, attaching and warm-up output
        // stay out of the differences below.
        double cpu_before = thread_cpu_ns(child);
        process_usage usage_before = usage_of(child);
        auto go = clock_type::now();
        for (long i = 0; i < event_count; ++i)
            trigger(measured_arg);
        // An end event can be lost like any other when the buffer is full, so it is sent again
        // after each 100 us sleep until one is seen. It follows the burst, so by then the consumer
        // has worked through its backlog, and the elapsed time includes that work.
        for (auto deadline = clock_type::now() + 60s; !end_seen && clock_type::now() < deadline;) {
            trigger(end_arg);
            std::this_thread::sleep_for(100us);
        }
        if (end_seen) {
            // The child has not been signalled yet: its /proc entries must still exist for these
            // readings.
            result.cpu_ns = thread_cpu_ns(child) - cpu_before;
            process_usage usage_after = usage_of(child);
            result.user_ns = usage_after.user_ns - usage_before.user_ns;
            result.system_ns = usage_after.system_ns - usage_before.system_ns;
            result.writes = usage_after.writes - usage_before.writes;
            result.seconds = std::chrono::duration<double>(end_time - go).count();
            result.delivered = measured_seen;
            result.ok = result.delivered > 0;
        }
        result.peak_mib = bench::peak_resident_mib(child);
    }
    ::kill(child, SIGINT);
    int status = 0;
    // Gives the consumer up to 500 * 10 ms = 5 s to end by itself after SIGINT, time in which it
    // can flush and detach.
    for (int i = 0; i < 500 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    // The reader stops when read() reports the end of the pipe, which needs the child's end
    // closed. Joining before the child is gone would wait for as long as it keeps running.
    reader.join();
    return result;
}

figures median_of(const std::vector<std::string> &words) {
    std::vector<figures> runs;
    for (int i = 0; i < repetitions; ++i) {
        // One failed run fails the whole consumer: its result goes back with `ok` false and the
        // remaining runs are not made.
        figures f = measure(words);
        if (!f.ok)
            return f;
        runs.push_back(f);
    }
    // Takes a pointer to a member and gives the median of that field alone, independent of the
    // other fields. Peak memory can be treated this way because it is not combined with another
    // figure.
    auto pick = [&](auto member) {
        std::vector<double> values;
        for (const figures &f : runs)
            values.push_back(static_cast<double>(f.*member));
        return bench::spread_of(values).median;
    };
    figures f;
    f.ok = true;
    f.peak_mib = pick(&figures::peak_mib);
    // Rate and CPU per event come from the same run: the one of median rate.
    std::sort(runs.begin(), runs.end(), [](const figures &a, const figures &b) {
        return a.delivered / a.seconds < b.delivered / b.seconds;
    });
    // Rates of 2.1, 1.9 and 2.0 million sort to 1.9, 2.0 and 2.1, so the 2.0 run is taken.
    // Separate medians could divide the CPU time of one run by the events of another.
    const figures &middle = runs[runs.size() / 2];
    f.delivered = middle.delivered;
    f.seconds = middle.seconds;
    f.cpu_ns = middle.cpu_ns;
    f.user_ns = middle.user_ns;
    f.system_ns = middle.system_ns;
    f.writes = middle.writes;
    std::printf("  runs (events/s):");
    for (const figures &run : runs)
        std::printf(" %.0f", run.delivered / run.seconds);
    std::printf("\n");
    return f;
}

std::optional<std::string> find_program(const char *name) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // Walks the colon-separated list. For "/usr/bin:/bin", `start` 0 and `end` 8 give the first
    // directory, 9 and 13 the second, and the next `start`, 14, is past the size and ends the
    // loop. The first executable match wins, as in a shell.
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

int main() {
    const std::string pid = std::to_string(::getpid());
    const std::string package = fixtures::path("ringbuf_events");
    struct consumer {
        std::string name;
        std::vector<std::string> words;
        // Prints each event, so that its first one can be timed.
        bool prints_events = true;
    };
    // Positions matter: row 0 is the baseline for the rate, CPU and start-up ratios, the two row
    // constants below index this list, and bpftrace is appended last. Inserting or moving a
    // consumer means adjusting them together.
    std::vector<consumer> consumers = {
        {"hand-written libbpf + printf", {HANDWRITTEN_CONSUMER, RINGBUF_OBJECT, pid}},
        {"tolva plain text", {TOLVA_BINARY, package, "--target_pid", pid}},
        {"tolva --json", {TOLVA_BINARY, "--json", package, "--target_pid", pid}},
        // A module that only counts: what the host's delivery keeps at this load.
        {"tolva counting module",
         {TOLVA_BINARY, COUNTING_MODULE, pid, std::to_string(measured_arg),
          std::to_string(warm_up_arg), std::to_string(end_arg)},
         false},
    };
    const std::size_t json_row = 2, counting_row = 3;
    if (auto bpftrace = find_program("bpftrace")) {
        // The constants "none", 7 and "false" fill columns that the tracepoint does not supply, so
        // each line has nine columns like the hand-written consumer's and the formatting work is
        // comparable.
        consumers.push_back(
            {"bpftrace printf",
             {*bpftrace, "-e",
              "tracepoint:syscalls:sys_enter_getpgid /pid == " + pid +
                  "/ { @seq = @seq + 1; time(\"%H:%M:%S  \"); printf(\"%-6d %-6d %-6lld %-6s "
                  "%-6s %-6d %-6s %-6d\\n\", pid, tid, args->pid, comm, \"none\", 7, \"false\", "
                  "@seq); }"}});
    } else {
        std::printf("bpftrace not found: its row is left out\n");
    }

    std::printf("%ld getpgid() calls per run, median of %d runs\n", event_count, repetitions);
    std::printf("%-30s %12s %10s %12s %10s %10s %12s %9s\n", "consumer", "events/s", "delivered",
                "CPU ns/event", "user ns", "system ns", "writes/1k ev", "peak MiB");
    std::vector<figures> results;
    for (const consumer &c : consumers) {
        figures f = median_of(c.words);
        // Failed results are stored as well, so that results[i] always belongs to consumers[i].
        results.push_back(f);
        if (!f.ok) {
            std::printf("%-30s did not run (see /tmp/frontend_bench.stderr)\n", c.name.c_str());
            continue;
        }
        // Costs are spread over the events delivered, not over the calls made: a consumer that
        // keeps 270000 of 300000 shows 90.0% and has its CPU time divided by 270000.
        std::printf("%-30s %12.0f %9.1f%% %12.0f %10.0f %10.0f %12.1f %9.1f\n", c.name.c_str(),
                    f.delivered / f.seconds, 100.0 * f.delivered / event_count,
                    f.cpu_ns / f.delivered, f.user_ns / f.delivered, f.system_ns / f.delivered,
                    1000.0 * f.writes / f.delivered, f.peak_mib);
    }
    const figures &limit = results[0];
    if (!limit.ok)
        return 1;

    std::vector<std::vector<double>> startups(consumers.size());
    for (int run = 0; run < startup_repetitions; ++run)
        for (std::size_t i = 0; i < consumers.size(); ++i)
            if (results[i].ok && consumers[i].prints_events) {
                // Only successful runs are kept, so a median may rest on fewer than 11 values. A
                // consumer that failed the main measurement is not started again.
                bench::first_line_run first = bench::run_to_first_line(
                    consumers[i].words, std::to_string(startup_arg), startup_arg);
                if (first.ok)
                    startups[i].push_back(first.startup_ms);
            }
    std::printf("\nstart-up to the first event, median of %d runs taken in turns (spread)\n",
                startup_repetitions);
    std::vector<bench::spread> startup(consumers.size());
    for (std::size_t i = 0; i < consumers.size(); ++i) {
        if (startups[i].empty())
            continue;
        startup[i] = bench::spread_of(startups[i]);
        std::printf("%-30s %8.1f ms  (%.1f-%.1f)\n", consumers[i].name.c_str(), startup[i].median,
                    startup[i].low, startup[i].high);
    }

    std::printf("\nratios against the hand-written consumer (rate: higher is better; CPU and "
                "start-up: lower is better)\n");
    for (std::size_t i = 1; i < consumers.size(); ++i) {
        const figures &f = results[i];
        if (!f.ok)
            continue;
        std::printf("%-30s rate x%.2f  CPU/event x%.2f", consumers[i].name.c_str(),
                    (f.delivered / f.seconds) / (limit.delivered / limit.seconds),
                    (f.cpu_ns / f.delivered) / (limit.cpu_ns / limit.delivered));
        // The second test keeps a zero baseline median out of the division.
        if (consumers[i].prints_events && startup[0].median > 0)
            std::printf("  start-up x%.2f", startup[i].median / startup[0].median);
        std::printf("\n");
    }
    if (results[json_row].ok && results[counting_row].ok)
        std::printf("\nevents kept of %ld: counting module %ld, tolva --json %ld (x%.3f)\n",
                    event_count, results[counting_row].delivered, results[json_row].delivered,
                    static_cast<double>(results[counting_row].delivered) /
                        static_cast<double>(results[json_row].delivered));
    // bpftrace, where it runs, is the last row: peak memory is compared against it.
    const figures &bpftrace = results.back();
    // The last row is bpftrace's only if the program was found, so the name is checked before its
    // figures are used.
    if (consumers.back().name == "bpftrace printf" && bpftrace.ok && bpftrace.peak_mib > 0) {
        std::printf("\npeak memory against bpftrace on the same tracepoint (lower is better)\n");
        // Starts after the hand-written consumer and stops before bpftrace, which would only be
        // compared with itself.
        for (std::size_t i = 1; i + 1 < consumers.size(); ++i)
            if (results[i].ok)
                std::printf("%-30s x%.2f\n", consumers[i].name.c_str(),
                            results[i].peak_mib / bpftrace.peak_mib);
    }

    // The example package against bpftrace on its tracepoint: each runs until it has printed
    // an exec() of the benchmark's marker command (its name is the needle), started every 10 ms.
    if (consumers.back().name == "bpftrace printf") {
        const std::string marker = "/bin/true", needle = "true";
        // `last` lives inside the lambda, so a call within 10 ms of the previous start does
        // nothing, however often the lambda is called. The pipe is closed and the child waited for
        // each time, so neither descriptors nor zombies pile up.
        auto start_marker = [&marker, last = std::chrono::steady_clock::time_point()]() mutable {
            auto now = std::chrono::steady_clock::now();
            if (now - last < std::chrono::milliseconds(10))
                return;
            last = now;
            int output = -1;
            pid_t child = bench::spawn_with_output({marker}, "/dev/null", output);
            if (child < 0)
                return;
            ::close(output);
            int status = 0;
            ::waitpid(child, &status, 0);
        };
        struct example_run {
            std::string name;
            std::vector<std::string> words;
            std::vector<double> peaks;
        };
        // The order is relied on below: element 0 supplies `ours` and element 1 `theirs`. The
        // bpftrace path is the one find_program returned.
        std::vector<example_run> examples = {
            {"tolva examples/execsnoop.json", {TOLVA_BINARY, EXAMPLE_PACKAGE}, {}},
            {"bpftrace on sched_process_exec",
             {consumers.back().words[0], "-e",
              "tracepoint:sched:sched_process_exec { printf(\"%-8d %-8d %s\\n\", pid, uid, "
              "comm); }"},
             {}},
        };
        for (int run = 0; run < repetitions; ++run)
            for (example_run &e : examples) {
                bench::first_line_run first =
                    bench::run_until_output(e.words, needle, start_marker);
                if (first.ok)
                    e.peaks.push_back(first.peak_mib);
            }
        // The ratio needs at least one successful run on each side; otherwise this section is left
        // out.
        if (!examples[0].peaks.empty() && !examples[1].peaks.empty()) {
            std::printf("\npeak memory running the example package, against bpftrace on its "
                        "tracepoint (median of %d runs taken in turns)\n",
                        repetitions);
            bench::spread ours = bench::spread_of(examples[0].peaks);
            bench::spread theirs = bench::spread_of(examples[1].peaks);
            for (const auto &[name, s] :
                 {std::pair{examples[0].name, ours}, std::pair{examples[1].name, theirs}})
                std::printf("%-34s %8.1f MiB  (%.1f-%.1f)\n", name.c_str(), s.median, s.low,
                            s.high);
            std::printf("%-34s x%.2f\n", "ratio", ours.median / theirs.median);
        }
    }
    return 0;
}
