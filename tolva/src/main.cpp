// tolva: runs an eBPF program named by a file, an http(s) URL, a repository name or "--".
#include "arg_parser.hpp"
#include "config.hpp"
#include "korvana_runner.hpp"
#include "streams.hpp"
#include "url_resolver.hpp"

#include <argparse/argparse.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

std::atomic<bool> is_exiting{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT handler sets is_exiting");
// The runner whose sleep the SIGINT handler ends; set only while the main thread waits on it,
// and the handler runs on the main thread alone, so it never reaches a runner that is gone.
std::atomic<const korvana_runner *> waiting_runner{nullptr};
static_assert(std::atomic<const korvana_runner *>::is_always_lock_free,
              "the SIGINT handler reads waiting_runner");

void sig_handler(int) {
    static const char message[] = "Ctrl C exit...\n";
    korvana_report_from_signal_handler(message, sizeof(message) - 1);
    is_exiting = true;
    if (const korvana_runner *runner = waiting_runner)
        runner->wake();
    // A second Ctrl-C ends the process at once.
    ::signal(SIGINT, SIG_DFL);
}

int run_mode_operation(const std::string &location, const std::vector<std::string> &words,
                       bool export_json, bool no_cache) {
    program_config_data config;
    config.url = location;
    config.use_cache = !no_cache;
    config.prog_type = prog_type_unknown;
    config.args = words;
    config.export_format = export_json ? export_format_type::json : export_format_type::plain_text;

    if (!resolve_url_path(config)) {
        korvana::report("cannot resolve url data");
        return 1;
    }

    korvana_runner runner(std::move(config));
    // Installed before the worker exists, so no Ctrl-C finds the default action once it runs.
    struct sigaction action = {};
    action.sa_handler = sig_handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    try {
        runner.start_worker();
    } catch (const std::system_error &error) {
        korvana::report("cannot start the worker thread: ", error.what());
        return 1;
    }

    // The end of the run and Ctrl-C wake the sleep; the steps are what is left when no eventfd
    // could be made.
    waiting_runner = &runner;
    while (!is_exiting) {
        runner.sleep_until_woken(std::chrono::milliseconds(200));
        if (!runner.running)
            is_exiting = true;
    }
    waiting_runner = nullptr;
    runner.shut_down();
    // A stop by Ctrl-C is no failure; a run that could not start or poll is.
    return !runner.program_runner || runner.program_runner->run_failed ? 1 : 0;
}

int cmd_run_main(int argc, char **argv) {
    argparse::ArgumentParser program("tolva", "1.0");
    program.add_description("korvana-bpf ebpf program runtime cli");
    program.add_epilog(std::string("See ") + korvana::project_web_page + " for more information.");
    program.add_argument("url-and-args")
        .help("The url to get the ebpf program, can be file path or url.\n"
              "Or being \"--\" for receiving a json program from pipe.")
        .default_value(std::vector<std::string>{"package.json"})
        .remaining();
    program.add_argument("-j", "--json")
        .help("export the result as json")
        .default_value(false)
        .implicit_value(true);
    program.add_argument("-n", "--no-cache")
        .help("no cache the program when access remote url")
        .default_value(false)
        .implicit_value(true);

    if (argc == 1) {
        korvana::report_text(program);
        std::exit(1);
    }
    try {
        program.parse_args(argc, argv);
    } catch (const std::exception &error) {
        korvana::report(error.what());
        korvana::report_text(program);
        std::exit(1);
    }
    auto words = program.get<std::vector<std::string>>("url-and-args");
    bool export_json = program.get<bool>("--json");
    bool no_cache = program.get<bool>("--no-cache");
    return run_mode_operation(words.front(), words, export_json, no_cache);
}

// A standard descriptor closed at start would be taken by the next file that tolva (or the
// engine it loads) opens, and output meant for it would land in that file: hold each closed one
// with /dev/null opened for reading, so that writes to it still fail.
void hold_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int held = ::open("/dev/null", O_RDONLY);
            if (held >= 0 && held != fd)
                ::close(held);
        }
}

} // namespace

int main(int argc, char **argv) {
    hold_closed_standard_descriptors();
    if (argc > 1 && std::strcmp(argv[1], "run") == 0)
        return cmd_run_main(argc - 1, argv + 1);
    return cmd_run_main(argc, argv);
}
