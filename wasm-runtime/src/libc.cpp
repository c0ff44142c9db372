#include "libc.hpp"

#include "wasi.hpp"

#include "runtime_state.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

namespace {

uint32_t u32(const uint64_t *arguments, size_t index) {
    return static_cast<uint32_t>(arguments[index]);
}
int32_t i32(const uint64_t *arguments, size_t index) {
    return static_cast<int32_t>(static_cast<uint32_t>(arguments[index]));
}
uint64_t from_i32(int64_t value) {
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

// ---- formatted output

// One call formats at most this much; past it the call fails (-1) and writes nothing.
constexpr size_t max_formatted_bytes = 1 << 20;

// The arguments of a variadic call. clang's wasm32 convention passes a pointer to an area where
// they lie in order, each at its own alignment: int, long and pointers take 4 bytes, long long
// and double 8, long double 16.
class variadic_arguments {
public:
    variadic_arguments(libc_call &call, uint32_t area) : call(call), position(area) {}

    std::optional<uint32_t> next32() { return next<uint32_t>(4); }
    std::optional<uint64_t> next64() { return next<uint64_t>(8); }
    std::optional<long double> next_long_double() {
        const uint8_t *bytes = take(16, 16);
        if (!bytes)
            return std::nullopt;
        // wasm32's long double is IEEE binary128.
        __float128 value;
        std::memcpy(&value, bytes, sizeof value);
        return static_cast<long double>(value);
    }

private:
    template <typename T> std::optional<T> next(uint64_t alignment) {
        const uint8_t *bytes = take(sizeof(T), alignment);
        if (!bytes)
            return std::nullopt;
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    const uint8_t *take(uint64_t size, uint64_t alignment) {
        position = (position + alignment - 1) / alignment * alignment;
        const uint8_t *bytes = call.range(position, size);
        position += size;
        return bytes;
    }

    libc_call &call;
    uint64_t position;
};

enum class format_status { done, trapped, too_long };

// Appends what the host's snprintf makes of one conversion, within max_formatted_bytes.
template <typename... T>
bool append_formatted(std::string &out, const std::string &format, T... values) {
    int length = std::snprintf(nullptr, 0, format.c_str(), values...);
    if (length < 0 || static_cast<size_t>(length) > max_formatted_bytes - out.size())
        return false;
    size_t old_size = out.size();
    out.resize(old_size + static_cast<size_t>(length) + 1);
    std::snprintf(out.data() + old_size, static_cast<size_t>(length) + 1, format.c_str(),
                  values...);
    out.resize(old_size + static_cast<size_t>(length));
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Formats the module's format text and arguments into `out` (cleared first). The conversions of
// C99's printf are understood; %lc and %ls print as written, taking their argument.
format_status format_text(libc_call &call, uint32_t format_address, uint32_t area,
                          std::string &out) {
    out.clear();
    std::optional<std::string_view> format = call.text(format_address);
    if (!format)
        return format_status::trapped;
    variadic_arguments arguments(call, area);
    const std::string_view text = *format;
    size_t i = 0;
    while (i < text.size()) {
        size_t percent = text.find('%', i);
        size_t plain_end = percent == std::string_view::npos ? text.size() : percent;
        if (plain_end - i > max_formatted_bytes - out.size())
            return format_status::too_long;
        out.append(text.substr(i, plain_end - i));
        if (percent == std::string_view::npos)
            break;

        i = percent + 1;
        std::string flags;
        while (i < text.size() && std::string_view("-+ #0").find(text[i]) != std::string_view::npos)
            flags += text[i++];
        // Widths and precisions past the output limit cannot be met anyway.
        uint64_t width = 0, precision = 0;
        bool has_width = false, has_precision = false;
        if (i < text.size() && text[i] == '*') {
            std::optional<uint32_t> value = arguments.next32();
            if (!value)
                return format_status::trapped;
            int64_t given = static_cast<int32_t>(*value);
            if (given < 0)
                flags += '-';
            width = static_cast<uint64_t>(given < 0 ? -given : given);
            has_width = true;
            ++i;
        } else {
            for (; i < text.size() && is_digit(text[i]); ++i) {
                width = std::min<uint64_t>(width * 10 + (text[i] - '0'), UINT32_MAX);
                has_width = true;
            }
        }
        if (i < text.size() && text[i] == '.') {
            ++i;
            has_precision = true;
            if (i < text.size() && text[i] == '*') {
                std::optional<uint32_t> value = arguments.next32();
                if (!value)
                    return format_status::trapped;
                int32_t given = static_cast<int32_t>(*value);
                has_precision = given >= 0; // a negative precision is taken as omitted
                precision = has_precision ? static_cast<uint64_t>(given) : 0;
                ++i;
            } else {
                for (; i < text.size() && is_digit(text[i]); ++i)
                    precision = std::min<uint64_t>(precision * 10 + (text[i] - '0'), UINT32_MAX);
            }
        }
        std::string_view length;
        for (std::string_view candidate : {"hh", "h", "ll", "l", "j", "z", "t", "L"}) {
            if (text.substr(i, candidate.size()) == candidate) {
                length = candidate;
                i += candidate.size();
                break;
            }
        }
        if (i >= text.size()) {
            // A conversion cut short by the end of the format is printed as written.
            if (text.size() - percent > max_formatted_bytes - out.size())
                return format_status::too_long;
            out.append(text.substr(percent));
            break;
        }
        const char conversion = text[i++];
        const size_t room = max_formatted_bytes - out.size();
        if (width > room)
            return format_status::too_long;

        std::string host_format = "%" + flags;
        if (has_width)
            host_format += std::to_string(width);
        const std::string precision_text =
            has_precision ? "." + std::to_string(precision) : std::string();
        const bool wide = length == "ll" || length == "j" || length == "L";
        bool appended = true;
        switch (conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            if (precision > room)
                return format_status::too_long;
            uint64_t bits = 0;
            if (wide) {
                std::optional<uint64_t> value = arguments.next64();
                if (!value)
                    return format_status::trapped;
                bits = *value;
            } else {
                std::optional<uint32_t> value = arguments.next32();
                if (!value)
                    return format_status::trapped;
                bits = *value;
            }
            host_format += precision_text + "ll" + conversion;
            if (conversion == 'd' || conversion == 'i') {
                long long value = wide ? static_cast<int64_t>(bits)
                                       : static_cast<int32_t>(static_cast<uint32_t>(bits));
                if (length == "hh")
                    value = static_cast<signed char>(value);
                else if (length == "h")
                    value = static_cast<short>(value);
                appended = append_formatted(out, host_format, value);
            } else {
                unsigned long long value = wide ? bits : static_cast<uint32_t>(bits);
                if (length == "hh")
                    value = static_cast<unsigned char>(value);
                else if (length == "h")
                    value = static_cast<unsigned short>(value);
                appended = append_formatted(out, host_format, value);
            }
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            if (precision > room)
                return format_status::too_long;
            if (length == "L") {
                std::optional<long double> value = arguments.next_long_double();
                if (!value)
                    return format_status::trapped;
                appended =
                    append_formatted(out, host_format + precision_text + "L" + conversion, *value);
            } else {
                std::optional<uint64_t> bits = arguments.next64();
                if (!bits)
                    return format_status::trapped;
                double value;
                std::memcpy(&value, &*bits, sizeof value);
                appended = append_formatted(out, host_format + precision_text + conversion, value);
            }
            break;
        }
        case 'c':
        case 's': {
            std::optional<uint32_t> value = arguments.next32();
            if (!value)
                return format_status::trapped;
            if (length == "l") {
                out.append(text.substr(percent, i - percent));
                break;
            }
            if (conversion == 'c') {
                appended =
                    append_formatted(out, host_format + "c", static_cast<int>(*value & 0xff));
                break;
            }
            std::optional<std::string_view> string =
                *value == 0 ? std::optional<std::string_view>("(null)")
                            : call.text(*value, has_precision ? precision : UINT64_MAX);
            if (!string)
                return format_status::trapped;
            if (string->size() > room)
                return format_status::too_long;
            std::string_view shown = string->substr(0, has_precision ? precision : string->size());
            appended = append_formatted(out, host_format + ".*s", static_cast<int>(shown.size()),
                                        shown.data());
            break;
        }
        case 'p': {
            std::optional<uint32_t> value = arguments.next32();
            if (!value)
                return format_status::trapped;
            // glibc's form: 0x and the address in hexadecimal, "(nil)" for 0.
            flags.erase(std::remove(flags.begin(), flags.end(), '#'), flags.end());
            std::string width_text = has_width ? std::to_string(width) : "";
            if (*value == 0) {
                flags.erase(std::remove(flags.begin(), flags.end(), '0'), flags.end());
                appended = append_formatted(out, "%" + flags + width_text + "s", "(nil)");
            } else {
                appended = append_formatted(out, "%#" + flags + width_text + "llx",
                                            static_cast<unsigned long long>(*value));
            }
            break;
        }
        case 'n': {
            std::optional<uint32_t> address = arguments.next32();
            if (!address)
                return format_status::trapped;
            uint64_t count = out.size();
            bool stored = length == "hh"  ? call.store(*address, static_cast<uint8_t>(count))
                          : length == "h" ? call.store(*address, static_cast<uint16_t>(count))
                          : wide          ? call.store(*address, count)
                                          : call.store(*address, static_cast<uint32_t>(count));
            if (!stored)
                return format_status::trapped;
            break;
        }
        case '%':
            out += '%';
            break;
        default:
            // Not a conversion: printed as written.
            out.append(text.substr(percent, i - percent));
            break;
        }
        if (!appended || out.size() > max_formatted_bytes)
            return format_status::too_long;
    }
    return format_status::done;
}

// The formatting buffer, reused from call to call: modules print from every event.
std::string &formatted() {
    static std::string text;
    return text;
}

bool libc_printf(libc_call &call, const uint64_t *a, uint64_t &result) {
    std::string &out = formatted();
    format_status status = format_text(call, u32(a, 0), u32(a, 1), out);
    if (status == format_status::trapped)
        return false;
    bool written = status == format_status::done && call.write_output(out.data(), out.size());
    result = from_i32(written ? static_cast<int64_t>(out.size()) : -1);
    return true;
}

// Copies the formatted text into the module's buffer, at most `size` - 1 bytes and a zero.
bool store_formatted(libc_call &call, uint32_t buffer, uint64_t size, format_status status,
                     const std::string &out, uint64_t &result) {
    if (status == format_status::trapped)
        return false;
    if (status == format_status::too_long) {
        result = from_i32(-1);
        return true;
    }
    if (size > 0) {
        uint64_t length = std::min<uint64_t>(out.size(), size - 1);
        uint8_t *where = call.range(buffer, length + 1);
        if (!where)
            return false;
        std::memcpy(where, out.data(), length);
        where[length] = '\0';
    }
    result = from_i32(static_cast<int64_t>(out.size()));
    return true;
}

bool libc_sprintf(libc_call &call, const uint64_t *a, uint64_t &result) {
    std::string &out = formatted();
    format_status status = format_text(call, u32(a, 1), u32(a, 2), out);
    return store_formatted(call, u32(a, 0), UINT64_MAX, status, out, result);
}

bool libc_snprintf(libc_call &call, const uint64_t *a, uint64_t &result) {
    std::string &out = formatted();
    format_status status = format_text(call, u32(a, 2), u32(a, 3), out);
    return store_formatted(call, u32(a, 0), u32(a, 1), status, out, result);
}

bool libc_puts(libc_call &call, const uint64_t *a, uint64_t &result) {
    std::optional<std::string_view> text = call.text(u32(a, 0));
    if (!text)
        return false;
    std::string &out = formatted();
    out.assign(*text);
    out += '\n';
    result = from_i32(call.write_output(out.data(), out.size()) ? 0 : -1);
    return true;
}

bool libc_putchar(libc_call &call, const uint64_t *a, uint64_t &result) {
    auto character = static_cast<unsigned char>(u32(a, 0));
    result = from_i32(call.write_output(&character, 1) ? character : -1);
    return true;
}

// ---- allocation

bool libc_malloc(libc_call &call, const uint64_t *a, uint64_t &result) {
    result = call.allocate(u32(a, 0));
    return true;
}

bool libc_calloc(libc_call &call, const uint64_t *a, uint64_t &result) {
    uint64_t size = uint64_t{u32(a, 0)} * u32(a, 1);
    uint32_t address = call.allocate(size);
    if (address != 0) {
        uint8_t *block = call.range(address, size);
        if (!block)
            return false;
        std::memset(block, 0, size);
    }
    result = address;
    return true;
}

bool libc_free(libc_call &call, const uint64_t *a, uint64_t &) {
    call.release(u32(a, 0));
    return true;
}

// An address that malloc did not hand out gives NULL and leaves memory alone.
bool libc_realloc(libc_call &call, const uint64_t *a, uint64_t &result) {
    uint32_t old_address = u32(a, 0), size = u32(a, 1);
    result = 0;
    if (old_address == 0) {
        result = call.allocate(size);
        return true;
    }
    std::optional<uint32_t> old_size = call.block_size(old_address);
    if (!old_size)
        return true;
    if (size == 0) {
        call.release(old_address);
        return true;
    }
    uint32_t address = call.allocate(size);
    if (address == 0)
        return true;
    uint32_t kept = std::min(*old_size, size);
    uint8_t *to = call.range(address, kept);
    uint8_t *from = call.range(old_address, kept);
    if (!to || !from)
        return false;
    std::memmove(to, from, kept);
    call.release(old_address);
    result = address;
    return true;
}

// ---- memory and strings

bool libc_memcpy(libc_call &call, const uint64_t *a, uint64_t &result) {
    uint32_t length = u32(a, 2);
    uint8_t *to = call.range(u32(a, 0), length);
    uint8_t *from = to ? call.range(u32(a, 1), length) : nullptr;
    if (!from)
        return false;
    // memmove for both: overlapping ranges are the module's fault, not a reason to misbehave.
    std::memmove(to, from, length);
    result = u32(a, 0);
    return true;
}

bool libc_memset(libc_call &call, const uint64_t *a, uint64_t &result) {
    uint8_t *to = call.range(u32(a, 0), u32(a, 2));
    if (!to)
        return false;
    std::memset(to, static_cast<unsigned char>(u32(a, 1)), u32(a, 2));
    result = u32(a, 0);
    return true;
}

bool libc_memcmp(libc_call &call, const uint64_t *a, uint64_t &result) {
    uint32_t length = u32(a, 2);
    uint8_t *first = call.range(u32(a, 0), length);
    uint8_t *second = first ? call.range(u32(a, 1), length) : nullptr;
    if (!second)
        return false;
    int order = std::memcmp(first, second, length);
    result = from_i32(order < 0 ? -1 : order > 0);
    return true;
}

// Reads as far as the first match, as C's memchr does: only the bytes up to it must exist.
bool libc_memchr(libc_call &call, const uint64_t *a, uint64_t &result) {
    uint32_t address = u32(a, 0), length = u32(a, 2);
    uint8_t *bytes = call.range(address, 0);
    if (!bytes)
        return false;
    uint64_t span = std::min<uint64_t>(length, call.available(address));
    const void *found =
        span > 0 ? std::memchr(bytes, static_cast<unsigned char>(u32(a, 1)), span) : nullptr;
    if (!found && span < length)
        return call.out_of_bounds();
    result =
        found ? address + static_cast<uint64_t>(static_cast<const uint8_t *>(found) - bytes) : 0;
    return true;
}

bool libc_strlen(libc_call &call, const uint64_t *a, uint64_t &result) {
    std::optional<std::string_view> text = call.text(u32(a, 0));
    if (!text)
        return false;
    result = text->size();
    return true;
}

bool libc_strnlen(libc_call &call, const uint64_t *a, uint64_t &result) {
    std::optional<std::string_view> text = call.text(u32(a, 0), u32(a, 1));
    if (!text)
        return false;
    result = text->size();
    return true;
}

unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Compares two strings as unsigned characters, at most `limit` of them.
bool compare_strings(libc_call &call, const uint64_t *a, uint64_t limit, bool ignore_case,
                     uint64_t &result) {
    std::optional<std::string_view> first = call.text(u32(a, 0), limit);
    std::optional<std::string_view> second = first ? call.text(u32(a, 1), limit) : std::nullopt;
    if (!second)
        return false;
    size_t common = std::min(first->size(), second->size());
    int order = 0;
    for (size_t i = 0; i < common && order == 0; ++i) {
        unsigned char x = (*first)[i], y = (*second)[i];
        if (ignore_case) {
            x = lower(x);
            y = lower(y);
        }
        order = x < y ? -1 : x > y;
    }
    // Within the limit, the shorter string ends with the zero that is less than any character.
    if (order == 0 && first->size() != second->size())
        order = first->size() < second->size() ? -1 : 1;
    result = from_i32(order);
    return true;
}

bool libc_strcmp(libc_call &call, const uint64_t *a, uint64_t &result) {
    return compare_strings(call, a, UINT64_MAX, false, result);
}
bool libc_strncmp(libc_call &call, const uint64_t *a, uint64_t &result) {
    return compare_strings(call, a, u32(a, 2), false, result);
}
bool libc_strcasecmp(libc_call &call, const uint64_t *a, uint64_t &result) {
    return compare_strings(call, a, UINT64_MAX, true, result);
}
bool libc_strncasecmp(libc_call &call, const uint64_t *a, uint64_t &result) {
    return compare_strings(call, a, u32(a, 2), true, result);
}

// Writes `text` and then `zeros` zero bytes at `address`.
bool put_text(libc_call &call, uint64_t address, std::string_view text, uint64_t zeros) {
    uint8_t *to = call.range(address, text.size() + zeros);
    if (!to)
        return false;
    std::memmove(to, text.data(), text.size());
    std::memset(to + text.size(), 0, zeros);
    return true;
}

bool libc_strcpy(libc_call &call, const uint64_t *a, uint64_t &result) {
    std::optional<std::string_view> from = call.text(u32(a, 1));
    if (!from || !put_text(call, u32(a, 0), *from, 1))
        return false;
    result = u32(a, 0);
    return true;
}

bool libc_strncpy(libc_call &call, const uint64_t *a, uint64_t &result) {
    uint32_t size = u32(a, 2);
    std::optional<std::string_view> from = call.text(u32(a, 1), size);
    if (!from || !put_text(call, u32(a, 0), *from, size - from->size()))
        return false;
    result = u32(a, 0);
    return true;
}

bool libc_strcat(libc_call &call, const uint64_t *a, uint64_t &result) {
    std::optional<std::string_view> to = call.text(u32(a, 0));
    std::optional<std::string_view> from = to ? call.text(u32(a, 1)) : std::nullopt;
    if (!from || !put_text(call, uint64_t{u32(a, 0)} + to->size(), *from, 1))
        return false;
    result = u32(a, 0);
    return true;
}

bool libc_strncat(libc_call &call, const uint64_t *a, uint64_t &result) {
    std::optional<std::string_view> to = call.text(u32(a, 0));
    std::optional<std::string_view> from = to ? call.text(u32(a, 1), u32(a, 2)) : std::nullopt;
    if (!from || !put_text(call, uint64_t{u32(a, 0)} + to->size(), *from, 1))
        return false;
    result = u32(a, 0);
    return true;
}

// The terminating zero counts as part of the string, so strchr(s, 0) finds it.
bool find_character(libc_call &call, const uint64_t *a, bool last, uint64_t &result) {
    std::optional<std::string_view> text = call.text(u32(a, 0));
    if (!text)
        return false;
    auto wanted = static_cast<char>(u32(a, 1));
    size_t at = wanted == '\0' ? text->size() : last ? text->rfind(wanted) : text->find(wanted);
    result = at == std::string_view::npos ? 0 : u32(a, 0) + at;
    return true;
}

bool libc_strchr(libc_call &call, const uint64_t *a, uint64_t &result) {
    return find_character(call, a, false, result);
}
bool libc_strrchr(libc_call &call, const uint64_t *a, uint64_t &result) {
    return find_character(call, a, true, result);
}

bool libc_strstr(libc_call &call, const uint64_t *a, uint64_t &result) {
    std::optional<std::string_view> text = call.text(u32(a, 0));
    std::optional<std::string_view> wanted = text ? call.text(u32(a, 1)) : std::nullopt;
    if (!wanted)
        return false;
    size_t at = text->find(*wanted);
    result = at == std::string_view::npos ? 0 : u32(a, 0) + at;
    return true;
}

bool span_of(libc_call &call, const uint64_t *a, bool in_set, uint64_t &result) {
    std::optional<std::string_view> text = call.text(u32(a, 0));
    std::optional<std::string_view> set = text ? call.text(u32(a, 1)) : std::nullopt;
    if (!set)
        return false;
    size_t at = in_set ? text->find_first_not_of(*set) : text->find_first_of(*set);
    result = at == std::string_view::npos ? text->size() : at;
    return true;
}

bool libc_strspn(libc_call &call, const uint64_t *a, uint64_t &result) {
    return span_of(call, a, true, result);
}
bool libc_strcspn(libc_call &call, const uint64_t *a, uint64_t &result) {
    return span_of(call, a, false, result);
}

bool duplicate(libc_call &call, uint32_t address, uint64_t limit, uint64_t &result) {
    std::optional<std::string_view> text = call.text(address, limit);
    if (!text)
        return false;
    uint64_t length = text->size();
    uint32_t copy = call.allocate(length + 1);
    result = copy;
    if (copy == 0)
        return true;
    uint8_t *from = call.range(address, length);
    uint8_t *to = from ? call.range(copy, length + 1) : nullptr;
    if (!to)
        return false;
    std::memcpy(to, from, length);
    to[length] = '\0';
    return true;
}

bool libc_strdup(libc_call &call, const uint64_t *a, uint64_t &result) {
    return duplicate(call, u32(a, 0), UINT64_MAX, result);
}
bool libc_strndup(libc_call &call, const uint64_t *a, uint64_t &result) {
    return duplicate(call, u32(a, 0), u32(a, 1), result);
}

// ---- characters, as the C locale classifies them

template <bool (*test)(int32_t)>
bool character_class(libc_call &, const uint64_t *a, uint64_t &result) {
    result = test(i32(a, 0)) ? 1 : 0;
    return true;
}
bool upper(int32_t c) {
    return c >= 'A' && c <= 'Z';
}
bool lower_case(int32_t c) {
    return c >= 'a' && c <= 'z';
}
bool alpha(int32_t c) {
    return upper(c) || lower_case(c);
}
bool digit(int32_t c) {
    return c >= '0' && c <= '9';
}
bool alnum(int32_t c) {
    return alpha(c) || digit(c);
}
bool xdigit(int32_t c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool space(int32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool print(int32_t c) {
    return c >= 0x20 && c < 0x7f;
}
bool graph(int32_t c) {
    return c > 0x20 && c < 0x7f;
}
bool punct(int32_t c) {
    return graph(c) && !alnum(c);
}
bool control(int32_t c) {
    return (c >= 0 && c < 0x20) || c == 0x7f;
}

bool libc_tolower(libc_call &, const uint64_t *a, uint64_t &result) {
    int32_t c = i32(a, 0);
    result = from_i32(upper(c) ? c + ('a' - 'A') : c);
    return true;
}
bool libc_toupper(libc_call &, const uint64_t *a, uint64_t &result) {
    int32_t c = i32(a, 0);
    result = from_i32(lower_case(c) ? c - ('a' - 'A') : c);
    return true;
}

// ---- numbers

struct integer_text {
    uint64_t magnitude = 0;
    bool negative = false;
    bool overflow = false;
    size_t end = 0; // 0 when no number was read: the end is then the start of the text
};

int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

// strtol's reading: spaces, a sign, a base prefix (0x for 16, 0 for 8 when the base is 0), then
// digits; a base other than 0 and 2 to 36 reads nothing.
integer_text read_integer(std::string_view text, int base) {
    integer_text result;
    if (base != 0 && (base < 2 || base > 36))
        return result;
    size_t i = 0;
    while (i < text.size() && space(text[i]))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        result.negative = text[i++] == '-';
    if ((base == 0 || base == 16) && i + 2 < text.size() && text[i] == '0' &&
        (text[i + 1] == 'x' || text[i + 1] == 'X') && digit_value(text[i + 2]) < 16) {
        i += 2;
        base = 16;
    } else if (base == 0) {
        base = i < text.size() && text[i] == '0' ? 8 : 10;
    }
    size_t digits = i;
    for (; i < text.size(); ++i) {
        auto value = static_cast<uint64_t>(digit_value(text[i]));
        if (value >= static_cast<uint64_t>(base))
            break;
        if (result.magnitude > (UINT64_MAX - value) / static_cast<uint64_t>(base))
            result.overflow = true;
        else
            result.magnitude = result.magnitude * static_cast<uint64_t>(base) + value;
    }
    if (i == digits)
        return integer_text{};
    result.end = i;
    return result;
}

// Saturates as strtol and strtoll do for a `bits`-wide long.
uint64_t signed_value(const integer_text &number, unsigned bits) {
    uint64_t max = (uint64_t{1} << (bits - 1)) - 1;
    uint64_t mask = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    if (number.negative)
        return (number.overflow || number.magnitude > max + 1 ? 0 - (max + 1)
                                                              : 0 - number.magnitude) &
               mask;
    return number.overflow || number.magnitude > max ? max : number.magnitude;
}

// Saturates as strtoul does; a negative number is negated in the unsigned type.
uint64_t unsigned_value(const integer_text &number, unsigned bits) {
    uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    if (number.overflow || number.magnitude > max)
        return max;
    return number.negative ? (0 - number.magnitude) & max : number.magnitude;
}

// strtol (32-bit long, as on wasm32), strtoul, strtoll, strtoull; atoi, atol and atoll are
// strtol's reading in base 10 without an end pointer.
template <bool is_signed, unsigned bits, bool with_end>
bool libc_strto(libc_call &call, const uint64_t *a, uint64_t &result) {
    uint32_t address = u32(a, 0);
    std::optional<std::string_view> text = call.text(address);
    if (!text)
        return false;
    integer_text number = read_integer(*text, with_end ? i32(a, 2) : 10);
    if (with_end && u32(a, 1) != 0 &&
        !call.store<uint32_t>(u32(a, 1), address + static_cast<uint32_t>(number.end)))
        return false;
    result = is_signed ? signed_value(number, bits) : unsigned_value(number, bits);
    return true;
}

template <bool with_end> bool libc_strtod(libc_call &call, const uint64_t *a, uint64_t &result) {
    uint32_t address = u32(a, 0);
    std::optional<std::string_view> text = call.text(address);
    if (!text)
        return false;
    // The text ends with a zero byte inside memory, where strtod stops at the latest.
    char *end = nullptr;
    double value = std::strtod(text->data(), &end);
    if (with_end && u32(a, 1) != 0 &&
        !call.store<uint32_t>(u32(a, 1), address + static_cast<uint32_t>(end - text->data())))
        return false;
    std::memcpy(&result, &value, sizeof value);
    return true;
}

// ---- the end of the module's run

bool libc_exit(libc_call &call, const uint64_t *a, uint64_t &) {
    return call.exit(i32(a, 0));
}

bool libc_abort(libc_call &call, const uint64_t *, uint64_t &) {
    return call.abort();
}

constexpr value_kind i32_kind = value_kind::i32;
constexpr value_kind i64_kind = value_kind::i64;
constexpr value_kind f64_kind = value_kind::f64;

function_type ints(size_t params, std::vector<value_kind> results = {i32_kind}) {
    return {std::vector<value_kind>(params, i32_kind), std::move(results)};
}

const std::vector<libc_function> &libc_functions() {
    static const std::vector<libc_function> table = {
        {"abort", ints(0, {}), libc_abort},
        {"atof", ints(1, {f64_kind}), libc_strtod<false>},
        {"atoi", ints(1), libc_strto<true, 32, false>},
        {"atol", ints(1), libc_strto<true, 32, false>},
        {"atoll", ints(1, {i64_kind}), libc_strto<true, 64, false>},
        {"calloc", ints(2), libc_calloc},
        {"exit", ints(1, {}), libc_exit},
        {"free", ints(1, {}), libc_free},
        {"isalnum", ints(1), character_class<alnum>},
        {"isalpha", ints(1), character_class<alpha>},
        {"iscntrl", ints(1), character_class<control>},
        {"isdigit", ints(1), character_class<digit>},
        {"isgraph", ints(1), character_class<graph>},
        {"islower", ints(1), character_class<lower_case>},
        {"isprint", ints(1), character_class<print>},
        {"ispunct", ints(1), character_class<punct>},
        {"isspace", ints(1), character_class<space>},
        {"isupper", ints(1), character_class<upper>},
        {"isxdigit", ints(1), character_class<xdigit>},
        {"malloc", ints(1), libc_malloc},
        {"memchr", ints(3), libc_memchr},
        {"memcmp", ints(3), libc_memcmp},
        {"memcpy", ints(3), libc_memcpy},
        {"memmove", ints(3), libc_memcpy},
        {"memset", ints(3), libc_memset},
        {"printf", ints(2), libc_printf},
        {"putchar", ints(1), libc_putchar},
        {"puts", ints(1), libc_puts},
        {"realloc", ints(2), libc_realloc},
        {"snprintf", ints(4), libc_snprintf},
        {"sprintf", ints(3), libc_sprintf},
        {"strcasecmp", ints(2), libc_strcasecmp},
        {"strcat", ints(2), libc_strcat},
        {"strchr", ints(2), libc_strchr},
        {"strcmp", ints(2), libc_strcmp},
        {"strcpy", ints(2), libc_strcpy},
        {"strcspn", ints(2), libc_strcspn},
        {"strdup", ints(1), libc_strdup},
        {"strlen", ints(1), libc_strlen},
        {"strncasecmp", ints(3), libc_strncasecmp},
        {"strncat", ints(3), libc_strncat},
        {"strncmp", ints(3), libc_strncmp},
        {"strncpy", ints(3), libc_strncpy},
        {"strndup", ints(2), libc_strndup},
        {"strnlen", ints(2), libc_strnlen},
        {"strrchr", ints(2), libc_strrchr},
        {"strspn", ints(2), libc_strspn},
        {"strstr", ints(2), libc_strstr},
        {"strtod", ints(2, {f64_kind}), libc_strtod<true>},
        {"strtol", ints(3), libc_strto<true, 32, true>},
        {"strtoll", ints(3, {i64_kind}), libc_strto<true, 64, true>},
        {"strtoul", ints(3), libc_strto<false, 32, true>},
        {"strtoull", ints(3, {i64_kind}), libc_strto<false, 64, true>},
        {"tolower", ints(1), libc_tolower},
        {"toupper", ints(1), libc_toupper},
        // va_list is a pointer to the argument area on wasm32: the v-forms are the same calls.
        {"vprintf", ints(2), libc_printf},
        {"vsnprintf", ints(4), libc_snprintf},
        {"vsprintf", ints(3), libc_sprintf},
    };
    return table;
}

} // namespace

const libc_function *find_libc_function(std::string_view name) {
    for (const libc_function &function : libc_functions())
        if (function.name == name)
            return &function;
    return nullptr;
}

bool call_libc_function(const libc_function &function, wasm_module_inst_common &instance,
                        const uint64_t *arguments, uint64_t &result) {
    libc_call call(instance, function.name);
    return function.handler(call, arguments, result);
}

} // namespace wasm_runtime_layer
