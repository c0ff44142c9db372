// What a C type text of a package's metadata means. The options, the section data writer and
// the export columns all decide by this one table, and the package generator resolves a
// variable's typedefs until it reaches a text the table knows.
#ifndef KORVANA_C_TYPE_TABLE_HPP
#define KORVANA_C_TYPE_TABLE_HPP

#include <string_view>

namespace korvana {

// The C type a type text stands for; c_unknown for every text the table does not hold.
enum class c_type {
    c_unknown,
    c_bool,
    c_int,
    c_short,
    c_long,
    c_long_long,
    c_unsigned_int,
    c_unsigned_short,
    c_unsigned_long_long,
    c_float,
    c_double,
    c_char_array,
};

struct c_type_text {
    std::string_view text;
    c_type type;
};

inline constexpr std::string_view c_bool_text = "bool";
// Every text that begins with this is a char array, whatever its length ("char[16]").
inline constexpr std::string_view c_char_array_prefix = "char[";

// The texts matched whole and case-sensitive, in the order the option table lists them.
inline constexpr c_type_text c_type_texts[] = {
    {c_bool_text, c_type::c_bool},
    {"pid_t", c_type::c_int},
    {"int", c_type::c_int},
    {"short", c_type::c_short},
    {"long", c_type::c_long},
    {"long long", c_type::c_long_long},
    {"unsigned int", c_type::c_unsigned_int},
    {"unsigned short", c_type::c_unsigned_short},
    {"unsigned long long", c_type::c_unsigned_long_long},
    {"float", c_type::c_float},
    {"double", c_type::c_double},
};

// A variable's type text: a whole-text entry of the table, else a char array by its prefix.
constexpr c_type c_type_of(std::string_view text) {
    for (const c_type_text &entry : c_type_texts)
        if (entry.text == text)
            return entry.type;
    if (text.starts_with(c_char_array_prefix))
        return c_type::c_char_array;
    return c_type::c_unknown;
}

// An export column's type text, compared as a prefix: only char arrays and booleans render
// apart from the BTF dumper, which renders every other column.
constexpr c_type c_column_type_of(std::string_view text) {
    if (text.starts_with(c_char_array_prefix))
        return c_type::c_char_array;
    if (text.starts_with(c_bool_text))
        return c_type::c_bool;
    return c_type::c_unknown;
}

} // namespace korvana

#endif
