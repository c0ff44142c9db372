// What the tests of every component share: a scratch directory that goes with its contents, and
// whole files written and read.
#ifndef TOLVA_TEST_SUPPORT_HPP
#define TOLVA_TEST_SUPPORT_HPP

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

// Writes `content` to `file`, making the directories above it.
inline void write_file(const fs::path &file, const std::string &content) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
}

// The file's bytes; a file that cannot be opened throws, so that it never reads as empty.
inline std::string read_file(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A directory of its own under /tmp, removed with everything in it.
class scratch_dir {
public:
    scratch_dir() {
        char name[] = "/tmp/tolva-test-XXXXXX";
        if (!mkdtemp(name))
            throw std::runtime_error("mkdtemp failed");
        path = name;
    }
    ~scratch_dir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    fs::path operator/(const std::string &name) const { return path / name; }

    // Writes a file under the directory and returns its path.
    std::string write(const std::string &name, const std::string &content) const {
        fs::path file = path / name;
        write_file(file, content);
        return file.string();
    }

    fs::path path;
};

} // namespace test_support

#endif
