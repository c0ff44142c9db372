/* printf cases that the module formats with the runtime's built-in snprintf and the test with the
 * host's: each is a format and its arguments, of types that have one size on wasm32 and x86-64
 * (no plain long beyond 32 bits, no long double that binary128 and x87 round apart). */
#define FORMAT_CASES(X)                                                                            \
    X("plain text, no conversion")                                                                 \
    X("%d|%5d|%-5d|%05d|%+d|% d|%i", -42, 42, 42, 42, 42, 42, 7)                                   \
    X("%u %o %x %X %#x %#o", 4000000000u, 8u, 255u, 255u, 255u, 8u)                                \
    X("%ld %lu %lx", -7L, 7UL, 0xabcUL)                                                            \
    X("%lld %llu %llx %jd %zu %td", -5000000000LL, 18446744073709551615ULL, 0x123456789abcULL,     \
      (__INTMAX_TYPE__)-9, (__SIZE_TYPE__)12, (__PTRDIFF_TYPE__)-3)                                \
    X("%d %lld %d %f %d", 1, 2LL, 3, 4.5, 5)                                                       \
    X("%f %.2f %10.3f %-10.1f| %e %E %g %G", 3.14159, 2.5, -1.0, 0.25, 12345.678, 0.000123,        \
      100000.0, 1e-10)                                                                             \
    X("%a %A %.0f %#.0f %+.1e", 1.5, -0.75, 2.5, 3.0, 9.96)                                        \
    X("%Lf %.1Lf %Lg", 2.5L, -0.125L, 1048576.0L)                                                  \
    X("%c%c%c|%3c|%-3c|", 'a', 'b', 'c', 'x', 'y')                                                 \
    X("%s|%8s|%-8s|%.3s|%.*s|%*s", "str", "right", "left", "truncate", 2, "ab", -4, "l")           \
    X("%*d|%-*d|%.*d|%0*d", 6, 1, 6, 2, 4, 3, 5, -4)                                               \
    X("%p %p|%10p|%-10p|", (void *)0x1234, (void *)0, (void *)0xab, (void *)0xcd)                  \
    X("100%%")
