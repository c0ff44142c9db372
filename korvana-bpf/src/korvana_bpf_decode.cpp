#include "korvana_bpf_decode.hpp"
#include "korvana_bpf.hpp"
#include "number_conversion.hpp"
#include "streams.hpp"

#include <zlib.h>

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>

namespace korvana {

using nlohmann::json;

namespace {

// Deflate never inflates beyond 1032 bytes per compressed byte; a larger declared size is a
// lie that would only make us allocate for nothing.
constexpr std::uint64_t max_inflate_ratio = 1032;
// Far above any real BPF object (a few megabytes with all of its BTF), and what a package may
// make the runner allocate at most however well its stream compresses.
constexpr std::uint64_t max_bpf_object_size = 64ULL << 20;
constexpr std::size_t object_padding = 256;

// Each character's six bits; 0x80 for characters that are skipped. Padding reads as zero bits
// unless `with_padding` is false, when it is skipped too.
constexpr std::array<unsigned char, 256> make_base64_table(bool with_padding) {
    std::array<unsigned char, 256> table{};
    for (auto &entry : table)
        entry = 0x80;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char i = 0; i < 64; i++)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    if (with_padding)
        table[static_cast<unsigned char>('=')] = 0;
    return table;
}

constexpr auto base64_table = make_base64_table(true);
constexpr auto base64_digits = make_base64_table(false);

} // namespace

std::vector<unsigned char> base64_decode(std::string_view text) {
    // Whole groups of four never make more than this; the result is cut to what was written.
    std::vector<unsigned char> out(text.size() / 4 * 3);
    unsigned char *next = out.data();
    unsigned char block[4];
    std::size_t filled = 0;
    std::size_t padding = 0;
    std::size_t count = 0; // characters of the alphabet and padding, all of the text
    const auto *at = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = at + text.size();
    while (at != end) {
        // Four digits in a row, the usual case, go straight through.
        if (filled == 0 && end - at >= 4) {
            unsigned d0 = base64_digits[at[0]], d1 = base64_digits[at[1]];
            unsigned d2 = base64_digits[at[2]], d3 = base64_digits[at[3]];
            if ((d0 | d1 | d2 | d3) < 64) {
                *next++ = static_cast<unsigned char>(d0 << 2 | d1 >> 4);
                *next++ = static_cast<unsigned char>(d1 << 4 | d2 >> 2);
                *next++ = static_cast<unsigned char>(d2 << 6 | d3);
                at += 4;
                count += 4;
                continue;
            }
        }
        unsigned char c = *at++;
        unsigned char entry = base64_table[c];
        if (entry == 0x80)
            continue;
        count++;
        padding += c == '=';
        block[filled++] = entry;
        if (filled < 4)
            continue;
        *next++ = static_cast<unsigned char>(block[0] << 2 | block[1] >> 4);
        *next++ = static_cast<unsigned char>(block[1] << 4 | block[2] >> 2);
        *next++ = static_cast<unsigned char>(block[2] << 6 | block[3]);
        filled = 0;
        if (padding == 0)
            continue;
        if (padding > 2)
            return {};
        next -= padding;
        // Decoding ends at the padded group; what follows still counts toward the whole.
        for (; at != end; at++)
            count += base64_table[*at] != 0x80;
        break;
    }
    if (count == 0 || count % 4 != 0)
        return {};
    out.resize(static_cast<std::size_t>(next - out.data()));
    return out;
}

std::uint64_t read_object_size(const json &value) {
    if (value.is_boolean())
        throw json::type_error::create(302, "type must be number, but is boolean", &value);
    if (value.is_number_float())
        return float_to_uint64(value.get<double>());
    return value.get<std::uint64_t>();
}

int inflate_bpf_object(std::string_view encoded, std::uint64_t bpf_object_size,
                       std::vector<unsigned char> &object) {
    if (bpf_object_size > max_bpf_object_size) {
        korvana::report("bpf_object_size ", bpf_object_size, " is more than the limit of ",
                        max_bpf_object_size, " bytes");
        return -1;
    }
    std::vector<unsigned char> compressed = base64_decode(encoded);
    if (!compressed.empty() && bpf_object_size > compressed.size() * max_inflate_ratio) {
        korvana::report("bpf_object_size ", bpf_object_size, " is more than ", compressed.size(),
                        " compressed bytes can inflate to");
        return -1;
    }
    // Empty input cannot inflate at all; let zlib say so without a buffer for it.
    std::vector<unsigned char> buffer(
        compressed.empty() ? 0 : static_cast<std::size_t>(bpf_object_size) + object_padding, 0);
    unsigned char placeholder = 0;
    uLongf length = buffer.size();
    int err = uncompress(buffer.empty() ? &placeholder : buffer.data(), &length,
                         compressed.empty() ? &placeholder : compressed.data(), compressed.size());
    if (err != Z_OK) {
        korvana::report("failed to uncompress bpf object: ", err, " size ", length,
                        " bpf_object_size: ", bpf_object_size, " ", compressed.size());
        return -1;
    }
    // The declared size is the package's claim: keep what inflated and the zeros after it.
    if (length + object_padding < buffer.size()) {
        buffer.resize(length + object_padding);
        buffer.shrink_to_fit();
    }
    object = std::move(buffer);
    return 0;
}

} // namespace korvana
