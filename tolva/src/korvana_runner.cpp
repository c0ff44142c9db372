#include "korvana_runner.hpp"

#include "arg_parser.hpp"
#include "streams.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string_view>
#include <system_error>

using nlohmann::json;

namespace {
// How long a module whose waits the stop ended may go on by itself (to print what it gathered,
// say) before its code is ended: Ctrl-C ends every run within a second.
constexpr std::chrono::milliseconds module_stop_grace(300);
} // namespace

int korvana_program_runner::load_and_attach_korvana_skel() {
    // The worker thread must never end by an exception.
    try {
        const auto &program_data = config_data.program_data_buffer;
        json j;
        json *meta = nullptr;
        try {
            korvana::check_json_depth(std::string_view(
                reinterpret_cast<const char *>(program_data.data()), program_data.size()));
            j = json::parse(program_data.begin(), program_data.end());
            // A null package reads as an object without members.
            meta = &j["meta"];
        } catch (const json::exception &error) {
            korvana::report("failed to parse json ", error.what());
            run_failed = true;
            return -1;
        }
        // The words change "meta" in place; it goes on to the skeleton without being written
        // out and parsed again.
        int parsed = korvana::parse_args_for_json_document(*meta, config_data.args);
        if (parsed != 0) {
            // 1: the package's help or version was shown, which ends the run as asked.
            run_failed = parsed != 1;
            return -1;
        }
        if (stop_requested)
            return 0;

        // The parsed package goes on as it is: its object text is not written out and parsed
        // again.
        if (skel.open_from_json_document(j) < 0) {
            korvana::report("load json config failed");
            run_failed = true;
            return -1;
        }
        // The skeleton holds what it needs of the package. Its text and document go before the
        // load, whose reading of the kernel's BTF is the run's peak of memory.
        meta = nullptr;
        j = json();
        std::vector<char>().swap(config_data.program_data_buffer);
        if (stop_requested)
            return 0;
        if (skel.load_and_attach() < 0) {
            korvana::report("load and attach ebpf program failed");
            run_failed = true;
            return -1;
        }
        // stop() sets the flag before it asks the skeleton, so either the flag is seen here or
        // the skeleton is already RUNNING when asked and its wait ends at once.
        if (stop_requested)
            return 0;
        if (skel.wait_and_poll_to_handler(config_data.export_format, {}, nullptr) < 0) {
            // A stop that came between the check above and the wait finds the program stopped.
            if (stop_requested)
                return 0;
            korvana::report("wait and poll to handler failed");
            run_failed = true;
            return -1;
        }
        return 0;
    } catch (const std::exception &error) {
        korvana::report("failed to run the package: ", error.what());
        run_failed = true;
        return -1;
    }
}

std::string korvana_program_runner::get_name() {
    return skel.get_program_name();
}

void korvana_program_runner::stop() {
    stop_requested = true;
    skel.destroy();
}

int plinth_program_runner::load_and_attach_korvana_skel() {
    try {
        // Over 4 MiB with the runtime's pool: never on a thread's stack.
        auto host_object = std::make_unique<plinth_program>();
        host_object->set_module_name(config_data.args.empty() ? config_data.url
                                                              : config_data.args.front());
        // A word that is not UTF-8 still reaches the module, each bad byte as U+FFFD.
        std::string json_env =
            json(config_data.args).dump(-1, ' ', false, json::error_handler_t::replace);
        {
            std::lock_guard guard(host_mutex);
            if (stop_requested)
                return 0;
            host = host_object.get();
        }
        struct forget_host {
            plinth_program_runner &runner;
            ~forget_host() {
                std::lock_guard guard(runner.host_mutex);
                runner.host = nullptr;
            }
        } forget{*this};
        int result = host_object->start(config_data.program_data_buffer, json_env);
        // bpf_main's own result never reaches the exit status; a module that could not start,
        // trapped or exited with a status other than 0 does.
        if (host_object->failed())
            run_failed = true;
        return result;
    } catch (const std::exception &error) {
        korvana::report("failed to run the module: ", error.what());
        run_failed = true;
        return -1;
    }
}

std::string plinth_program_runner::get_name() {
    return "plinth module";
}

void plinth_program_runner::stop() {
    // Held while the run ends, so the worker cannot destroy the host object meanwhile.
    std::lock_guard guard(host_mutex);
    stop_requested = true;
    if (host)
        host->end_run(module_stop_grace);
}

korvana_runner::korvana_runner(program_config_data config)
    : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (config.prog_type == prog_type_json)
        program_runner = std::make_unique<korvana_program_runner>(std::move(config));
    else if (config.prog_type == prog_type_wasm)
        program_runner = std::make_unique<plinth_program_runner>(std::move(config));
}

korvana_runner::~korvana_runner() {
    shut_down();
    if (wake_fd >= 0)
        ::close(wake_fd);
}

void korvana_runner::start_worker() {
    // Signals are the main thread's: the worker inherits the blocked mask, and so does every
    // thread it starts, the WebAssembly engine's among them.
    sigset_t interrupt, previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
    running = true;
    try {
        tracker_thread = std::thread([this] { start_tracker(); });
    } catch (const std::system_error &) {
        running = false;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void korvana_runner::shut_down() {
    if (program_runner)
        program_runner->stop();
    if (tracker_thread.joinable())
        tracker_thread.join();
}

int korvana_runner::start_tracker() {
    running = true;
    int result = program_runner ? program_runner->load_and_attach_korvana_skel() : -1;
    running = false;
    wake();
    return result;
}

void korvana_runner::sleep_until_woken(std::chrono::milliseconds longest) {
    // A poll interrupted by Ctrl-C returns early too: the loop then sees the exit flag.
    pollfd woken = {wake_fd, POLLIN, 0};
    if (::poll(&woken, 1, static_cast<int>(longest.count())) > 0) {
        std::uint64_t count;
        ssize_t ignored = ::read(wake_fd, &count, sizeof(count));
        (void)ignored;
    }
}

void korvana_runner::wake() const noexcept {
    if (wake_fd < 0)
        return;
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd, &one, sizeof(one));
    (void)ignored;
}
