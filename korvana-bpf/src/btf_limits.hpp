// What an object's BTF may hold and what a column of it may cost. A package is untrusted and
// its BTF is read by libbpf 1.1, which trusts type ids, string offsets and the shape of the type
// graph, and by the exporter, whose work grows with what the BTF describes: crafted records
// crash libbpf in btf_dump and in the object load, or cost hours or gigabytes to render.
//
// What libbpf 1.1 does with what each check refuses, and which a newer libbpf may take over:
//
// - Header, sections, each record's length and kind: libbpf 1.1's parser refuses the same
//   faults itself, but for a version other than 1, which it reads on (the kernel refuses it).
//   The check's own walk needs the record boundaries, so these stay whatever libbpf does.
// - Type ids and string offsets inside their sections: libbpf 1.1 reads through them
//   unchecked; a member of a type past the last, or named past the strings, crashes the dumper
//   (SIGSEGV). May become redundant with a libbpf that validates every type id and string
//   offset when it parses BTF.
// - An integer's size and bits, a function's prototype, a section's variables: the kernel's
//   rules for these records, which libbpf 1.1's parser does not apply. Of an object, the kernel
//   then refuses the BTF and libbpf loads on without BTF in the kernel, while the exporter reads
//   libbpf's copy with the records in it (a section that lists no variable libbpf 1.1 refuses
//   itself when it opens an object). May become redundant with a libbpf that validates each
//   record as the kernel does.
// - No type contains itself (other than through a pointer to a named type), nor nests deeper
//   than max_btf_type_depth: libbpf 1.1's dumper recurses once per level with no bound of its
//   own, so a typedef loop or a struct nested 100000 deep overflows its stack (SIGSEGV). May
//   become redundant with a libbpf that refuses loops and bounds its depth.
// - Members of a type that has an alignment: libbpf 1.1 takes 0 as the alignment of a type
//   without one, and its dumper divides by a member's alignment to pad up to it (SIGFPE). May
//   become redundant with a libbpf that validates members' types or whose dumper does not
//   divide by 0.
// - A column's layout, render steps and naming bytes: the BTF is valid, the cost is what it
//   describes (an array of 2^31 empty structs that libbpf 1.1's typed dump visits element by
//   element for hours; an anonymous struct whose declaration it pads field by field into
//   gigabytes), and the layout sizes buffers of the exporter's own. No validation in libbpf
//   makes these redundant; nor the depth bounds of the exporter's walks, which recurse over BTF
//   that need not have passed the check (libbpf's own copy, or a caller's).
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
// recurses once per level. The exporter's walks over a value's types (typed_data_parts) stop
// at the same depth.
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
