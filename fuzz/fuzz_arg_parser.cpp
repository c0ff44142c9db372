// The package option parser: a metadata text, then the words of a command line, each ended by
// a zero byte.
#include "arg_parser.hpp"
#include "quiet.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    std::size_t end = input.find('\0');
    std::string meta = input.substr(0, end);
    std::vector<std::string> words = {"program"};
    while (end != std::string::npos && words.size() < 64) {
        std::size_t next = input.find('\0', end + 1);
        words.push_back(input.substr(end + 1, next == std::string::npos ? next : next - end - 1));
        end = next;
    }
    std::string new_config;
    korvana::parse_args_for_json_config(meta, new_config, words);
    return 0;
}
