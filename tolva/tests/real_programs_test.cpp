// BPF programs written elsewhere, run by tolva on the real kernel: the objects of Debian's
// libbpf-tools, packaged at build time by make_package, with events that the test causes and
// whose fields it knows.
#include "support.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
namespace fs = std::filesystem;

std::string package(const std::string &tool) {
    return std::string(REAL_PACKAGE_DIR) + "/real_" + tool + ".json";
}

std::string own_comm() {
    std::string comm = test_support::read_file("/proc/self/comm");
    return comm.substr(0, comm.find('\n'));
}

// Whether the running kernel offers what a program attaches to; another kernel may lack it.
bool kernel_has_tracepoint(const std::string &name) {
    return fs::exists("/sys/kernel/tracing/events/" + name);
}

std::unique_ptr<support::child> start_tolva(const std::vector<std::string> &words) {
    std::vector<std::string> argv = {TOLVA_BINARY};
    argv.insert(argv.end(), words.begin(), words.end());
    return std::make_unique<support::child>(argv);
}

// Stops a run with Ctrl-C; it must end with status 0, and with nothing on standard error but
// `expected_errors` and the stop's own line (no option of a static variable complains of its
// type, no column is missing).
std::string stop(support::child &run, const std::string &expected_errors = "") {
    run.interrupt();
    EXPECT_EQ(run.wait(10s), 0) << run.stderr_text();
    EXPECT_EQ(run.stderr_text(), expected_errors + "Ctrl C exit...\n");
    return run.stdout_text();
}

// A forked copy of this process that runs `body` when told to, and is killed and reaped when
// it goes out of scope. Only async-signal-safe calls belong in `body`.
class worker {
public:
    explicit worker(void (*body)()) {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::close(fds[1]);
            char go;
            if (::read(fds[0], &go, 1) == 1)
                body();
            ::_exit(0);
        }
        ::close(fds[0]);
        go_fd = fds[1];
    }
    ~worker() {
        ::close(go_fd);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    worker(const worker &) = delete;
    worker &operator=(const worker &) = delete;

    void go() { EXPECT_EQ(::write(go_fd, "g", 1), 1); }
    // Waits for `body` to return; the process is gone after.
    void join() {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        pid = -1;
    }

    pid_t pid = -1;

private:
    int go_fd = -1;
};

void sleep_in_steps() {
    for (;;) {
        timespec step = {0, 1000000};
        ::nanosleep(&step, nullptr);
    }
}

// The counters of every log2 histogram that a plain-text run printed, summed per key text.
std::map<std::string, unsigned long long> histogram_counts(const std::string &out) {
    static const std::regex key_line("^key = +(.*)$");
    static const std::regex slot_line("^ *[0-9]+ -> [0-9]+ +: ([0-9]+) +\\|");
    std::map<std::string, unsigned long long> counts;
    std::string key;
    for (const std::string &line : support::lines(out)) {
        std::smatch match;
        if (std::regex_search(line, match, key_line))
            key = match[1];
        else if (std::regex_search(line, match, slot_line))
            counts[key] += std::stoull(match[1]);
    }
    return counts;
}

// A signal sent to a process and a kill() that fails, each reported once by the syscall
// tracepoints alone (the package leaves signal_generate unattached), filtered by sender and
// signal as the options say.
TEST(RealPrograms, SigsnoopReportsEachSignalOnceWithItsSenderTargetAndResult) {
    if (!kernel_has_tracepoint("syscalls/sys_enter_kill"))
        GTEST_SKIP() << "the kernel has no syscall tracepoints";
    // Ignored signals stay ignored across exec: the target outlives both of them.
    support::child target({"/bin/sh", "-c", "trap '' USR1 USR2; exec sleep 30"});
    auto run = start_tolva({package("sigsnoop"), "--filtered_pid", std::to_string(::getpid()),
                            "--target_signal", std::to_string(SIGUSR1)});
    ASSERT_TRUE(run->wait_for("TIME +PID +TPID +SIG +RET +COMM", 20s)) << run->stderr_text();
    // Every event is written before the kill() returns; the last one's line shows after all.
    const pid_t unused_pid = 0x3ffffff0;
    ::kill(target.pid, SIGUSR2);
    ::kill(target.pid, SIGUSR1);
    ::kill(unused_pid, SIGUSR1);
    std::string own = std::to_string(::getpid());
    ASSERT_TRUE(run->wait_for(" " + std::to_string(unused_pid) + " +10 +-3 ", 10s))
        << run->stdout_text();
    std::vector<std::string> rows = support::lines(stop(*run));
    rows.erase(rows.begin());
    ASSERT_EQ(rows.size(), 2u) << testing::PrintToString(rows);
    std::string comm = own_comm();
    EXPECT_TRUE(std::regex_search(
        rows[0], std::regex(" " + own + " +" + std::to_string(target.pid) + " +10 +0 +" + comm)))
        << rows[0];
    EXPECT_TRUE(std::regex_search(
        rows[1], std::regex(" " + own + " +" + std::to_string(unused_pid) + " +10 +-3 +" + comm)))
        << rows[1];
}

// An exec by another user, on the perf buffer, with the fields that the exec had.
TEST(RealPrograms, ExecsnoopReportsAnExecOfTheUserItFilters) {
    if (!kernel_has_tracepoint("syscalls/sys_exit_execve"))
        GTEST_SKIP() << "the kernel has no syscall tracepoints";
    const uid_t nobody = 65534;
    auto run = start_tolva({"--json", package("execsnoop"), "--targ_uid", std::to_string(nobody)});
    // No header in JSON: the first of the execs that are repeated until one shows marks the
    // program attached.
    std::vector<pid_t> children;
    bool shown = false;
    for (int i = 0; i < 100 && !shown; i++) {
        pid_t child = ::fork();
        if (child == 0) {
            // On the stack: the program reads them from memory that is present (a fork's
            // child maps the file's pages again only when it touches them).
            char path[] = "/bin/true", first[] = "first", second[] = "second";
            char *argv[] = {path, first, second, nullptr};
            if (::setgid(nobody) == 0 && ::setuid(nobody) == 0)
                ::execv(path, argv);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        children.push_back(child);
        shown = run->wait_for("\"comm\":\"true\"", 200ms);
    }
    ASSERT_TRUE(shown) << run->stderr_text();
    std::vector<std::string> lines = support::lines(stop(*run));
    ASSERT_FALSE(lines.empty());
    json event = json::parse(lines[0]);
    EXPECT_NE(std::find(children.begin(), children.end(), event["pid"].get<pid_t>()),
              children.end())
        << event;
    EXPECT_EQ(event["ppid"], ::getpid());
    EXPECT_EQ(event["uid"], nobody);
    EXPECT_EQ(event["retval"], 0);
    EXPECT_EQ(event["args_count"], 3);
    EXPECT_EQ(event["comm"], "true");
    // The arguments are separated by NULs; the text ends at the first.
    EXPECT_EQ(event["args"], "/bin/true");
    for (const std::string &line : lines)
        EXPECT_EQ(json::parse(line)["uid"], nobody) << line;
}

// Run-queue latency of one process, keyed by its pid and named by its comm, from the tp_btf
// programs (their raw_tp twins are left unattached).
TEST(RealPrograms, RunqlatDrawsTheHistogramOfOneProcess) {
    if (!fs::exists("/sys/kernel/btf/vmlinux"))
        GTEST_SKIP() << "the kernel has no BTF for tp_btf programs";
    worker sleeper(sleep_in_steps);
    sleeper.go();
    std::string pid = std::to_string(sleeper.pid);
    auto run = start_tolva({package("runqlat"), "--targ_per_process", "--targ_tgid", pid});
    EXPECT_TRUE(run->wait_for(
        "key = +" + pid + "\ncomm = " + own_comm() + "\n\n +usecs +: count +distribution\n", 20s))
        << run->stderr_text();
    std::string out = stop(*run);
    std::map<std::string, unsigned long long> counts = histogram_counts(out);
    EXPECT_GT(counts[pid], 0u) << out;
    // Only the targeted process is counted.
    EXPECT_EQ(counts.size(), 1u) << out;
}

// The whole disk that holds a file, as the kernel numbers it for block requests (major << 20 |
// first minor); 0 when the file is on no block device.
unsigned long long disk_of(const fs::path &file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0 || major(status.st_dev) == 0)
        return 0;
    fs::path device = "/sys/dev/block/" + std::to_string(major(status.st_dev)) + ":" +
                      std::to_string(minor(status.st_dev));
    // A partition's parent directory is its disk.
    fs::path disk = fs::exists(device / "partition") ? fs::canonical(device).parent_path() : device;
    std::string text = test_support::read_file(disk / "dev");
    unsigned disk_major = 0, disk_minor = 0;
    if (std::sscanf(text.c_str(), "%10u:%10u", &disk_major, &disk_minor) != 2)
        return 0;
    return static_cast<unsigned long long>(disk_major) << 20 | disk_minor;
}

// Latency of the block requests of one disk, filtered by that disk, with the writes that the
// test makes counted among them.
TEST(RealPrograms, BiolatencyDrawsTheHistogramOfOneDisk) {
    if (!fs::exists("/sys/kernel/btf/vmlinux"))
        GTEST_SKIP() << "the kernel has no BTF for tp_btf programs";
    fs::path file = fs::path(REAL_PACKAGE_DIR) / "biolatency-writes";
    test_support::write_file(file, "");
    unsigned long long disk = disk_of(file);
    if (!disk)
        GTEST_SKIP() << file << " is on no block device";
    auto run = start_tolva({package("biolatency"), "--targ_per_disk", "--filter_dev", "--targ_dev",
                            std::to_string(disk)});
    // Each synchronous write of a block is a request; they are repeated until the first
    // histogram shows the program attached.
    int fd = ::open(file.c_str(), O_WRONLY | O_DSYNC);
    ASSERT_GE(fd, 0);
    alignas(4096) static char block[4096] = {1};
    const std::string key = "key = +0 " + std::to_string(disk) + "\n";
    bool shown = false;
    for (int i = 0; i < 100 && !shown; i++) {
        ASSERT_EQ(::pwrite(fd, block, sizeof(block), 0), static_cast<ssize_t>(sizeof(block)));
        shown = run->wait_for(key + "\n +usecs +: count +distribution\n", 200ms);
    }
    // The histograms that follow count at least these twenty.
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(::pwrite(fd, block, sizeof(block), 0), static_cast<ssize_t>(sizeof(block)));
    ::close(fd);
    fs::remove(file);
    ASSERT_TRUE(shown) << run->stderr_text();
    unsigned long long counted = 0;
    for (int i = 0; i < 100 && counted < 20; i++) {
        run->wait_for(key, 100ms);
        counted = histogram_counts(run->stdout_so_far())["0 " + std::to_string(disk)];
    }
    std::string out = stop(*run);
    EXPECT_GE(histogram_counts(out)["0 " + std::to_string(disk)], 20u) << out;
    EXPECT_EQ(histogram_counts(out).size(), 1u) << out;
}

// cpudist's maps carry no size in its object: its own loader sets them when it starts, which a
// package cannot, so the kernel refuses to create them and the run says so.
TEST(RealPrograms, CpudistIsRefusedForTheMapSizesItsLoaderSets) {
    auto run = start_tolva({package("cpudist")});
    EXPECT_EQ(run->wait(30s), 1);
    EXPECT_THAT(run->stderr_text(), HasSubstr("map 'start': failed to create"));
    EXPECT_THAT(run->stderr_text(), HasSubstr("failed to load skeleton"));
}

void call_getppid_fifty_times() {
    for (int i = 0; i < 50; i++)
        ::syscall(SYS_getppid);
}

// Syscalls of one process counted per syscall, with their time.
TEST(RealPrograms, SyscountCountsTheSyscallsOfOneProcess) {
    if (!kernel_has_tracepoint("raw_syscalls/sys_enter"))
        GTEST_SKIP() << "the kernel has no raw syscall tracepoints";
    worker caller(call_getppid_fifty_times);
    std::string pid = std::to_string(caller.pid);
    auto run = start_tolva({package("syscount"), "--filter_pid", pid, "--measure_latency"});
    ASSERT_TRUE(run->wait_for("TIME +U32 +COUNT +TOTAL_NS +COMM", 20s)) << run->stderr_text();
    caller.go();
    caller.join();
    // The map is dumped and emptied every 200 ms: the calls may be split over two rows.
    const std::string getppid = std::to_string(SYS_getppid);
    unsigned long long calls = 0, nanoseconds = 0;
    auto count_rows = [&](const std::string &out) {
        calls = nanoseconds = 0;
        std::regex row("^[0-9:]+ +" + getppid + " +([0-9]+) +([0-9]+) *$");
        for (const std::string &line : support::lines(out)) {
            std::smatch match;
            if (std::regex_search(line, match, row)) {
                calls += std::stoull(match[1]);
                nanoseconds += std::stoull(match[2]);
            }
        }
        return calls;
    };
    for (int i = 0; i < 100 && count_rows(run->stdout_so_far()) < 50; i++)
        run->wait_for("\n[0-9:]+ +" + getppid + " ", 100ms);
    std::string out = stop(*run, "warning: unknown sample map type:  print key-value as default\n");
    EXPECT_EQ(count_rows(out), 50u) << out;
    EXPECT_GT(nanoseconds, 0u);
}

// What a package needs that an object may lack: mountsnoop keeps its event in a per-CPU
// buffer declared by size alone, so the struct is not in its BTF and cannot be exported.
TEST(RealPrograms, MountsnoopLacksTheEventStructThatAPackageExports) {
    test_support::scratch_dir scratch;
    support::child generator({MAKE_PACKAGE, "--object",
                              std::string(REAL_PROGRAM_DIR) + "/mountsnoop.bpf.o", "--output",
                              (scratch / "mountsnoop.json").string(), "--export-struct", "event"});
    EXPECT_EQ(generator.wait(), 1);
    EXPECT_THAT(generator.stderr_text(), HasSubstr("no struct event in the object's BTF"));
}

} // namespace
