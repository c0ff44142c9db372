// Projects outside the tolva tree built with its CMake functions, as the README takes a package
// author through them: configured and built in a scratch directory, the package then run.
#include "support.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
namespace fs = std::filesystem;

struct finished {
    int status;
    std::string out, err;
};

finished run_to_end(const std::vector<std::string> &words, const support::run_options &options = {},
                    std::chrono::milliseconds timeout = 120s) {
    support::child c(words, options);
    int status = c.wait(timeout);
    return {status, c.stdout_text(), c.stderr_text()};
}

std::string own_comm() {
    std::string comm = test_support::read_file("/proc/self/comm");
    return comm.substr(0, comm.find('\n'));
}

// examples/standalone, as its README section builds and runs it.
TEST(PackageAuthors, AProjectOutsideTheTreeBuildsAPackageThatRuns) {
    test_support::scratch_dir scratch;
    std::string build = (scratch / "build").string();
    finished configured =
        run_to_end({CMAKE_BINARY, "-S", std::string(TOLVA_SOURCE_DIR) + "/examples/standalone",
                    "-B", build, std::string("-DTOLVA_DIR=") + TOLVA_SOURCE_DIR,
                    std::string("-DTOLVA_MAKE_PACKAGE=") + MAKE_PACKAGE});
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    finished built = run_to_end({CMAKE_BINARY, "--build", build});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    std::string package = build + "/getpgid.json";
    ASSERT_TRUE(fs::exists(package));

    finished help = run_to_end({TOLVA_BINARY, package, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("getpgid() calls and their argument"));
    EXPECT_THAT(help.out, HasSubstr("--target_pid VALUE"));

    support::child run({TOLVA_BINARY, package, "--target_pid", std::to_string(::getpid())});
    ASSERT_TRUE(run.wait_for("TIME +PID +ARG +COMM", 20s)) << run.stderr_text();
    ::syscall(SYS_getpgid, 42);
    EXPECT_TRUE(run.wait_for(
        "\n[0-9:]+ +" + std::to_string(::getpid()) + " +42 +" + own_comm() + " *\n", 10s));
    run.interrupt();
    EXPECT_EQ(run.wait(10s), 0);
    EXPECT_EQ(run.stderr_text(), "Ctrl C exit...\n");
}

// A module built from C outside the tree configures and builds where wat2wasm is missing: the
// tools are found on a PATH that holds every program of /usr/bin but wat2wasm, and nowhere else.
TEST(PackageAuthors, AModuleBuildsWithoutWat2wasm) {
    test_support::scratch_dir scratch;
    fs::path tools = scratch / "bin";
    fs::create_directories(tools);
    for (const fs::directory_entry &program : fs::directory_iterator("/usr/bin"))
        if (program.path().filename() != "wat2wasm")
            fs::create_symlink(program.path(), tools / program.path().filename());
    support::run_options options;
    options.environment["PATH"] = tools.string();
    std::string build = (scratch / "build").string();
    finished configured = run_to_end({CMAKE_BINARY, "-S",
                                      std::string(TOLVA_SOURCE_DIR) + "/tools/tests/module_project",
                                      "-B", build, std::string("-DTOLVA_DIR=") + TOLVA_SOURCE_DIR,
                                      "-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF"},
                                     options);
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    finished built = run_to_end({CMAKE_BINARY, "--build", build}, options);
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    EXPECT_TRUE(fs::exists(build + "/returns_zero.wasm"));
}

} // namespace
