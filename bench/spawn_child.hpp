// Starting a consumer as a child process whose standard output the benchmark reads.
#ifndef TOLVA_BENCH_SPAWN_CHILD_HPP
#define TOLVA_BENCH_SPAWN_CHILD_HPP

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace bench {

// Starts `words` with standard input from /dev/null, standard output into a pipe whose read end
// comes back in `output`, and standard error appended to `error_path`. The child's pid, or -1
// with nothing left open.
inline pid_t spawn_with_output(const std::vector<std::string> &words, const char *error_path,
                               int &output) {
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, error_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> copy = words;
    std::vector<char *> argv;
    for (std::string &word : copy)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    int error = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    if (error != 0) {
        ::close(out_pipe[0]);
        return -1;
    }
    output = out_pipe[0];
    return child;
}

// The peak resident memory of the running process `pid` in MiB (its VmHWM), 0 when it cannot be
// read. A spawned child's ru_maxrss would count the parent's memory too, shared until the exec.
inline double peak_resident_mib(pid_t pid) {
    std::ifstream status_file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status_file, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

struct first_line_run {
    bool ok = false;
    double startup_ms = 0;
    double peak_mib = 0;
};

// Starts `words` and calls `trigger` every millisecond until its output holds `needle` (the
// traced event), then reads its peak memory and stops it with SIGINT. The start-up is the time
// from the spawn to that output.
template <typename Trigger>
first_line_run run_until_output(const std::vector<std::string> &words, const std::string &needle,
                                Trigger trigger) {
    using clock_type = std::chrono::steady_clock;
    first_line_run result;
    auto started = clock_type::now();
    int output = -1;
    pid_t pid = spawn_with_output(words, "/dev/null", output);
    if (pid < 0)
        return result;
    std::string seen;
    for (auto deadline = started + std::chrono::seconds(20); clock_type::now() < deadline;) {
        trigger();
        pollfd ready = {output, POLLIN, 0};
        if (::poll(&ready, 1, 1) <= 0)
            continue;
        char chunk[4096];
        ssize_t got = ::read(output, chunk, sizeof(chunk));
        if (got <= 0)
            break;
        seen.append(chunk, static_cast<std::size_t>(got));
        if (seen.find(needle) != std::string::npos) {
            result.ok = true;
            result.startup_ms =
                std::chrono::duration<double, std::milli>(clock_type::now() - started).count();
            break;
        }
    }
    result.peak_mib = peak_resident_mib(pid);
    ::kill(pid, SIGINT);
    // The consumer may trace other processes' calls too: its output is drained until it ends,
    // since a consumer blocked on a full pipe would never see the stop.
    for (auto deadline = clock_type::now() + std::chrono::seconds(10);;) {
        if (clock_type::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd ready = {output, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char chunk[4096];
        if (::read(output, chunk, sizeof(chunk)) <= 0)
            break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(output);
    return result;
}

// The same with getpgid(arg) calls as the trigger.
inline first_line_run run_to_first_line(const std::vector<std::string> &words,
                                        const std::string &needle, long arg) {
    return run_until_output(words, needle, [arg] { ::syscall(SYS_getpgid, arg); });
}

} // namespace bench

#endif
