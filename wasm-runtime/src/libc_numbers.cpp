// Number parsing of the built-in libc: the strto family and the ato forms.
#include "libc_internal.hpp"

#include <cstdlib>

namespace wasm_runtime_layer {

namespace {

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

} // namespace

std::span<const libc_function> libc_number_functions() {
    static const std::vector<libc_function> table = {
        {"atof", ints(1, {f64_kind}), libc_strtod<false>},
        {"atoi", ints(1), libc_strto<true, 32, false>},
        {"atol", ints(1), libc_strto<true, 32, false>},
        {"atoll", ints(1, {i64_kind}), libc_strto<true, 64, false>},
        {"strtod", ints(2, {f64_kind}), libc_strtod<true>},
        {"strtol", ints(3), libc_strto<true, 32, true>},
        {"strtoll", ints(3, {i64_kind}), libc_strto<true, 64, true>},
        {"strtoul", ints(3), libc_strto<false, 32, true>},
        {"strtoull", ints(3, {i64_kind}), libc_strto<false, 64, true>},
    };
    return table;
}

} // namespace wasm_runtime_layer
