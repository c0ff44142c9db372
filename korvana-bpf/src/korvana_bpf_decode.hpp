// How a package carries its BPF object: base64 text of a zlib stream and the size the stream
// inflates to, within the limits of what a package may make the runner allocate.
#ifndef KORVANA_BPF_DECODE_HPP
#define KORVANA_BPF_DECODE_HPP

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvana {

// "bpf_object_size" as an unsigned 64-bit number: negative integers wrap, fractions are cut;
// a boolean is refused although the JSON library would take it.
std::uint64_t read_object_size(const nlohmann::json &value);

// Decodes the base64 text of "bpf_object" and inflates it into `object`: what the stream
// inflates to, at most 256 bytes past `bpf_object_size`, and zero padding after it. 0, or -1
// after a message when the size is past the limits or the stream inflates to more or not at all.
int inflate_bpf_object(std::string_view encoded, std::uint64_t bpf_object_size,
                       std::vector<unsigned char> &object);

} // namespace korvana

#endif
