// What an object's BTF may hold and what a column of it may cost. A package is untrusted and
// its BTF is read by libbpf 1.1, which trusts type ids, string offsets and the shape of the type
// graph, and by the exporter, whose work grows with what the BTF describes: crafted records
// crash libbpf in btf_dump and in the object load, or cost hours or gigabytes to render.
#ifndef KORVANA_BTF_LIMITS_HPP
#define KORVANA_BTF_LIMITS_HPP

#include "export_events.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct btf;

namespace korvana {

// Type graphs nest far less deeply in real objects (the kernel stops at 32 levels); libbpf
// recurses once per level.
inline constexpr std::size_t max_btf_type_depth = 256;

// ---- the object's BTF, checked when a package is opened (btf_limits_object.cpp) ----

// What is wrong with raw BTF (header, types, strings), or empty when libbpf may use it: every
// record lies inside the type section, every type id it refers to exists, every name offset
// lies inside the string section, no type contains itself other than through a pointer to a
// named type, nor nests deeper than max_btf_type_depth, and every member of a struct or union
// is of a type that has an alignment.
std::string check_btf_data(const unsigned char *data, std::size_t size);

// The same for the ".BTF" section of a BPF ELF object. Bytes that are no 64-bit ELF object, and
// an object without BTF, pass: libbpf refuses the former and needs nothing of the latter.
std::string check_object_btf(const unsigned char *object, std::size_t size);

// ---- what a column may cost, checked when the exporter is set up (btf_limits_columns.cpp) ----

// Whether the columns of type `type_id` (of `type_size` bytes, negative when unresolved) stay
// within the layout limit and the size of their type, and each renders within the step limit;
// a message names the first limit passed.
bool layout_fits(const btf *types, std::uint32_t type_id, long long type_size,
                 const std::vector<event_exporter::checked_export_member> &members);

// Whether the dumper names type `type_id` within the naming limit; a message when not.
bool naming_fits(const btf *types, std::uint32_t type_id);

} // namespace korvana

#endif
