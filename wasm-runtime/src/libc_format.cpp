// Formatted and plain output of the built-in libc: the printf family formats C99 conversions
// from the module's argument area into one reused buffer; puts and putchar write directly.
#include "libc_internal.hpp"

#include <cstdio>

namespace wasm_runtime_layer {

namespace {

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
        // The host's snprintf takes its own long double for the L length, so the value is
        // converted, and rounded where the host's type has less precision.
        return static_cast<long double>(value);
    }

private:
    template <typename T> std::optional<T> next(uint64_t alignment) {
        const uint8_t *bytes = take(sizeof(T), alignment);
        if (!bytes)
            return std::nullopt;
        T value;
        // The bytes are copied out rather than read through a cast pointer, so the host address
        // needs no particular alignment.
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    const uint8_t *take(uint64_t size, uint64_t alignment) {
        // Rounds up to the next multiple of the alignment: after an int at 16 the position is 20,
        // and a double is then read at 24. Reading a conversion with the wrong size would shift
        // every argument after it.
        position = (position + alignment - 1) / alignment * alignment;
        const uint8_t *bytes = call.range(position, size);
        position += size;
        return bytes;
    }

    libc_call &call;
    // An address in linear memory fits in 32 bits, but the position is kept in 64 so that stepping
    // past 4294967295 does not wrap round to low addresses.
    uint64_t position;
};

// The callers treat the two failures differently: `trapped` makes the handler return false and
// ends the call, while `too_long` is an ordinary result of -1 that the module sees.
enum class format_status { done, trapped, too_long };

// Appends what the host's snprintf makes of one conversion, within max_formatted_bytes.
template <typename... T>
bool append_formatted(std::string &out, const std::string &format, T... values) {
    // The first pass only measures, as snprintf with no buffer returns the length it would need.
    // The subtraction below cannot wrap, because callers come here with `out` no longer than
    // max_formatted_bytes.
    int length = std::snprintf(nullptr, 0, format.c_str(), values...);
    if (length < 0 || static_cast<size_t>(length) > max_formatted_bytes - out.size())
        return false;
    size_t old_size = out.size();
    // The extra byte is for the zero that snprintf writes, and the last resize cuts it off again.
    // With 10 bytes in `out` and a length of 5, the string grows to 16, takes 6 bytes at offset 10
    // and ends at 15.
    out.resize(old_size + static_cast<size_t>(length) + 1);
    std::snprintf(out.data() + old_size, static_cast<size_t>(length) + 1, format.c_str(),
                  values...);
    out.resize(old_size + static_cast<size_t>(length));
    return true;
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
    // At the head of each round `out` holds at most max_formatted_bytes, which keeps the
    // subtractions from that limit from wrapping. On any status but `done` the text in `out` is
    // partial and the callers do not use it.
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
            // A starred width lies in the argument area before a starred precision, and both
            // before the value, so they are taken here in the order they are parsed.
            std::optional<uint32_t> value = arguments.next32();
            if (!value)
                return format_status::trapped;
            // Widened before the sign is changed, since the negation of -2147483648 does not fit
            // in 32 bits. A width of -5 becomes the flag '-' and the width 5.
            int64_t given = static_cast<int32_t>(*value);
            if (given < 0)
                flags += '-';
            width = static_cast<uint64_t>(given < 0 ? -given : given);
            has_width = true;
            ++i;
        } else {
            for (; i < text.size() && digit(text[i]); ++i) {
                // The cap keeps a long run of digits from overflowing, and a capped width is still
                // far above the limit, so it ends in `too_long` below.
                width = std::min<uint64_t>(width * 10 + (text[i] - '0'), UINT32_MAX);
                has_width = true;
            }
        }
        if (i < text.size() && text[i] == '.') {
            ++i;
            // Set before any digit is seen, because a lone '.' means a precision of 0: "%.f"
            // prints no decimals.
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
                for (; i < text.size() && digit(text[i]); ++i)
                    precision = std::min<uint64_t>(precision * 10 + (text[i] - '0'), UINT32_MAX);
            }
        }
        std::string_view length;
        // The two-letter lengths come before their one-letter prefixes. Were "h" tried first,
        // "%hhd" would leave the second h to be read as the conversion.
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
        // Width and precision are compared with the room before the host formats anything, so
        // "%999999999d" fails at once instead of making snprintf produce all that padding. For
        // strings the precision only shortens the text and needs no such check.
        const size_t room = max_formatted_bytes - out.size();
        if (width > room)
            return format_status::too_long;

        // The host's format is rebuilt from the parsed parts and never copied from the module, so
        // the length in it matches the type of the value that is passed with it.
        std::string host_format = "%" + flags;
        if (has_width)
            host_format += std::to_string(width);
        const std::string precision_text =
            has_precision ? "." + std::to_string(precision) : std::string();
        // These lengths take 8 bytes from the area for an integer. The others, among them l, z and
        // t, take 4, as long and size_t are 32 bits wide on wasm32.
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
            // Every integer goes to the host as a long long, whatever length the module wrote. The
            // narrowing for h and hh is done here beforehand: "%hhd" of 300 prints 44.
            host_format += precision_text + "ll" + conversion;
            if (conversion == 'd' || conversion == 'i') {
                // A 4-byte argument is sign-extended here and zero-extended in the unsigned
                // branch, so the bits 0xffffffff print as -1 with %d and as 4294967295 with %u.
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
                // C promotes a float to double in a variadic call, so without L there are always 8
                // bytes to take.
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
                // A zero character is kept as a byte of the output, because the text is measured
                // by its length and not by a terminator.
                appended =
                    append_formatted(out, host_format + "c", static_cast<int>(*value & 0xff));
                break;
            }
            // A null pointer prints as "(null)" instead of being read from address 0, and a
            // precision shortens that text too: "%.3s" gives "(nu".
            std::optional<std::string_view> string =
                *value == 0 ? std::optional<std::string_view>("(null)")
                            : call.text(*value, has_precision ? precision : UINT64_MAX);
            if (!string)
                return format_status::trapped;
            if (string->size() > room)
                return format_status::too_long;
            std::string_view shown = string->substr(0, has_precision ? precision : string->size());
            // The view has no terminating zero of its own, so its length is passed as the
            // precision: "%8.3s" reaches the host as "%8.*s" with 3. The length fits an int
            // because it was held to `room` above.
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
                // C leaves the 0 flag undefined for %s, so it is dropped here while the width
                // still pads: "%08p" of 0 gives three spaces and "(nil)".
                flags.erase(std::remove(flags.begin(), flags.end(), '0'), flags.end());
                appended = append_formatted(out, "%" + flags + width_text + "s", "(nil)");
            } else {
                // The '#' is supplied here, which is why the module's own was removed above. A
                // precision is ignored for %p.
                appended = append_formatted(out, "%#" + flags + width_text + "llx",
                                            static_cast<unsigned long long>(*value));
            }
            break;
        }
        case 'n': {
            std::optional<uint32_t> address = arguments.next32();
            if (!address)
                return format_status::trapped;
            // Counts the bytes formatted so far, so "abc%n" stores 3. The cast chooses how many
            // bytes are written: 1 for hh, 2 for h, 8 for the wide lengths and 4 otherwise. The
            // store happens at once and stays even if a later conversion fails.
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
            // Flags, width and precision are dropped, so "%5%" prints a single percent sign.
            out += '%';
            break;
        default:
            // Not a conversion: printed as written.
            out.append(text.substr(percent, i - percent));
            break;
        }
        // Also catches the cases that append straight to `out` without append_formatted, such as
        // "%%" and text printed as written, and so restores the limit before the next round.
        if (!appended || out.size() > max_formatted_bytes)
            return format_status::too_long;
    }
    return format_status::done;
}

// The formatting buffer, reused from call to call: modules print from every event.
std::string &formatted() {
    // The printf family and puts share this one string, and each use overwrites the last, so a
    // handler must finish with the text before anything else formats.
    static std::string text;
    return text;
}

bool libc_printf(libc_call &call, const uint64_t *a, uint64_t &result) {
    std::string &out = formatted();
    format_status status = format_text(call, u32(a, 0), u32(a, 1), out);
    if (status == format_status::trapped)
        return false;
    // Output that is too long is never written, as the && stops before write_output. Both that and
    // a failed write give -1, and the handler still returns true because neither is a trap.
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
    // A size of 0 stores nothing and does not look at the buffer address, yet the length is still
    // returned, so a module can measure first and allocate afterwards. The test also keeps `size -
    // 1` from wrapping.
    if (size > 0) {
        uint64_t length = std::min<uint64_t>(out.size(), size - 1);
        // The range covers the text and its zero and is checked before the copy, so a bad buffer
        // traps with nothing written.
        uint8_t *where = call.range(buffer, length + 1);
        if (!where)
            return false;
        std::memcpy(where, out.data(), length);
        where[length] = '\0';
    }
    // The full length is returned even when the copy was cut: "hello" into a size of 4 stores
    // "hel" and a zero and returns 5, which tells the module that the text did not fit.
    result = from_i32(static_cast<int64_t>(out.size()));
    return true;
}

bool libc_sprintf(libc_call &call, const uint64_t *a, uint64_t &result) {
    std::string &out = formatted();
    format_status status = format_text(call, u32(a, 1), u32(a, 2), out);
    // sprintf is given no size, so the largest value stands for no limit. The text is then never
    // cut, and only the range check in store_formatted bounds the write.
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
    // The text is copied so that the newline can follow it in a single write. The limit on
    // formatted output does not apply here.
    std::string &out = formatted();
    out.assign(*text);
    out += '\n';
    result = from_i32(call.write_output(out.data(), out.size()) ? 0 : -1);
    return true;
}

bool libc_putchar(libc_call &call, const uint64_t *a, uint64_t &result) {
    auto character = static_cast<unsigned char>(u32(a, 0));
    // The character is returned as an unsigned value, so a written byte of 255 gives 255 and
    // cannot be mistaken for the -1 of a failure. Only the low byte counts: 321 writes and returns
    // 65.
    result = from_i32(call.write_output(&character, 1) ? character : -1);
    return true;
}

} // namespace

std::span<const libc_function> libc_output_functions() {
    // The integer counts include the argument area's pointer as the last parameter of each printf
    // form: snprintf takes buffer, size, format and area, which just reaches max_libc_params.
    static const std::vector<libc_function> table = {
        {"printf", ints(2), libc_printf},
        {"putchar", ints(1), libc_putchar},
        {"puts", ints(1), libc_puts},
        {"snprintf", ints(4), libc_snprintf},
        {"sprintf", ints(3), libc_sprintf},
        // va_list is a pointer to the argument area on wasm32: the v-forms are the same calls.
        {"vprintf", ints(2), libc_printf},
        {"vsnprintf", ints(4), libc_snprintf},
        {"vsprintf", ints(3), libc_sprintf},
    };
    return table;
}

} // namespace wasm_runtime_layer
