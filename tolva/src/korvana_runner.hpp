// The runners of one program (a JSON package or a WebAssembly module) and the worker thread
// that runs it.
#ifndef TOLVA_KORVANA_RUNNER_HPP
#define TOLVA_KORVANA_RUNNER_HPP

#include "config.hpp"
#include "korvana_bpf.hpp"
#include "plinth.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class program_runner_base {
public:
    explicit program_runner_base(program_config_data config) : config_data(std::move(config)) {}
    virtual ~program_runner_base() = default;
    program_runner_base(const program_runner_base &) = delete;
    program_runner_base &operator=(const program_runner_base &) = delete;

    // Runs the program to its end on the calling thread.
    virtual int load_and_attach_korvana_skel() = 0;
    virtual std::string get_name() = 0;
    // Asks the run in progress to end; called from another thread than the run's.
    virtual void stop() = 0;

    program_config_data config_data;
    // Set by the runner when the run failed, for the exit status; the int result alone cannot
    // tell, since a WebAssembly module's own result never reaches the exit status.
    std::atomic<bool> run_failed{false};
};

// Runs a JSON package: its options, then open, load, attach and poll until stopped.
class korvana_program_runner : public program_runner_base {
public:
    using program_runner_base::program_runner_base;

    int load_and_attach_korvana_skel() override;
    std::string get_name() override;
    void stop() override;

private:
    korvana::bpf_skeleton skel;
    // The skeleton forgets a stop that comes before its program runs; this keeps it, so a
    // Ctrl-C during the options, the open or the load still ends the run.
    std::atomic<bool> stop_requested{false};
};

// Runs a WebAssembly module: its bpf_main gets the argument vector as a JSON array and drives
// its BPF programs through the host until it returns.
class plinth_program_runner : public program_runner_base {
public:
    using program_runner_base::program_runner_base;

    int load_and_attach_korvana_skel() override;
    std::string get_name() override;
    // Stops every program the module created, so that its waits return and bpf_main can end,
    // and ends the module's code if bpf_main does not return soon after.
    void stop() override;

private:
    // The host object of the run in progress; stop() reaches it from the main thread.
    std::mutex host_mutex;
    plinth_program *host = nullptr;
    bool stop_requested = false;
};

// Owns the runner of one run and the worker thread running it.
class korvana_runner {
public:
    explicit korvana_runner(program_config_data config);
    // Stops the runner, joins the worker, then destroys the runner.
    ~korvana_runner();
    korvana_runner(const korvana_runner &) = delete;
    korvana_runner &operator=(const korvana_runner &) = delete;

    // Starts the worker thread running start_tracker() into `tracker_thread`, with SIGINT
    // blocked in it and in every thread it starts; throws std::system_error when it cannot.
    void start_worker();
    // Asks the runner to stop and joins the worker; the run's outcome is final afterwards.
    void shut_down();

    // The worker's body; `running` is true while it runs.
    int start_tracker();

    // Sleeps for `longest` at most: the end of the run and wake() end the sleep at once.
    void sleep_until_woken(std::chrono::milliseconds longest);
    // Ends the main thread's sleep; only a write, so a signal handler may call it.
    void wake() const noexcept;

    std::unique_ptr<program_runner_base> program_runner;
    std::atomic<bool> running{false};
    std::thread tracker_thread;

private:
    // An eventfd that the end of the run and wake() write: a wake-up that comes before the
    // sleep stays readable, so none is lost. -1 when none could be made: the sleeps run whole.
    int wake_fd = -1;
};

#endif
