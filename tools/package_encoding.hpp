// How a package stores its BPF object: zlib-compressed, then standard base64 with padding.
// Shared by the package generator and the tests that build packages of their own.
#ifndef TOOLS_PACKAGE_ENCODING_HPP
#define TOOLS_PACKAGE_ENCODING_HPP

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace package_encoding {

// Two stateless helpers meant to be chained: the vector that compress returns is what
// base64_encode takes. Neither records the uncompressed length, so a decoder has to learn it
// elsewhere or inflate into a growing buffer.
inline std::string base64_encode(const std::vector<unsigned char> &data) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs under two bytes.
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // One byte left: its 8 bits fill two characters, the second padded with zero bits, so 0x4D
    // gives "TQ==". With nothing left, as for empty input, neither branch runs.
    if (i + 1 == data.size()) {
        unsigned v = data[i] << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        unsigned v = data[i] << 16 | data[i + 1] << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

inline std::vector<unsigned char> compress(const std::vector<unsigned char> &data) {
    // Worst-case size going in; compress2 overwrites it with the bytes actually written, which the
    // resize below relies on.
    uLongf length = compressBound(data.size());
    std::vector<unsigned char> out(length);
    if (::compress2(out.data(), &length, data.data(), data.size(), Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("zlib compression failed");
    out.resize(length);
    return out;
}

} // namespace package_encoding

#endif
