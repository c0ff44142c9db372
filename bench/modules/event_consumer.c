// Compiled twice: natively into the benchmark, and into a module, so both run the same code.
#include "event_consumer.h"

// Walks the text of one JSON object in a single pass, without allocating or building a tree, and
// returns its member count plus the sum of its top-level integers. consume_event handles the
// braces, keys and separators and leaves each value to skip_value. The helpers share this cursor:
// each moves `at` past what it has read, and it is compared with `end` before a read, so the text
// needs no terminating zero.
struct cursor {
    const char *at;
    const char *end;
};

static void skip_space(struct cursor *c) {
    while (c->at < c->end && (*c->at == ' ' || *c->at == '\n' || *c->at == '\t' || *c->at == '\r'))
        c->at++;
}

static int skip_string(struct cursor *c) {
    if (c->at >= c->end || *c->at != '"')
        return -1;
    for (c->at++; c->at < c->end; c->at++) {
        // Steps onto the escaped character, and the loop's own increment then passes it, so an
        // escaped quote does not end the string.
        if (*c->at == '\\')
            c->at++;
        else if (*c->at == '"') {
            c->at++;
            return 0;
        }
    }
    return -1;
}

// A value; integers are added to *sum, nested objects and arrays are skipped over.
static int skip_value(struct cursor *c, long long *sum) {
    skip_space(c);
    if (c->at >= c->end)
        return -1;
    char first = *c->at;
    if (first == '"')
        return skip_string(c);
    if (first == '{' || first == '[') {
        int depth = 0;
        while (c->at < c->end) {
            char ch = *c->at;
            // Strings are skipped whole, so a brace or bracket inside one does not change the
            // depth.
            if (ch == '"') {
                if (skip_string(c) < 0)
                    return -1;
                continue;
            }
            if (ch == '{' || ch == '[')
                depth++;
            else if (ch == '}' || ch == ']')
                depth--;
            c->at++;
            if (depth == 0)
                return 0;
        }
        return -1;
    }
    if (first == '-' || (first >= '0' && first <= '9')) {
        int negative = first == '-';
        long long value = 0;
        if (negative)
            c->at++;
        while (c->at < c->end && *c->at >= '0' && *c->at <= '9')
            value = value * 10 + (*c->at++ - '0');
        // The fraction and exponent are passed over without being used: -12.5e3 adds -12 to the
        // sum.
        while (c->at < c->end &&
               (*c->at == '.' || *c->at == 'e' || *c->at == 'E' || *c->at == '+' || *c->at == '-' ||
                (*c->at >= '0' && *c->at <= '9')))
            c->at++;
        *sum += negative ? -value : value;
        return 0;
    }
    while (c->at < c->end && *c->at >= 'a' && *c->at <= 'z')
        c->at++;
    return 0;
}

long long consume_event(const char *text, int length) {
    struct cursor c = {text, text + length};
    long long members = 0;
    long long sum = 0;
    skip_space(&c);
    if (c.at >= c.end || *c.at != '{')
        return -1;
    c.at++;
    for (;;) {
        skip_space(&c);
        // For {"a":5,"b":"x"} this returns 2 members + 5 = 7.
        if (c.at < c.end && *c.at == '}')
            return members + sum;
        if (skip_string(&c) < 0)
            return -1;
        skip_space(&c);
        if (c.at >= c.end || *c.at != ':')
            return -1;
        c.at++;
        if (skip_value(&c, &sum) < 0)
            return -1;
        members++;
        skip_space(&c);
        if (c.at < c.end && *c.at == ',')
            c.at++;
    }
}
