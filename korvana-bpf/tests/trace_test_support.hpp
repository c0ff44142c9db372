// The ELF fixtures of the tracing helper tests and a mount namespace of their own.
#ifndef KORVANA_TESTS_TRACE_TEST_SUPPORT_HPP
#define KORVANA_TESTS_TRACE_TEST_SUPPORT_HPP

#include "test_support.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace trace_test {

inline std::string elf_fixture(const std::string &name) {
    return std::string(ELF_FIXTURE_DIR) + "/" + name;
}

// A symbol's value as nm listed it when the fixture was built.
inline unsigned long nm_value(const std::string &fixture, const std::string &symbol) {
    std::istringstream listing(test_support::read_file(elf_fixture(fixture) + ".nm"));
    std::string value, type, name;
    while (listing >> value >> type >> name) {
        if (name == symbol)
            return std::stoul(value, nullptr, 16);
    }
    throw std::runtime_error(symbol + " not in the listing of " + fixture);
}

// The executable load segment that holds value, in a 64-bit ELF image held in memory.
inline Elf64_Phdr *exec_segment(std::string &image, unsigned long value) {
    auto *ehdr = reinterpret_cast<Elf64_Ehdr *>(image.data());
    auto *phdrs = reinterpret_cast<Elf64_Phdr *>(image.data() + ehdr->e_phoff);
    for (int i = 0; i < ehdr->e_phnum; i++) {
        if (phdrs[i].p_type == PT_LOAD && (phdrs[i].p_flags & PF_X) && phdrs[i].p_vaddr <= value &&
            value - phdrs[i].p_vaddr < phdrs[i].p_memsz)
            return &phdrs[i];
    }
    throw std::runtime_error("no executable segment holds the value");
}

// What a body run in a mount namespace of its own wrote to its output and to standard error.
struct namespace_run {
    std::string out;
    std::string err;
};

// Runs body in a child process with a mount namespace of its own whose mounts are all private,
// so that what it mounts and unmounts there never reaches the machine's mounts, which other
// tests use at the same time. body writes its findings to the stream it is given; it may throw
// std::runtime_error when it cannot set the namespace up, and the run then fails with the text.
inline namespace_run in_mount_namespace(const std::function<void(FILE *out)> &body) {
    test_support::scratch_dir dir;
    std::string out_path = (dir / "out").string();
    std::string err_path = (dir / "err").string();
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        FILE *out = fopen(out_path.c_str(), "w");
        FILE *err = freopen(err_path.c_str(), "w", stderr);
        if (!out || !err)
            _exit(2);
        int status = 0;
        try {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                throw std::runtime_error("cannot make a private mount namespace");
            body(out);
        } catch (const std::exception &e) {
            fprintf(out, "setup failed: %s\n", e.what());
            status = 1;
        }
        fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 2)
        throw std::runtime_error("the namespace's process did not finish");
    return {test_support::read_file(out_path), test_support::read_file(err_path)};
}

// Mounts what the flags say on target in the calling process's namespace; throws on failure.
inline void mount_or_throw(const std::string &source, const std::string &target, const char *type,
                           unsigned long flags) {
    if (mount(source.c_str(), target.c_str(), type, flags, nullptr) != 0)
        throw std::runtime_error("cannot mount " + source + " on " + target + ": " +
                                 strerror(errno));
}

// The bytes that start marked_func in every fixture: movabs $0x1122334455667788, %rax.
inline const std::string marker = "\x48\xb8\x88\x77\x66\x55\x44\x33\x22\x11";

} // namespace trace_test

#endif
