// Process symbol resolver: maps files written for the ELF fixtures, damaged copies of them,
// and the test process itself (its executable, libc, a library it opens, its vDSO).
#include "test_support.hpp"
#include "trace_test_support.hpp"
#include "tracing/trace_helpers.h"
#include "tracing/trace_helpers_internal.h"
#include "tracing/uprobe_helpers.h"

#include <bpf/libbpf.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using test_support::scratch_dir;
using trace_test::elf_fixture;
using trace_test::nm_value;

namespace {

// Routes unique_ptr cleanup to the resolver's C free function, so a failed ASSERT, which returns
// from the test early, still releases the table. unique_ptr skips the deleter for null, so a
// failed load needs no special handling.
struct syms_deleter {
    void operator()(syms *table) const { syms__free(table); }
};
using syms_ptr = std::unique_ptr<syms, syms_deleter>;

struct syms_cache_deleter {
    void operator()(syms_cache *cache) const { syms_cache__free(cache); }
};

// Builds one line in the layout of /proc/<pid>/maps. Just the numeric prefix passes through the
// fixed buffer; the path is appended as a string, so its length is not bound by the 256 bytes. An
// empty path leaves trailing spaces, which stands for an anonymous mapping.
std::string maps_line(unsigned long start, unsigned long end, const char *perm,
                      unsigned long file_off, const std::string &path) {
    char line[256];
    // Device and inode are the same on each line, so tests can tell files apart by path alone. The
    // offset is padded to eight digits: 0x1000 is written as 00001000.
    snprintf(line, sizeof(line), "%lx-%lx %s %08lx fe:00 1234                       ", start, end,
             perm, file_off);
    return line + path + "\n";
}

// Writes the text under the fixed name "maps" and hands it to the resolver. The addresses are
// invented and nothing is mapped there; what counts is the ELF file each path leads to. The result
// owns the table and is null when the load fails.
syms_ptr load_maps(const scratch_dir &dir, const std::string &text) {
    return syms_ptr(syms__load_file(dir.write("maps", text).c_str()));
}

TEST(SymsTest, FileBackedMappings) {
    // Neither a bracket nor a directory decides alone: "[stack:1234]" is refused while
    // "[anon:something]" passes, and "/dev/zero (deleted)" is refused while "/dev/null" passes.
    // "[vdso]" counts as file backed although no such path exists, because its image can be copied
    // out of memory.
    struct {
        const char *path;
        bool file_backed;
    } cases[] = {
        {"", false},
        {"//anon", false},
        {"/dev/zero (deleted)", false},
        {"/anon_hugepage (deleted)", false},
        {"[stack]", false},
        {"[stack:1234]", false},
        {"/SYSV00000000 (deleted)", false},
        {"[heap]", false},
        {"[vsyscall]", false},
        {"[uprobes]", false},
        {"[vdso]", true},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", true},
        {"/dev/null", true},
        {"[anon:something]", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_file_backed(c.path), c.file_backed) << c.path;
}

// Thirteen lines shrink to three files. The executable and the library each have two lines that
// share one entry, the vDSO adds the third, and entries keep the order in which their paths
// appear.
TEST(SymsTest, OnlyExecutableFileMappingsBecomeFiles) {
    scratch_dir dir;
    std::string exe = elf_fixture("marked_nopie");
    std::string lib = elf_fixture("libmarked.so");
    std::string maps = maps_line(0x400000, 0x401000, "r--p", 0, exe) +
                       maps_line(0x401000, 0x402000, "r-xp", 0x1000, exe) +
                       maps_line(0x600000, 0x601000, "rwxp", 0, "[heap]") +
                       maps_line(0x602000, 0x603000, "r-xp", 0, "[stack]") +
                       maps_line(0x604000, 0x605000, "r-xp", 0, "/dev/zero (deleted)") +
                       maps_line(0x606000, 0x607000, "r-xs", 0, "/SYSV00001234 (deleted)") +
                       maps_line(0x608000, 0x609000, "r-xp", 0, "/anon_hugepage (deleted)") +
                       maps_line(0x60a000, 0x60b000, "r-xp", 0, "//anon") +
                       maps_line(0x60c000, 0x60d000, "rwxp", 0, "") +
                       maps_line(0x7f0000000000, 0x7f0000001000, "r-xp", 0x1000, lib) +
                       maps_line(0x7f0000010000, 0x7f0000011000, "r-xp", 0x2000, lib) +
                       maps_line(0xffffffffff600000, 0xffffffffff601000, "--xp", 0, "[vsyscall]") +
                       maps_line(0x7ffd00000000, 0x7ffd00002000, "r-xp", 0, "[vdso]");
    auto table = load_maps(dir, maps);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->dso_count, 3);

    // The read-only line at 0x400000 adds no range, so the single range is the executable one at
    // 0x401000 with its own file offset.
    const dso &exe_dso = table->dsos[0];
    EXPECT_EQ(exe_dso.name, exe);
    EXPECT_EQ(exe_dso.type, dso_type_exec);
    ASSERT_EQ(exe_dso.range_count, 1);
    EXPECT_EQ(exe_dso.ranges[0].start, 0x401000ul);
    EXPECT_EQ(exe_dso.ranges[0].file_off, 0x1000ul);

    // Two executable mappings of one path become two ranges of one file. Each keeps its own file
    // offset, since a lookup has to translate through the range that holds the address.
    const dso &lib_dso = table->dsos[1];
    EXPECT_EQ(lib_dso.name, lib);
    EXPECT_EQ(lib_dso.type, dso_type_dyn);
    ASSERT_EQ(lib_dso.range_count, 2);
    EXPECT_EQ(lib_dso.ranges[0].start, 0x7f0000000000ul);
    EXPECT_EQ(lib_dso.ranges[1].start, 0x7f0000010000ul);
    EXPECT_EQ(lib_dso.ranges[1].file_off, 0x2000ul);
    // If .text had equal address and file offset, a lookup that confused the two would still give
    // correct answers, and the shared-object tests would prove nothing.
    EXPECT_NE(lib_dso.text_addr, lib_dso.text_offset);

    EXPECT_STREQ(table->dsos[2].name, "[vdso]");
    EXPECT_EQ(table->dsos[2].type, dso_type_vdso);
}

TEST(SymsTest, ExecutableOffsetsAreAddresses) {
    scratch_dir dir;
    std::string exe = elf_fixture("marked_nopie");
    // The file offset of 0x1000 is there to be ignored. Treated like a shared object, an address A
    // would become A - 0x400000 + 0x1000 and miss the symbol; for a fixed-address executable A is
    // already the symbol address.
    auto table = load_maps(dir, maps_line(0x400000, 0x500000, "r-xp", 0x1000, exe));
    ASSERT_NE(table, nullptr);

    unsigned long func = nm_value("marked_nopie", "marked_func");
    char *name = nullptr;
    unsigned long offset = 0;
    // Three bytes in is still inside the 11-byte function (10 for the movabs, 1 for the ret). The
    // lookup must report the distance in found->offset while found->start stays at the function's
    // beginning.
    const sym *found = syms__map_addr_dso(table.get(), func + 3, &name, &offset);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->name, "marked_func");
    EXPECT_EQ(found->start, func);
    // The fixture's movabs with a 64-bit immediate and its ret.
    EXPECT_EQ(found->size, 11ul);
    EXPECT_EQ(found->offset, 3ul);
    EXPECT_EQ(name, exe);
    EXPECT_EQ(offset, func + 3);

    // Two names at one address: the one that sorts last.
    const sym *alias = syms__map_addr(table.get(), nm_value("marked_nopie", "alias_alpha"));
    ASSERT_NE(alias, nullptr);
    EXPECT_STREQ(alias->name, "alias_beta");
    EXPECT_EQ(alias->offset, 0ul);
}

TEST(SymsTest, SharedObjectOffsetsFollowTheTextSection) {
    // The library's .text lies at another address than its file offset, so the mapping's
    // start, its file offset and the section's address and offset all count.
    scratch_dir dir;
    std::string lib = elf_fixture("libmarked.so");
    const unsigned long start = 0x7f1234560000, end = 0x7f1234570000, file_off = 0x2000;
    auto table = load_maps(dir, maps_line(0x7f1234550000, 0x7f1234551000, "r--p", 0, lib) +
                                    maps_line(start, end, "r-xp", file_off, lib));
    ASSERT_NE(table, nullptr);

    // This helper gives a position in the file, not a symbol address, and -1 when it finds
    // nothing, hence the check before the value is used in address arithmetic.
    int64_t func_file_offset = get_elf_func_offset(lib.c_str(), "marked_func");
    ASSERT_GT(func_file_offset, 0);
    // A byte at file offset F is mapped at start + (F - file_off). With file_off 0x2000, offset
    // 0x2100 would sit at 0x7f1234560100.
    unsigned long addr = start - file_off + (unsigned long)func_file_offset;
    char *name = nullptr;
    unsigned long offset = 0;
    const sym *found = syms__map_addr_dso(table.get(), addr, &name, &offset);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->name, "marked_func");
    // The reported offset is in symbol-address terms: the file offset plus the difference between
    // .text's address and .text's file offset. It therefore equals the nm value and not
    // func_file_offset.
    EXPECT_EQ(offset, nm_value("libmarked.so", "marked_func"));
    EXPECT_EQ(name, lib);

    // Both bounds of a mapping are outside it.
    name = nullptr;
    // The name was cleared just before, so the next check shows that an address outside all ranges
    // leaves it untouched. That differs from an address in a known file without a matching symbol,
    // where the name is still filled in.
    EXPECT_EQ(syms__map_addr_dso(table.get(), start, &name, &offset), nullptr);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(syms__map_addr(table.get(), end), nullptr);
    EXPECT_EQ(syms__map_addr(table.get(), 0x1000), nullptr);
}

// One file that is not ELF must not cost the whole table. Its entry stays with type other, while
// the executable mapped after it resolves as usual.
TEST(SymsTest, UnreadableFilesStillReportTheirNameAndOffset) {
    scratch_dir dir;
    std::string text_file = dir.write("not_elf", "plain text, not an ELF file\n");
    std::string exe = elf_fixture("marked_nopie");
    // The complaint comes while the load determines the file's type, so the capture surrounds the
    // load and not the lookups.
    testing::internal::CaptureStderr();
    auto table = load_maps(dir, maps_line(0x10000000, 0x10001000, "r-xp", 0, text_file) +
                                    maps_line(0x400000, 0x500000, "r-xp", 0x1000, exe));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(table, nullptr);
    EXPECT_NE(err.find("elf kind 0 is not ELF_K_ELF"), std::string::npos) << err;
    EXPECT_EQ(table->dsos[0].type, dso_type_other);

    char *name = nullptr;
    unsigned long offset = 0;
    EXPECT_EQ(syms__map_addr_dso(table.get(), 0x10000010, &name, &offset), nullptr);
    EXPECT_EQ(name, text_file);
    // For type other there is no section to translate by, so the address itself is reported as the
    // offset.
    EXPECT_EQ(offset, 0x10000010ul);
    EXPECT_STREQ(syms__map_addr(table.get(), nm_value("marked_nopie", "marked_func"))->name,
                 "marked_func");
}

// Translating an address in a shared object needs .text's address and file offset. Without that
// section the file falls back to type other, and the failure stays with this one entry.
TEST(SymsTest, SharedObjectWithoutTextSectionFailsAlone) {
    scratch_dir dir;
    std::string no_text = elf_fixture("libmarked_notext.so");
    std::string exe = elf_fixture("marked_nopie");
    auto table = load_maps(dir, maps_line(0x7f0000010000, 0x7f0000020000, "r-xp", 0x2000, no_text) +
                                    maps_line(0x400000, 0x500000, "r-xp", 0x1000, exe));
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->dso_count, 2);
    EXPECT_EQ(table->dsos[0].type, dso_type_other);
    // The address corresponds to file offset 0x20b9 (0xb9 into a mapping that begins at 0x2000).
    // The answer has to be null rather than a name taken from an untranslated address.
    EXPECT_EQ(syms__map_addr(table.get(), 0x7f00000100b9), nullptr);
    EXPECT_STREQ(syms__map_addr(table.get(), nm_value("marked_nopie", "marked_func"))->name,
                 "marked_func");
}

TEST(SymsTest, MalformedMapsFailTheLoad) {
    scratch_dir dir;
    std::string exe = elf_fixture("marked_nopie");
    // A line that ends right after the inode number has seven fields.
    EXPECT_EQ(load_maps(dir, maps_line(0x400000, 0x500000, "r-xp", 0, exe) +
                                 "00600000-00601000 rw-p 00000000 00:00 0\n"),
              nullptr);
    EXPECT_EQ(load_maps(dir, "garbage line\n"), nullptr);
    EXPECT_EQ(syms__load_file((dir / "missing").string().c_str()), nullptr);

    // An empty maps file is not an error. The caller gets a usable table with no files, distinct
    // from the null that signals a failed load, and lookups in it find nothing.
    auto empty = load_maps(dir, "");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->dso_count, 0);
    EXPECT_EQ(syms__map_addr(empty.get(), 0x400000), nullptr);
}

TEST(SymsTest, FifoInMapsIsNotOpenedForReading) {
    // Opening a FIFO without a writer would block the load forever.
    scratch_dir dir;
    std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    auto table = load_maps(dir, maps_line(0x10000000, 0x10001000, "r-xp", 0, fifo));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->dsos[0].type, dso_type_other);
    EXPECT_EQ(syms__map_addr(table.get(), 0x10000010), nullptr);
    // Comparing the whole output shows that the FIFO is turned away once, at opening, and that no
    // later ELF step runs on it and adds a second message.
    EXPECT_EQ(err, "Could not open " + fifo + "\n");
}

// Descriptors open in this process: equal before and after work that must leave none open.
size_t open_descriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        count++;
    return count;
}

// Section headers of a 64-bit ELF image held in memory.
Elf64_Shdr *section_headers(std::string &image) {
    auto *ehdr = reinterpret_cast<Elf64_Ehdr *>(image.data());
    return reinterpret_cast<Elf64_Shdr *>(image.data() + ehdr->e_shoff);
}

// Visits both the full and the dynamic symbol table. Damaging one alone would let names still come
// from the intact other. The callback edits the header in place and must not resize the image,
// because the loop keeps pointers into its buffer.
void for_each_symbol_table(std::string &image, const std::function<void(Elf64_Shdr &)> &change) {
    auto *ehdr = reinterpret_cast<Elf64_Ehdr *>(image.data());
    Elf64_Shdr *shdrs = section_headers(image);
    for (int i = 0; i < ehdr->e_shnum; i++) {
        if (shdrs[i].sh_type == SHT_SYMTAB || shdrs[i].sh_type == SHT_DYNSYM)
            change(shdrs[i]);
    }
}

// Each kind of damage goes into its own copy of the library, and all copies are mapped by a single
// maps file. One load then has to survive all of them together, and a bad copy cannot hide behind
// a failed table.
TEST(SymsTest, DamagedElfFilesNeverCrashTheResolver) {
    scratch_dir dir;
    const std::string lib = test_support::read_file(elf_fixture("libmarked.so"));
    ASSERT_GT(lib.size(), 0x3000u);
    const unsigned long marked_value = nm_value("libmarked.so", "marked_func");

    // The cuts fall at telling places: 16 bytes leave just the identification, 64 leave exactly
    // the ELF header. The huge offsets are shifted right so that they stay positive as signed
    // 64-bit values: ~0ull >> 4 is 0x0fffffffffffffff, which a check for negative numbers would
    // let through.
    std::vector<std::pair<std::string, std::function<void(std::string &)>>> damage = {
        {"cut_16", [](std::string &i) { i.resize(16); }},
        {"cut_64", [](std::string &i) { i.resize(64); }},
        {"cut_half", [](std::string &i) { i.resize(i.size() / 2); }},
        {"cut_end", [](std::string &i) { i.resize(i.size() - 40); }},
        {"shoff_huge",
         [](std::string &i) { reinterpret_cast<Elf64_Ehdr *>(i.data())->e_shoff = ~0ull >> 4; }},
        {"shnum_huge",
         [](std::string &i) { reinterpret_cast<Elf64_Ehdr *>(i.data())->e_shnum = 0xfff0; }},
        {"shstrndx_bad",
         [](std::string &i) { reinterpret_cast<Elf64_Ehdr *>(i.data())->e_shstrndx = 0x7ff0; }},
        {"symtab_offset_huge",
         [](std::string &i) {
             for_each_symbol_table(i, [](Elf64_Shdr &s) { s.sh_offset = ~0ull >> 8; });
         }},
        {"symtab_size_huge",
         [](std::string &i) {
             for_each_symbol_table(i, [](Elf64_Shdr &s) { s.sh_size = ~0ull >> 8; });
         }},
        {"symtab_link_bad",
         [](std::string &i) { for_each_symbol_table(i, [](Elf64_Shdr &s) { s.sh_link = 999; }); }},
        {"symbol_names_bad",
         [](std::string &i) {
             // This damage is in the entries, not the table's header, so the table itself looks
             // valid. The image is captured because sh_offset has to be turned into a pointer
             // within it.
             for_each_symbol_table(i, [&i](Elf64_Shdr &s) {
                 auto *syms = reinterpret_cast<Elf64_Sym *>(i.data() + s.sh_offset);
                 // The entry count is the table's size over 24 bytes per Elf64_Sym, so 48 bytes
                 // hold two. Each entry gets a different name offset close to 4 GiB, far past the
                 // string table.
                 for (size_t n = 0; n < s.sh_size / sizeof(Elf64_Sym); n++)
                     syms[n].st_name = 0xfffffff0u - (unsigned)n;
             });
         }},
        {"odd_entsize",
         [](std::string &i) { for_each_symbol_table(i, [](Elf64_Shdr &s) { s.sh_entsize = 7; }); }},
        {"phoff_huge",
         [](std::string &i) { reinterpret_cast<Elf64_Ehdr *>(i.data())->e_phoff = ~0ull >> 4; }},
        {"phnum_huge",
         [](std::string &i) { reinterpret_cast<Elf64_Ehdr *>(i.data())->e_phnum = 0xfff0; }},
        {"segment_vaddr_huge",
         [marked_value](std::string &i) {
             // The address becomes 0xffffffffffffffef, so adding a segment size of 0x11 or more
             // wraps around to a low number. A range check that adds before comparing would be
             // fooled.
             trace_test::exec_segment(i, marked_value)->p_vaddr = ~0ull - 0x10;
         }},
        {"segment_memsz_huge",
         [marked_value](std::string &i) {
             // With the size at its maximum, p_vaddr + p_memsz wraps to p_vaddr - 1, which puts
             // the segment's end before its start.
             trace_test::exec_segment(i, marked_value)->p_memsz = ~0ull;
         }},
    };

    std::string maps;
    std::vector<std::string> paths;
    unsigned long start = 0x7f0000000000;
    for (auto &[name, change] : damage) {
        // Starts from the intact library each time, so damages do not add up and a failure points
        // to a single cause.
        std::string image = lib;
        change(image);
        paths.push_back(dir.write(name, image));
        // Copy i is mapped at 0x7f0000000000 + i * 0x100000 and is 0x10000 long. The gaps keep the
        // copies apart, and the checking loop below relies on the same stride to pair an address
        // with damage[i] and paths[i].
        maps += maps_line(start, start + 0x10000, "r-xp", 0x2000, paths.back());
        start += 0x100000;
    }

    // The intact library: .text lies 0xe000 above its file offset, mapped here from 0x2000.
    const int64_t marked_offset =
        get_elf_func_offset(elf_fixture("libmarked.so").c_str(), "marked_func");
    // Pins the 0xe000 that the lookups below use. If the fixture were linked differently, this
    // would fail first instead of the lookups quietly probing the wrong place.
    ASSERT_EQ((unsigned long)marked_offset, marked_value - 0xe000);

    const size_t descriptors = open_descriptors();
    testing::internal::CaptureStderr();
    auto table = load_maps(dir, maps);
    ASSERT_NE(table, nullptr);
    start = 0x7f0000000000;
    for (size_t i = 0; i < damage.size(); i++, start += 0x100000) {
        char *name = nullptr;
        unsigned long offset;
        // Nine probes spread over the mapping. They begin 0x10 inside it because the start address
        // itself does not belong to the range.
        for (unsigned long at = start + 0x10; at < start + 0x10000; at += 0x1f00)
            syms__map_addr_dso(table.get(), at, &name, &offset);
        // Damage may cost the symbols, never give a wrong one.
        const sym *hit = syms__map_addr(table.get(), start + marked_value - 0xe000 - 0x2000);
        if (hit) {
            EXPECT_STREQ(hit->name, "marked_func") << damage[i].first;
        }
        // A file whose symbols failed to load has been emptied of its ranges by the lookups above,
        // so the reported name is compared just where ranges remain.
        if (table->dsos[i].range_count > 0) {
            EXPECT_EQ(name, paths[i]) << damage[i].first;
        }
        // Two answers are acceptable: a refusal, or the offset of the intact file. Any other
        // number would make a caller attach a probe to the wrong instruction.
        int64_t offset_in_file = get_elf_func_offset(paths[i].c_str(), "marked_func");
        EXPECT_TRUE(offset_in_file == -1 || offset_in_file == marked_offset) << damage[i].first;
    }
    testing::internal::GetCapturedStderr();
    // The table goes before the count, so a descriptor that it holds open does not look like a
    // leak, and one that freeing forgets does.
    table.reset();
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(SymsTest, GarbledHeaderBytesNeverCrashTheReaders) {
    // Every byte of the ELF header, the program headers and the section headers inverted in
    // turn, and the file cut at every 256 bytes: each copy is read by the resolver and by the
    // offset search. Results may be anything; crashes, sanitizer reports and leaks may not.
    scratch_dir dir;
    const std::string lib = test_support::read_file(elf_fixture("libmarked.so"));
    const auto *ehdr = reinterpret_cast<const Elf64_Ehdr *>(lib.data());
    // Half-open byte ranges, taken from the intact header. They have to be computed before any
    // byte is inverted, since the counts and offsets come from the very bytes under attack by the
    // test.
    std::vector<std::pair<size_t, size_t>> regions = {
        {0, sizeof(Elf64_Ehdr)},
        {ehdr->e_phoff, ehdr->e_phoff + (size_t)ehdr->e_phnum * sizeof(Elf64_Phdr)},
        {ehdr->e_shoff, ehdr->e_shoff + (size_t)ehdr->e_shnum * sizeof(Elf64_Shdr)},
    };
    std::vector<std::string> variants;
    for (const auto &[from, to] : regions) {
        ASSERT_LE(to, lib.size());
        for (size_t at = from; at < to; at++) {
            variants.push_back(lib);
            // One byte per copy changes, for example 0x7f to 0x80, so the ELF header alone gives
            // 64 variants.
            variants.back()[at] = (char)~variants.back()[at];
        }
    }
    // Size 0 comes first, which covers the empty file.
    for (size_t size = 0; size < lib.size(); size += 256)
        variants.push_back(lib.substr(0, size));

    const unsigned long start = 0x7f0000000000;
    std::string garbled = (dir / "garbled.so").string();
    // The maps file holds just the path, so it is written once, before garbled.so exists. Each
    // round then replaces the library's content under that same path.
    std::string maps =
        dir.write("maps", maps_line(start, start + 0x20000, "r-xp", 0x2000, garbled));
    const size_t descriptors = open_descriptors();
    testing::internal::CaptureStderr();
    for (const std::string &variant : variants) {
        dir.write("garbled.so", variant);
        // Scoped to the round, so the table is freed before the next variant replaces the file.
        // Null is an acceptable outcome here.
        syms_ptr table(syms__load_file(maps.c_str()));
        if (table) {
            char *name = nullptr;
            unsigned long offset;
            for (unsigned long at = start + 0x10; at < start + 0x20000; at += 0x3f00)
                syms__map_addr_dso(table.get(), at, &name, &offset);
        }
        get_elf_func_offset(garbled.c_str(), "marked_func");
        // A name that matches nothing cannot end the search early, so the reader has to go through
        // whatever tables the garbled headers describe.
        get_elf_func_offset(garbled.c_str(), "no_such_function");
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(SymsTest, FailedSymbolLoadEmptiesTheFile) {
    scratch_dir dir;
    std::string image = test_support::read_file(elf_fixture("libmarked.so"));
    // With an entry size of zero, the number of entries, size over entry size, cannot be computed.
    for_each_symbol_table(image, [](Elf64_Shdr &s) { s.sh_entsize = 0; });
    std::string broken = dir.write("libbroken.so", image);
    auto table = load_maps(dir, maps_line(0x7f0000010000, 0x7f0000020000, "r-xp", 0x2000, broken));
    ASSERT_NE(table, nullptr);
    // The load succeeds because .text is intact. Symbols are read at the first lookup, so that is
    // where the damage comes to light.
    ASSERT_EQ(table->dsos[0].type, dso_type_dyn);

    char *name = nullptr;
    unsigned long offset = 0;
    EXPECT_EQ(syms__map_addr_dso(table.get(), 0x7f0000010100, &name, &offset), nullptr);
    // This first lookup finds the range before it tries the symbols, so the file's name is still
    // reported. Afterwards the ranges are gone, and the same address belongs to no file.
    EXPECT_EQ(name, broken);
    EXPECT_EQ(table->dsos[0].range_count, 0);
    EXPECT_EQ(table->dsos[0].symbols, nullptr);
    // The emptied file matches nothing any more, and its name stays valid for the caller.
    name = nullptr;
    EXPECT_EQ(syms__map_addr_dso(table.get(), 0x7f0000010100, &name, &offset), nullptr);
    EXPECT_EQ(name, nullptr);
    EXPECT_STREQ(table->dsos[0].name, broken.c_str());
}

TEST(SymsTest, SymbolsEndWhereTheirSizeSays) {
    // Gaps that no symbol covers after sized_first, sized_outer and sized_last; sized_inner
    // nested in sized_outer; unsized_func without a size.
    scratch_dir dir;
    std::string exe = elf_fixture("sized_nopie");
    auto table = load_maps(dir, maps_line(0x400000, 0x500000, "r-xp", 0x1000, exe));
    ASSERT_NE(table, nullptr);
    auto at = [](const char *symbol) { return nm_value("sized_nopie", symbol); };
    // The cases follow from the sizes in the fixture: sized_first has 3 bytes, so +2 is inside and
    // +3 is not. sized_inner starts 4 bytes into the 8-byte sized_outer and is 2 long, so the
    // address just after it belongs to sized_outer at offset 6.
    struct {
        unsigned long addr;
        const char *name;
        unsigned long offset;
    } cases[] = {
        {at("sized_first"), "sized_first", 0},
        {at("sized_first") + 2, "sized_first", 2},
        {at("sized_first") + 3, nullptr, 0},
        {at("sized_first") + 10, nullptr, 0},
        {at("sized_outer") + 3, "sized_outer", 3},
        {at("sized_inner") + 1, "sized_inner", 1},
        {at("sized_inner") + 2, "sized_outer", 6},
        {at("sized_outer") + 8, nullptr, 0},
        {at("unsized_func") + 12, "unsized_func", 12},
        {at("sized_last"), "sized_last", 0},
        {at("sized_last") + 1, nullptr, 0},
    };
    for (const auto &c : cases) {
        char *name = nullptr;
        unsigned long offset = 0;
        const sym *found = syms__map_addr_dso(table.get(), c.addr, &name, &offset);
        // The file and the offset in it are known whether or not a symbol holds the address.
        EXPECT_EQ(name, exe);
        // The fixture is a fixed-address executable, so the offset in the file's terms is the
        // address unchanged.
        EXPECT_EQ(offset, c.addr);
        if (!c.name) {
            // The message is evaluated just when the comparison fails, which means found is not
            // null there and can be dereferenced.
            EXPECT_EQ(found, nullptr) << std::hex << c.addr << " " << found->name;
            continue;
        }
        ASSERT_NE(found, nullptr) << std::hex << c.addr;
        EXPECT_STREQ(found->name, c.name) << std::hex << c.addr;
        EXPECT_EQ(found->offset, c.offset) << std::hex << c.addr;
    }
}

TEST(SymsTest, SymbolSearchEdges) {
    // The names lie in alphabetical order, so ordering them by text and ordering them by pointer
    // give the same result.
    char names[] = "a_wide\0alias_alpha\0alias_beta\0b_short\0inner\0label\0last\0outer\0tiny\0"
                   "top\0top_inner";
    auto name = [&names](const char *wanted) {
        // Steps from string to string over each terminator. The array's size includes the last
        // terminator, so the walk ends exactly at the end and visits no empty string.
        for (const char *n = names; n < names + sizeof(names); n += strlen(n) + 1) {
            if (strcmp(n, wanted) == 0)
                return n;
        }
        // A misspelled name in the tables below stops the test here instead of passing a null name
        // into the sort.
        throw std::runtime_error(wanted);
    };
    // Out of order: the index sorts them.
    sym symbols[] = {
        {name("last"), 0x600, 0x10, 0},
        {name("outer"), 0x100, 0x100, 0},
        {name("inner"), 0x120, 0x10, 0},
        {name("label"), 0x140, 0, 0},
        {name("alias_beta"), 0x300, 0, 0},
        {name("alias_alpha"), 0x300, 0, 0},
        {name("tiny"), 0x400, 1, 0},
        {name("b_short"), 0x500, 4, 0},
        {name("a_wide"), 0x500, 0x20, 0},
        // A size past the top of the address space ends there.
        {name("top"), ~0ul - 0xff, 0x1000, 0},
        {name("top_inner"), ~0ul - 0xef, 0x10, 0},
    };
    // Assembled by hand so that the search can be tested without an ELF file or a maps file.
    // Symbols and names live on the stack, so this object must not go through the resolver's own
    // free function.
    dso file{};
    file.type = dso_type_other;
    file.symbols = symbols;
    file.sym_count = sizeof(symbols) / sizeof(symbols[0]);
    file.sym_capacity = file.sym_count;
    // Sorts the caller's array in place, as the next check shows: outer, second in the source, has
    // the lowest address and moves to index 0. Searching relies on this step having run.
    ASSERT_EQ(dso__index_symbols(&file), 0);
    EXPECT_STREQ(symbols[0].name, "outer");

    // Worked examples: label at 0x140 has no size and reaches to 0x300, so 0x2ff is 0x1bf into it.
    // b_short covers 0x500 to 0x503, so 0x504 falls to a_wide. top starts at 0xffffffffffffff00;
    // adding its size 0x1000 would wrap to 0xf00, so its end is held at the top of the address
    // space and the last address is 0xff into it.
    struct {
        unsigned long offset;
        const char *name;
        unsigned long in_symbol;
    } cases[] = {
        {0xff, nullptr, 0},
        {0x100, "outer", 0},
        {0x125, "inner", 5},
        // Past a nested symbol, in the one around it.
        {0x130, "outer", 0x30},
        // Without a size, a symbol reaches up to the next one.
        {0x140, "label", 0},
        {0x2ff, "label", 0x1bf},
        {0x300, "alias_beta", 0},
        {0x3ff, "alias_beta", 0xff},
        {0x400, "tiny", 0},
        {0x401, nullptr, 0},
        // Two starts alike: the one whose name sorts last, unless only the other holds it.
        {0x503, "b_short", 3},
        {0x504, "a_wide", 4},
        {0x520, nullptr, 0},
        {0x60f, "last", 0xf},
        {0x610, nullptr, 0},
        {0x100000, nullptr, 0},
        {~0ul - 0xd0, "top", 0x2f},
        {~0ul, "top", 0xff},
    };
    for (const auto &c : cases) {
        // Takes an offset in symbol terms and skips the range translation that the address lookups
        // do first.
        const sym *found = dso__find_sym(&file, c.offset);
        if (!c.name) {
            EXPECT_EQ(found, nullptr) << std::hex << c.offset << " " << found->name;
            continue;
        }
        ASSERT_NE(found, nullptr) << std::hex << c.offset;
        EXPECT_STREQ(found->name, c.name) << std::hex << c.offset;
        // The distance is stored in the symbol's own entry, so a later hit on the same symbol
        // overwrites it: outer gives 0 and later 0x30. Read it before the next lookup.
        EXPECT_EQ(found->offset, c.in_symbol) << std::hex << c.offset;
    }
    // Indexing allocated this array on the heap; it is the one part of the hand-built object that
    // has to be freed.
    free(file.sym_reach);

    sym single[] = {{names, 0x100, 0, 0}};
    dso one{};
    one.type = dso_type_other;
    one.symbols = single;
    one.sym_count = 1;
    ASSERT_EQ(dso__index_symbols(&one), 0);
    EXPECT_EQ(dso__find_sym(&one, 0x100), &single[0]);
    // No symbol follows, so one without a size has nothing to end it and holds any higher address.
    EXPECT_EQ(dso__find_sym(&one, 0x100000), &single[0]);
    EXPECT_EQ(dso__find_sym(&one, 0x99), nullptr);
    free(one.sym_reach);

    // After sorting, indexes 3 and 4 are alias_alpha and alias_beta, both at 0x300, so the name
    // decides. Index 0 is outer at 0x100, where the address decides alone and the result is
    // exactly -1 or 1.
    EXPECT_LT(sym_cmp(&symbols[3], &symbols[4]), 0);
    EXPECT_EQ(sym_cmp(&symbols[0], &symbols[3]), -1);
    EXPECT_EQ(sym_cmp(&symbols[3], &symbols[0]), 1);
}

// Kept out of line so that it has an address and a symbol of its own. The empty asm statement is
// an effect the compiler has to preserve, which keeps calls from being dropped as pure arithmetic.
__attribute__((noinline)) int resolver_test_function(int x) {
    asm volatile("" ::: "memory");
    return x * 3 + 1;
}

TEST(SymsTest, ResolvesTheTestProcessItself) {
    ASSERT_EQ(resolver_test_function(1), 4);
    // Must come before the table is loaded: the table describes the mappings present at that
    // moment, and a library opened later would be absent from it.
    void *handle = dlopen(elf_fixture("libmarked.so").c_str(), RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    void *marked = dlsym(handle, "marked_func");
    ASSERT_NE(marked, nullptr);

    syms_ptr table(syms__load_pid(getpid()));
    ASSERT_NE(table, nullptr);

    const sym *own = syms__map_addr(table.get(), (unsigned long)&resolver_test_function + 2);
    ASSERT_NE(own, nullptr);
    // The symbol is a mangled C++ name, so the test looks for the plain name inside it.
    EXPECT_NE(std::string(own->name).find("resolver_test_function"), std::string::npos)
        << own->name;
    EXPECT_EQ(own->offset, 2ul);

    const sym *libc = syms__map_addr(table.get(), (unsigned long)&getpid);
    ASSERT_NE(libc, nullptr);
    // libc may give one address several names, and the lookup picks one of them, so a part of the
    // name is enough.
    EXPECT_NE(std::string(libc->name).find("getpid"), std::string::npos) << libc->name;

    char *name = nullptr;
    unsigned long offset = 0;
    const sym *lib = syms__map_addr_dso(table.get(), (unsigned long)marked, &name, &offset);
    ASSERT_NE(lib, nullptr);
    EXPECT_STREQ(lib->name, "marked_func");
    // The offset does not depend on where the loader placed the library, so it can be compared
    // with the value from the file.
    EXPECT_EQ(offset, nm_value("libmarked.so", "marked_func"));
    char real[PATH_MAX];
    // The kernel lists the resolved path of a mapped file, so symbolic links in the fixture's path
    // have to be followed before comparing.
    ASSERT_NE(realpath(elf_fixture("libmarked.so").c_str(), real), nullptr);
    EXPECT_STREQ(name, real);
    dlclose(handle);
}

TEST(SymsTest, VdsoImageIsAnUnlinkedElfCopy) {
    unsigned long vdso = getauxval(AT_SYSINFO_EHDR);
    if (!vdso)
        GTEST_SKIP() << "no vDSO";
    int fd = create_tmp_vdso_image();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX] = {};
    // readlink adds no terminator. The zeroed buffer and the size less one provide it.
    ASSERT_GT(readlink(fd_path.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_NE(std::string(target).find("(deleted)"), std::string::npos) << target;
    char head[4];
    ASSERT_EQ(pread(fd, head, 4, 0), 4);
    EXPECT_EQ(memcmp(head, ELFMAG, 4), 0);
    EXPECT_EQ(memcmp(head, (const void *)vdso, 4), 0);

    // With its directory entry gone, the image can be reached just through the descriptor's /proc
    // path, so this has to happen before the close.
    int64_t clock_offset = get_elf_func_offset(fd_path.c_str(), "__vdso_clock_gettime");
    close(fd);
    ASSERT_GT(clock_offset, 0);

    syms_ptr table(syms__load_pid(getpid()));
    ASSERT_NE(table, nullptr);
    char *name = nullptr;
    unsigned long offset = 0;
    // The vDSO is a complete ELF image in memory, starting with its header, so a file offset in
    // the copy added to the base gives the live address.
    const sym *found =
        syms__map_addr_dso(table.get(), vdso + (unsigned long)clock_offset, &name, &offset);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(name, "[vdso]");
    EXPECT_NE(std::string(found->name).find("clock_gettime"), std::string::npos) << found->name;
}

TEST(SymsTest, VdsoImageCutByAFileSizeLimitFails) {
    // A file-size limit below the vDSO's size makes the copy's write short; the cut image must
    // not be handed on as if it were the vDSO, and no file may be left behind.
    if (!getauxval(AT_SYSINFO_EHDR))
        GTEST_SKIP() << "no vDSO";
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    // The limit is set in a child, since lowering it here would restrict all later tests in the
    // process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(err_pipe[0]);
        dup2(err_pipe[1], STDERR_FILENO);
        // By default this signal kills a process that writes past the limit. Ignoring it lets the
        // write return, so the copy's own error handling is what gets tested.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {1024, 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        // Status 0 means the cut image was refused, 1 that it was handed on, 2 that the limit
        // could not be set. _exit keeps the child from running the parent's exit handlers.
        _exit(create_tmp_vdso_image() < 0 ? 0 : 1);
    }
    // While the parent holds a write end, the read loop below would not see the end of the stream
    // and would wait forever.
    close(err_pipe[1]);
    std::string err;
    char buf[256];
    ssize_t n;
    // Reads to the end before waiting, so a child with much to say cannot block on a full pipe
    // while the parent waits for it.
    while ((n = read(err_pipe[0], buf, sizeof(buf))) > 0)
        err.append(buf, (size_t)n);
    close(err_pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A short write sets no errno of its own, so the expected message carries EIO.
    EXPECT_EQ(err, std::string("failed to write to vDSO image: ") + strerror(EIO) + "\n");

    // The child's process id is part of the file name, which keeps images of other running tests
    // out of the match.
    std::string pattern = "/tmp/libbpf_" + std::to_string(child) + "_vdso_image_*";
    glob_t left{};
    EXPECT_EQ(glob(pattern.c_str(), 0, nullptr, &left), GLOB_NOMATCH);
    globfree(&left);
}

// C linkage keeps the symbol's name plain, so it can be found in the executable by exact text. The
// test calls it with 1 and expects 8.
extern "C" __attribute__((noinline)) int uretprobe_target(int x) {
    asm volatile("" ::: "memory");
    return x + 7;
}

struct object_closer {
    void operator()(bpf_object *obj) const { bpf_object__close(obj); }
};
struct link_destroyer {
    void operator()(bpf_link *link) const { bpf_link__destroy(link); }
};

// The first executable mapping of the process named exactly `name` in its maps file, as
// {start, end}; {0, 0} when there is none.
std::pair<unsigned long, unsigned long> mapping_named(pid_t pid, const std::string &name) {
    std::istringstream maps(test_support::read_file("/proc/" + std::to_string(pid) + "/maps"));
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start, end;
        char perm[5];
        int path_at = 0;
        // %n is not counted in sscanf's result, so three stands for start, end and permissions.
        // path_at stays 0 if the scan stops before the path. In "r-xp" the third character is the
        // execute flag.
        if (sscanf(line.c_str(), "%lx-%lx %4s %*x %*x:%*x %*u %n", &start, &end, perm, &path_at) >=
                3 &&
            path_at > 0 && line.substr((size_t)path_at) == name && perm[2] == 'x')
            return {start, end};
    }
    return {0, 0};
}

// A child of the test process that calls uretprobe_target each time it is told to and reports
// the result; it ends with the object.
class probed_child {
public:
    // Both pipes exist before the fork so that each side inherits them. One byte on go_ asks for a
    // call, and one int on done_ brings the result back.
    probed_child() {
        if (pipe(go_) != 0 || pipe(done_) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // If the child kept this write end, its read would not report the end of the stream
            // once the parent's end closes, and the loop would not finish.
            close(go_[1]);
            close(done_[0]);
            char byte;
            while (read(go_[0], &byte, 1) == 1) {
                int result = uretprobe_target(1);
                if (write(done_[1], &result, sizeof(result)) != sizeof(result))
                    _exit(1);
            }
            // Leaves without returning into the test, which would otherwise run a second time in
            // the child.
            _exit(0);
        }
        close(go_[0]);
        close(done_[1]);
    }
    // Closing the pipe lets the child's loop end, the kill settles it if the child is stuck, and
    // the wait removes the zombie.
    ~probed_child() {
        close(go_[1]);
        close(done_[0]);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // A copy would close the same descriptors and signal the same process id a second time.
    probed_child(const probed_child &) = delete;
    probed_child &operator=(const probed_child &) = delete;

    pid_t pid() const { return pid_; }
    // The child's result of uretprobe_target(1), or -1.
    int call() {
        int result = -1;
        // The read blocks until the function has returned in the child, so when a call succeeds
        // the return probe has already fired.
        if (write(go_[1], "g", 1) != 1 || read(done_[0], &result, sizeof(result)) != sizeof(result))
            return -1;
        return result;
    }

private:
    int go_[2] = {-1, -1};
    int done_[2] = {-1, -1};
    pid_t pid_ = -1;
};

TEST(SymsTest, UprobesTrampolineIsNoFile) {
    probed_child child;
    char exe[PATH_MAX];
    // The child is a fork, so it runs this same executable with code at the same addresses. The
    // path, and later the function pointers, taken here hold for it too.
    ASSERT_EQ(get_pid_binary_path(getpid(), exe, sizeof(exe)), 0);
    int64_t target = get_elf_func_offset(exe, "uretprobe_target");
    ASSERT_GT(target, 0);
    std::unique_ptr<bpf_object, object_closer> obj(
        bpf_object__open_file(KORVANA_FIXTURE_DIR "/fixture_uretprobe_noop_obj.bpf.o", nullptr));
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(bpf_object__load(obj.get()), 0);
    // Attached as a return probe and limited to the child. The link is declared after the object,
    // so it is destroyed first and the probe is detached before its program is closed.
    std::unique_ptr<bpf_link, link_destroyer> link(
        bpf_program__attach_uprobe(bpf_object__find_program_by_name(obj.get(), "on_return"), true,
                                   child.pid(), exe, (size_t)target));
    ASSERT_NE(link, nullptr);
    // The first return through the probe makes the kernel map its trampoline.
    ASSERT_EQ(child.call(), 8);
    auto [start, end] = mapping_named(child.pid(), "[uprobes]");

    testing::internal::CaptureStderr();
    syms_ptr table(syms__load_pid(child.pid()));
    std::string err = testing::internal::GetCapturedStderr();
    // The skip waits until the capture has been collected, so that stderr is restored on this path
    // as well.
    if (start == 0)
        GTEST_SKIP() << "the kernel mapped no [uprobes] trampoline";

    ASSERT_NE(table, nullptr);
    EXPECT_EQ(err.find("[uprobes]"), std::string::npos) << err;
    for (int i = 0; i < table->dso_count; i++)
        EXPECT_STRNE(table->dsos[i].name, "[uprobes]");
    char *name = nullptr;
    unsigned long offset = 0;
    // One past the start, because a range excludes its own start: at start itself the lookup would
    // miss even if the trampoline had been taken for a file.
    EXPECT_EQ(syms__map_addr_dso(table.get(), start + 1, &name, &offset), nullptr);
    EXPECT_EQ(name, nullptr) << name;
    // The child's own code still resolves.
    const sym *probed = syms__map_addr(table.get(), (unsigned long)&uretprobe_target + 1);
    ASSERT_NE(probed, nullptr);
    EXPECT_STREQ(probed->name, "uretprobe_target");
}

TEST(SymsCacheTest, OneLoadPerProcess) {
    std::unique_ptr<syms_cache, syms_cache_deleter> cache(syms_cache__new(4));
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->count, 0);

    // The cache owns the table, so the pointer is not to be freed here and is good for as long as
    // the cache lives.
    syms *own = syms_cache__get_syms(cache.get(), getpid());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(syms_cache__get_syms(cache.get(), getpid()), own);
    EXPECT_EQ(cache->count, 1);

    // A process that cannot be read is remembered as such.
    EXPECT_EQ(syms_cache__get_syms(cache.get(), INT_MAX), nullptr);
    EXPECT_EQ(syms_cache__get_syms(cache.get(), INT_MAX), nullptr);
    EXPECT_EQ(cache->count, 2);
    EXPECT_EQ(syms_cache__get_syms(cache.get(), getpid()), own);

    // Both free functions accept null, so cleanup code can call them after a failed creation.
    syms_cache__free(nullptr);
    syms__free(nullptr);
}

} // namespace
