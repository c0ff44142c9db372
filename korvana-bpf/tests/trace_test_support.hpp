// Scratch directories, small files and the ELF fixtures of the tracing helper tests.
#ifndef KORVANA_TESTS_TRACE_TEST_SUPPORT_HPP
#define KORVANA_TESTS_TRACE_TEST_SUPPORT_HPP

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace trace_test {

class scratch_dir {
public:
    scratch_dir() {
        char pattern[] = "/tmp/trace_test_XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~scratch_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }

    // Writes a file under the directory and returns its path.
    std::string write(const std::string &name, const std::string &content) const {
        std::string file = path_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream out(file, std::ios::binary);
        out << content;
        return file;
    }

private:
    std::string path_;
};

inline std::string read_file(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string elf_fixture(const std::string &name) {
    return std::string(ELF_FIXTURE_DIR) + "/" + name;
}

// A symbol's value as nm listed it when the fixture was built.
inline unsigned long nm_value(const std::string &fixture, const std::string &symbol) {
    std::istringstream listing(read_file(elf_fixture(fixture) + ".nm"));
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

// The bytes that start marked_func in every fixture: movabs $0x1122334455667788, %rax.
inline const std::string marker = "\x48\xb8\x88\x77\x66\x55\x44\x33\x22\x11";

} // namespace trace_test

#endif
