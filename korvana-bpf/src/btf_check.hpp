// Checks an object's BTF before libbpf reads it. libbpf 1.1 trusts type ids, string offsets and
// the shape of the type graph, so crafted records crash it in btf_dump and in the object load.
#ifndef KORVANA_BTF_CHECK_HPP
#define KORVANA_BTF_CHECK_HPP

#include <cstddef>
#include <string>

namespace korvana {

// Type graphs nest far less deeply in real objects (the kernel stops at 32 levels); libbpf
// recurses once per level.
inline constexpr std::size_t max_btf_type_depth = 256;

// What is wrong with raw BTF (header, types, strings), or empty when libbpf may use it: every
// record lies inside the type section, every type id it refers to exists, every name offset
// lies inside the string section, no type contains itself other than through a pointer to a
// named type, nor nests deeper than max_btf_type_depth, and every member of a struct or union
// is of a type that has an alignment.
std::string check_btf_data(const unsigned char *data, std::size_t size);

// The same for the ".BTF" section of a BPF ELF object. Bytes that are no 64-bit ELF object, and
// an object without BTF, pass: libbpf refuses the former and needs nothing of the latter.
std::string check_object_btf(const unsigned char *object, std::size_t size);

} // namespace korvana

#endif
