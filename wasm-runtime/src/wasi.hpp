// The WASI functions ("wasi_snapshot_preview1") that wasi-libc modules need: standard output and
// error, arguments, an empty environment, clocks, randomness, clock sleeps and proc_exit.
#pragma once

#include "wasm_binary.hpp"

#include <cstdint>
#include <string_view>

struct wasm_module_inst_common;

namespace wasm_runtime_layer {

inline constexpr std::string_view wasi_module_name = "wasi_snapshot_preview1";
inline constexpr int32_t wasi_errno_nosys = 52;

struct wasi_function {
    std::string_view name;
    function_type type;
    // Arguments as the module passed them (i32 zero-extended); the WASI errno as result. An
    // exit is recorded in the instance, which the caller then unwinds.
    int32_t (*handler)(wasm_module_inst_common &instance, const uint64_t *arguments);
};

// Null for a name the layer does not implement: such an import answers ENOSYS.
const wasi_function *find_wasi_function(std::string_view name);

// Writes a module's text to standard output (fd 1) or error (fd 2), after the host's own
// buffered lines, and adds what was written to `done`. 0 once all of it is written, EINTR when
// the runtime's stop came first, else the host's errno of the failed write (a failure on
// standard output is recorded in the instance for the run's exit status).
int write_module_output(wasm_module_inst_common &instance, int fd, const uint8_t *data,
                        size_t length, size_t &done);

// Writes the embedder's own text as write_module_output does, except that once the stop is
// requested it writes only what the descriptor takes at once: 0 once all of it is written, -1
// when the stop left some of it unwritten, else the errno of the failed write.
int write_host_output(int fd, const uint8_t *data, size_t length);

} // namespace wasm_runtime_layer
