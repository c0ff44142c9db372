// Allocations that fail while the BTF dumper prints into a line: the error reaches the caller
// once libbpf has returned, and the exporter goes on rendering in full afterwards.
#include "export_events.hpp"

#include <bpf/btf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// While not zero, every allocation of at least this many bytes fails.
std::atomic<std::size_t> failing_size{0};

// The common body of the replaced operators. A limit of 0 lets every size through; otherwise a
// request that reaches the limit throws before malloc is asked.
void *allocate(std::size_t size) {
    std::size_t limit = failing_size.load(std::memory_order_relaxed);
    if (limit != 0 && size >= limit)
        throw std::bad_alloc();
    // malloc(0) may return null, but operator new has to return a pointer, so a request for 0
    // bytes asks for 1.
    if (void *memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

// The nothrow operators must report failure as null, and an exception that left this noexcept
// function would end the program.
void *allocate_or_null(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // namespace

// Replaces the allocator of the whole test program, so the exporter's strings and vectors pass
// through allocate(). libbpf is C and calls malloc itself, so its own allocations keep working.
void *operator new(std::size_t size) {
    return allocate(size);
}
void *operator new[](std::size_t size) {
    return allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return allocate_or_null(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return allocate_or_null(size);
}
void operator delete(void *memory) noexcept {
    std::free(memory);
}
void operator delete[](void *memory) noexcept {
    std::free(memory);
}
// The sized and nothrow forms are replaced too, so that every block from malloc goes back to free.
void operator delete(void *memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void *memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void *memory, const std::nothrow_t &) noexcept {
    std::free(memory);
}
void operator delete[](void *memory, const std::nothrow_t &) noexcept {
    std::free(memory);
}

namespace {

using korvana::event_exporter;
using korvana::export_types_struct_meta;

struct btf_deleter {
    void operator()(btf *types) const { btf__free(types); }
};

// Allocations of 32 KiB and more fail while it lives: a line that the dumper makes longer
// has to grow past that inside the print callback.
struct failing_allocations {
    // 32 << 10 is 32768 bytes.
    failing_allocations() { failing_size = 32 << 10; }
    // The destructor also runs when an exception leaves the scope. It sets the limit to 0 instead
    // of restoring an earlier one, so two of these must not be nested.
    ~failing_allocations() { failing_size = 0; }
};

// The numbers 0 to 19999, each with its comma, make 108890 characters, well past the 32768 at
// which allocations start to fail.
constexpr int value_count = 20000;

struct values_event {
    int pid;
    int values[value_count];
};

TEST(DumperAllocation, FailureWhileDumpingAValueReachesTheCaller) {
    std::unique_ptr<btf, btf_deleter> types(btf__new_empty());
    btf *b = types.get();
    int int_id = btf__add_int(b, "int", 4, BTF_INT_SIGNED);
    int array_id = btf__add_array(b, int_id, int_id, value_count);
    int event_id = btf__add_struct(b, "values_event", sizeof(values_event));
    btf__add_field(b, "pid", int_id, 0, 0);
    // Field offsets are in bits: 32 puts the array right behind the 4-byte pid. The "int[20000]"
    // below spells out value_count, so the two change together.
    btf__add_field(b, "values", array_id, 32, 0);
    export_types_struct_meta export_type{{{"pid", "int"}, {"values", "int[20000]"}},
                                         "values_event",
                                         sizeof(values_event),
                                         static_cast<std::uint32_t>(event_id)};

    std::vector<std::string> lines;
    event_exporter exporter;
    exporter.set_export_type(
        export_format_type::json, [&](void *, const char *text) { lines.emplace_back(text); },
        nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format({export_type}, b), 0);
    auto event = std::make_unique<values_event>();
    event->pid = 7;
    for (int i = 0; i < value_count; i++)
        event->values[i] = i;
    const char *record = reinterpret_cast<const char *>(event.get());
    {
        // The limit holds for this one call only; the checks and the second rendering below
        // allocate normally.
        failing_allocations failing;
        EXPECT_THROW(exporter.handler_export_events(record, sizeof(values_event)), std::bad_alloc);
    }
    // The line that failed must not arrive in part either.
    EXPECT_TRUE(lines.empty());

    // The same exporter renders the same record again, so text left over from the aborted line
    // would show up here.
    exporter.handler_export_events(record, sizeof(values_event));
    ASSERT_EQ(lines.size(), 1u);
    nlohmann::json line = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(line["pid"], 7);
    EXPECT_TRUE(line["values"].get<std::string>().starts_with("[0,1,2,"));
    EXPECT_TRUE(lines[0].ends_with(",19998,19999,]\"}")) << lines[0].substr(lines[0].size() - 20);
}

TEST(DumperAllocation, FailureWhileNamingAColumnTypeReachesTheCaller) {
    // The value's one column is an anonymous struct, whose name is its whole definition.
    std::unique_ptr<btf, btf_deleter> types(btf__new_empty());
    btf *b = types.get();
    int int_id = btf__add_int(b, "int", 4, BTF_INT_SIGNED);
    // "int fieldN;" and a line end for 3000 fields come to 43890 characters even without
    // indentation, so the type's name alone outgrows the 32768-byte limit.
    constexpr int fields = 3000;
    int anonymous_id = btf__add_struct(b, nullptr, fields * 4);
    for (int i = 0; i < fields; i++)
        btf__add_field(b, ("field" + std::to_string(i)).c_str(), int_id, i * 32, 0);
    int value_id = btf__add_struct(b, "value", fields * 4);
    btf__add_field(b, "inner", anonymous_id, 0, 0);

    // The set-up's own warning (no sample type) is of no interest here.
    auto set_up = [&](event_exporter &exporter) {
        exporter.set_export_type(
            export_format_type::json, [](void *, const char *) {}, nullptr);
        testing::internal::CaptureStderr();
        // googletest allows one stderr capture at a time, so the capture has to end on both paths.
        // Without that, the second set-up could not start its own.
        try {
            int result = exporter.check_and_create_key_value_format(
                static_cast<std::uint32_t>(int_id), static_cast<std::uint32_t>(value_id), {}, {},
                b);
            testing::internal::GetCapturedStderr();
            return result;
        } catch (...) {
            testing::internal::GetCapturedStderr();
            throw;
        }
    };
    event_exporter exporter;
    {
        failing_allocations failing;
        EXPECT_THROW(set_up(exporter), std::bad_alloc);
    }
    // After the failed attempt the same exporter must still accept a complete set-up.
    EXPECT_EQ(set_up(exporter), 0);
}

} // namespace
