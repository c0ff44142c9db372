// What the files of the embedding interface share: the one runtime and its engine, the helpers
// over the engine's values, and the operations each file offers the others.
#pragma once

#include "engine_library.hpp"
#include "runtime_state.hpp"
#include "wasm_runtime.h"

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wasm_runtime_layer {

struct runtime_state {
    JSContextGroupRef group = nullptr;
    JSGlobalContextRef context = nullptr;
    JSClassRef host_function_class = nullptr;
    JSObjectRef module_constructor = nullptr;
    JSObjectRef instance_constructor = nullptr;
    std::string native_module_name;
    std::vector<native_symbol_entry> natives;
    bool accounting = false;
    uint64_t pool_size = 0;
    uint64_t pool_used = 0;
};

// The runtime that wasm_runtime_full_init started, null before and after it; the engine's
// functions, loaded by the first start.
extern runtime_state *runtime;
extern const engine_functions *js;

class js_string {
public:
    explicit js_string(const char *text) : string(js->JSStringCreateWithUTF8CString(text)) {}
    explicit js_string(const std::string &text) : js_string(text.c_str()) {}
    ~js_string() { js->JSStringRelease(string); }
    js_string(const js_string &) = delete;
    js_string &operator=(const js_string &) = delete;
    operator JSStringRef() const { return string; }

private:
    JSStringRef string;
};

JSObjectRef object_property(JSContextRef ctx, JSObjectRef object, const char *name);
// The engine's reason: an Error's message, else the thrown value as text.
std::string describe_exception(JSContextRef ctx, JSValueRef exception);

// Keeps `object` from the engine's collector until it is unprotected (and set to null).
void protect(JSObjectRef object);
void unprotect(JSObjectRef &object);

// The pool's accounting: false when `bytes` do not fit in what is left of a pool.
bool charge(uint64_t bytes);
void uncharge(uint64_t bytes);
std::string pool_shortage(uint64_t needed);

// What every pending exception's text begins with.
inline constexpr std::string_view exception_prefix = "Exception: ";

void write_error(char *error_buf, uint32_t error_buf_size, std::string_view text);

// Import binding and host calls.
bool bind_imports(wasm_module_inst_common &instance, JSObjectRef imports, std::string &error);
JSValueRef call_host_function(JSContextRef ctx, JSObjectRef function, JSObjectRef,
                              size_t argument_count, const JSValueRef argv[],
                              JSValueRef *exception);
void set_exception_unguarded(wasm_module_inst_t module_inst, const char *exception);

// Instances and their memory.
wasm_module_inst_t instantiate_unguarded(wasm_module_t module, uint32_t stack_size,
                                         uint32_t heap_size, char *error_buf,
                                         uint32_t error_buf_size);
void release_instance(wasm_module_inst_common *instance);
uint32_t module_malloc_unguarded(wasm_module_inst_t module_inst, uint32_t size,
                                 void **p_native_addr);
void module_free_unguarded(wasm_module_inst_t module_inst, uint32_t ptr);

// Calls into the module.
// The result's text for a failed call: kept when a host function threw it, else the engine's.
// `caller_source` is the expression of a prepared caller that the exception passed through:
// the engine adds " (evaluating '<it>')" to the message of its own errors there, which the
// module's code did not say.
void record_call_failure(wasm_module_inst_common &instance, JSValueRef exception,
                         std::string_view caller_source = {});
bool call_function(wasm_exec_env_common &exec_env, wasm_function_common &function,
                   uint32_t num_results, wasm_val_t results[], uint32_t num_args,
                   const wasm_val_t *args);
// A call the layer makes on its own (the module's malloc and free): it leaves the pending
// exception of the embedder's calls as it was.
bool internal_call(wasm_module_inst_common &instance, wasm_function_common &function,
                   uint32_t num_results, wasm_val_t *results, uint32_t num_args,
                   const wasm_val_t *args);
// The export of that name as a function the runtime can call, made once per instance.
wasm_function_common *lookup(wasm_module_inst_common &instance, std::string_view name);

} // namespace wasm_runtime_layer
