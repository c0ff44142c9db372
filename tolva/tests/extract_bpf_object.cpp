// extract_bpf_object: copies the BPF object that a program embeds in its data out to a file.
//
//   extract_bpf_object PROGRAM OUTPUT
//
// A tool built on a libbpf skeleton carries its BPF object as an ELF image inside its own
// data. The image is found by its magic, taken when it is a 64-bit little-endian ELF object for
// the BPF machine, and cut where its section-header table ends (a compiled object puts the
// table last). Exactly one such image must be there.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#ifndef EM_BPF
#define EM_BPF 247
#endif

namespace {

// The length of the BPF object whose ELF header starts at `image`, or 0 when there is none.
std::size_t bpf_object_length(const unsigned char *image, std::size_t available) {
    Elf64_Ehdr header;
    if (available < sizeof(header))
        return 0;
    std::memcpy(&header, image, sizeof(header));
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != EM_BPF || header.e_type != ET_REL ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0)
        return 0;
    unsigned long long end =
        header.e_shoff + static_cast<unsigned long long>(header.e_shnum) * header.e_shentsize;
    if (header.e_shoff < sizeof(header) || end > available)
        return 0;
    return static_cast<std::size_t>(end);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: extract_bpf_object PROGRAM OUTPUT\n";
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "extract_bpf_object: cannot read " << argv[1] << '\n';
        return 1;
    }
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};

    const unsigned char magic[] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
    std::vector<std::pair<std::size_t, std::size_t>> found;
    // The program's own ELF header is at offset 0: the search starts after it.
    for (std::size_t at = 1; at + sizeof(magic) <= bytes.size(); at++) {
        if (std::memcmp(&bytes[at], magic, sizeof(magic)) != 0)
            continue;
        if (std::size_t length = bpf_object_length(&bytes[at], bytes.size() - at)) {
            found.emplace_back(at, length);
            at += length - 1;
        }
    }
    if (found.size() != 1) {
        std::cerr << "extract_bpf_object: " << argv[1] << " embeds " << found.size()
                  << " BPF objects, not one\n";
        return 1;
    }

    std::string temporary = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(&bytes[found[0].first]),
                  static_cast<std::streamsize>(found[0].second));
        if (!out) {
            std::cerr << "extract_bpf_object: cannot write " << temporary << '\n';
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), argv[2]) != 0) {
        std::cerr << "extract_bpf_object: cannot rename " << temporary << '\n';
        return 1;
    }
    return 0;
}
