// The state behind the C handles, shared by the embedding interface and the WASI functions.
#pragma once

#include "module_heap.hpp"
#include "native_call.hpp"
#include "wasm_binary.hpp"
#include "wasm_runtime.h"

#include <JavaScriptCore/JavaScript.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wasm_runtime_layer {

struct wasi_function;
struct libc_function;

struct native_symbol_entry {
    std::string name;
    void *function;
    native_signature signature;
};

// A function object that a module imports; its JS object carries a pointer to this binding.
struct host_binding {
    enum class kind { native, wasi, libc, not_implemented };
    wasm_module_inst_common *instance;
    kind what;
    const native_symbol_entry *native;
    const wasi_function *wasi;
    const libc_function *libc;
    function_type type;
};

JSGlobalContextRef runtime_context();

// The stop that wasm_runtime_stop requests, from any thread; wasm_runtime_full_init clears it.
bool stop_requested();
// Becomes readable when the stop is requested, for waits that must end on it.
int stop_descriptor();
// The exception of module code that the stop ends.
inline constexpr const char *stop_reason = "terminated";

} // namespace wasm_runtime_layer

struct wasm_module_common {
    JSObjectRef module_object = nullptr;
    wasm_runtime_layer::module_description description;
    // Its code may measure or grow its memory (so may reach pages that the runtime adds); also
    // when the code could not be read, or was not read because the module exports its own
    // allocator and so never gets such pages.
    bool code_measures_memory = true;
    uint64_t charged = 0;
    std::string program_name = "module";
};

struct wasm_exec_env_common {
    wasm_module_inst_common *instance = nullptr;
    void *user_data = nullptr;
    uint64_t charged = 0;
};

struct wasm_function_common {
    wasm_module_inst_common *instance = nullptr;
    JSObjectRef object = nullptr;
    wasm_runtime_layer::function_type type;
    // A function of the engine's that calls `object` with the arguments found in `slots` and
    // puts its results there: a call then costs one call into the engine, with no value made
    // or read through the engine's API (each such call takes the engine's lock once more, as
    // much as the call itself). Null for a type it cannot pass; such calls go the long way.
    JSObjectRef caller = nullptr;
    // 8 bytes for each result, then for each argument: the bytes of an ArrayBuffer that only
    // the caller reaches.
    std::unique_ptr<uint64_t[]> slot_storage;
    uint64_t *slots = nullptr;
    // The caller's call expression, "f(i[2], i[4])".
    std::string caller_source;
};

struct wasm_module_inst_common {
    wasm_module_common *module = nullptr;
    JSObjectRef instance_object = nullptr;
    JSObjectRef exports_object = nullptr;
    JSObjectRef memory_object = nullptr;

    // A view over the memory's current buffer: a grow detaches the buffer (the view's length
    // drops to 0), so the view is checked again after every call into the module.
    JSObjectRef memory_view = nullptr;
    uint8_t *memory_base = nullptr;
    uint64_t memory_size = 0;
    bool memory_stale = true;

    std::vector<std::unique_ptr<wasm_runtime_layer::host_binding>> bindings;
    std::vector<JSObjectRef> binding_objects;
    std::map<std::string, std::unique_ptr<wasm_function_common>, std::less<>> functions;

    std::optional<std::string> exception;
    // Set when a host function has thrown; the innermost call that sees the throw keeps the
    // exception text as it is instead of taking the engine's.
    bool raised_by_host = false;
    std::optional<int32_t> exit_status;

    // Used for calls the layer makes itself (_initialize, the module's malloc and free).
    wasm_exec_env_common internal_env;
    wasm_exec_env_common *current_env = nullptr;

    std::optional<wasm_runtime_layer::module_heap> heap;
    // Blocks of the heap that the built-in malloc handed out, and their sizes: the module may
    // free only these, never the host's buffers in the same heap.
    std::map<uint32_t, uint32_t> libc_blocks;
    wasm_function_common *malloc_function = nullptr;
    wasm_function_common *free_function = nullptr;
    uint64_t charged = 0;

    bool stdout_open = true;
    bool stderr_open = true;
    // The host's errno of the first write to standard output that failed; 0 while none has.
    int stdout_error = 0;

    // The native address of [offset, offset + length) in linear memory, or null when the range is
    // not inside it (a length of 0 at the end of memory is inside).
    uint8_t *memory_range(uint64_t offset, uint64_t length);
    uint64_t current_memory_size();
    void set_exception(std::string reason);
};
