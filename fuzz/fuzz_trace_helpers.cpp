// The tracing helpers' file readers. The first byte picks one: an ELF file (function offsets
// and the symbol table of a mapped file), a process's maps file, or the kernel symbol and
// partition tables.
#include "quiet.hpp"

#include "tracing/trace_helpers.h"
#include "tracing/trace_helpers_internal.h"
#include "tracing/uprobe_helpers.h"
#include "tracing/uprobe_helpers_internal.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string elf_path;
std::string text_path;

void write_file(const std::string &path, const std::uint8_t *data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet();
    std::string stem = "/tmp/tolva-fuzz-trace-" + std::to_string(::getpid());
    elf_path = stem + ".elf";
    text_path = stem + ".txt";
    std::atexit([] {
        ::unlink(elf_path.c_str());
        ::unlink(text_path.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    std::uint8_t mode = data[0] % 3;
    data++;
    size--;
    if (mode == 0) {
        write_file(elf_path, data, size);
        get_elf_func_offset(elf_path.c_str(), "marked_func");
        // The file mapped executable at 0x1000, as a process's maps would show it.
        std::string maps = "1000-9000 r-xp 00000000 08:01 1 " + elf_path + "\n";
        write_file(text_path, reinterpret_cast<const std::uint8_t *>(maps.data()), maps.size());
        if (struct syms *syms = syms__load_file(text_path.c_str())) {
            for (unsigned long address : {0x1000UL, 0x1100UL, 0x2000UL, 0x8fffUL})
                syms__map_addr(syms, address);
            syms__free(syms);
        }
    } else if (mode == 1) {
        // Only parsed: looking symbols up would open whatever files the text names.
        write_file(text_path, data, size);
        if (struct syms *syms = syms__load_file(text_path.c_str()))
            syms__free(syms);
        if (FILE *maps = fmemopen(const_cast<std::uint8_t *>(data), size, "r")) {
            char path[256];
            find_lib_path_in_maps(maps, "libc", path, sizeof(path));
            std::fclose(maps);
        }
    } else {
        write_file(text_path, data, size);
        if (struct ksyms *ksyms = ksyms__load_file(text_path.c_str())) {
            ksyms__map_addr(ksyms, 0xffffffff81000000UL);
            ksyms__get_symbol(ksyms, "_stext");
            ksyms__free(ksyms);
        }
        if (struct partitions *partitions = partitions__load_file(text_path.c_str())) {
            partitions__get_by_name(partitions, "sda");
            partitions__free(partitions);
        }
    }
    return 0;
}
