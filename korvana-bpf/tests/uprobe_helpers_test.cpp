// Uprobe target helpers: the test process, maps files written for the cases, programs on a
// PATH made for the test, and the ELF fixtures (PIE and non-PIE executables, a library).
#include "test_support.hpp"
#include "trace_test_support.hpp"
#include "tracing/uprobe_helpers.h"
#include "tracing/uprobe_helpers_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

using test_support::scratch_dir;
using trace_test::elf_fixture;

namespace {

std::string captured_stderr_of(const std::function<void()> &run) {
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
}

// Sets PATH for one test and puts the old value back.
class path_override {
public:
    explicit path_override(const char *value) {
        const char *old = getenv("PATH");
        had_old_ = old != nullptr;
        if (old)
            old_ = old;
        if (value)
            setenv("PATH", value, 1);
        else
            unsetenv("PATH");
    }
    ~path_override() {
        if (had_old_)
            setenv("PATH", old_.c_str(), 1);
        else
            unsetenv("PATH");
    }

private:
    bool had_old_;
    std::string old_;
};

std::string make_executable(const scratch_dir &dir, const std::string &name, mode_t mode = 0755) {
    std::string file = dir.write(name, "#!/bin/sh\nexit 0\n");
    chmod(file.c_str(), mode);
    return file;
}

TEST(BinaryPathTest, ExecutableOfTheTestProcess) {
    char expected[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", expected, sizeof(expected) - 1);
    ASSERT_GT(len, 0);
    expected[len] = '\0';

    char path[PATH_MAX];
    ASSERT_EQ(get_pid_binary_path(getpid(), path, sizeof(path)), 0);
    EXPECT_STREQ(path, expected);
    memset(path, 0, sizeof(path));
    ASSERT_EQ(resolve_binary_path("", getpid(), path, sizeof(path)), 0);
    EXPECT_STREQ(path, expected);

    // The link text and its NUL need len + 1 bytes.
    std::string err;
    err = captured_stderr_of([&] { EXPECT_EQ(get_pid_binary_path(getpid(), path, len), -1); });
    EXPECT_EQ(err, "readlink truncation");
    EXPECT_EQ(get_pid_binary_path(getpid(), path, len + 1), 0);
    EXPECT_STREQ(path, expected);
}

TEST(BinaryPathTest, MissingProcessAndMissingArguments) {
    char path[64];
    std::string err = captured_stderr_of(
        [&] { EXPECT_EQ(get_pid_binary_path(INT_MAX, path, sizeof(path)), -1); });
    EXPECT_EQ(err, "No such pid " + std::to_string(INT_MAX) + "\n");
    err = captured_stderr_of(
        [&] { EXPECT_EQ(get_pid_lib_path(INT_MAX, "c", path, sizeof(path)), -1); });
    EXPECT_EQ(err, "No such pid " + std::to_string(INT_MAX) + "\n");

    memset(path, 'u', sizeof(path));
    err =
        captured_stderr_of([&] { EXPECT_EQ(resolve_binary_path("", 0, path, sizeof(path)), -1); });
    EXPECT_EQ(err, "Uprobes need a pid or a binary\n");
    EXPECT_EQ(std::string(path, sizeof(path)), std::string(sizeof(path), 'u'));
}

TEST(LibPathTest, LibcOfTheTestProcess) {
    char path[PATH_MAX];
    ASSERT_EQ(get_pid_lib_path(getpid(), "c", path, sizeof(path)), 0);
    std::string found = path;
    EXPECT_EQ(found.substr(found.rfind('/')), "/libc.so.6") << found;
    memset(path, 0, sizeof(path));
    ASSERT_EQ(resolve_binary_path("c", getpid(), path, sizeof(path)), 0);
    EXPECT_EQ(found, path);

    std::string err = captured_stderr_of(
        [&] { EXPECT_EQ(get_pid_lib_path(getpid(), "no_such_library", path, sizeof(path)), -1); });
    EXPECT_EQ(err, "Cannot find library no_such_library\n");
}

int find_in(const std::string &maps, const char *lib, char *path, size_t path_sz) {
    FILE *f = fmemopen(const_cast<char *>(maps.data()), maps.size(), "r");
    int ret = find_lib_path_in_maps(f, lib, path, path_sz);
    fclose(f);
    return ret;
}

TEST(LibPathTest, FileNameMustBeLibNameThenDashOrDot) {
    const std::string maps =
        "7f0000000000-7f0000001000 r-xp 00000000 fe:00 11 /usr/lib/libcrypto.so.3\n"
        "7f0000001000-7f0000002000 rw-p 00000000 00:00 0 \n"
        "7f0000002000-7f0000003000 r-xp 00000000 fe:00 12 /usr/lib/libpthread-2.31.so\n"
        "7f0000003000-7f0000004000 r-xp 00000000 fe:00 13 /opt/libc/notlib.so\n"
        "7f0000004000-7f0000005000 r-xp 00000000 fe:00 14 /lib/x86_64/libc-2.31.so\n"
        "7f0000005000-7f0000006000 r-xp 00000000 fe:00 15 /lib/libpthread.so.0\n";
    struct {
        const char *lib;
        const char *path;
    } cases[] = {
        {"c", "/lib/x86_64/libc-2.31.so"},
        {"pthread", "/usr/lib/libpthread-2.31.so"},
        {"crypto", "/usr/lib/libcrypto.so.3"},
        {"cryp", nullptr},
        {"pthread-2", "/usr/lib/libpthread-2.31.so"},
        {"m", nullptr},
    };
    for (const auto &c : cases) {
        char path[256] = {};
        int ret = find_in(maps, c.lib, path, sizeof(path));
        if (!c.path) {
            EXPECT_EQ(ret, -1) << c.lib;
            continue;
        }
        EXPECT_EQ(ret, 0) << c.lib;
        EXPECT_STREQ(path, c.path) << c.lib;
    }

    std::string only_pthread_so =
        "7f0000005000-7f0000006000 r-xp 00000000 fe:00 15 /lib/libpthread.so.0\n";
    char path[64];
    ASSERT_EQ(find_in(only_pthread_so, "pthread", path, sizeof(path)), 0);
    EXPECT_STREQ(path, "/lib/libpthread.so.0");
}

TEST(LibPathTest, NothingIsWrittenPastTheBuffer) {
    const std::string maps =
        "7f0000000000-7f0000001000 r-xp 00000000 fe:00 11 /a/rather/long/directory/libc.so.6\n"
        "7f0000002000-7f0000003000 r-xp 00000000 fe:00 12 /b/libc.so.6\n";
    char path[24];
    memset(path, 'u', sizeof(path));
    // The first match does not fit and is passed over; the second does.
    ASSERT_EQ(find_in(maps, "c", path, 13), 0);
    EXPECT_STREQ(path, "/b/libc.so.6");
    EXPECT_EQ(std::string(path + 13, sizeof(path) - 13), std::string(sizeof(path) - 13, 'u'));
    EXPECT_EQ(find_in(maps, "c", path, 12), -1);
}

TEST(LibPathTest, LongLinesAreNotReadFromTheirMiddle) {
    // A line longer than the read buffer whose tail looks like a maps line of its own, and one
    // whose path is cut by the buffer: neither may give a path.
    const std::string prefix = "7f0000000000-7f0000001000 r-xp 00000000 fe:00 11 /";
    std::string decoy = prefix + "x/libc.so.6";
    std::string long_line = prefix + std::string(1023 - prefix.size(), 'd') + decoy + "\n";
    // Cut by the buffer right after "libc.", which would still match.
    std::string cut_path = prefix + std::string(1023 - prefix.size() - 6, 'p') + "/libc.so.6\n";
    char path[2048];
    EXPECT_EQ(find_in(long_line + cut_path, "c", path, sizeof(path)), -1);
    ASSERT_EQ(find_in(long_line + cut_path + decoy + "\n", "c", path, sizeof(path)), 0);
    EXPECT_STREQ(path, "/x/libc.so.6");
}

TEST(ProgramSearchTest, SearchesPathInOrderForExecutableRegularFiles) {
    scratch_dir first, second, third;
    make_executable(first, "tool", 0644);                 // not executable
    std::filesystem::create_directories(first / "other"); // a directory, not a file
    std::string tool = make_executable(second, "tool");
    make_executable(third, "tool");
    std::string other = make_executable(third, "other");
    std::string odd = make_executable(second, "odd name;$(touch ran)|*");

    std::string search =
        first.path.string() + "::" + second.path.string() + ":" + third.path.string();
    path_override env(search.c_str());
    char path[PATH_MAX];
    ASSERT_EQ(resolve_binary_path("tool", 0, path, sizeof(path)), 0);
    EXPECT_EQ(path, tool);
    ASSERT_EQ(resolve_binary_path("other", 0, path, sizeof(path)), 0);
    EXPECT_EQ(path, other);

    // Names are looked for literally; nothing is run.
    std::string odd_name = odd.substr(second.path.string().size() + 1);
    ASSERT_EQ(resolve_binary_path(odd_name.c_str(), 0, path, sizeof(path)), 0);
    EXPECT_EQ(path, odd);
    std::string err = captured_stderr_of(
        [&] { EXPECT_EQ(resolve_binary_path("missing;touch ran", 0, path, sizeof(path)), -1); });
    EXPECT_EQ(err, "Can't find missing;touch ran (Need a PID if this is a library)\n");
    EXPECT_NE(access("ran", F_OK), 0);

    // A result that does not fit the buffer is not found.
    testing::internal::CaptureStderr();
    EXPECT_EQ(resolve_binary_path("tool", 0, path, tool.size()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(resolve_binary_path("tool", 0, path, tool.size() + 1), 0);
}

TEST(ProgramSearchTest, NamesWithASlashArePaths) {
    scratch_dir dir;
    std::string tool = make_executable(dir, "tool");
    std::string plain = make_executable(dir, "plain", 0644);
    path_override env("");
    char path[PATH_MAX];
    ASSERT_EQ(resolve_binary_path(tool.c_str(), 0, path, sizeof(path)), 0);
    EXPECT_EQ(path, tool);
    testing::internal::CaptureStderr();
    EXPECT_EQ(resolve_binary_path(plain.c_str(), 0, path, sizeof(path)), -1);
    EXPECT_EQ(resolve_binary_path(dir.path.c_str(), 0, path, sizeof(path)), -1);
    EXPECT_EQ(resolve_binary_path("tool", 0, path, sizeof(path)), -1);
    testing::internal::GetCapturedStderr();
}

TEST(ProgramSearchTest, UnsetPathFindsNothing) {
    char path[PATH_MAX];
    EXPECT_FALSE(find_program_in_path("sh", nullptr, path, sizeof(path)));
    EXPECT_TRUE(find_program_in_path("sh", "/no/such/dir:/usr/bin:/bin", path, sizeof(path)));
    EXPECT_STREQ(path, "/usr/bin/sh");
}

// The descriptor number the next open would get: equal before and after a call that must
// leave no descriptor open.
int next_descriptor() {
    int fd = dup(0);
    close(fd);
    return fd;
}

TEST(OpenElfTest, OpensElfFilesAndRefusesEverythingElse) {
    scratch_dir dir;
    int fd = -1;
    Elf *e = open_elf(elf_fixture("libmarked.so").c_str(), &fd);
    ASSERT_NE(e, nullptr);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(elf_kind(e), ELF_K_ELF);
    close_elf(e, fd);
    close_elf(nullptr, -1);

    std::string text = dir.write("text", "just text\n");
    std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct {
        std::string path;
        std::string message;
    } cases[] = {
        {text, "elf kind 0 is not ELF_K_ELF\n"},
        {elf_fixture("libmarked.a"), "elf kind 1 is not ELF_K_ELF\n"},
        {(dir / "missing").string(), "Could not open " + dir.path.string() + "/missing\n"},
        {dir.path.string(), "Could not open " + dir.path.string() + "\n"},
        {fifo, "Could not open " + fifo + "\n"},
    };
    for (const auto &c : cases) {
        int before = next_descriptor();
        fd = -7;
        std::string err =
            captured_stderr_of([&] { EXPECT_EQ(open_elf(c.path.c_str(), &fd), nullptr); });
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(fd, -7) << c.path;
        EXPECT_EQ(next_descriptor(), before) << c.path;
    }
}

TEST(OpenElfTest, ByDescriptor) {
    scratch_dir dir;
    int fd = open(elf_fixture("marked_pie").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Elf *e = open_elf_by_fd(fd);
    ASSERT_NE(e, nullptr);
    close_elf(e, fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);

    fd = open(dir.write("text", "just text\n").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string err = captured_stderr_of([&] { EXPECT_EQ(open_elf_by_fd(fd), nullptr); });
    EXPECT_EQ(err, "elf kind 0 is not ELF_K_ELF\n");
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// Whether the file holds the marker bytes at the offset.
bool marker_at(const std::string &file, int64_t offset) {
    std::string bytes = test_support::read_file(file);
    return offset >= 0 && (size_t)offset + trace_test::marker.size() <= bytes.size() &&
           bytes.compare((size_t)offset, trace_test::marker.size(), trace_test::marker) == 0;
}

TEST(FuncOffsetTest, OffsetsPointAtTheFunctionInTheFile) {
    for (const char *fixture : {"marked_pie", "marked_nopie", "libmarked.so"}) {
        std::string file = elf_fixture(fixture);
        int64_t offset = get_elf_func_offset(file.c_str(), "marked_func");
        EXPECT_TRUE(marker_at(file, offset)) << fixture << " offset " << offset;
        EXPECT_EQ(get_elf_func_offset(file.c_str(), "fixture_data"), -1) << fixture;
        EXPECT_EQ(get_elf_func_offset(file.c_str(), "no_such_function"), -1) << fixture;
        EXPECT_GT(get_elf_func_offset(file.c_str(), "alias_beta"), offset) << fixture;
    }
    unsigned long nopie_value = trace_test::nm_value("marked_nopie", "marked_func");
    EXPECT_NE(get_elf_func_offset(elf_fixture("marked_nopie").c_str(), "marked_func"),
              (int64_t)nopie_value);
    // A position-independent executable keeps addresses and file offsets equal.
    EXPECT_EQ(get_elf_func_offset(elf_fixture("marked_pie").c_str(), "marked_func"),
              (int64_t)trace_test::nm_value("marked_pie", "marked_func"));
}

extern "C" __attribute__((noinline, used)) int uprobe_test_target(int x) {
    asm volatile("" ::: "memory");
    return x * 7 + 5;
}

TEST(FuncOffsetTest, OffsetInTheTestProcessMatchesItsCode) {
    ASSERT_EQ(uprobe_test_target(1), 12);
    char exe[PATH_MAX];
    ASSERT_EQ(get_pid_binary_path(getpid(), exe, sizeof(exe)), 0);
    int64_t offset = get_elf_func_offset(exe, "uprobe_test_target");
    ASSERT_GT(offset, 0);
    std::string bytes = test_support::read_file(exe);
    ASSERT_LE((size_t)offset + 16, bytes.size());
    EXPECT_EQ(memcmp(bytes.data() + offset, (const void *)&uprobe_test_target, 16), 0);
}

TEST(FuncOffsetTest, RelocatableObjectGivesTheSymbolValue) {
    // An object file has no load segments: the value is the answer (its offset in .text).
    std::string object = elf_fixture("marked.o");
    EXPECT_EQ(get_elf_func_offset(object.c_str(), "marked_func"), 0);
    // movabs with a 64-bit immediate (10 bytes) and ret come first.
    EXPECT_EQ(get_elf_func_offset(object.c_str(), "alias_beta"), 11);
    EXPECT_EQ(get_elf_func_offset(object.c_str(), "fixture_data"), -1);
}

TEST(FuncOffsetTest, SegmentBoundsDoNotWrap) {
    scratch_dir dir;
    std::string lib = elf_fixture("libmarked.so");
    const unsigned long value = trace_test::nm_value("libmarked.so", "marked_func");
    const int64_t intact = get_elf_func_offset(lib.c_str(), "marked_func");
    ASSERT_GT(intact, 0);

    // A segment size so large that its end wraps still holds every value above its start.
    std::string image = test_support::read_file(lib);
    Elf64_Phdr *segment = trace_test::exec_segment(image, value);
    segment->p_memsz = ~0ull;
    EXPECT_EQ(get_elf_func_offset(dir.write("huge.so", image).c_str(), "marked_func"), intact);
    // A segment that starts above the function never holds it, however far it reaches.
    segment->p_vaddr = value + 1;
    EXPECT_EQ(get_elf_func_offset(dir.write("above.so", image).c_str(), "marked_func"), -1);
}

TEST(FuncOffsetTest, NonElfFileGivesMinusOne) {
    scratch_dir dir;
    std::string text = dir.write("text", "just text\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_elf_func_offset(text.c_str(), "main"), -1);
    EXPECT_EQ(get_elf_func_offset((dir / "missing").string().c_str(), "main"), -1);
    testing::internal::GetCapturedStderr();
}

} // namespace
