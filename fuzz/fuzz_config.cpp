// The tracker configuration file reader and the run configuration's text reader.
#include "config.hpp"
#include "quiet.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

namespace {
std::string file_path;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet();
    // The process id in the name keeps fuzzing processes that run side by side from overwriting
    // each other's input.
    file_path = "/tmp/tolva-fuzz-config-" + std::to_string(::getpid()) + ".json";
    // atexit takes a plain function pointer, so the lambda cannot capture and the path is a
    // global.
    std::atexit([] { ::unlink(file_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    {
        // The block's end closes the stream, so the bytes are flushed before the reader opens the
        // file.
        std::ofstream out(file_path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    try {
        tolva_config_data config = tolva_config_data::from_json_file(file_path);
        (void)config;
    } catch (const std::exception &) {
    }
    // Outside the try: an exception is an accepted outcome for the file reader above, but here it
    // would end the fuzzing run.
    program_config_data run = program_config_data::from_json_str(text);
    (void)run;
    return 0;
}
