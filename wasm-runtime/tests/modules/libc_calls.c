// A module linked without a libc: everything below that it does not define is imported from
// "env", where the runtime offers its built-in libc.
#include <stdarg.h>
#include <stddef.h>

#include "format_cases.h"

// The stringized name becomes the function's wasm export name, by which the host looks it up. The
// attribute also keeps a function that nothing in the module calls from being dropped at link
// time.
#define EXPORT(name) __attribute__((export_name(#name)))

// These declarations fix the wasm types of the imports: int, long, size_t and pointers are i32 on
// wasm32, long long is i64 and double is f64. The trailing arguments of a variadic call travel as
// one pointer to an area in linear memory. A declaration changed here changes the type that the
// runtime has to match.
int printf(const char *format, ...);
int sprintf(char *buffer, const char *format, ...);
int snprintf(char *buffer, size_t size, const char *format, ...);
int vsnprintf(char *buffer, size_t size, const char *format, va_list arguments);
int vsprintf(char *buffer, const char *format, va_list arguments);
int vprintf(const char *format, va_list arguments);
int puts(const char *text);
int putchar(int c);
void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void *realloc(void *block, size_t size);
void free(void *block);
void *memcpy(void *to, const void *from, size_t length);
void *memmove(void *to, const void *from, size_t length);
void *memset(void *to, int c, size_t length);
int memcmp(const void *first, const void *second, size_t length);
void *memchr(const void *bytes, int c, size_t length);
size_t strlen(const char *text);
size_t strnlen(const char *text, size_t limit);
int strcmp(const char *first, const char *second);
int strncmp(const char *first, const char *second, size_t limit);
int strcasecmp(const char *first, const char *second);
int strncasecmp(const char *first, const char *second, size_t limit);
char *strcpy(char *to, const char *from);
char *strncpy(char *to, const char *from, size_t size);
char *strcat(char *to, const char *from);
char *strncat(char *to, const char *from, size_t limit);
char *strchr(const char *text, int c);
char *strrchr(const char *text, int c);
char *strstr(const char *text, const char *wanted);
size_t strspn(const char *text, const char *set);
size_t strcspn(const char *text, const char *set);
char *strdup(const char *text);
char *strndup(const char *text, size_t limit);
int isalnum(int c);
int isalpha(int c);
int isdigit(int c);
int isxdigit(int c);
int isspace(int c);
int isupper(int c);
int islower(int c);
int isprint(int c);
int isgraph(int c);
int iscntrl(int c);
int ispunct(int c);
int tolower(int c);
int toupper(int c);
int atoi(const char *text);
long atol(const char *text);
long long atoll(const char *text);
long strtol(const char *text, char **end, int base);
unsigned long strtoul(const char *text, char **end, int base);
long long strtoll(const char *text, char **end, int base);
unsigned long long strtoull(const char *text, char **end, int base);
double strtod(const char *text, char **end);
double atof(const char *text);
void exit(int status);
void abort(void);

// Every case of format_cases.h, one line each, into `out`; the total length, as snprintf counts.
EXPORT(format_cases) int format_cases(char *out, int size) {
    // n is the length of everything so far, whether or not it fitted. Once n reaches size, the
    // calls get a size of 0 and write nothing but still return their lengths, so the caller can
    // compare the result with size to see a cut.
    int n = 0;
// The newline has a call of its own, so a case may be any format with its arguments. For a case
// that gives "42", n grows by 2 and then by 1.
#define FORMAT_ONE(...)                                                                            \
    n += snprintf(out + n, n < size ? size - n : 0, __VA_ARGS__);                                  \
    n += snprintf(out + n, n < size ? size - n : 0, "\n");
    FORMAT_CASES(FORMAT_ONE)
    return n;
}

// Takes the route through vprintf, with a va_list that the module itself builds, which a plain
// printf call would not reach.
static int print_through(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int n = vprintf(format, arguments);
    va_end(arguments);
    return n;
}

// Adds up lengths and successes: "printed 42|" is 11 characters, "v|" is 2, and puts and the two
// putchar calls count 1 each, so the result is 16 when all went well. The puts result is compared
// with 0 because C promises no more than a value that is not negative.
EXPORT(print_lines) int print_lines(void) {
    int total = printf("%s %d|", "printed", 42);
    total += print_through("%c|", 'v');
    total += puts("plain") >= 0;
    total += putchar('!') == '!';
    total += putchar('\n') == '\n';
    return total;
}

// Formats that a compiler refuses to check, in a buffer the test reads.
static char formatted[64];
// The pointer reaches the host as an offset into linear memory. The buffer is shared by the
// exports that write to it, so its text has to be read before the next of them is called.
EXPORT(formatted_text) const char *formatted_text(void) {
    return formatted;
}
// The arguments line up only if %y takes none: the four h conversions use up the four ints, %n
// takes the pointer and %s the string.
static const char *unusual_format = "%y|%hhd %hhu %hd %hu|%n%s|%";
EXPORT(unusual_formats) int unusual_formats(void) {
    // 70300 is too wide for char and short: its low byte is 156, so %hhd gives -100 and %hhu 156,
    // and its low 16 bits give 4764 for both %hd and %hu. A count still at -1 would show that %n
    // stored nothing.
    int count = -1, wide = 70300;
    int length = sprintf(formatted, unusual_format, wide, wide, wide, wide, &count, "end");
    return length * 100 + count;
}

// A size of 0 selects vsprintf, which has no bound, so the buffer must then have room for the
// whole text and its terminator.
static int forward(char *buffer, size_t size, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int n = size == 0 ? vsprintf(buffer, format, arguments)
                      : vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return n;
}

// vsnprintf into a buffer of `size` bytes at `buffer`, which the test chooses; vsprintf for 0.
EXPORT(format_into) int format_into(char *buffer, int size) {
    // The text "abcdef-12345" has 12 characters and needs 13 bytes. With a size of 8 the buffer
    // gets "abcdef-" and a terminator, and the result is still 12. A negative size turns into a
    // huge size_t.
    return forward(buffer, (size_t)size, "%s-%d", "abcdef", 12345);
}
// Both addresses come from the test, so the format can lie anywhere in memory or outside it. One
// argument is passed, which suits a format with a single %s.
EXPORT(format_from) int format_from(const char *format, const char *text) {
    return snprintf(formatted, sizeof formatted, format, text);
}
// The area must hold the values that the format's conversions take, laid out as the caller of a
// variadic function would write them.
EXPORT(format_with_area) int format_with_area(const char *format, char *area) {
    // The argument area itself comes from the test: va_list is a pointer to it on wasm32.
    return vsnprintf(formatted, sizeof formatted, format, (va_list)area);
}
// The width is taken from the argument list. A width of 100 returns 100 though 63 characters are
// stored, and a negative one pads on the right.
EXPORT(format_wide) int format_wide(int width) {
    return snprintf(formatted, sizeof formatted, "%*d", width, 1);
}

// A linker symbol has an address but no object behind it, so take its address and do not read its
// value.
extern char __heap_base; // the end of the module's data and stack, as the linker laid them
EXPORT(data_end) void *data_end(void) {
    return &__heap_base;
}

// The int is converted to size_t, so -1 asks for 4294967295 bytes. The block belongs to the test
// until it goes to release or reallocate.
EXPORT(allocate) void *allocate(int size) {
    return malloc((size_t)size);
}
// The factors are handed over separately, which leaves the multiplication to calloc: 65536 times
// 65536 is 2^32, which is 0 in 32 bits.
EXPORT(allocate_zeroed) void *allocate_zeroed(int count, int size) {
    return calloc((size_t)count, (size_t)size);
}
// After a success the old address must not be used again; after a failure the old block is still
// allocated. A null block makes this an allocation.
EXPORT(reallocate) void *reallocate(void *block, int size) {
    return realloc(block, (size_t)size);
}
EXPORT(release) void release(void *block) {
    free(block);
}
// The copy is a block of its own, to be given back through release.
EXPORT(duplicate) char *duplicate(const char *text) {
    return strdup(text);
}

EXPORT(length_of) int length_of(const char *text) {
    return (int)strlen(text);
}
// As with any memcpy, the two ranges must not overlap.
EXPORT(copy) void *copy(void *to, const void *from, int length) {
    return memcpy(to, from, (size_t)length);
}
// The address of the first match, or 0 when the byte is not among the first length bytes.
EXPORT(find_byte) void *find_byte(const void *bytes, int c, int length) {
    return memchr(bytes, c, (size_t)length);
}
EXPORT(parse_long) long parse_long(const char *text, int base) {
    return strtol(text, 0, base);
}
// Here the test also chooses where the end pointer is stored: end is the address of four bytes in
// linear memory that the call writes.
EXPORT(parse_with_end) long parse_with_end(const char *text, char **end) {
    return strtol(text, end, 10);
}
EXPORT(leave) void leave(int status) {
    exit(status);
}
EXPORT(give_up) void give_up(void) {
    abort();
}

// The string, memory, character and number functions against what C says they return: 0 when
// every check holds, else the line of the first that does not. no_builtin keeps the compiler from
// working the answers out itself.
#define CHECK(condition)                                                                           \
    if (!(condition))                                                                              \
    return __LINE__
EXPORT(check_strings) __attribute__((no_builtin)) int check_strings(void) {
    // One buffer serves the checks in turn, and some build on what the last one left in it, so
    // their order matters.
    char buffer[32];
    CHECK(strlen("") == 0 && strlen("four") == 4);
    CHECK(strnlen("four", 2) == 2 && strnlen("four", 9) == 4);
    CHECK(strcmp("abc", "abd") < 0 && strcmp("abd", "abc") > 0 && strcmp("abc", "abc") == 0);
    CHECK(strcmp("ab", "abc") < 0 && strcmp("\xff", "a") > 0); // unsigned characters
    // Lengths the compiler cannot see, so that the calls are made.
    volatile size_t zero = 0, three = 3, four = 4, five = 5;
    // The fourth characters differ, x against y, so a limit of 3 compares equal and a limit of 4
    // does not.
    CHECK(strncmp("abcx", "abcy", three) == 0 && strncmp("abcx", "abcy", four) < 0);
    CHECK(strncmp("ab", "abc", five) < 0 && strncmp("x", "y", zero) == 0);
    CHECK(strcasecmp("HeLLo", "hello") == 0 && strcasecmp("a", "B") < 0);
    CHECK(strncasecmp("ABCx", "abcy", 3) == 0 && strncasecmp("ABCx", "abcy", 4) < 0);

    CHECK(strcpy(buffer, "copied") == buffer && strcmp(buffer, "copied") == 0);
    // The fill makes a byte that should have been left alone recognizable: after strncpy with a
    // size of 5, byte 5 must still be 'z'.
    memset(buffer, 'z', sizeof buffer);
    strncpy(buffer, "ab", 5); // padded with zeros up to the size
    CHECK(memcmp(buffer, "ab\0\0\0z", 6) == 0);
    // Bytes 3 and 4 are still the zeros of the strncpy before, and byte 5 is still the fill.
    strncpy(buffer, "abcdef", 3); // not terminated when the source is longer
    CHECK(memcmp(buffer, "abc\0\0z", 6) == 0);
    strcpy(buffer, "con");
    CHECK(strcat(buffer, "cat") == buffer && strcmp(buffer, "concat") == 0);
    // The limit of 6 leaves out the '!': six characters are added to the six of "concat", and the
    // terminator goes after them.
    CHECK(strcmp(strncat(buffer, "enated!", 6), "concatenated") == 0);

    const char *text = "a,b;c,d";
    CHECK(strchr(text, ',') == text + 1 && strrchr(text, ',') == text + 5);
    // The terminator counts as part of the string, so searching for '\0' finds index 7, just past
    // the last character.
    CHECK(strchr(text, 'x') == 0 && strchr(text, '\0') == text + 7);
    CHECK(strstr(text, "c,d") == text + 4 && strstr(text, "") == text && strstr(text, "dd") == 0);
    CHECK(strspn("aabbc", "ab") == 4 && strcspn("aabbc", "c") == 4 && strcspn("abc", "x") == 3);

    char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Bytes 0 to 3 go to 2 to 5, giving 1 2 1 2 3 4 7 8. A plain forward copy would read bytes it
    // had already overwritten and give 1 2 1 2 1 2 7 8.
    memmove(bytes + 2, bytes, four); // overlapping
    CHECK(memcmp(bytes, "\1\2\1\2\3\4\7\10", 8) == 0);
    CHECK(memcmp("\x01", "\xff", 1) < 0 && memcmp("same", "same", 4) == 0);
    CHECK(memchr(bytes, 7, 8) == bytes + 6 && memchr(bytes, 9, 8) == 0 && memchr(bytes, 1, 0) == 0);
    // memset stores its value as an unsigned char, so 0x1ff becomes 0xff. Byte 3 keeps its 2
    // because three bytes are set.
    CHECK(memset(bytes, 0x1ff, three) == bytes && bytes[0] == (char)0xff && bytes[3] == 2);
    CHECK(memcpy(buffer, "xyz", 4) == buffer && strcmp(buffer, "xyz") == 0);

    char *copy = strdup("duplicated");
    CHECK(copy && copy != buffer && strcmp(copy, "duplicated") == 0);
    free(copy);
    copy = strndup("duplicated", 3);
    CHECK(copy && strcmp(copy, "dup") == 0);
    free(copy);

    CHECK(isalpha('q') && !isalpha('1') && isdigit('7') && !isdigit('a') && isalnum('Z'));
    CHECK(isxdigit('F') && !isxdigit('g') && isspace('\t') && !isspace('x') && isupper('Q'));
    CHECK(islower('q') && isprint(' ') && !isprint('\n') && ispunct('!') && !ispunct('a'));
    CHECK(isgraph('x') && !isgraph(' ') && iscntrl('\n') && iscntrl(127) && !iscntrl('a'));
    // 256 + '1' has '1' as its low byte, so a function that cut its argument to a byte would
    // wrongly call it a digit.
    CHECK(!isalpha(-1) && !isdigit(256 + '1') && !isalpha(0xe9)); // EOF and beyond ASCII
    CHECK(tolower('A') == 'a' && tolower('a') == 'a' && toupper('z') == 'Z' && toupper('1') == '1');
    return 0;
}

EXPORT(check_numbers) __attribute__((no_builtin)) int check_numbers(void) {
    char *end = 0;
    const char *text = "  -123abc";
    // Two spaces, the sign and three digits make six characters, so the end is at the 'a'.
    CHECK(strtol(text, &end, 10) == -123 && end == text + 6);
    text = "0x1f";
    CHECK(strtol(text, &end, 0) == 31 && end == text + 4 && strtol(text, 0, 16) == 31);
    text = "0xg";
    CHECK(strtol(text, &end, 16) == 0 && end == text + 1); // the 0 alone is the number
    text = "077";
    // Base 0 reads the leading 0 as octal, 7 * 8 + 7 = 63; base 10 gives it no meaning.
    CHECK(strtol(text, &end, 0) == 63 && strtol(text, 0, 10) == 77);
    // In base 36 either case of z is 35. In base 2 the digit 2 ends the number, so "10" is read,
    // which is 2.
    CHECK(strtol("zZ", 0, 36) == 35 * 36 + 35 && strtol("102", 0, 2) == 2);
    text = "  +";
    CHECK(strtol(text, &end, 10) == 0 && end == text); // no digits: the end is the start
    // Bases outside 2 to 36, apart from 0, give 0.
    CHECK(strtol("12", &end, 1) == 0 && strtol("12", 0, 37) == 0);
    // long is 32 bits on wasm32
    CHECK(strtol("2147483647", 0, 10) == 2147483647L && strtol("2147483648", 0, 10) == 2147483647L);
    // The smallest long is written as a subtraction because 2147483648 itself does not fit in a
    // 32-bit long.
    CHECK(strtol("-2147483649", 0, 10) == -2147483647L - 1);
    CHECK(strtoul("4294967295", 0, 10) == 4294967295UL &&
          strtoul("4294967296", 0, 10) == 4294967295UL);
    // A minus sign negates in unsigned arithmetic: 2^32 - 4294967295 = 1.
    CHECK(strtoul("-1", 0, 10) == 4294967295UL && strtoul("-4294967295", 0, 10) == 1);
    CHECK(strtoll("9223372036854775807", 0, 10) == 9223372036854775807LL);
    CHECK(strtoll("9223372036854775808", 0, 10) == 9223372036854775807LL);
    CHECK(strtoll("-9223372036854775808", 0, 10) == -9223372036854775807LL - 1);
    CHECK(strtoll("-99999999999999999999", 0, 10) == -9223372036854775807LL - 1);
    CHECK(strtoull("18446744073709551615", 0, 10) == 18446744073709551615ULL);
    CHECK(strtoull("18446744073709551616", 0, 0) == 18446744073709551615ULL);
    CHECK(strtoull("-1", 0, 10) == 18446744073709551615ULL && strtoull("0x10", 0, 0) == 16);
    CHECK(atoi("  42x") == 42 && atoi("-7") == -7 && atoi("x") == 0 && atol("99") == 99);
    CHECK(atoll("-5000000000") == -5000000000LL);
    text = "1.5e3xyz";
    CHECK(strtod(text, &end) == 1500.0 && end == text + 5);
    CHECK(atof("-0.25") == -0.25 && strtod("0x1p4", 0) == 16.0 && strtod("inf", 0) > 1e308);
    // The word starts like "nan" but is no number, so the end must go back to the start.
    text = "none";
    CHECK(strtod(text, &end) == 0.0 && end == text);
    return 0;
}
