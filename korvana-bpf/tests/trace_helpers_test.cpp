// Kernel symbol table, partitions, clock and kernel probes: fixture files for the variants that
// take their file, the running kernel for the public functions.
#include "test_support.hpp"
#include "trace_test_support.hpp"
#include "tracing/trace_helpers.h"
#include "tracing/trace_helpers_internal.h"

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

using test_support::scratch_dir;

namespace {

// Owning the table through unique_ptr frees it even when a failed ASSERT returns from the test
// early.
struct ksyms_deleter {
    void operator()(ksyms *table) const { ksyms__free(table); }
};
using ksyms_ptr = std::unique_ptr<ksyms, ksyms_deleter>;

struct partitions_deleter {
    void operator()(partitions *list) const { partitions__free(list); }
};
using partitions_ptr = std::unique_ptr<partitions, partitions_deleter>;

// Writes the text to a file named kallsyms in dir and loads that file. The result is null when the
// load fails, so tests compare it with nullptr to expect a rejection.
ksyms_ptr load_ksyms(const scratch_dir &dir, const std::string &text) {
    return ksyms_ptr(ksyms__load_file(dir.write("kallsyms", text).c_str()));
}

TEST(KsymsTest, EmptyFileGivesEmptyTable) {
    scratch_dir dir;
    auto table = load_ksyms(dir, "");
    ASSERT_NE(table, nullptr);
    // A file without symbols is a successful load with count 0, unlike a malformed or missing
    // file, which gives null. Both lookups must cope with having no entries.
    EXPECT_EQ(table->count, 0);
    EXPECT_EQ(ksyms__map_addr(table.get(), 0x1000), nullptr);
    EXPECT_EQ(ksyms__get_symbol(table.get(), "x"), nullptr);
}

TEST(KsymsTest, AddressLookupFindsNearestSymbolAtOrBelow) {
    scratch_dir dir;
    // The lines are out of address order and two share ffffffff81000200, so the checks below
    // depend on the loader's sorting and not on the order of the file.
    auto table = load_ksyms(dir, "ffffffff81000300 T third\n"
                                 "ffffffff81000100 t first\n"
                                 "ffffffff81000200 T beta\n"
                                 "ffffffff81000200 T alpha\n"
                                 "ffffffffc0000000 t mod_func\t[some_module]\n");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->count, 5);
    // Sorted by address, names breaking ties.
    EXPECT_STREQ(table->entries[0].name, "first");
    EXPECT_STREQ(table->entries[1].name, "alpha");
    EXPECT_STREQ(table->entries[2].name, "beta");

    struct {
        unsigned long addr;
        const char *name;
    } cases[] = {
        {0xffffffff810000ff, nullptr},    {0xffffffff81000100, "first"},
        {0xffffffff810001ff, "first"},    {0xffffffff81000200, "beta"},
        {0xffffffff81000250, "beta"},     {0xffffffff81000300, "third"},
        {0xffffffffc0000000, "mod_func"}, {0xffffffffffffffff, "mod_func"},
    };
    // The first address is one below the lowest symbol and finds nothing. ffffffff810001ff still
    // belongs to "first", as the next symbol starts one byte later. At ffffffff81000200 the last
    // of the tied entries, "beta", wins. The highest address gives "mod_func", since the last
    // symbol has no upper bound.
    for (const auto &c : cases) {
        const ksym *found = ksyms__map_addr(table.get(), c.addr);
        if (!c.name) {
            EXPECT_EQ(found, nullptr) << std::hex << c.addr;
            continue;
        }
        ASSERT_NE(found, nullptr) << std::hex << c.addr;
        EXPECT_STREQ(found->name, c.name) << std::hex << c.addr;
    }

    const ksym *alpha = ksyms__get_symbol(table.get(), "alpha");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->addr, 0xffffffff81000200);
    EXPECT_STREQ(ksyms__get_symbol(table.get(), "beta")->name, "beta");
    // The lookup succeeds with the bare name, so the module in brackets after the tab is not kept
    // as part of it.
    EXPECT_EQ(ksyms__get_symbol(table.get(), "mod_func")->addr, 0xffffffffc0000000);
    EXPECT_EQ(ksyms__get_symbol(table.get(), "missing"), nullptr);
}

TEST(KsymsTest, HiddenAddressesSortByNameAlone) {
    scratch_dir dir;
    // The kernel prints zeros in place of addresses for readers who may not see them. All entries
    // then tie, the name alone orders them, and an address lookup can only return the last one,
    // "zeta", whatever address is asked for.
    auto table = load_ksyms(dir, "0000000000000000 T zeta\n"
                                 "0000000000000000 T alpha\n"
                                 "0000000000000000 D mid\n");
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table->entries[0].name, "alpha");
    EXPECT_STREQ(ksyms__map_addr(table.get(), 0)->name, "zeta");
    EXPECT_STREQ(ksyms__map_addr(table.get(), 0xffffffff81000000)->name, "zeta");
}

TEST(KsymsTest, LongNameIsCutAndTheLoadGoesOn) {
    scratch_dir dir;
    std::string long_name(300, 'n');
    // The name has 300 characters and 255 are kept. The other 45 must be consumed with their line:
    // left in the stream, they would be read as the start of the next entry and the load would
    // fail or miscount.
    auto table = load_ksyms(dir, "1000 T " + long_name + "\n2000 T after\n");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->count, 2);
    EXPECT_EQ(std::string(table->entries[0].name), long_name.substr(0, 255));
    EXPECT_STREQ(table->entries[1].name, "after");
}

TEST(KsymsTest, MalformedLineFailsTheLoad) {
    scratch_dir dir;
    // The valid first line does not save the load: one bad line gives null and not a partial
    // table.
    EXPECT_EQ(load_ksyms(dir, "1000 T good\nnot_an_address T bad\n"), nullptr);
    EXPECT_EQ(load_ksyms(dir, "1000 T\n"), nullptr);
    EXPECT_EQ(ksyms__load_file((dir / "missing").string().c_str()), nullptr);
}

TEST(KsymsTest, ManySymbolsSurviveGrowth) {
    // Enough names and entries to move both buffers several times.
    scratch_dir dir;
    std::string text;
    for (int i = 0; i < 5000; i++) {
        char line[64];
        // Addresses fall as i rises: symbol 0 gets 0x10000 + 79984 and symbol 4999 gets 0x10000.
        // The file is thus in exactly reverse order, and neighbours lie 16 bytes apart.
        snprintf(line, sizeof(line), "%x T symbol_number_%d\n", 0x10000 + 16 * (4999 - i), i);
        text += line;
    }
    auto table = load_ksyms(dir, text);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->count, 5000);
    // Steps of 499 sample eleven symbols, from 0 to 4990, so names stored before and after the
    // buffers moved are both looked up.
    for (int i = 0; i < 5000; i += 499) {
        std::string name = "symbol_number_" + std::to_string(i);
        const ksym *found = ksyms__get_symbol(table.get(), name.c_str());
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->addr, 0x10000ul + 16 * (4999 - i));
        // An offset of 3 stays inside the 16-byte gap. Comparing pointers also shows that both
        // lookups return the table's own entry, not a copy.
        EXPECT_EQ(ksyms__map_addr(table.get(), found->addr + 3), found);
    }
}

TEST(KsymsTest, LoadsTheRunningKernelsTable) {
    ksyms_ptr table(ksyms__load());
    ASSERT_NE(table, nullptr);
    EXPECT_GT(table->count, 1000);
    const ksym *stext = ksyms__get_symbol(table.get(), "_stext");
    ASSERT_NE(stext, nullptr);
    // Needs a process that is allowed to see kernel addresses; otherwise _stext is listed with
    // address 0.
    EXPECT_NE(stext->addr, 0ul);
    const ksym *near = ksyms__map_addr(table.get(), stext->addr);
    ASSERT_NE(near, nullptr);
    // Another symbol may share this address and be the one returned, so the names are not
    // compared.
    EXPECT_EQ(near->addr, stext->addr);
    // Checking each neighbouring pair is enough to prove the whole table sorted. Zero is allowed
    // because equal entries may occur.
    for (int i = 1; i < table->count; i++)
        ASSERT_LE(ksym_cmp(&table->entries[i - 1], &table->entries[i]), 0);
}

TEST(KsymsTest, FreeAcceptsNull) {
    ksyms__free(nullptr);
    partitions__free(nullptr);
}

// Like load_ksyms, returns null when the file is rejected, and an empty list when it is valid but
// names no device.
partitions_ptr load_partitions(const scratch_dir &dir, const std::string &text) {
    return partitions_ptr(partitions__load_file(dir.write("partitions", text).c_str()));
}

TEST(PartitionsTest, ReadsDevicesAndNames) {
    scratch_dir dir;
    // The name sda1 appears twice, for 8:1 and 8:17, so the lookup by name below also fixes which
    // one is returned: the first in the file.
    auto list = load_partitions(dir, "major minor  #blocks  name\n"
                                     "\n"
                                     "   8        0  488386584 sda\n"
                                     "   8        1     524288 sda1\n"
                                     " 259        0  500107608 nvme0n1\n"
                                     "   8       17     524288 sda1\n");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 4);
    // A device number holds the major above 20 bits of minor, as inside the kernel: 8:1 becomes 8
    // << 20 | 1 = 8388609. The value that makedev builds in user space is laid out differently and
    // would not match.
    const partition *sda1 = partitions__get_by_dev(list.get(), 8u << 20 | 1);
    ASSERT_NE(sda1, nullptr);
    EXPECT_STREQ(sda1->name, "sda1");
    EXPECT_EQ(partitions__get_by_name(list.get(), "sda1"), sda1);
    EXPECT_EQ(partitions__get_by_name(list.get(), "nvme0n1")->dev, 259u << 20);
    EXPECT_EQ(partitions__get_by_dev(list.get(), 8u << 20 | 2), nullptr);
    EXPECT_EQ(partitions__get_by_name(list.get(), "sdb"), nullptr);
}

TEST(PartitionsTest, HeaderOnlyGivesEmptyList) {
    scratch_dir dir;
    auto list = load_partitions(dir, "major minor  #blocks  name\n\n");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(partitions__get_by_dev(list.get(), 0), nullptr);
    EXPECT_EQ(partitions__get_by_name(list.get(), "sda"), nullptr);
}

TEST(PartitionsTest, ShortDataLineFailsTheLoad) {
    scratch_dir dir;
    // The second data line has three fields where four are needed. As with the symbol table, the
    // good line before it is not returned on its own.
    EXPECT_EQ(load_partitions(dir, "major minor  #blocks  name\n\n   8 0 100 sda\n   8 1 200\n"),
              nullptr);
    EXPECT_EQ(partitions__load_file((dir / "missing").string().c_str()), nullptr);
}

TEST(PartitionsTest, LoadsTheRunningSystemsList) {
    partitions_ptr list(partitions__load());
    ASSERT_NE(list, nullptr);
    // Lookup by name returns the first match, so this holds as long as the system lists each name
    // once. An empty list passes.
    for (int i = 0; i < list->count; i++)
        EXPECT_EQ(partitions__get_by_name(list.get(), list->items[i].name)->dev,
                  list->items[i].dev);
}

TEST(ClockTest, MonotonicNanoseconds) {
    struct timespec ts;
    // This reading must come before the two calls, as it is the lower bound for them.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t before = (uint64_t)ts.tv_sec * 1000000000ull + ts.tv_nsec;
    uint64_t first = get_ktime_ns();
    uint64_t second = get_ktime_ns();
    EXPECT_GE(first, before);
    EXPECT_GE(second, first);
    // The bound of ten seconds is wide enough for a slow machine, yet a result from a clock with
    // another starting point, or in another unit, would normally fall outside it.
    EXPECT_LT(first - before, 10ull * 1000000000ull);
}

TEST(KernelModuleTest, FindsFirstWordsOfWholeLinesOnly) {
    scratch_dir dir;
    // The first line is 63 characters up to "ext4", so a 64-byte read would start a piece
    // with a word from the middle of that line; the second is long enough to end with a
    // piece of blanks.
    std::string line1 = "first_mod 16384 0 - Live 0x0000000000000000 ";
    // The text so far has 44 characters, so 19 fill characters bring it to 63. That is what a
    // 64-byte fgets buffer holds besides its terminator.
    line1 += std::string(63 - line1.size(), 'x');
    line1 += "ext4 more words\n";
    // The text is 47 characters and 85 blanks follow. Cut into pieces of 63, the line leaves one
    // piece of nothing but blanks and a last one of 6 blanks and the newline, neither of which has
    // a first word to compare.
    std::string line2 = "long_line_mod 16384 0 - Live 0x0000000000000000" + std::string(15, ' ') +
                        std::string(70, ' ') + "\n";
    std::string modules = dir.write("modules", line1 + line2 + "later_mod 4096 0 - Live 0x0\n");

    struct {
        const char *name;
        bool loaded;
    } cases[] = {
        {"first_mod", true}, {"long_line_mod", true}, {"later_mod", true}, {"ext4", false},
        {"more", false},     {"first", false},        {"16384", false},
    };
    // "first" is only a prefix of a module's name, and "16384" and "more" are words further along
    // a line. Only a whole first word counts.
    for (const auto &c : cases)
        EXPECT_EQ(is_kernel_module_in(modules.c_str(), c.name), c.loaded) << c.name;
    // A list that cannot be opened means "not loaded"; it is not a separate error.
    EXPECT_FALSE(is_kernel_module_in((dir / "missing").string().c_str(), "first_mod"));
}

TEST(KernelModuleTest, AnswersFromTheRunningKernelsList) {
    EXPECT_FALSE(is_kernel_module("no_such_module_in_any_kernel"));
    // A kernel without modules has no list, or an empty one; otherwise its first module is
    // found.
    std::ifstream modules("/proc/modules");
    std::string first;
    // The extraction fails both when the file is absent and when it is empty, so neither case
    // reaches the check.
    if (modules >> first) {
        EXPECT_TRUE(is_kernel_module(first.c_str())) << first;
    }
}

TEST(KprobeTest, FilterListDecidesWhenReadable) {
    scratch_dir dir;
    std::string filter = dir.write("available_filter_functions", "do_one [some_module]\n"
                                                                 "do_two\n");
    std::string kallsyms = dir.write("kallsyms", "ffffffff81000000 T do_three\n"
                                                 "ffffffff81000010 t do_one\n");
    EXPECT_TRUE(kprobe_exists_in(filter.c_str(), kallsyms.c_str(), "do_one"));
    EXPECT_TRUE(kprobe_exists_in(filter.c_str(), kallsyms.c_str(), "do_two"));
    // do_three is in the symbol list, but a readable filter list has the last word: the symbol
    // list is not consulted after a miss.
    EXPECT_FALSE(kprobe_exists_in(filter.c_str(), kallsyms.c_str(), "do_three"));
    EXPECT_FALSE(kprobe_exists_in(filter.c_str(), kallsyms.c_str(), "some_module"));

    std::string missing = (dir / "missing").string();
    // Only when the filter list cannot be opened does the symbol list decide. With both missing
    // the answer is false.
    EXPECT_TRUE(kprobe_exists_in(missing.c_str(), kallsyms.c_str(), "do_three"));
    EXPECT_FALSE(kprobe_exists_in(missing.c_str(), kallsyms.c_str(), "do_two"));
    EXPECT_FALSE(kprobe_exists_in(missing.c_str(), missing.c_str(), "do_three"));
}

TEST(KprobeTest, ReadErrorsAreReported) {
    scratch_dir dir;
    std::string kallsyms = dir.write("kallsyms", "ffffffff81000000 T do_three\n");
    // A directory opens for reading but fails the first read.
    testing::internal::CaptureStderr();
    // The symbol list does contain do_three, so a false answer shows that a read error ends the
    // probe, whereas a failure to open moves on to the second list.
    EXPECT_FALSE(kprobe_exists_in(dir.path.c_str(), kallsyms.c_str(), "do_three"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "failed to read symbol from available_filter_functions\n");

    // The name looked for is not on the first line, so the scan has to go on to "zz", which is no
    // valid entry.
    std::string bad = dir.write("bad_kallsyms", "ffffffff81000000 T do_one\nzz\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kprobe_exists_in("/nonexistent", bad.c_str(), "do_three"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to read symbol from kallsyms\n");
}

// Whether `name` is the first word of a line of the filter list when that opens (debugfs's
// when debugfs shows the tracing directory, else tracefs's own), else the third of a line of the
// kernel's symbol list: the lists the probe answers from.
bool listed_for_kprobes(const std::string &name) {
    std::string tracing = access("/sys/kernel/debug/tracing", F_OK) == 0
                              ? "/sys/kernel/debug/tracing"
                              : "/sys/kernel/tracing";
    std::ifstream filter(tracing + "/available_filter_functions");
    std::ifstream kallsyms;
    if (!filter)
        kallsyms.open("/proc/kallsyms");
    // The cast gives both branches the type std::istream &. The stream's state then goes on
    // telling which list was chosen, but only until the loop reads the filter to its end, where
    // getline also stops the loop.
    std::istream &list = filter ? static_cast<std::istream &>(filter) : kallsyms;
    std::string line;
    while (std::getline(list, line)) {
        std::istringstream words(line);
        std::string word;
        // A symbol line starts with address and type; reading both into word leaves the name as
        // the next word.
        if (!filter)
            words >> word >> word;
        if (words >> word && word == name)
            return true;
    }
    return false;
}

TEST(KprobeTest, RunningKernel) {
    EXPECT_FALSE(kprobe_exists("no_such_function_in_any_kernel"));
    // A kernel need not allow a kprobe on this function, so the expected value comes from its
    // lists and is not fixed at true.
    EXPECT_EQ(kprobe_exists("schedule"), listed_for_kprobes("schedule"));
}

TEST(BtfProbeTest, KernelBtfAndMissingModuleBtf) {
    EXPECT_TRUE(vmlinux_btf_exists());
    EXPECT_FALSE(module_btf_exists(nullptr));
    EXPECT_FALSE(module_btf_exists("no_such_module"));

    // 16 + 63 characters fill the 80-byte path exactly; one more must not be cut back into
    // the path of the kernel's own file.
    std::string name;
    // 28 times "./" gives 56 characters and "vmlinux" adds 7, 63 in all. With the 16 of the
    // directory and a terminator that makes 80. The dots do not change the file the path leads to,
    // so the longest name that fits must be found.
    for (int i = 0; i < 28; i++)
        name += "./";
    name += "vmlinux";
    ASSERT_EQ(name.size(), 63u);
    EXPECT_TRUE(module_btf_exists(name.c_str()));
    EXPECT_FALSE(module_btf_exists((name + "x").c_str()));
}

TEST(BtfProbeTest, ModuleBtfFileInAnotherDirectory) {
    scratch_dir dir;
    // The content is not BTF and the answer is still true: the probe asks whether the file exists
    // and does not parse it.
    dir.write("my_module", "not BTF");
    EXPECT_TRUE(module_btf_exists_in(dir.path.c_str(), "my_module"));
    EXPECT_FALSE(module_btf_exists_in(dir.path.c_str(), "other_module"));
    EXPECT_FALSE(module_btf_exists_in(dir.path.c_str(), nullptr));
}

struct btf_deleter {
    void operator()(btf *types) const { btf__free(types); }
};
using btf_ptr = std::unique_ptr<btf, btf_deleter>;

TEST(FentryTest, FindsKernelFunctionsInKernelBtf) {
    scratch_dir dir;
    btf_ptr kernel(btf__load_vmlinux_btf());
    ASSERT_NE(kernel, nullptr);
    // The scratch directory stands in for the directory of module BTF files. It is empty here, so
    // the id can only come from the kernel's BTF, and the module case below is compared with it.
    int id = fentry_find_btf_id(kernel.get(), dir.path.c_str(), "schedule", nullptr);
    EXPECT_GT(id, 0);
    // A module without a BTF file leaves the kernel's BTF in use.
    EXPECT_EQ(fentry_find_btf_id(kernel.get(), dir.path.c_str(), "schedule", "no_such_module"), id);
    // Callers must treat every value up to 0 as "not found", not just negative ones.
    EXPECT_LE(fentry_find_btf_id(kernel.get(), dir.path.c_str(), "no_such_function_in_any_kernel",
                                 nullptr),
              0);
}

TEST(FentryTest, UnreadableModuleBtfFallsBackWithAMessage) {
    scratch_dir dir;
    std::string module = dir.write("broken_module", "not BTF at all");
    btf_ptr kernel(btf__load_vmlinux_btf());
    ASSERT_NE(kernel, nullptr);
    int id = fentry_find_btf_id(kernel.get(), dir.path.c_str(), "schedule", nullptr);
    // Capturing starts after the first lookup, so the text holds only what the lookup with the
    // broken module prints. That lookup must still return the same id as the one without a module.
    testing::internal::CaptureStderr();
    EXPECT_EQ(fentry_find_btf_id(kernel.get(), dir.path.c_str(), "schedule", "broken_module"), id);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to load BTF from " + module + ": "), std::string::npos) << err;
}

struct object_closer {
    void operator()(bpf_object *obj) const { bpf_object__close(obj); }
};

// Whether the running kernel loads and attaches an fentry program on schedule().
bool kernel_attaches_fentry() {
    std::unique_ptr<bpf_object, object_closer> obj(
        bpf_object__open_file(KORVANA_FIXTURE_DIR "/fixture_fentry_schedule_obj.bpf.o", nullptr));
    if (!obj)
        throw std::runtime_error("cannot open the fentry fixture");
    // The print callback is global to libbpf. It is silenced because a refused load is an expected
    // answer here, and put back before returning so that later tests still see libbpf's messages.
    libbpf_print_fn_t previous = libbpf_set_print(nullptr);
    bool attached = false;
    if (bpf_object__load(obj.get()) == 0) {
        bpf_link *link =
            bpf_program__attach(bpf_object__find_program_by_name(obj.get(), "on_schedule"));
        // The link is tested before it is destroyed. Destroying it detaches the program again and
        // accepts null, so the failed case needs no branch.
        attached = link != nullptr;
        bpf_link__destroy(link);
    }
    libbpf_set_print(previous);
    return attached;
}

TEST(FentryTest, AttachAnswerIsWhatTheKernelOffers) {
    // Tests the probe against a real attach, so the test holds on kernels with and without fentry.
    bool offered = kernel_attaches_fentry();
    EXPECT_EQ(fentry_can_attach("schedule", nullptr), offered);
    EXPECT_EQ(fentry_can_attach("schedule", "no_such_module"), offered);
    EXPECT_FALSE(fentry_can_attach("no_such_function_in_any_kernel", nullptr));
}

// An ELF file whose one section is a .BTF holding the given bytes, as a vmlinux image carries
// the kernel's BTF.
void write_btf_elf(const std::string &path, const std::string &types) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // libelf requires this call before elf_begin, which fails without it.
    ASSERT_NE(elf_version(EV_CURRENT), EV_NONE);
    Elf *e = elf_begin(fd, ELF_C_WRITE, nullptr);
    ASSERT_NE(e, nullptr);
    Elf64_Ehdr *ehdr = elf64_newehdr(e);
    ehdr->e_ident[EI_DATA] = ELFDATA2LSB;
    ehdr->e_type = ET_EXEC;
    ehdr->e_machine = EM_X86_64;
    ehdr->e_version = EV_CURRENT;

    // Section names are given as offsets into this table: the empty name is at 0, ".BTF" at 1, and
    // ".shstrtab" at 6, after the five bytes of ".BTF" and its terminator. A change to the string
    // must be matched in the two calls below.
    static char names[] = "\0.BTF\0.shstrtab";
    // libelf keeps the pointer to the bytes and does not copy them, so the buffer passed in must
    // stay alive until elf_update has written the file.
    auto add_section = [e](void *bytes, size_t size, Elf64_Word name, Elf64_Word type) {
        Elf_Scn *scn = elf_newscn(e);
        Elf_Data *data = elf_newdata(scn);
        data->d_buf = bytes;
        data->d_size = size;
        data->d_type = ELF_T_BYTE;
        data->d_align = 1;
        data->d_version = EV_CURRENT;
        Elf64_Shdr *shdr = elf64_getshdr(scn);
        shdr->sh_name = name;
        shdr->sh_type = type;
        return scn;
    };
    // A copy, because d_buf takes a pointer to non-const data. It lives to the end of the
    // function, past elf_update.
    std::string bytes = types;
    add_section(bytes.data(), bytes.size(), 1, SHT_PROGBITS);
    // The header must name the section that holds the names, or ".BTF" could not be found by name.
    // libelf reserves index 0, so .BTF is 1 and this one is 2.
    ehdr->e_shstrndx = (Elf64_Half)elf_ndxscn(add_section(names, sizeof(names), 6, SHT_STRTAB));
    // Works out offsets and sizes, then writes the file. It returns the file's size, or -1 on
    // failure.
    EXPECT_GE(elf_update(e, ELF_C_WRITE), 0) << elf_errmsg(-1);
    elf_end(e);
    close(fd);
}

// Hides, in the calling process's namespace, every place where libbpf looks for the kernel's
// BTF: a file that is no BTF over the kernel's own, empty directories over the others.
void hide_kernel_btf(const std::string &junk) {
    trace_test::mount_or_throw(junk, "/sys/kernel/btf/vmlinux", nullptr, MS_BIND);
    // Directories that do not exist are skipped, as a mount needs an existing mount point. Where
    // /lib is a link to /usr/lib, the second mount simply covers the first.
    for (const char *dir : {"/boot", "/lib/modules", "/usr/lib/modules", "/usr/lib/debug"}) {
        if (std::filesystem::is_directory(dir))
            trace_test::mount_or_throw("tmpfs", dir, "tmpfs", 0);
    }
}

TEST(BtfProbeTest, KernelBtfWhereLibbpfFindsIt) {
    if (!std::filesystem::is_directory("/boot"))
        GTEST_SKIP() << "no /boot to hold a vmlinux image";
    scratch_dir dir;
    struct utsname uts;
    ASSERT_EQ(uname(&uts), 0);
    std::string image = (dir / "vmlinux").string();
    // The image and the value of offered both need the kernel's real BTF, so they are made before
    // the namespace hides it.
    write_btf_elf(image, test_support::read_file("/sys/kernel/btf/vmlinux"));
    std::string junk = dir.write("junk", "not BTF");
    bool offered = kernel_attaches_fentry();

    auto run = trace_test::in_mount_namespace([&](FILE *out) {
        hide_kernel_btf(junk);
        fprintf(out, "hidden: %d %d\n", vmlinux_btf_exists(),
                fentry_can_attach("schedule", nullptr));
        // This marker divides the captured stderr, so that messages from before and after the
        // image appears can be checked apart.
        fputs("-- /boot\n", stderr);
        // /boot is an empty tmpfs in this namespace by now, so the copy does not touch the
        // machine's own /boot. The release in the name is what libbpf searches for.
        std::filesystem::copy_file(image, std::string("/boot/vmlinux-") + uts.release);
        // The second number is the result of a comparison: 1 means that the probe agrees with the
        // real attach, also on a kernel without fentry.
        fprintf(out, "/boot: %d %d\n", vmlinux_btf_exists(),
                fentry_can_attach("schedule", nullptr) == offered);
    });
    EXPECT_EQ(run.out, "hidden: 0 0\n/boot: 1 1\n") << run.err;
    size_t boot = run.err.find("-- /boot\n");
    // Without the marker, substr would take the whole text and the next check could pass on a
    // message from the wrong phase.
    ASSERT_NE(boot, std::string::npos) << run.err;
    EXPECT_NE(run.err.substr(0, boot).find("failed to load vmlinux BTF: "), std::string::npos)
        << run.err;
    // libbpf's own lines tell of the file that hides the kernel's; none of the probe's may follow.
    EXPECT_EQ(run.err.find("vmlinux BTF", boot), std::string::npos) << run.err;
}

TEST(TracepointTest, ExistsInTracefs) {
    const char *tracefs = "/sys/kernel/tracing";
    EXPECT_TRUE(tracepoint_exists_in(tracefs, "syscalls", "sys_enter_getpgid"));
    EXPECT_FALSE(tracepoint_exists_in(tracefs, "syscalls", "sys_enter_no_such_call"));
    EXPECT_FALSE(tracepoint_exists_in(tracefs, "no_such_category", "sys_enter_getpgid"));

    // A path too long for the buffer is refused, not cut back to an existing directory.
    std::string category = "syscalls";
    // Each "/." adds two characters without changing the directory: 2096 of them bring the 8 of
    // "syscalls" to 4200. Existence therefore cannot explain a false answer, and the short form
    // below shows that the dots themselves are accepted.
    while (category.size() < 4200)
        category += "/.";
    EXPECT_FALSE(tracepoint_exists_in(tracefs, category.c_str(), "sys_enter_getpgid"));
    EXPECT_TRUE(tracepoint_exists_in(tracefs, "syscalls/./.", "sys_enter_getpgid"));
}

TEST(TracepointTest, ExistsUnderDebugfs) {
    if (access("/sys/kernel/debug/tracing/events", F_OK) != 0)
        GTEST_SKIP() << "debugfs tracing is not mounted";
    EXPECT_TRUE(tracepoint_exists("syscalls", "sys_enter_getpgid"));
    EXPECT_FALSE(tracepoint_exists("syscalls", "sys_enter_no_such_call"));
}

// Unmounts debugfs in the calling process's namespace and makes sure that tracefs is mounted at
// its own mount point there.
void leave_only_tracefs() {
    // Mounts can be stacked, so this repeats until a call fails. MNT_DETACH also removes a mount
    // that is busy or has others below it. The loop ends on a lack of permission too, hence the
    // check that follows.
    while (umount2("/sys/kernel/debug", MNT_DETACH) == 0) {
    }
    if (access("/sys/kernel/debug/tracing", F_OK) == 0)
        throw std::runtime_error("debugfs's tracing directory is still there");
    if (access("/sys/kernel/tracing/events", F_OK) != 0)
        trace_test::mount_or_throw("tracefs", "/sys/kernel/tracing", "tracefs", 0);
}

TEST(TracepointTest, TracefsAnswersWithoutDebugfs) {
    scratch_dir dir;
    std::string filter = dir.write("available_filter_functions", "listed_function [some_module]\n"
                                                                 "other_function\n");
    auto run = trace_test::in_mount_namespace([&](FILE *out) {
        leave_only_tracefs();
        fprintf(out, "getpgid %d\n", tracepoint_exists("syscalls", "sys_enter_getpgid"));
        fprintf(out, "no_such_call %d\n", tracepoint_exists("syscalls", "sys_enter_no_such_call"));
        // tracefs's list of traceable functions decides as debugfs's would: a function that
        // only the kernel's symbol list names is not traceable.
        trace_test::mount_or_throw(filter, "/sys/kernel/tracing/available_filter_functions",
                                   nullptr, MS_BIND);
        fprintf(out, "listed_function %d\n", kprobe_exists("listed_function"));
        fprintf(out, "schedule %d\n", kprobe_exists("schedule"));
    });
    EXPECT_EQ(run.out, "getpgid 1\nno_such_call 0\nlisted_function 1\nschedule 0\n") << run.err;
}

TEST(ProgramProbeTest, BtfRawTracepointsAndRingBuffers) {
    EXPECT_TRUE(probe_tp_btf("sys_enter"));
    // An unknown name must give false; without this case a probe that answered true for everything
    // would pass.
    EXPECT_FALSE(probe_tp_btf("no_such_raw_tracepoint"));
    EXPECT_TRUE(probe_ringbuf());
}

} // namespace
