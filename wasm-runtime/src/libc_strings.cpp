// Memory and string functions of the built-in libc, and character classes as the C locale has
// them.
#include "libc_internal.hpp"

namespace wasm_runtime_layer {

namespace {

// The ranges of `length` bytes at the first two arguments, the second checked once the first is;
// nullopt once the call traps.
std::optional<std::pair<uint8_t *, uint8_t *>> two_ranges(libc_call &call, const uint64_t *a,
                                                          uint32_t length) {
    // Both ranges have the same length, and a failed range has already recorded the trap by the
    // time it returns null, so callers only need to return false.
    uint8_t *first = call.range(u32(a, 0), length);
    // Skipped once the first range has failed, so one call raises one trap.
    uint8_t *second = first ? call.range(u32(a, 1), length) : nullptr;
    if (!second)
        return std::nullopt;
    return std::pair{first, second};
}

// The texts at the first two arguments, each up to its limit, the second read once the first is;
// nullopt once the call traps.
std::optional<std::pair<std::string_view, std::string_view>>
two_texts(libc_call &call, const uint64_t *a, uint64_t first_limit = UINT64_MAX,
          uint64_t second_limit = UINT64_MAX) {
    // The views returned point straight into linear memory and are not copies. A caller that
    // writes to memory afterwards has to allow for overlap with them.
    std::optional<std::string_view> first = call.text(u32(a, 0), first_limit);
    std::optional<std::string_view> second =
        first ? call.text(u32(a, 1), second_limit) : std::nullopt;
    if (!second)
        return std::nullopt;
    return std::pair{*first, *second};
}

bool libc_memcpy(libc_call &call, const uint64_t *a, uint64_t &result) {
    // Lengths and addresses are i32 arguments read as unsigned, so a length of -1 asks for
    // 4294967295 bytes and has to pass the range check like any other.
    uint32_t length = u32(a, 2);
    std::optional<std::pair<uint8_t *, uint8_t *>> ranges = two_ranges(call, a, length);
    if (!ranges)
        return false;
    auto [to, from] = *ranges;
    // memmove for both: overlapping ranges are the module's fault, not a reason to misbehave.
    std::memmove(to, from, length);
    // The module gets back its own 32-bit address, not the native pointer that was used for the
    // copy.
    result = u32(a, 0);
    return true;
}

bool libc_memset(libc_call &call, const uint64_t *a, uint64_t &result) {
    uint8_t *to = call.range(u32(a, 0), u32(a, 2));
    if (!to)
        return false;
    // Only the low eight bits of the value are stored, so 0x1FF fills with 0xFF. The range was
    // checked for this same length just before.
    std::memset(to, static_cast<unsigned char>(u32(a, 1)), u32(a, 2));
    result = u32(a, 0);
    return true;
}

bool libc_memcmp(libc_call &call, const uint64_t *a, uint64_t &result) {
    uint32_t length = u32(a, 2);
    std::optional<std::pair<uint8_t *, uint8_t *>> ranges = two_ranges(call, a, length);
    if (!ranges)
        return false;
    auto [first, second] = *ranges;
    int order = std::memcmp(first, second, length);
    // The host's memcmp promises only a sign, so the order is reduced to -1, 0 or 1. from_i32 then
    // keeps the upper half of the result slot zero: -1 becomes 0x00000000FFFFFFFF.
    result = from_i32(order < 0 ? -1 : order > 0);
    return true;
}

// Reads as far as the first match, as C's memchr does: only the bytes up to it must exist.
bool libc_memchr(libc_call &call, const uint64_t *a, uint64_t &result) {
    uint32_t address = u32(a, 0), length = u32(a, 2);
    // A range of no bytes checks the start address alone and gives the native base. The full
    // length can't be demanded here, since a match may come before memory ends.
    uint8_t *bytes = call.range(address, 0);
    if (!bytes)
        return false;
    // With 65536 bytes of memory, address 65530 and length 100, the span is 6. A match in those 6
    // bytes succeeds; without one the call traps below, because 6 is less than 100.
    uint64_t span = std::min<uint64_t>(length, call.available(address));
    const void *found =
        span > 0 ? std::memchr(bytes, static_cast<unsigned char>(u32(a, 1)), span) : nullptr;
    // A length of 0 gives a span of 0, which is not less than the length, so the call returns 0
    // without this trap.
    if (!found && span < length)
        return call.out_of_bounds();
    // The native offset of the match is added to the module's address; 0 is the null pointer for
    // no match.
    result =
        found ? address + static_cast<uint64_t>(static_cast<const uint8_t *>(found) - bytes) : 0;
    return true;
}

bool libc_strlen(libc_call &call, const uint64_t *a, uint64_t &result) {
    // Without a limit, a string with no zero byte before the end of memory traps.
    std::optional<std::string_view> text = call.text(u32(a, 0));
    if (!text)
        return false;
    result = text->size();
    return true;
}

bool libc_strnlen(libc_call &call, const uint64_t *a, uint64_t &result) {
    // Reaching the limit is not a failure: "hello" with a limit of 3 gives 3, and bytes past the
    // limit need not exist.
    std::optional<std::string_view> text = call.text(u32(a, 0), u32(a, 1));
    if (!text)
        return false;
    result = text->size();
    return true;
}

int32_t to_lower(int32_t c) {
    // Anything but A to Z passes unchanged, including negative values and bytes above 0x7f: 'A'
    // (65) gives 'a' (97), while '[' stays as it is.
    return upper(c) ? c + ('a' - 'A') : c;
}

// Compares two strings as unsigned characters, at most `limit` of them.
bool compare_strings(libc_call &call, const uint64_t *a, uint64_t limit, bool ignore_case,
                     uint64_t &result) {
    // Both texts are measured to their zero byte or the limit before any character is compared.
    std::optional<std::pair<std::string_view, std::string_view>> texts =
        two_texts(call, a, limit, limit);
    if (!texts)
        return false;
    auto [first, second] = *texts;
    // "ab" against "abc" agree over 2 common characters, so the sizes decide and give -1. With a
    // limit of 2 both views hold 2 characters and the result is 0.
    size_t common = std::min(first.size(), second.size());
    int order = 0;
    for (size_t i = 0; i < common && order == 0; ++i) {
        // Where plain char is signed, 0xE9 would be -23 and sort before 'a'; as an unsigned char
        // it is 233 and sorts after it.
        unsigned char x = first[i], y = second[i];
        if (ignore_case) {
            x = static_cast<unsigned char>(to_lower(x));
            y = static_cast<unsigned char>(to_lower(y));
        }
        order = x < y ? -1 : x > y;
    }
    // Within the limit, the shorter string ends with the zero that is less than any character.
    if (order == 0 && first.size() != second.size())
        order = first.size() < second.size() ? -1 : 1;
    result = from_i32(order);
    return true;
}

bool libc_strcmp(libc_call &call, const uint64_t *a, uint64_t &result) {
    return compare_strings(call, a, UINT64_MAX, false, result);
}
bool libc_strncmp(libc_call &call, const uint64_t *a, uint64_t &result) {
    // A limit of 0 makes both texts empty, so they compare equal.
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
    // The whole destination is checked before the first write, so a trap leaves it untouched. The
    // address is 64 bits wide so that a sum made by strcat can't wrap round to low memory.
    uint8_t *to = call.range(address, text.size() + zeros);
    if (!to)
        return false;
    // The text usually is a view of the same linear memory and may overlap the destination, hence
    // memmove. The zeros must come second: written first, they could overwrite text not yet
    // copied.
    std::memmove(to, text.data(), text.size());
    std::memset(to + text.size(), 0, zeros);
    return true;
}

bool libc_strcpy(libc_call &call, const uint64_t *a, uint64_t &result) {
    std::optional<std::string_view> from = call.text(u32(a, 1));
    // The source is measured before the destination is touched, and the single zero is the
    // terminator.
    if (!from || !put_text(call, u32(a, 0), *from, 1))
        return false;
    result = u32(a, 0);
    return true;
}

bool libc_strncpy(libc_call &call, const uint64_t *a, uint64_t &result) {
    uint32_t size = u32(a, 2);
    std::optional<std::string_view> from = call.text(u32(a, 1), size);
    // The text is never longer than the size, so the subtraction can't go below zero. "abc" with
    // size 5 writes 3 characters and 2 zeros; "abcdef" with size 3 writes "abc" and no terminator.
    if (!from || !put_text(call, u32(a, 0), *from, size - from->size()))
        return false;
    result = u32(a, 0);
    return true;
}

bool libc_strcat(libc_call &call, const uint64_t *a, uint64_t &result) {
    std::optional<std::pair<std::string_view, std::string_view>> texts = two_texts(call, a);
    // Writing starts on the first string's terminating zero and replaces it. With "foo" at 100 and
    // "bar" to append, the 4 bytes from 103 to 106 are written.
    if (!texts || !put_text(call, uint64_t{u32(a, 0)} + texts->first.size(), texts->second, 1))
        return false;
    result = u32(a, 0);
    return true;
}

bool libc_strncat(libc_call &call, const uint64_t *a, uint64_t &result) {
    // The limit applies to the appended string alone, and a terminator is added even when it cuts
    // the text: a limit of 2 on "abc" writes "ab" and a zero, 3 bytes in all.
    std::optional<std::pair<std::string_view, std::string_view>> texts =
        two_texts(call, a, UINT64_MAX, u32(a, 2));
    if (!texts || !put_text(call, uint64_t{u32(a, 0)} + texts->first.size(), texts->second, 1))
        return false;
    result = u32(a, 0);
    return true;
}

// The terminating zero counts as part of the string, so strchr(s, 0) finds it.
bool find_character(libc_call &call, const uint64_t *a, bool last, uint64_t &result) {
    std::optional<std::string_view> text = call.text(u32(a, 0));
    if (!text)
        return false;
    // Only the low eight bits count, so 0x161 searches for 'a' (0x61).
    auto wanted = static_cast<char>(u32(a, 1));
    // The view leaves out the terminating zero, so a search for it is answered by the view's size
    // instead of by find.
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
    std::optional<std::pair<std::string_view, std::string_view>> texts = two_texts(call, a);
    if (!texts)
        return false;
    // An empty second string is found at offset 0, which returns the first string's own address.
    // "ll" in "hello" at 200 gives 202.
    size_t at = texts->first.find(texts->second);
    result = at == std::string_view::npos ? 0 : u32(a, 0) + at;
    return true;
}

bool span_of(libc_call &call, const uint64_t *a, bool in_set, uint64_t &result) {
    std::optional<std::pair<std::string_view, std::string_view>> texts = two_texts(call, a);
    if (!texts)
        return false;
    auto [text, set] = *texts;
    // Finding nothing means the whole text qualifies, so its size is the answer. "123abc" with the
    // set "123" spans 3; with an empty set, strspn gives 0 and strcspn the full length.
    size_t at = in_set ? text.find_first_not_of(set) : text.find_first_of(set);
    result = at == std::string_view::npos ? text.size() : at;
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
    // The sum is made in 64 bits, and allocate refuses a size that doesn't fit in 32. The block is
    // recorded as the module's own, so the module can free it.
    uint32_t copy = call.allocate(length + 1);
    // Set before the check, so that an exhausted heap returns a null pointer to the module and
    // does not trap.
    result = copy;
    if (copy == 0)
        return true;
    // Both native addresses are taken after the allocation, from module addresses; only the length
    // is carried over from the earlier view.
    uint8_t *from = call.range(address, length);
    uint8_t *to = from ? call.range(copy, length + 1) : nullptr;
    if (!to)
        return false;
    std::memcpy(to, from, length);
    // Written explicitly because a text cut by strndup's limit has no zero of its own to copy.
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
    // The whole signed argument is tested, not just its low byte, so an EOF of -1 belongs to no
    // class. No memory is read, so the call can't trap.
    result = test(i32(a, 0)) ? 1 : 0;
    return true;
}

bool libc_tolower(libc_call &, const uint64_t *a, uint64_t &result) {
    int32_t c = i32(a, 0);
    // from_i32 keeps a negative argument as its 32-bit pattern, so -1 comes back as 0xFFFFFFFF
    // with the upper half zero.
    result = from_i32(to_lower(c));
    return true;
}
bool libc_toupper(libc_call &, const uint64_t *a, uint64_t &result) {
    int32_t c = i32(a, 0);
    // The distance between the cases is 32, so 'q' (113) gives 'Q' (81); other values are returned
    // as they came.
    result = from_i32(lower_case(c) ? c - ('a' - 'A') : c);
    return true;
}

} // namespace

std::span<const libc_function> libc_string_functions() {
    // Built on the first call and kept until the program ends, which keeps the returned span
    // valid. Each signature must declare at least the arguments its function reads: strncasecmp
    // reads a third one for its limit, strcasecmp does not. Pointers and sizes are i32 here.
    static const std::vector<libc_function> table = {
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
        {"memchr", ints(3), libc_memchr},
        {"memcmp", ints(3), libc_memcmp},
        {"memcpy", ints(3), libc_memcpy},
        {"memmove", ints(3), libc_memcpy},
        {"memset", ints(3), libc_memset},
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
        {"tolower", ints(1), libc_tolower},
        {"toupper", ints(1), libc_toupper},
    };
    return table;
}

} // namespace wasm_runtime_layer
