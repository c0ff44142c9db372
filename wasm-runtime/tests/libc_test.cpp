// The runtime's built-in libc, as a module linked without a libc calls it.
#include "module_fixture.hpp"
#include "wasm_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "modules/format_cases.h"

namespace {

using namespace module_fixture;

class libc_test : public module_test {
protected:
    void SetUp() override {
        RuntimeInitArgs args{};
        args.mem_alloc_type = Alloc_With_Pool;
        args.mem_alloc_option.pool.heap_buf = pool.data();
        args.mem_alloc_option.pool.heap_size = pool_size;
        ASSERT_TRUE(wasm_runtime_full_init(&args));
        ASSERT_TRUE(load("libc_calls")) << error;
        memory_size = memory_bytes();
    }

    // The size of linear memory, pages counted from the host's side: a module that asks its
    // memory's size would be refused without an allocator of its own.
    uint32_t memory_bytes() {
        uint32_t pages = 0;
        while (pages < 65536 &&
               wasm_runtime_addr_app_to_native(instance, (pages + 1) * 65536u - 1, 1) != nullptr)
            ++pages;
        return pages * 65536u;
    }

    bool call_void(const char *name, std::vector<wasm_val_t> args = {}) {
        wasm_function_inst_t function = wasm_runtime_lookup_function(instance, name, nullptr);
        return wasm_runtime_call_wasm_a(exec_env, function, 0, nullptr,
                                        static_cast<uint32_t>(args.size()), args.data());
    }

    char *native(uint32_t address, uint32_t size = 1) {
        return static_cast<char *>(wasm_runtime_addr_app_to_native(instance, address, size));
    }

    // Writes `text` (and no terminator) so that it ends where memory ends.
    uint32_t at_memory_end(const std::string &text) {
        uint32_t address = memory_size - static_cast<uint32_t>(text.size());
        std::memcpy(native(address, static_cast<uint32_t>(text.size())), text.data(), text.size());
        return address;
    }

    // A zero-terminated copy of `text` in a host buffer of the module's memory.
    uint32_t put(const std::string &text) {
        void *where = nullptr;
        uint32_t address =
            wasm_runtime_module_malloc(instance, static_cast<uint32_t>(text.size() + 1), &where);
        EXPECT_NE(address, 0u);
        std::memcpy(where, text.c_str(), text.size() + 1);
        return address;
    }

    std::string formatted() { return native(static_cast<uint32_t>(*call("formatted_text"))); }

    uint32_t memory_size = 0;
};

__attribute__((format(printf, 1, 2))) std::string host_format(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// The module's arguments travel through clang's wasm32 argument area; the text must come out as
// the host's printf makes it of the same arguments.
TEST_F(libc_test, formats_every_conversion_as_the_hosts_printf_does) {
    std::string expected;
#define EXPECT_FORMAT(...) expected += host_format(__VA_ARGS__) + "\n";
    FORMAT_CASES(EXPECT_FORMAT)
    constexpr uint32_t size = 8192;
    void *where = nullptr;
    uint32_t out = wasm_runtime_module_malloc(instance, size, &where);
    ASSERT_NE(out, 0u);
    EXPECT_EQ(call("format_cases", {i32(out), i32(size)}), static_cast<int32_t>(expected.size()))
        << exception();
    EXPECT_EQ(std::string(native(out, size)), expected);
}

TEST_F(libc_test, formats_a_compiler_would_refuse_print_as_c_says) {
    // An unknown conversion and a lone % print as written; hh and h narrow; %n counts.
    EXPECT_EQ(call("unusual_formats"), 2722) << exception();
    EXPECT_EQ(formatted(), "%y|-100 156 4764 4764|end|%");
}

TEST_F(libc_test, output_reaches_standard_output_after_the_hosts_buffered_lines) {
    std::fflush(stdout);
    char path[] = "/tmp/libc_test_XXXXXX";
    int file = ::mkstemp(path);
    ::unlink(path);
    int saved = ::dup(1);
    ::dup2(file, 1);
    std::printf("host line\n");
    std::optional<int32_t> total = call("print_lines");
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string text(256, '\0');
    text.resize(static_cast<size_t>(::pread(file, text.data(), text.size(), 0)));
    ::close(file);
    EXPECT_EQ(text, "host line\nprinted 42|v|plain\n!\n");
    EXPECT_EQ(total, 11 + 2 + 1 + 1 + 1) << exception();
}

// A write the host cannot make fails the call (-1) and is kept as the instance's standard-output
// error, which ends a run as a failure, as a failed WASI write does.
TEST_F(libc_test, a_failed_write_to_standard_output_is_recorded_for_the_run) {
    std::fflush(stdout);
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    int saved = ::dup(1);
    ::dup2(full, 1);
    std::optional<int32_t> total = call("print_lines");
    ::dup2(saved, 1);
    ::close(saved);
    ::close(full);
    EXPECT_EQ(total, -1 - 1) << exception(); // both formatted writes failed, and the rest
    EXPECT_EQ(wasm_runtime_get_stdout_error(instance), ENOSPC);
}

TEST_F(libc_test, snprintf_cuts_to_its_buffer_and_counts_the_whole_text) {
    const std::string whole = "abcdef-12345";
    struct cut_case {
        int size; // 0: vsprintf, which takes no size
        std::string stored;
    };
    const std::vector<cut_case> cases = {{1, ""},     {5, "abcd"},  {12, "abcdef-1234"},
                                         {13, whole}, {100, whole}, {0, whole}};
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.size);
        uint32_t buffer = put(std::string(120, 'X'));
        EXPECT_EQ(call("format_into", {i32(buffer), i32(c.size)}), 12) << exception();
        char *text = native(buffer, 120);
        EXPECT_EQ(std::string(text), c.stored);
        EXPECT_EQ(text[c.stored.size() + 1], 'X'); // nothing past the terminator
    }
}

TEST_F(libc_test, an_address_outside_memory_traps_the_call_and_writes_nothing) {
    const uint32_t string_format = put("%s");
    const uint32_t two_numbers = put("%d %d");
    const uint32_t digits = put("12");
    // `tail`, without a terminator, fills the last four bytes of memory at `end`.
    const uint32_t end = memory_size - 4;
    struct bad_case {
        const char *export_name;
        std::vector<uint32_t> arguments;
        std::string tail;
        const char *function;
    };
    const std::vector<bad_case> cases = {
        {"format_into", {end, 100}, "abcd", "vsnprintf"},              // output past the end
        {"format_into", {end, 0}, "abcd", "vsprintf"},                 // the same, without a size
        {"format_from", {end, 0}, "%d%d", "snprintf"},                 // format not terminated
        {"format_from", {string_format, end}, "text", "snprintf"},     // %s not terminated
        {"format_with_area", {two_numbers, end}, "abcd", "vsnprintf"}, // second argument
        {"length_of", {end}, "four", "strlen"},
        {"copy", {end + 2, 0, 4}, "abcd", "memcpy"},
        {"copy", {0, 0xffffffffu, 2}, "abcd", "memcpy"}, // wraps around in 32 bits
        {"find_byte", {end, 'z', 100}, "abcd", "memchr"},
        {"parse_with_end", {digits, end + 2}, "abcd", "strtol"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.export_name + (" " + c.tail));
        at_memory_end(c.tail);
        std::vector<wasm_val_t> arguments;
        for (uint32_t value : c.arguments)
            arguments.push_back(i32(value));
        std::string tail(native(memory_size - 8, 8), 8);
        EXPECT_EQ(call(c.export_name, arguments), std::nullopt);
        EXPECT_EQ(exception(),
                  std::string("Exception: env.") + c.function + ": out of bounds memory access");
        EXPECT_EQ(std::string(native(memory_size - 8, 8), 8), tail);
    }
}

TEST_F(libc_test, reads_stop_where_c_stops_them_short_of_the_end_of_memory) {
    // A precision bounds %s, and memchr reads no further than its match.
    EXPECT_EQ(call("format_from", {i32(put("[%.4s]")), i32(at_memory_end("abcd"))}), 6)
        << exception();
    EXPECT_EQ(formatted(), "[abcd]");
    uint32_t text = at_memory_end("abcd");
    EXPECT_EQ(call("find_byte", {i32(text), i32('c'), i32(100)}), static_cast<int32_t>(text + 2))
        << exception();
}

TEST_F(libc_test, output_past_its_limit_fails_and_stores_nothing) {
    EXPECT_EQ(call("format_wide", {i32(100)}), 100);
    std::string before = formatted();
    EXPECT_EQ(call("format_wide", {i32(2 * 1024 * 1024)}), -1);
    EXPECT_EQ(formatted(), before);
}

TEST_F(libc_test, malloc_hands_out_the_runtime_heap_apart_from_data_stack_and_host_buffers) {
    const uint32_t data_end = static_cast<uint32_t>(*call("data_end"));
    void *where = nullptr;
    const uint32_t host_size = 1024 * 1024 + 4096;
    uint32_t host = wasm_runtime_module_malloc(instance, host_size, &where);
    ASSERT_NE(host, 0u);
    std::memset(where, 0x11, host_size);

    constexpr uint32_t block_size = 64 * 1024;
    std::vector<uint32_t> blocks;
    while (blocks.size() < 64) {
        uint32_t block = static_cast<uint32_t>(*call("allocate", {i32(block_size)}));
        if (block == 0)
            break;
        EXPECT_GE(block, data_end);
        EXPECT_EQ(block % 16, 0u);
        EXPECT_TRUE(block + block_size <= host || host + host_size <= block) << block;
        for (uint32_t other : blocks)
            EXPECT_TRUE(block + block_size <= other || other + block_size <= block) << block;
        std::memset(native(block, block_size), 0x22, block_size);
        blocks.push_back(block);
    }
    // What the host took is not the module's: the rest of the 2 MiB heap is.
    EXPECT_EQ(blocks.size(), (heap_size - host_size) / block_size);
    char *host_bytes = native(host, host_size);
    EXPECT_EQ(std::count(host_bytes, host_bytes + host_size, 0x11), host_size);

    // Freeing the host's buffer from the module gives the module nothing.
    EXPECT_TRUE(call_void("release", {i32(host)}));
    EXPECT_EQ(call("allocate", {i32(block_size)}), 0);
    EXPECT_EQ(call("reallocate", {i32(host), i32(16)}), 0);
    EXPECT_EQ(std::count(host_bytes, host_bytes + host_size, 0x11), host_size);

    EXPECT_TRUE(call_void("release", {i32(blocks[3])}));
    EXPECT_EQ(call("allocate", {i32(block_size)}), static_cast<int32_t>(blocks[3]));
}

TEST_F(libc_test, calloc_realloc_and_strdup_keep_what_c_promises) {
    uint32_t block = static_cast<uint32_t>(*call("allocate", {i32(100)}));
    ASSERT_NE(block, 0u);
    for (int i = 0; i < 100; ++i)
        native(block, 100)[i] = static_cast<char>(i);
    uint32_t grown = static_cast<uint32_t>(*call("reallocate", {i32(block), i32(5000)}));
    ASSERT_NE(grown, 0u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(native(grown, 100)[i], static_cast<char>(i));
    EXPECT_EQ(call("reallocate", {i32(grown), i32(0)}), 0); // freed
    EXPECT_NE(call("reallocate", {i32(0), i32(16)}), 0);    // a malloc

    uint32_t dirty = static_cast<uint32_t>(*call("allocate", {i32(4096)}));
    std::memset(native(dirty, 4096), 0xff, 4096);
    EXPECT_TRUE(call_void("release", {i32(dirty)}));
    uint32_t zeroed = static_cast<uint32_t>(*call("allocate_zeroed", {i32(64), i32(64)}));
    ASSERT_NE(zeroed, 0u);
    char *bytes = native(zeroed, 4096);
    EXPECT_EQ(std::count(bytes, bytes + 4096, 0), 4096);
    EXPECT_EQ(call("allocate_zeroed", {i32(65536), i32(65537)}), 0); // more than 32 bits

    uint32_t copy = static_cast<uint32_t>(*call("duplicate", {i32(put("copied"))}));
    ASSERT_NE(copy, 0u);
    EXPECT_STREQ(native(copy, 7), "copied");
}

TEST_F(libc_test, string_memory_character_and_number_functions_follow_c) {
    // Each result is the source line of the first check that failed in libc_calls.c.
    EXPECT_EQ(call("check_strings"), 0) << exception();
    EXPECT_EQ(call("check_numbers"), 0) << exception();
}

TEST_F(libc_test, exit_ends_the_module_and_abort_traps_the_call) {
    EXPECT_FALSE(call_void("give_up"));
    EXPECT_EQ(exception(), "Exception: env.abort()");
    EXPECT_EQ(call("length_of", {i32(put("abc"))}), 3); // a trap, not the module's end

    EXPECT_FALSE(call_void("leave", {i32(3)}));
    EXPECT_EQ(exception(), "Exception: env.exit(3)");
    EXPECT_EQ(call("length_of", {i32(put("abc"))}), std::nullopt);
    EXPECT_EQ(exception(), "Exception: env.exit(3)");
}

TEST_F(libc_test, an_import_of_another_type_fails_instantiation) {
    std::vector<uint8_t> wrong = module_bytes("libc_wrong_type");
    wasm_module_t other =
        wasm_runtime_load(wrong.data(), static_cast<uint32_t>(wrong.size()), error, sizeof error);
    ASSERT_NE(other, nullptr) << error;
    EXPECT_EQ(wasm_runtime_instantiate(other, stack_size, heap_size, error, sizeof error), nullptr);
    EXPECT_STREQ(error, "import env.printf has type (i32) -> (i32), the runtime offers (i32, i32) "
                        "-> (i32)");
    wasm_runtime_unload(other);
}

} // namespace
