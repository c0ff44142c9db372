// The built tolva binary, run as a child process on the real kernel.
#include "fixtures.hpp"
#include "support.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__)
#define TOLVA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVA_UNDER_ASAN 1
#endif
#endif

const std::string tolva = TOLVA_BINARY;
const std::string ringbuf = fixtures::path("ringbuf_events");
const std::string header_pattern = "TIME +PID +TID +ARG +COMM +LABEL +TAG +SCALED +SEQ";

// What a process takes from its last line to its exit on a loaded machine: tearing the program
// down and, in the sanitizer build, the leak check that runs at exit.
#ifdef TOLVA_UNDER_ASAN
constexpr std::chrono::milliseconds exit_allowance(1500);
#else
constexpr std::chrono::milliseconds exit_allowance(400);
#endif

void trigger(long arg) {
    ::syscall(SYS_getpgid, arg);
}

std::string own_pid() {
    return std::to_string(::getpid());
}

std::string own_comm() {
    std::string comm = test_support::read_file("/proc/self/comm");
    return comm.substr(0, comm.find('\n'));
}

// One plain-text event line, with the time column masked by pattern.
std::string event_line(long arg, const std::string &label, int seq) {
    return "^[0-9]{2}:[0-9]{2}:[0-9]{2} +" + own_pid() + " +" + std::to_string(::gettid()) + " +" +
           std::to_string(arg) + " +" + own_comm() + " +" + label + " +7 +false +" +
           std::to_string(seq) + " *$";
}

class Tolva : public testing::Test {
protected:
    support::run_options options() {
        support::run_options o;
        o.environment["KORVANA_HOME"] = (scratch / "cache").string();
        o.environment["KORVANA_REPOSITORY"] = (scratch / "repo").string() + "/";
        o.directory = scratch.path;
        // curl must reach the loopback server directly, never through a configured proxy.
        o.environment["no_proxy"] = "*";
        return o;
    }
    // Runs tolva to its end (it must end by itself).
    struct finished {
        int status;
        std::string out, err;
    };
    finished run(const std::vector<std::string> &words) {
        std::vector<std::string> argv = {tolva};
        argv.insert(argv.end(), words.begin(), words.end());
        support::child c(argv, options());
        int status = c.wait(30s);
        EXPECT_FALSE(c.timed_out);
        return {status, c.stdout_text(), c.stderr_text()};
    }
    std::unique_ptr<support::child> start(const std::vector<std::string> &words,
                                          support::run_options o) {
        std::vector<std::string> argv = {tolva};
        argv.insert(argv.end(), words.begin(), words.end());
        return std::make_unique<support::child>(argv, o);
    }

    test_support::scratch_dir scratch;
};

TEST_F(Tolva, FrontEndCommandLineAndExitStatuses) {
    test_support::write_file(scratch / "empty.json", "");
    struct command_case {
        std::vector<std::string> words;
        int status;
        std::string out_pattern;
        std::string err_pattern;
    };
    const std::string help =
        "Usage: tolva \\[-h\\] \\[-v\\] \\[-j\\] \\[-n\\] url-and-args\\.\\.\\.\n"
        "\nkorvana-bpf ebpf program runtime cli\n[^]*"
        "-j, --json +export the result as json\n[^]*"
        "-n, --no-cache +no cache the program when access remote url\n[^]*";
    const std::vector<command_case> cases = {
        {{}, 1, "^$", "^" + help},
        {{"run"}, 1, "^$", "^" + help},
        {{"-h"}, 0, "^" + help, "^$"},
        {{"run", "--help"}, 0, "^" + help, "^$"},
        {{"-v"}, 0, "^1\\.0\n$", "^$"},
        {{"--bogus", "x.json"}, 1, "^$", "^Unknown argument: --bogus\n" + help},
        {{"-jx"}, 1, "^$", "^Unknown argument: -jx\n" + help},
        // A location that cannot be resolved, or a package that cannot run, is a failure.
        {{"missing.json"}, 1, "^$", "^invalid url: missing\\.json\ncannot resolve url data\n$"},
        {{"run", "missing.json", "-h"},
         1,
         "^$",
         "^invalid url: missing\\.json\ncannot resolve url data\n$"},
        // Options alone run the default location.
        {{"-j"}, 1, "^$", "^invalid url: package\\.json\ncannot resolve url data\n$"},
        {{"-jn"}, 1, "^$", "^invalid url: package\\.json\ncannot resolve url data\n$"},
        {{"httpd"}, 1, "^$", "^invalid url in get_url_local_path\ncannot resolve url data\n$"},
        {{"empty.json"},
         1,
         "^$",
         "^failed to parse json \\[json.exception.parse_error.101\\][^\n]*\n$"},
    };
    for (const command_case &c : cases) {
        std::string shown;
        for (const std::string &word : c.words)
            shown += word + " ";
        SCOPED_TRACE(shown);
        finished f = run(c.words);
        EXPECT_EQ(f.status, c.status);
        EXPECT_TRUE(std::regex_search(f.out, std::regex(c.out_pattern))) << f.out;
        EXPECT_TRUE(std::regex_search(f.err, std::regex(c.err_pattern))) << f.err;
    }
}

TEST_F(Tolva, EachFailingStepOfAPackageRunIsReported) {
    json package = json::parse(fixtures::package("ringbuf_events"));
    auto variant = [&](const std::string &name, auto change) {
        json copy = package;
        change(copy);
        test_support::write_file(scratch / name, copy.dump());
        return name;
    };
    struct step_case {
        std::string file;
        std::vector<std::string> extra;
        std::string err_pattern;
    };
    const std::vector<step_case> cases = {
        {variant("array.json", [](json &j) { j = json::array({1}); }),
         {},
         "^failed to parse json \\[json.exception.type_error.305\\][^\n]*\n$"},
        {variant("nometa.json", [](json &j) { j.erase("meta"); }),
         {},
         "json parse error: obj_name\nUsage: korvana app"},
        {variant("badobject.json", [](json &j) { j["bpf_object"] = "AAAA"; }),
         {},
         "\nload json config failed\n$"},
        {variant("badprog.json",
                 [](json &j) { j["meta"]["bpf_skel"]["progs"][0]["name"] = "noprog"; }),
         {},
         "failed to open skeleton\nload and attach ebpf program failed\n$"},
        {variant("badexport.json",
                 [](json &j) { j["meta"]["export_types"][0]["type_id"] = 999999; }),
         {"--target_pid", "1"},
         "Failed to create print format\nwait and poll to handler failed\n$"},
        {ringbuf,
         {"--no-such-option"},
         "^Unknown argument: --no-such-option\nUsage: ringbuf_events"},
        {ringbuf,
         {"extra"},
         "^Maximum number of positional arguments exceeded\nUsage: ringbuf_events"},
        // Running on with the default would trace every process.
        {ringbuf,
         {"--target_pid", "abc"},
         "^Error: \\[json.exception.parse_error.101\\][^\n]* Failed to parse --target_pid as "
         "int\nUsage: ringbuf_events"},
        {ringbuf,
         {"--target_pid", "4294967296"},
         "^Error: 4294967296 does not fit in 32 bits, signed or unsigned\\. Failed to parse "
         "--target_pid as int\nUsage: ringbuf_events"},
        {ringbuf,
         {"--target_pid", "1.9"},
         "^Error: 1\\.9 is not a whole number\\. Failed to parse --target_pid as "
         "int\nUsage: ringbuf_events"},
    };
    for (const step_case &c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> words = {c.file};
        words.insert(words.end(), c.extra.begin(), c.extra.end());
        auto process = start(words, options());
        ASSERT_TRUE(process->wait_for(c.err_pattern, 30s, true)) << process->stderr_text();
        // The run has reported its end; the front end's 200 ms wait loop notices it.
        auto reported = std::chrono::steady_clock::now();
        EXPECT_EQ(process->wait(30s), 1);
        auto took = std::chrono::steady_clock::now() - reported;
        EXPECT_LT(took, 200ms + exit_allowance)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(process->stdout_text(), "");
        std::string err = process->stderr_text();
        EXPECT_TRUE(std::regex_search(err, std::regex(c.err_pattern))) << err;
        if (c.file == "nometa.json") {
            EXPECT_EQ(err.find("load json config failed"), std::string::npos);
        }
    }
}

TEST_F(Tolva, PackageHelpAndVersionComeFromItsOwnOptions) {
    // Asked for, they are output: on standard output, with status 0.
    finished help = run({ringbuf, "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("Usage: ringbuf_events")) << help.out;
    EXPECT_NE(help.out.find("--target_pid VALUE"), std::string::npos);
    EXPECT_NE(help.out.find("-l, --label VALUE"), std::string::npos);

    finished version = run({ringbuf, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "0.3.0\n");
    EXPECT_EQ(version.err, "");
}

// The end of a run wakes the front end: a package's own --version, shown by the worker, costs
// little more than the front end's own, shown before any worker exists. A lost wake-up shows
// nowhere else: the wait loop's 200 ms steps still end the run.
TEST_F(Tolva, ARunThatEndsByItselfEndsTheProcessAtOnce) {
    auto quickest = [&](const std::vector<std::string> &words) {
        auto best = std::chrono::steady_clock::duration::max();
        for (int i = 0; i < 5; ++i) {
            auto begun = std::chrono::steady_clock::now();
            finished f = run(words);
            best = std::min(best, std::chrono::steady_clock::now() - begun);
            EXPECT_EQ(f.status, 0) << f.err;
        }
        return best;
    };
    auto front_end = quickest({"-v"});
    auto package = quickest({ringbuf, "--version"});
    // The quickest of five runs each, so that a loaded machine does not decide it; a step
    // would be in every run.
    EXPECT_LT(package - front_end, 100ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(package).count() << " ms against "
        << std::chrono::duration_cast<std::chrono::milliseconds>(front_end).count() << " ms";
}

TEST_F(Tolva, BytesThatAreNoModuleEndTheRunWithTheHostsLineAndStatusOne) {
    test_support::write_file(scratch / "mod.wasm", std::string("\0asm\1\0\0\0\x7f", 9));
    finished f = run({"-j", "mod.wasm", "x"});
    EXPECT_EQ(f.status, 1);
    EXPECT_TRUE(f.out.starts_with("Load wasm module failed. error: ")) << f.out;
}

// A module that embeds the ring buffer package, from a file, an http URL and a repository
// name (app.wasm wins over package.json): it gets its arguments, receives the events as JSON
// without --json and prints the ones it was asked for, until Ctrl-C.
TEST_F(Tolva, RunsAWebAssemblyModuleThatReceivesEventsAsJson) {
    const std::string module = test_support::read_file(EVENT_PRINTER_MODULE);
    support::http_server server;
    server.serve("/mods/app.wasm", module);
    test_support::write_file(scratch / "local" / "printer.wasm", module);
    test_support::write_file(scratch / "repo" / "printer" / "app.wasm", module);
    test_support::write_file(scratch / "repo" / "printer" / "package.json", "not this one");
    struct location_case {
        std::string location;
        long arg;
    };
    const std::vector<location_case> cases = {
        {"local/printer.wasm", 61},
        {server.base() + "/mods/app.wasm", 62},
        {"printer", 63},
    };
    for (const location_case &c : cases) {
        SCOPED_TRACE(c.location);
        const std::string word = std::to_string(c.arg);
        auto run = start({c.location, word}, options());
        ASSERT_TRUE(run->wait_for("arguments ", 20s)) << run->stdout_text() << run->stderr_text();
        bool seen = false;
        for (int i = 0; i < 400 && !seen; ++i) {
            trigger(c.arg);
            seen = run->wait_for("seen \\{[^\n]*\"arg\":" + word + ",", 50ms);
        }
        ASSERT_TRUE(seen) << run->stdout_text() << run->stderr_text();
        auto sent = std::chrono::steady_clock::now();
        run->interrupt();
        EXPECT_EQ(run->wait(10s), 0);
        // 200 ms wait loop plus one 100 ms poll time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 300ms + exit_allowance);
        for (const std::string &line : support::lines(run->stdout_text())) {
            if (!line.starts_with("seen "))
                continue;
            json event = json::parse(line.substr(5));
            EXPECT_EQ(event["arg"], c.arg);
            EXPECT_EQ(event["comm"], own_comm());
        }
        EXPECT_THAT(run->stdout_text(),
                    testing::HasSubstr("arguments [\"" + c.location + "\",\"" + word + "\"]\n"));
        EXPECT_THAT(run->stdout_text(), testing::HasSubstr("wait ended 0\n"));
    }
}

// bpf_main's result is no exit status: the example ends itself with exit(1) on a usage error.
TEST_F(Tolva, TheExampleModuleEndsWithStatusOneOnAUsageError) {
    finished f = run({EXAMPLE_MODULE});
    EXPECT_EQ(f.status, 1);
    EXPECT_THAT(f.err, testing::HasSubstr("usage: tolva execfilter.wasm COMMAND"));
    EXPECT_THAT(f.out, testing::HasSubstr("Exception: env.exit(1)"));
}

// The engine is loaded when a module runs: a package run does not map it, nor its library chain.
TEST_F(Tolva, TheWebAssemblyEngineIsMappedOnlyWhenAModuleRuns) {
#ifdef TOLVA_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer build links the engine into every program";
#endif
    auto maps_of = [](const support::child &c) {
        return test_support::read_file("/proc/" + std::to_string(c.pid) + "/maps");
    };
    auto package_run = start({ringbuf, "--target_pid", own_pid()}, options());
    ASSERT_TRUE(package_run->wait_for(header_pattern, 20s)) << package_run->stderr_text();
    std::string package_maps = maps_of(*package_run);
    package_run->interrupt();
    EXPECT_EQ(package_run->wait(10s), 0);
    EXPECT_THAT(package_maps, testing::Not(testing::HasSubstr("javascriptcore")));
    EXPECT_THAT(package_maps, testing::Not(testing::HasSubstr("libicu")));

    test_support::write_file(scratch / "printer.wasm",
                             test_support::read_file(EVENT_PRINTER_MODULE));
    auto module_run = start({"printer.wasm", "1"}, options());
    ASSERT_TRUE(module_run->wait_for("arguments ", 20s)) << module_run->stderr_text();
    std::string module_maps = maps_of(*module_run);
    module_run->interrupt();
    EXPECT_EQ(module_run->wait(10s), 0);
    EXPECT_THAT(module_maps, testing::HasSubstr("javascriptcore"));
}

// Runs a package until its header shows, triggers events, waits for `expected` lines, then
// stops it with Ctrl-C and returns its output lines.
std::vector<std::string> events_of(support::child &c, const std::string &ready,
                                   const std::vector<long> &args, std::size_t expected,
                                   const std::string &line_start) {
    EXPECT_TRUE(c.wait_for(ready, 20s)) << c.stderr_text();
    for (long arg : args)
        trigger(arg);
    std::string pattern = "(" + line_start + "[^\n]*\n){" + std::to_string(expected) + "}";
    EXPECT_TRUE(c.wait_for(pattern, 10s));
    c.interrupt();
    EXPECT_EQ(c.wait(10s), 0);
    return support::lines(c.stdout_text());
}

TEST_F(Tolva, PrintsEventsAsPlainTextWithGeneratedOptionsApplied) {
    auto c = start({"run", ringbuf, "--target_pid", own_pid(), "-l", "tagged"}, options());
    ASSERT_TRUE(c->wait_for(header_pattern, 20s)) << c->stderr_text();
    // Only the target process is traced: a child's calls never show.
    pid_t other = ::fork();
    if (other == 0) {
        trigger(99);
        ::_exit(0);
    }
    ::waitpid(other, nullptr, 0);
    trigger(11);
    trigger(12);
    ASSERT_TRUE(c->wait_for("\n[^\n]* 12 [^\n]*\n", 10s)) << c->stdout_text();
    c->interrupt();
    EXPECT_EQ(c->wait(10s), 0);

    std::vector<std::string> lines = support::lines(c->stdout_text());
    ASSERT_EQ(lines.size(), 3u) << c->stdout_text();
    EXPECT_TRUE(std::regex_search(lines[0], std::regex("^" + header_pattern + " *$"))) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(event_line(11, "tagged", 1)))) << lines[1];
    EXPECT_TRUE(std::regex_search(lines[2], std::regex(event_line(12, "tagged", 2)))) << lines[2];
    EXPECT_EQ(c->stderr_text(), "Ctrl C exit...\n");
}

// Any local user names their own commands: such a name must reach root's terminal as text, with
// no control byte and no line of its own.
TEST_F(Tolva, ControlBytesOfACommandNameArePrintedAsEscapes) {
    auto c = start({ringbuf, "--target_pid", own_pid()}, options());
    ASSERT_TRUE(c->wait_for(header_pattern, 20s)) << c->stderr_text();
    std::thread named([] {
        ::prctl(PR_SET_NAME, "e\x1b[2J\nfake", 0, 0, 0);
        trigger(21);
    });
    named.join();
    ASSERT_TRUE(c->wait_for("\n[^\n]* 21 [^\n]*\n", 10s)) << c->stdout_text();
    c->interrupt();
    EXPECT_EQ(c->wait(10s), 0);

    std::vector<std::string> lines = support::lines(c->stdout_text());
    ASSERT_EQ(lines.size(), 2u) << c->stdout_text();
    EXPECT_NE(lines[1].find(R"( 21      e\x1b[2J\nfake none )"), std::string::npos) << lines[1];
    EXPECT_EQ(c->stdout_text().find('\x1b'), std::string::npos);
}

TEST_F(Tolva, PrintsOneJsonObjectPerEventWithJson) {
    auto c = start({"--json", ringbuf, "--target_pid", own_pid()}, options());
    // JSON output has no header; the program is attached once libbpf is done, so events are
    // triggered until the first one shows.
    bool seen = false;
    for (int i = 0; i < 400 && !seen; ++i) {
        trigger(5);
        seen = c->wait_for("\\{[^\n]*\n", 50ms);
    }
    ASSERT_TRUE(seen) << c->stderr_text();
    trigger(6);
    ASSERT_TRUE(c->wait_for("\"arg\":6", 10s));
    c->interrupt();
    EXPECT_EQ(c->wait(10s), 0);

    std::vector<std::string> lines = support::lines(c->stdout_text());
    ASSERT_GE(lines.size(), 2u);
    json last = json::parse(lines.back());
    EXPECT_EQ(last, (json{{"pid", ::getpid()},
                          {"tid", ::gettid()},
                          {"arg", 6},
                          {"comm", own_comm()},
                          {"label", "none"},
                          {"tag", 7},
                          {"scaled", false},
                          {"seq", lines.size()}}));
    EXPECT_TRUE(lines.back().starts_with("{\"pid\":")) << "members keep the structure's order";
    for (const std::string &line : lines)
        EXPECT_EQ(json::parse(line)["pid"], ::getpid());
}

TEST_F(Tolva, JsonAfterTheLocationGoesToThePackage) {
    finished f = run({ringbuf, "--json"});
    EXPECT_EQ(f.status, 1);
    EXPECT_TRUE(f.err.starts_with("Unknown argument: --json\nUsage: ringbuf_events")) << f.err;
}

TEST_F(Tolva, RunsAPackageFromEachKindOfLocation) {
    std::string package = fixtures::package("ringbuf_events");
    support::http_server server;
    server.serve("/pkgs/ringbuf_events.json", package);
    std::string url = server.base() + "/pkgs/ringbuf_events.json";
    const std::string origin = server.base().substr(std::string("http://").size());
    std::string cached = (scratch / "cache" / origin / "pkgs" / "ringbuf_events.json").string();
    test_support::write_file(scratch / "repo" / "getpgid" / "package.json", package);

    struct location_case {
        std::vector<std::string> words;
        std::string input;      // standard input of the run
        std::string first_line; // the front end's notice on standard error, if any
        long arg;
    };
    // In this order: the second http run finds the first one's download in the cache.
    const std::vector<location_case> cases = {
        {{"--"}, package, "", 31},
        {{"getpgid:stable"}, "", "", 51},
        {{url}, "", "download with curl: " + url, 41},
        {{url}, "", "use cache: \"" + cached + "\"", 42},
        {{"-n", url}, "", "download with curl: " + url, 43},
    };
    for (const location_case &c : cases) {
        SCOPED_TRACE(c.words.back() + " " + c.first_line);
        support::run_options o = options();
        o.input = c.input;
        std::vector<std::string> argv = c.words;
        argv.push_back("--target_pid");
        argv.push_back(own_pid());
        auto process = start(argv, o);
        // Standard output is the events' alone; the front end's notices go to standard error.
        auto lines = events_of(*process, header_pattern, {c.arg}, 1, "[0-9]{2}:");
        ASSERT_EQ(lines.size(), 2u) << process->stdout_text();
        EXPECT_TRUE(std::regex_search(lines[1], std::regex(event_line(c.arg, "none", 1))))
            << lines[1];
        if (!c.first_line.empty()) {
            EXPECT_TRUE(process->stderr_text().starts_with(c.first_line + "\n"))
                << process->stderr_text();
        }
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Tolva, InterruptedDownloadEndsTheDownloadNotTheFrontEnd) {
    support::http_server server;
    server.stall("/slow/p.json", "{\"partial\":");
    std::string url = server.base() + "/slow/p.json";
    auto c = start({url}, options());
    ASSERT_TRUE(c->wait_for("download with curl: ", 10s, true));
    // curl has connected once the server has seen the request.
    for (int i = 0; i < 500 && server.requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    c->interrupt();
    EXPECT_EQ(c->wait(10s), 1);
    EXPECT_TRUE(c->stderr_text().ends_with("invalid url: " + url + "\ncannot resolve url data\n"))
        << c->stderr_text();
    EXPECT_TRUE(fs::is_empty(scratch / "cache" /
                             server.base().substr(std::string("http://").size()) / "slow"));
}

TEST_F(Tolva, CtrlCStopsARunningPackageWithinOnePollTimeout) {
    // A stop wakes the poll: a package's long poll time-out does not hold it off.
    json slow = json::parse(fixtures::package("perf_events"));
    slow["meta"]["poll_timeout_ms"] = 60000;
    test_support::write_file(scratch / "slow_perf.json", slow.dump());
    slow = json::parse(fixtures::package("ringbuf_events"));
    slow["meta"]["poll_timeout_ms"] = 60000;
    test_support::write_file(scratch / "slow_ring.json", slow.dump());
    for (const std::string &package :
         {ringbuf, fixtures::path("no_export"), (scratch / "slow_ring.json").string(),
          (scratch / "slow_perf.json").string()}) {
        SCOPED_TRACE(package);
        auto c = start({package, "--target_pid", own_pid()}, options());
        // The whole line: its line end is a write of its own, which a Ctrl-C sent earlier
        // would overtake.
        bool ready = package.ends_with("no_export.json")
                         ? c->wait_for("Runing eBPF program\\.\\.\\.\n", 20s, true)
                         : c->wait_for("^TIME [^\n]*\n", 20s);
        ASSERT_TRUE(ready) << c->stderr_text();
        auto sent = std::chrono::steady_clock::now();
        c->interrupt();
        EXPECT_EQ(c->wait(10s), 0);
        auto took = std::chrono::steady_clock::now() - sent;
        // 200 ms wait loop plus one 100 ms poll time-out.
        EXPECT_LT(took, 300ms + exit_allowance)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        std::string err = c->stderr_text();
        EXPECT_EQ(err.substr(err.find("Ctrl C exit...")), "Ctrl C exit...\n");
    }
}

// Lines are written in batches; a batch goes out before the poll waits again, so a single
// event shows at once even with a minute's poll time-out, and a burst arrives whole and in order.
TEST_F(Tolva, EventLinesReachAPipeBeforeThePollWaitsAgain) {
    for (const char *name : {"ringbuf_events", "perf_events"}) {
        SCOPED_TRACE(name);
        json slow = json::parse(fixtures::package(name));
        slow["meta"]["poll_timeout_ms"] = 60000;
        fs::path package = scratch / (std::string(name) + "_slow.json");
        test_support::write_file(package, slow.dump());
        auto c = start({package.string(), "--target_pid", own_pid()}, options());
        ASSERT_TRUE(c->wait_for("^TIME [^\n]*\n", 20s)) << c->stderr_text();
        trigger(21);
        EXPECT_TRUE(c->wait_for("\n[^\n]* 21 [^\n]*\n", 10s)) << c->stdout_text();

        // Above any pid, so that no other column matches.
        constexpr long first = 7000001, burst = 1000;
        for (long arg = first; arg < first + burst; ++arg)
            trigger(arg);
        EXPECT_TRUE(c->wait_for(" " + std::to_string(first + burst - 1) + " ", 10s));
        c->interrupt();
        EXPECT_EQ(c->wait(10s), 0);
        std::vector<std::string> lines = support::lines(c->stdout_text());
        ASSERT_EQ(lines.size(), 2u + burst) << c->stderr_text();
        std::vector<long> args;
        for (std::size_t i = 2; i < lines.size(); ++i) {
            std::smatch found;
            ASSERT_TRUE(std::regex_search(lines[i], found, std::regex(" (7[0-9]{6}) ")))
                << lines[i];
            args.push_back(std::stol(found[1].str()));
        }
        // A ring buffer keeps the order of the calls; a perf buffer keeps it per CPU only.
        if (std::string(name) == "perf_events")
            std::sort(args.begin(), args.end());
        for (long i = 0; i < burst; ++i)
            ASSERT_EQ(args[i], first + i);
    }
}

// Records that come closer together than a wake-up is worth are read in batches: a burst from
// a tight loop arrives whole and in order, in far fewer writes than records.
TEST_F(Tolva, ARingBufferBurstIsWrittenInFewBatches) {
    auto write_calls = [](pid_t pid) {
        std::smatch found;
        std::string io = test_support::read_file("/proc/" + std::to_string(pid) + "/io");
        return std::regex_search(io, found, std::regex("\nsyscw: ([0-9]+)\n"))
                   ? std::stol(found[1].str())
                   : -1;
    };
    auto c = start({fixtures::path("ringbuf_events"), "--target_pid", own_pid()}, options());
    ASSERT_TRUE(c->wait_for("^TIME [^\n]*\n", 20s)) << c->stderr_text();
    trigger(21);
    ASSERT_TRUE(c->wait_for("\n[^\n]* 21 [^\n]*\n", 10s)) << c->stdout_text();
    long writes_before = write_calls(c->pid);
    ASSERT_GE(writes_before, 0);

    // Fewer records than the ring holds, so that a slow consumer (a sanitizer build) loses none.
    constexpr long first = 7000001, burst = 3000;
    for (long arg = first; arg < first + burst; ++arg)
        trigger(arg);
    EXPECT_TRUE(c->wait_for(" " + std::to_string(first + burst - 1) + " ", 20s));
    long writes = write_calls(c->pid) - writes_before;
    c->interrupt();
    EXPECT_EQ(c->wait(10s), 0);
    std::vector<std::string> lines = support::lines(c->stdout_text());
    ASSERT_EQ(lines.size(), 2u + burst) << c->stderr_text();
    for (long i = 0; i < burst; ++i)
        ASSERT_NE(lines[2 + i].find(" " + std::to_string(first + i) + " "), std::string::npos)
            << lines[2 + i];
    // A consumer woken for every record or two writes as often; batches of a pause's worth of
    // records take a few dozen writes.
    EXPECT_LT(writes, burst / 10);
}

// SIGINT is the main thread's alone: every other thread blocks it, so no poll is cut short by
// a signal taken on the worker.
TEST_F(Tolva, OnlyTheMainThreadTakesSigint) {
    auto c = start({fixtures::path("perf_events"), "--target_pid", own_pid()}, options());
    ASSERT_TRUE(c->wait_for("TIME ", 20s)) << c->stderr_text();
    fs::path tasks = "/proc/" + std::to_string(c->pid) + "/task";
    int others = 0;
    for (const auto &task : fs::directory_iterator(tasks)) {
        std::smatch blocked;
        std::string status = test_support::read_file(task.path() / "status");
        ASSERT_TRUE(std::regex_search(status, blocked, std::regex("\nSigBlk:\t([0-9a-f]+)\n")));
        bool blocks_sigint = (std::stoull(blocked[1].str(), nullptr, 16) >> (SIGINT - 1)) & 1;
        bool main_thread = task.path().filename() == std::to_string(c->pid);
        EXPECT_EQ(blocks_sigint, !main_thread) << task.path();
        others += !main_thread;
    }
    EXPECT_GE(others, 1);
    c->interrupt();
    EXPECT_EQ(c->wait(10s), 0);
    EXPECT_EQ(c->stderr_text(), "Ctrl C exit...\n");
}

// A reader behind a pipe sees each histogram when it is printed, not when the process ends.
TEST_F(Tolva, HistogramsReachAPipeAsTheyArePrinted) {
    auto c = start({fixtures::path("hist_map"), "--target_pid", own_pid()}, options());
    // Events until the first histogram's key line shows; after that no event comes, so no later
    // output could push this histogram out.
    bool keyed = false;
    for (int i = 0; i < 100 && !keyed; ++i) {
        trigger(5);
        keyed = c->wait_for("key = ", 200ms);
    }
    ASSERT_TRUE(keyed) << c->stderr_text();
    EXPECT_TRUE(c->wait_for("arg +: count +distribution\n[^]*\\|\\*+\\|\n", 5s))
        << c->stdout_text();
    c->interrupt();
    EXPECT_EQ(c->wait(10s), 0);
}

// With SIGPIPE ignored, events written into a closed pipe end the run as a failure instead of
// polling on into nothing.
TEST_F(Tolva, AWriteErrorOnStandardOutputEndsTheRun) {
    support::child c({"/bin/bash", "-c",
                      "trap '' PIPE; \"$0\" \"$@\" | true; exit ${PIPESTATUS[0]}", tolva, ringbuf,
                      "--target_pid", own_pid()},
                     options());
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {
        trigger(1);
        ended = c.wait_for("wait and poll to handler failed\n", 50ms, true);
    }
    EXPECT_EQ(c.wait(10s), 1);
    EXPECT_FALSE(c.timed_out);
    // tolva shares the shell's process group: it goes too when the run did not end.
    if (c.timed_out)
        ::kill(-c.pid, SIGKILL);
    EXPECT_NE(c.stderr_text().find("Exception: cannot write to standard output: Broken pipe\n"
                                   "wait and poll to handler failed\n"),
              std::string::npos)
        << c.stderr_text();
}

// Status 1 when standard output cannot be written holds for a module's run too: for the
// module's own lines (a full disk, a closed descriptor, a closed pipe with SIGPIPE ignored) and
// for the host's.
TEST_F(Tolva, AModuleRunWhoseStandardOutputFailsEndsWithStatusOne) {
    test_support::write_file(scratch / "stubborn.wasm", test_support::read_file(STUBBORN_MODULE));
    test_support::write_file(scratch / "quiet.wasm", test_support::read_file(QUIET_MODULE));
    test_support::write_file(scratch / "printer.wasm",
                             test_support::read_file(EVENT_PRINTER_MODULE));
    struct output_case {
        std::string shell;
        std::vector<std::string> words;
        std::string reason;
        long trigger_arg;
    };
    const std::vector<output_case> cases = {
        {"exec \"$0\" \"$@\" > /dev/full",
         {"stubborn.wasm", "print"},
         "No space left on device",
         0},
        {"exec \"$0\" \"$@\" >&-", {"stubborn.wasm", "print"}, "Bad file descriptor", 0},
        {"exec \"$0\" \"$@\" > /dev/full", {"quiet.wasm"}, "No space left on device", 0},
        // The events of a waiting module end the run once their lines cannot be written.
        {"trap '' PIPE; \"$0\" \"$@\" | true; exit ${PIPESTATUS[0]}",
         {"printer.wasm", "65"},
         "Broken pipe",
         65},
    };
    for (const output_case &c : cases) {
        SCOPED_TRACE(c.shell + " " + c.words.front());
        std::vector<std::string> argv = {"/bin/bash", "-c", c.shell, tolva};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        support::child run(argv, options());
        bool ended = false;
        for (int i = 0; i < 400 && !ended; ++i) {
            if (c.trigger_arg)
                trigger(c.trigger_arg);
            ended = run.wait_for("cannot write to standard output: " + c.reason + "\n", 50ms, true);
        }
        EXPECT_EQ(run.wait(10s), 1) << run.stderr_text();
        if (run.timed_out)
            ::kill(-run.pid, SIGKILL);
        EXPECT_TRUE(ended) << run.stderr_text();
    }
}

// A trap in process_event ends the run by itself, as a failure.
TEST_F(Tolva, AModuleThatTrapsInProcessEventEndsWithStatusOne) {
    test_support::write_file(scratch / "stubborn.wasm", test_support::read_file(STUBBORN_MODULE));
    auto run = start({"stubborn.wasm", "trap-event"}, options());
    ASSERT_TRUE(run->wait_for("polling\n", 20s)) << run->stdout_text() << run->stderr_text();
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {
        trigger(66);
        ended = run->wait_for("call wasm function init failed", 50ms);
    }
    EXPECT_EQ(run->wait(10s), 1);
    EXPECT_THAT(run->stdout_text(),
                testing::HasSubstr("call wasm function process_event failed. error: Exception: "));
}

// The first Ctrl-C ends a module that does not return to the host within a second: one that
// sleeps, busy-waits on the clock in bpf_main or in process_event, or writes into a full pipe.
// Ctrl-C is no failure.
TEST_F(Tolva, CtrlCEndsAModuleThatDoesNotReturnWithinASecond) {
    test_support::write_file(scratch / "stubborn.wasm", test_support::read_file(STUBBORN_MODULE));
    struct stop_case {
        std::string mode;
        std::string ready;
        bool ready_on_stderr;
        long trigger_arg;
        // Standard output a pipe that nobody reads (and that Ctrl-C leaves open); "full" fills
        // it to the last byte first, so that not even the host's line after the stop fits.
        std::string output;
    };
    const std::vector<stop_case> cases = {
        {"sleep", "sleeping\n", false, 0, ""},
        {"spin", "spinning\n", false, 0, ""},
        {"spin-event", "spinning in an event\n", false, 67, ""},
        {"flood", "flooding\n", true, 0, "unread"},
        {"flood", "flooding\n", true, 0, "full"},
    };
    for (const stop_case &c : cases) {
        SCOPED_TRACE(c.mode + " " + c.output);
        std::string command = "exec \"$0\" \"$@\"";
        if (c.output == "unread")
            command = "exec \"$0\" \"$@\" > >(trap '' INT; exec sleep 60)";
        if (c.output == "full")
            command =
                "{ head -c 65536 /dev/zero; exec \"$0\" \"$@\"; } > >(trap '' INT; exec sleep 60)";
        support::child run({"/bin/bash", "-c", command, tolva, "stubborn.wasm", c.mode}, options());
        bool ready = false;
        for (int i = 0; i < 400 && !ready; ++i) {
            if (c.trigger_arg)
                trigger(c.trigger_arg);
            ready = run.wait_for(c.ready, 50ms, c.ready_on_stderr);
        }
        ASSERT_TRUE(ready) << run.stdout_text() << run.stderr_text();
        auto sent = std::chrono::steady_clock::now();
        run.interrupt();
        EXPECT_EQ(run.wait(10s), 0) << run.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s + exit_allowance);
        ::kill(-run.pid, SIGKILL);
    }
}

TEST_F(Tolva, SecondCtrlCEndsTheProcessAtOnce) {
    // The first Ctrl-C leaves at most one 200 ms wait before the process is gone; the process
    // is held stopped right after it, so the second one lands while it still runs.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto c = start({ringbuf, "--target_pid", own_pid()}, options());
        ASSERT_TRUE(c->wait_for(header_pattern, 20s)) << c->stderr_text();
        c->interrupt();
        ASSERT_TRUE(c->wait_for("Ctrl C exit\\.\\.\\.\n", 10s, true));
        ::kill(c->pid, SIGSTOP);
        siginfo_t info = {};
        ASSERT_EQ(::waitid(P_PID, c->pid, &info, WSTOPPED | WEXITED | WNOWAIT), 0);
        if (info.si_code != CLD_STOPPED) {
            EXPECT_EQ(c->wait(10s), 0);
            continue;
        }
        c->interrupt();
        ::kill(c->pid, SIGCONT);
        EXPECT_EQ(c->wait(10s), 128 + SIGINT);
        EXPECT_EQ(c->stderr_text(), "Ctrl C exit...\n");
        return;
    }
    GTEST_SKIP() << "every run ended before it could be held";
}

TEST_F(Tolva, WorkerThreadThatCannotStartIsReportedWithStatusOne) {
#ifdef TOLVA_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer runtime needs more address space than this test leaves";
#endif
    // A thread's default stack follows RLIMIT_STACK; one larger than the address space limit
    // makes the thread's creation fail.
    support::child c({"/bin/sh", "-c",
                      "ulimit -s 4000000 && ulimit -v 2000000 && exec \"$0\" \"$1\"", tolva,
                      fixtures::path("no_export")},
                     options());
    EXPECT_EQ(c.wait(30s), 1);
    EXPECT_TRUE(c.stderr_text().starts_with("cannot start the worker thread: ")) << c.stderr_text();
}

} // namespace
