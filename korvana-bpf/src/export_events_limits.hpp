// What a column may cost: the bytes a record is copied into, the dumper's steps to render it and
// the text it takes to name its type. Crafted BTF describes values that cost hours or gigabytes.
#ifndef KORVANA_EXPORT_EVENTS_LIMITS_HPP
#define KORVANA_EXPORT_EVENTS_LIMITS_HPP

#include "export_events.hpp"

#include <cstdint>
#include <vector>

struct btf;

namespace korvana {

// Whether the columns of type `type_id` (of `type_size` bytes, negative when unresolved) stay
// within the layout limit and the size of their type, and each renders within the step limit;
// a message names the first limit passed.
bool layout_fits(const btf *types, std::uint32_t type_id, long long type_size,
                 const std::vector<event_exporter::checked_export_member> &members);

// Whether the dumper names type `type_id` within the naming limit; a message when not.
bool naming_fits(const btf *types, std::uint32_t type_id);

} // namespace korvana

#endif
