// Typed dumps of values that libbpf 1.1's BTF dumper would cut short. Within one
// btf_dump__dump_type_data call it keeps the state of the first char array that ended in a
// NUL: every later array of the value prints as "[]" and every later one-byte integer as
// nothing, so a struct { char source[16]; char target[16]; } loses its target. Such values are
// dumped here part by part, each part a call of its own, with what one call prints between
// them.
#ifndef KORVANA_TYPED_DATA_PARTS_HPP
#define KORVANA_TYPED_DATA_PARTS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

struct btf;
struct btf_dump;
struct btf_dump_type_data_opts;

namespace korvana {

class typed_data_parts {
public:
    // Forgets what it learnt of the types of an earlier BTF.
    void reset(const btf *types);

    // Whether a value of the type holds a char array (an array of one-byte integers) inside a
    // struct, union or array, where one dump would lose what follows it.
    bool needs_parts(std::uint32_t type_id);

    // Appends to `line` (the text the dumper prints into) what one dump with `opts` (compact,
    // without names, with zeroes) prints for the value, nothing lost: parts without such char
    // arrays are dumped whole, and the braces, brackets and commas between them, and the
    // bitfields of a struct that is dumped in parts, are written as the dumper writes them.
    // The dumper's negative result when a part fails, else 0.
    int dump(btf_dump *dumper, const btf_dump_type_data_opts &opts, std::uint32_t type_id,
             const char *data, std::size_t size, std::string &line);

private:
    enum class holds : std::uint8_t { nothing, char_array, unknown };
    holds char_arrays_of(std::uint32_t type_id, std::size_t depth);
    int dump_part(btf_dump *dumper, const btf_dump_type_data_opts &opts, std::uint32_t type_id,
                  const char *data, std::size_t available, std::uint32_t bit_offset,
                  std::uint32_t bit_size, std::size_t depth, std::string &line);

    const btf *types_ = nullptr;
    // Per type id: whether it holds a char array, found once per BTF.
    std::unordered_map<std::uint32_t, holds> known_;
};

} // namespace korvana

#endif
