// The check of raw BTF over records written byte by byte: shapes that libbpf's own writer
// refuses to make, as a crafted package can.
#include "btf_limits.hpp"

#include <bpf/btf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// BTF in the making: type records as words, then the strings.
struct raw_btf {
    // Type records back to back in id order: three header words each, then whatever the kind
    // appends.
    std::vector<std::uint32_t> words;
    // The leading NUL makes offset 0 the empty string, which BTF uses for "no name".
    std::string strings{std::string(1, '\0')};
    // Id 0 is void and has no record, so the first record gets id 1.
    std::uint32_t last_id = 0;

    // Returns where the text starts. The first name, "int", lands at offset 1 and takes four bytes
    // with its NUL, so the next one starts at 5.
    std::uint32_t name(const char *text) {
        auto offset = static_cast<std::uint32_t>(strings.size());
        strings += text;
        strings.push_back('\0');
        return offset;
    }
    // Appends one record and returns its id. Arguments are evaluated first, so a nested record()
    // gets the lower id and its words lie complete before the outer record's: in the typedef case
    // const is 2 and typedef 3.
    std::uint32_t record(std::uint32_t kind, const char *text, std::uint32_t vlen,
                         std::uint32_t size_or_type, std::vector<std::uint32_t> entries = {}) {
        // The info word holds the kind from bit 24 up and the entry count in its low bits.
        words.insert(words.end(), {*text ? name(text) : 0, kind << 24 | vlen, size_or_type});
        words.insert(words.end(), entries.begin(), entries.end());
        return ++last_id;
    }
    // An int carries one more word, with the encoding in the top byte and the width in bits below:
    // a signed 4-byte int gives 0x01000020.
    std::uint32_t int_type(const char *text, std::uint32_t size) {
        return record(BTF_KIND_INT, text, 0, size, {BTF_INT_SIGNED << 24 | size * 8});
    }
    struct member {
        const char *name;
        std::uint32_t type;
        std::uint32_t bit_offset;
    };
    // Lays out three words per member: name, type and bit offset. The member names enter the
    // string table before the aggregate's own name, which is harmless because records refer to
    // strings by offset.
    std::uint32_t aggregate(std::uint32_t kind, const char *text, std::uint32_t size,
                            std::vector<member> members) {
        std::vector<std::uint32_t> entries;
        for (const auto &m : members)
            entries.insert(entries.end(), {name(m.name), m.type, m.bit_offset});
        return record(kind, text, static_cast<std::uint32_t>(members.size()), size, entries);
    }

    // Puts the header, the types and the strings together. The header's words are magic with
    // version 1, header length 24, type offset and length, string offset and length; both offsets
    // count from the header's end, so the strings start at types_length.
    std::vector<unsigned char> bytes() const {
        auto types_length = static_cast<std::uint32_t>(words.size() * 4);
        auto strings_length = static_cast<std::uint32_t>(strings.size());
        std::uint32_t header[6] = {0x0001eb9f, 24, 0, types_length, types_length, strings_length};
        std::vector<unsigned char> out(sizeof(header) + types_length + strings_length);
        std::memcpy(out.data(), header, sizeof(header));
        std::memcpy(out.data() + sizeof(header), words.data(), types_length);
        std::memcpy(out.data() + sizeof(header) + types_length, strings.data(), strings_length);
        return out;
    }
};

TEST(BtfCheck, MembersOfTypesWithoutAlignmentAreRefused) {
    // Each case is the type of member b of an anonymous struct or union { int a; b; } of 16
    // bytes, b 64 bits in: libbpf 1.1 divides by b's alignment to pad the hole before it.
    struct member_case {
        const char *name;
        // Adds the records of the member's type and returns the id of the last one, or an id that
        // exists already.
        std::function<std::uint32_t(raw_btf &, std::uint32_t int_id)> member_type;
        bool refused;
    } cases[] = {
        {"int", [](raw_btf &, std::uint32_t i) { return i; }, false},
        {"pointer to void",
         [](raw_btf &b, std::uint32_t) { return b.record(BTF_KIND_PTR, "", 0, 0); }, false},
        {"enum of 4 bytes",
         [](raw_btf &b, std::uint32_t) {
             return b.record(BTF_KIND_ENUM, "e", 1, 4, {b.name("A"), 1});
         },
         false},
        {"float of 8 bytes",
         [](raw_btf &b, std::uint32_t) { return b.record(BTF_KIND_FLOAT, "double", 0, 8); }, false},
        {"struct without members",
         [](raw_btf &b, std::uint32_t) { return b.aggregate(BTF_KIND_STRUCT, "", 0, {}); }, false},
        {"array of 0 ints",
         [](raw_btf &b, std::uint32_t i) {
             // An array entry is element type, index type and count. The alignment comes from the
             // element, so a count of 0 does not matter.
             return b.record(BTF_KIND_ARRAY, "", 0, 0, {i, i, 0});
         },
         false},
        {"typedef of a const int",
         [](raw_btf &b, std::uint32_t i) {
             return b.record(BTF_KIND_TYPEDEF, "t", 0, b.record(BTF_KIND_CONST, "", 0, i));
         },
         false},

        {"void", [](raw_btf &, std::uint32_t) { return 0u; }, true},
        {"forward declaration",
         [](raw_btf &b, std::uint32_t) { return b.record(BTF_KIND_FWD, "f", 0, 0); }, true},
        {"function prototype",
         [](raw_btf &b, std::uint32_t i) { return b.record(BTF_KIND_FUNC_PROTO, "", 0, i); }, true},
        {"function",
         [](raw_btf &b, std::uint32_t i) {
             return b.record(BTF_KIND_FUNC, "fn", 0, b.record(BTF_KIND_FUNC_PROTO, "", 0, i));
         },
         true},
        {"variable",
         [](raw_btf &b, std::uint32_t i) { return b.record(BTF_KIND_VAR, "v", 0, i, {0}); }, true},
        {"enum of 0 bytes",
         [](raw_btf &b, std::uint32_t) {
             return b.record(BTF_KIND_ENUM, "e", 1, 0, {b.name("A"), 1});
         },
         true},
        {"enum64 of 0 bytes",
         [](raw_btf &b, std::uint32_t) {
             // An enum64 value takes three words, because its number is split into a low and a
             // high half.
             return b.record(BTF_KIND_ENUM64, "e", 1, 0, {b.name("A"), 1, 0});
         },
         true},
        {"float of 0 bytes",
         [](raw_btf &b, std::uint32_t) { return b.record(BTF_KIND_FLOAT, "float", 0, 0); }, true},
        {"array of void",
         [](raw_btf &b, std::uint32_t i) {
             return b.record(BTF_KIND_ARRAY, "", 0, 0, {0, i, 2});
         },
         true},
        {"typedef of a volatile void",
         [](raw_btf &b, std::uint32_t) {
             // The chain typedef, volatile ends at id 0, void, so following the modifiers still
             // finds no alignment.
             return b.record(BTF_KIND_TYPEDEF, "t", 0, b.record(BTF_KIND_VOLATILE, "", 0, 0));
         },
         true},
    };
    for (const auto &c : cases)
        for (std::uint32_t kind : {BTF_KIND_STRUCT, BTF_KIND_UNION}) {
            SCOPED_TRACE(std::string(c.name) +
                         (kind == BTF_KIND_STRUCT ? " in a struct" : " in a union"));
            // A fresh BTF for each run restarts the ids: int is 1, a single-record member type 2
            // and the outer type 3.
            raw_btf b;
            std::uint32_t int_id = b.int_type("int", 4);
            std::uint32_t member_type = c.member_type(b, int_id);
            std::uint32_t outer =
                b.aggregate(kind, "", 16, {{"a", int_id, 0}, {"b", member_type, 64}});
            std::vector<unsigned char> bytes = b.bytes();
            // An empty string means accepted. A refusal names the outer type, the member counted
            // from 0 and its type, such as "BTF struct 3 member 1 is of type 2, which has no
            // alignment" for the forward declaration.
            EXPECT_EQ(korvana::check_btf_data(bytes.data(), bytes.size()),
                      c.refused
                          ? std::string(kind == BTF_KIND_STRUCT ? "BTF struct " : "BTF union ") +
                                std::to_string(outer) + " member 1 is of type " +
                                std::to_string(member_type) + ", which has no alignment"
                          : "");
        }
}

} // namespace
