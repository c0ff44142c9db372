// Writes the harnesses' seed corpora from the main build's fixtures: every generated package
// whole, its metadata, its metadata with option words, the BTF of its object with records for
// the export set-up, the ELF fixtures, the WebAssembly modules of the tests, and texts of the
// other readers. Inputs that once broke a reader are written too, so that every run tries them
// again.
//
//   make_seeds <fixture dir> <output dir> [<directory of WebAssembly modules>...]
#include "korvana_bpf.hpp"

#include <bpf/btf.h>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path out_root;

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_seed(const std::string &harness, const std::string &name, const std::string &bytes) {
    fs::create_directories(out_root / harness);
    std::ofstream out(out_root / harness / name, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

std::vector<unsigned char> object_of(const json &package) {
    std::vector<unsigned char> compressed =
        korvana::base64_decode(package["bpf_object"].get<std::string>());
    std::vector<unsigned char> object(package["bpf_object_size"].get<std::size_t>());
    uLongf length = object.size();
    if (uncompress(object.data(), &length, compressed.data(), compressed.size()) != Z_OK)
        throw std::runtime_error("cannot inflate a fixture's object");
    return object;
}

// The ".BTF" section of a fixture object (a well-formed ELF file the build made).
std::string btf_of(const std::vector<unsigned char> &object) {
    auto field = [&](std::size_t at, std::size_t width) {
        std::uint64_t value = 0;
        std::memcpy(&value, object.data() + at, width);
        return value;
    };
    std::uint64_t table = field(0x28, 8);
    std::uint64_t count = field(0x3c, 2);
    std::uint64_t names = field(table + field(0x3e, 2) * 64 + 0x18, 8);
    for (std::uint64_t i = 0; i < count; i++) {
        std::uint64_t header = table + i * 64;
        const char *name = reinterpret_cast<const char *>(object.data() + names + field(header, 4));
        if (std::string(name) == ".BTF")
            return std::string(
                reinterpret_cast<const char *>(object.data() + field(header + 0x18, 8)),
                field(header + 0x20, 8));
    }
    throw std::runtime_error("a fixture object without BTF");
}

std::string u32_bytes(std::uint32_t value) {
    return std::string(reinterpret_cast<const char *>(&value), sizeof(value));
}

void package_seeds(const fs::path &file) {
    std::string name = file.stem().string();
    std::string text = read_file(file);
    json package = json::parse(text);
    std::string meta = package["meta"].dump();
    write_seed("package_open", name + ".json", std::string(1, '\0') + text);
    std::vector<unsigned char> object = object_of(package);
    write_seed("package_open", name + "-object",
               "\x01" + meta + std::string(1, '\0') + std::string(object.begin(), object.end()));
    write_seed("meta", name + ".json", meta);

    std::string words = std::string(1, '\0') + "-v";
    for (const auto &section : package["meta"]["bpf_skel"]["data_sections"])
        for (const auto &variable : section["variables"])
            words += std::string(1, '\0') + "--" + variable["name"].get<std::string>() +
                     std::string(1, '\0') + "7";
    write_seed("arg_parser", name, meta + words);
    write_seed("arg_parser", name + "-help", meta + std::string(1, '\0') + "--help");

    std::string btf = btf_of(object);
    std::string records;
    for (int i = 0; i < 96; i++)
        records += static_cast<char>(i * 37 + 1);
    // Output formats (bits 0-1), sampled (bit 2), histogram kind (bit 3), structure (bits 3-).
    for (unsigned control : {0u, 1u, 2u, 8u, 17u, 5u, 13u, 6u}) {
        // Type id 1 is usually an integer in clang's output: a plausible map key.
        write_seed("export", name + "-" + std::to_string(control),
                   u32_bytes(static_cast<std::uint32_t>(btf.size())) + btf +
                       static_cast<char>(control) + u32_bytes(1) + records);
    }
}

void text_seeds(const fs::path &fixture_dir) {
    write_seed("config", "full.json",
               R"({"run_selected":"client","server_host":"127.0.0.1",)"
               R"("server_port":9000,"exit_after":3,"enabled_trackers":[)"
               R"({"url":"a.json","args":["a.json","-v"],)"
               R"("program_data_buffer":[123,125]}]})");
    write_seed("config", "partial.json",
               R"({"enabled_trackers":[{"url":5},{}],"server_port":1.5})");
    write_seed("config", "trailing.json", "{} {\"x\":1}");

    for (const char *elf : {"marked_pie", "marked_nopie", "libmarked.so", "marked.o"})
        write_seed("trace_helpers", std::string("elf-") + elf,
                   std::string(1, '\0') + read_file(fixture_dir / "elf" / elf));
    write_seed("trace_helpers", "maps",
               "\x01"
               "55d4c2a00000-55d4c2a28000 r-xp 00000000 08:01 1234 /usr/bin/cat\n"
               "7f0c1e200000-7f0c1e228000 r-xp 00028000 08:01 5678 "
               "/usr/lib/x86_64-linux-gnu/libc.so.6\n"
               "7ffd1c5f1000-7ffd1c5f3000 r-xp 00000000 00:00 0 [vdso]\n");
    write_seed("trace_helpers", "kallsyms",
               "\x02"
               "ffffffff81000000 T _stext\nffffffff81000010 t helper [mod]\n"
               "ffffffff81000020 D data\n");
    write_seed("trace_helpers", "partitions",
               "\x02"
               "major minor  #blocks  name\n\n   8        0   10485760 sda\n"
               "   8        1   10484736 sda1\n");
}

// The WebAssembly modules that the main tree's tests build.
void module_seeds(const fs::path &module_dir) {
    for (const auto &entry : fs::directory_iterator(module_dir))
        if (entry.path().extension() == ".wasm")
            write_seed("wasm_host", entry.path().filename().string(), read_file(entry.path()));
}

// Inputs that broke a reader once.
void regression_seeds(const std::string &meta) {
    // A memory64 limit of eleven LEB128 bytes, which shifted past 64 bits.
    write_seed("wasm_host", "long-leb",
               std::string("\0asm\x01\0\0\0\x05\x0d\x01\x04", 12) + std::string(10, '\x80') +
                   std::string(1, '\0'));
    // Nesting that overflowed the stack when a parsed document was copied or printed.
    for (std::size_t levels : {5'000, 90'000}) {
        std::string deep = nested(levels);
        std::string tag = std::to_string(levels);
        write_seed("meta", "deep-" + tag, R"({"bpf_skel":{"obj_name":"x","doc":)" + deep + "}}");
        write_seed("package_open", "deep-" + tag,
                   std::string(1, '\0') + R"({"meta":)" + deep + "}");
        write_seed("arg_parser", "deep-" + tag,
                   R"({"bpf_skel":{"doc":)" + deep + "}}" + std::string(1, '\0') + "-v");
        write_seed("arg_parser", "deep-word-" + tag,
                   meta + std::string(1, '\0') + "--target_pid" + std::string(1, '\0') + deep);
        write_seed("config", "deep-" + tag, R"({"enabled_trackers":[{"args":)" + deep + "}]}");
    }

    // A sampled value whose column is an anonymous struct ending in a void member: libbpf's
    // dumper padded its tail by the struct's alignment, 0, and divided by it.
    std::unique_ptr<btf, void (*)(btf *)> types(btf__new_empty(), btf__free);
    int int_id = btf__add_int(types.get(), "int", 4, BTF_INT_SIGNED);
    int anonymous = btf__add_struct(types.get(), "", 8);
    btf__add_field(types.get(), "a", int_id, 0, 0);
    btf__add_field(types.get(), "b", 0, 32, 0);
    btf__add_struct(types.get(), "value", 8);
    btf__add_field(types.get(), "inner", anonymous, 0, 0);
    std::uint32_t size = 0;
    const char *raw = static_cast<const char *>(btf__raw_data(types.get(), &size));
    if (!raw || anonymous < 0)
        throw std::runtime_error("cannot write the BTF of a seed");
    // Plain text, sampled as a log2 histogram, the second struct; the key is the int.
    write_seed("export", "void-member-padding",
               u32_bytes(size) + std::string(raw, size) + static_cast<char>(1 << 3 | 4) +
                   u32_bytes(static_cast<std::uint32_t>(int_id)) + std::string(16, '\1'));
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::cerr << "usage: make_seeds <fixture dir> <output dir> [<module dir>...]" << std::endl;
        return 2;
    }
    try {
        fs::path fixture_dir = argv[1];
        out_root = argv[2];
        fs::remove_all(out_root);
        std::string some_meta;
        for (const auto &entry : fs::directory_iterator(fixture_dir)) {
            if (entry.path().extension() != ".json")
                continue;
            package_seeds(entry.path());
            if (entry.path().stem() == "ringbuf_events")
                some_meta = json::parse(read_file(entry.path()))["meta"].dump();
        }
        text_seeds(fixture_dir);
        for (int i = 3; i < argc; i++)
            module_seeds(argv[i]);
        regression_seeds(some_meta);
    } catch (const std::exception &e) {
        std::cerr << "make_seeds: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
