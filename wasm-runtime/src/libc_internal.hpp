// What the parts of the built-in libc share: one call's checked view of the module, the reading
// of its arguments, and the table of functions each part offers.
#pragma once

#include "libc.hpp"
#include "runtime_state.hpp"
#include "wasi.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

namespace wasm_runtime_layer {

// One call of a built-in function: linear memory through checked ranges, the runtime's heap,
// and the module's standard output.
class libc_call {
public:
    libc_call(wasm_module_inst_common &instance, std::string_view name)
        : instance(instance), name(name) {}

    // The native address of [address, address + length), or null once the call traps.
    uint8_t *range(uint64_t address, uint64_t length) {
        uint8_t *bytes = instance.memory_range(address, length);
        if (!bytes)
            out_of_bounds();
        return bytes;
    }

    // The bytes at `address` up to its first zero byte or up to `limit` bytes, whichever comes
    // first; nullopt once the call traps because memory ends before either.
    std::optional<std::string_view> text(uint64_t address, uint64_t limit = UINT64_MAX) {
        uint8_t *begin = instance.memory_range(address, 0);
        if (!begin) {
            out_of_bounds();
            return std::nullopt;
        }
        uint64_t span = std::min(available(address), limit);
        auto *characters = reinterpret_cast<const char *>(begin);
        if (const void *zero = span > 0 ? std::memchr(begin, 0, span) : nullptr)
            return std::string_view(characters, static_cast<const char *>(zero) - characters);
        if (span == limit)
            return std::string_view(characters, span);
        out_of_bounds();
        return std::nullopt;
    }

    // Bytes of linear memory from `address` to its end (0 past the end).
    uint64_t available(uint64_t address) {
        uint64_t size = instance.current_memory_size();
        return address < size ? size - address : 0;
    }

    template <typename T> bool store(uint32_t address, T value) {
        uint8_t *where = range(address, sizeof value);
        if (where)
            std::memcpy(where, &value, sizeof value);
        return where != nullptr;
    }

    // Ends the module's run with `status`, as WASI's proc_exit does.
    bool exit(int32_t status) {
        instance.exit_status = status;
        instance.set_exception("env.exit(" + std::to_string(status) + ")");
        return true;
    }

    // A trap of abort(), as "Exception: env.abort()".
    bool abort() {
        instance.set_exception("env.abort()");
        return false;
    }

    bool trap(std::string_view reason) {
        instance.set_exception("env." + std::string(name) + ": " + std::string(reason));
        return false;
    }

    // A block of the runtime's heap that the module may free, or 0 when none is left. The
    // host's own blocks come from the same heap but are not the module's to free.
    uint32_t allocate(uint64_t size) {
        if (!instance.heap || size > UINT32_MAX)
            return 0;
        uint32_t address = instance.heap->allocate(static_cast<uint32_t>(size));
        if (address != 0)
            instance.libc_blocks[address] = static_cast<uint32_t>(size);
        return address;
    }

    // The size the module asked for, or nullopt for an address malloc did not hand out.
    std::optional<uint32_t> block_size(uint32_t address) const {
        auto found = instance.libc_blocks.find(address);
        if (found == instance.libc_blocks.end())
            return std::nullopt;
        return found->second;
    }

    void release(uint32_t address) {
        if (instance.libc_blocks.erase(address) > 0)
            instance.heap->release(address);
    }

    // Written at once, unbuffered, after what the host has buffered for standard output.
    bool write_output(const void *data, size_t length) {
        if (!instance.stdout_open)
            return false;
        size_t written = 0;
        return write_module_output(instance, STDOUT_FILENO, static_cast<const uint8_t *>(data),
                                   length, written) == 0;
    }

    bool out_of_bounds() { return trap("out of bounds memory access"); }

private:
    wasm_module_inst_common &instance;
    std::string_view name;
};

inline uint32_t u32(const uint64_t *arguments, size_t index) {
    return static_cast<uint32_t>(arguments[index]);
}
inline int32_t i32(const uint64_t *arguments, size_t index) {
    return static_cast<int32_t>(static_cast<uint32_t>(arguments[index]));
}
inline uint64_t from_i32(int64_t value) {
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

inline constexpr value_kind i32_kind = value_kind::i32;
inline constexpr value_kind i64_kind = value_kind::i64;
inline constexpr value_kind f64_kind = value_kind::f64;

inline function_type ints(size_t params, std::vector<value_kind> results = {i32_kind}) {
    return {std::vector<value_kind>(params, i32_kind), std::move(results)};
}

// Character classes, as the C locale has them.
inline bool upper(int32_t c) {
    return c >= 'A' && c <= 'Z';
}
inline bool lower_case(int32_t c) {
    return c >= 'a' && c <= 'z';
}
inline bool alpha(int32_t c) {
    return upper(c) || lower_case(c);
}
inline bool digit(int32_t c) {
    return c >= '0' && c <= '9';
}
inline bool alnum(int32_t c) {
    return alpha(c) || digit(c);
}
inline bool xdigit(int32_t c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool space(int32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool print(int32_t c) {
    return c >= 0x20 && c < 0x7f;
}
inline bool graph(int32_t c) {
    return c > 0x20 && c < 0x7f;
}
inline bool punct(int32_t c) {
    return graph(c) && !alnum(c);
}
inline bool control(int32_t c) {
    return (c >= 0 && c < 0x20) || c == 0x7f;
}

// The functions of each part, gathered into one table by find_libc_function.
std::span<const libc_function> libc_output_functions();
std::span<const libc_function> libc_allocation_functions();
std::span<const libc_function> libc_string_functions();
std::span<const libc_function> libc_number_functions();

} // namespace wasm_runtime_layer
