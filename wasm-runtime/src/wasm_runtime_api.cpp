// The embedding interface over JavaScriptCore: modules are WebAssembly.Module objects, instances
// WebAssembly.Instance objects whose imports are host function objects of one JSClass, and every
// call goes through the engine's C API, an export's through a caller prepared for it (one engine
// call, its values in a buffer). No C++ exception crosses the interface.
#include "wasm_runtime.h"

#include "wasi.hpp"
#include "wasm_code.hpp"
#include "wasm_runtime_internal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

using namespace wasm_runtime_layer;

namespace wasm_runtime_layer {

// Copies at most one byte less than the buffer holds, so the terminator always fits. With a buffer
// of 8, "no module bytes" (15 characters) gives a length of min(15, 7) = 7 and leaves "no modu"
// plus the zero byte. The early return also keeps the subtraction from wrapping when the size is
// 0.
void write_error(char *error_buf, uint32_t error_buf_size, std::string_view text) {
    if (!error_buf || error_buf_size == 0)
        return;
    size_t length = std::min<size_t>(text.size(), error_buf_size - 1);
    std::memcpy(error_buf, text.data(), length);
    error_buf[length] = '\0';
}

namespace {
// Outside the runtime's state, which another thread must not touch: a stop may come at any time.
std::atomic<bool> stop_flag{false};
} // namespace

// Stays true from wasm_runtime_stop until the next full initialisation that gets past its first
// check; nothing here resets it on reading.
bool stop_requested() {
    return stop_flag.load();
}

int stop_descriptor() {
    // Made once and kept to the end of the process, like the stop itself.
    static const int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return descriptor;
}

} // namespace wasm_runtime_layer

extern "C" {

void wasm_runtime_stop(void) {
    // The flag is set before the write, so a thread woken by the descriptor already finds
    // stop_requested() true. The reverse order could wake it while the flag still reads false.
    stop_flag = true;
    uint64_t one = 1;
    // Adds 1 to the eventfd counter, which keeps the descriptor readable until it is drained. The
    // result can be ignored because a full counter is readable as well.
    ssize_t ignored = ::write(stop_descriptor(), &one, sizeof one);
    (void)ignored;
}

int wasm_runtime_write_host_output(int fd, const char *data, size_t length) {
    return write_host_output(fd, reinterpret_cast<const uint8_t *>(data), length);
}

void wasm_runtime_release_engine_code(void) {
    // js is filled in during initialisation, so it is dereferenced only while a runtime exists.
    if (runtime)
        release_engine_code(reinterpret_cast<const void *>(js->JSObjectCallAsFunction));
}

// Builds the state in a local unique_ptr and publishes it in the global runtime only as the last
// step, so a failed attempt leaves runtime null and may be repeated. A second call while a runtime
// exists is refused and leaves the stop flag and the descriptor as they were.
static bool full_init_unguarded(RuntimeInitArgs *init_args) {
    if (runtime || !init_args)
        return false;
    // A new runtime starts without the stop of an earlier one.
    stop_flag = false;
    uint64_t drained = 0;
    // One read of an eventfd returns the whole counter and resets it to zero, however many stops
    // were written. Without it the descriptor would stay readable from the earlier stop although
    // the flag is already cleared.
    ssize_t ignored = ::read(stop_descriptor(), &drained, sizeof drained);
    (void)ignored;
    auto state = std::make_unique<runtime_state>();
    // For a pool the buffer must be present, but only its size is kept, as the figure for the
    // accounting. The system allocator leaves both accounting fields at their defaults, and other
    // allocator types are refused.
    if (init_args->mem_alloc_type == Alloc_With_Pool) {
        if (!init_args->mem_alloc_option.pool.heap_buf ||
            init_args->mem_alloc_option.pool.heap_size == 0)
            return false;
        state->accounting = true;
        state->pool_size = init_args->mem_alloc_option.pool.heap_size;
    } else if (init_args->mem_alloc_type != Alloc_With_System_Allocator) {
        return false;
    }
    if (init_args->n_native_symbols > 0 &&
        (!init_args->native_module_name || !init_args->native_symbols))
        return false;
    if (init_args->native_module_name)
        state->native_module_name = init_args->native_module_name;
    for (uint32_t i = 0; i < init_args->n_native_symbols; ++i) {
        const NativeSymbol &symbol = init_args->native_symbols[i];
        // One entry without a name, a function pointer or a parsable signature fails the whole
        // initialisation rather than being left out.
        std::optional<native_signature> signature = parse_native_signature(symbol.signature);
        if (!symbol.symbol || !symbol.func_ptr || !signature)
            return false;
        state->natives.push_back({symbol.symbol, symbol.func_ptr, *signature});
    }

    std::string engine_error;
    js = load_engine(engine_error);
    if (!js) {
        std::fprintf(stderr, "%s\n", engine_error.c_str());
        return false;
    }
    {
        // Scoped so that this object lives only while the context group is created and is
        // destroyed before the context is made.
        engine_settings settings;
        state->group = js->JSContextGroupCreate();
    }
    state->context = js->JSGlobalContextCreateInGroup(state->group, nullptr);
    // Starting from a copy of the engine's empty definition leaves every callback not set below
    // null. callAsFunction is what makes objects of this class callable from WebAssembly as
    // imports.
    JSClassDefinition definition = *js->class_definition_empty;
    definition.className = "HostFunction";
    definition.callAsFunction = call_host_function;
    state->host_function_class = js->JSClassCreate(&definition);
    JSObjectRef global = js->JSContextGetGlobalObject(state->context);
    JSObjectRef webassembly = object_property(state->context, global, "WebAssembly");
    if (webassembly) {
        state->module_constructor = object_property(state->context, webassembly, "Module");
        state->instance_constructor = object_property(state->context, webassembly, "Instance");
    }
    // Also covers an engine without a WebAssembly object, since both constructors then remain
    // null. The handles made so far are released in reverse order of creation.
    if (!state->module_constructor || !state->instance_constructor) {
        js->JSClassRelease(state->host_function_class);
        js->JSGlobalContextRelease(state->context);
        js->JSContextGroupRelease(state->group);
        return false;
    }
    // The collector does not look into this heap-allocated state, so without protection it could
    // free the constructors while the runtime still points to them. wasm_runtime_destroy undoes
    // both calls.
    js->JSValueProtect(state->context, state->module_constructor);
    js->JSValueProtect(state->context, state->instance_constructor);
    runtime = state.release();
    return true;
}

void wasm_runtime_destroy(void) {
    if (!runtime)
        return;
    // Unprotecting needs a live context, so it comes before the releases. The context then goes
    // before its group, and runtime is reset last so that wasm_runtime_full_init can succeed
    // again.
    js->JSValueUnprotect(runtime->context, runtime->module_constructor);
    js->JSValueUnprotect(runtime->context, runtime->instance_constructor);
    js->JSGarbageCollect(runtime->context);
    js->JSClassRelease(runtime->host_function_class);
    js->JSGlobalContextRelease(runtime->context);
    js->JSContextGroupRelease(runtime->group);
    delete runtime;
    runtime = nullptr;
}

// Charges the module's size, describes its bytes, lets the engine compile them and only then
// builds the module record. Each failure after the charge that returns a null module from here
// gives the charge back first.
static wasm_module_t load_unguarded(uint8_t *buf, uint32_t size, char *error_buf,
                                    uint32_t error_buf_size) {
    if (!runtime) {
        write_error(error_buf, error_buf_size, "the runtime is not started");
        return nullptr;
    }
    if (!buf && size > 0) {
        write_error(error_buf, error_buf_size, "no module bytes");
        return nullptr;
    }
    if (!charge(size)) {
        write_error(error_buf, error_buf_size, "a module of " + pool_shortage(size));
        return nullptr;
    }
    // A failed description is not reported yet: the engine compiles the bytes first, and its
    // message takes precedence if it rejects them too. The reason kept here is used only when the
    // engine accepts a module that describe_module does not.
    std::string reason;
    std::optional<module_description> description =
        describe_module(std::span<const uint8_t>(buf, size), reason);
    std::vector<uint8_t> with_memory_export;
    if (description)
        with_memory_export =
            export_hidden_memory(std::span<const uint8_t>(buf, size), *description);
    // The engine gets the rewritten bytes only if export_hidden_memory produced some; an empty
    // result means the caller's bytes are compiled unchanged.
    std::span<const uint8_t> compiled(buf, size);
    if (!with_memory_export.empty())
        compiled = with_memory_export;

    JSContextRef ctx = runtime->context;
    JSValueRef exception = nullptr;
    // The bytes are copied into an array the engine owns, so compilation does not read from the
    // caller's buffer.
    JSObjectRef bytes =
        js->JSObjectMakeTypedArray(ctx, kJSTypedArrayTypeUint8Array, compiled.size(), &exception);
    JSObjectRef module_object = nullptr;
    if (bytes && !exception) {
        if (!compiled.empty())
            std::memcpy(js->JSObjectGetTypedArrayBytesPtr(ctx, bytes, nullptr), compiled.data(),
                        compiled.size());
        JSValueRef argument = bytes;
        module_object = js->JSObjectCallAsConstructor(ctx, runtime->module_constructor, 1,
                                                      &argument, &exception);
    }
    if (!module_object || exception) {
        write_error(error_buf, error_buf_size,
                    exception ? describe_exception(ctx, exception) : "cannot compile the module");
        uncharge(size);
        return nullptr;
    }
    if (!description) {
        write_error(error_buf, error_buf_size, reason);
        uncharge(size);
        return nullptr;
    }
    auto module = new wasm_module_common;
    module->module_object = module_object;
    // From here the module record is the owner of the engine object; wasm_runtime_unload removes
    // the protection.
    protect(module_object);
    // The local description is moved from here, so later code has to read module->description.
    module->description = std::move(*description);
    // Only a module without its own allocator gets pages added to its memory, which its code
    // must not reach: the code of the others need not be read.
    if (!exports_allocator(module->description)) {
        code_facts facts = scan_code(std::span<const uint8_t>(buf, size));
        // Code that could not be decoded counts as measuring its memory, the cautious answer. The
        // scan reads the caller's original bytes, not the rewritten ones.
        module->code_measures_memory = !facts.decoded || facts.measures_memory;
    }
    // Remembered so that unloading returns exactly the amount charged: the size of the original
    // bytes, even if a longer rewritten module was compiled.
    module->charged = size;
    return module;
}

void wasm_runtime_unload(wasm_module_t module) {
    if (!module)
        return;
    unprotect(module->module_object);
    uncharge(module->charged);
    delete module;
}

// A null name selects "module" as the program name, while an empty string is kept as given.
static void set_wasi_program_name_unguarded(wasm_module_t module, const char *name) {
    if (module)
        module->program_name = name ? name : "module";
}

void wasm_runtime_deinstantiate(wasm_module_inst_t module_inst) {
    if (module_inst)
        release_instance(module_inst);
}

static wasm_exec_env_t create_exec_env_unguarded(wasm_module_inst_t module_inst,
                                                 uint32_t stack_size) {
    // The charge stands last in the condition so that nothing is charged when an earlier test
    // fails. No stack is allocated here: stack_size is only accounted for and given back by
    // wasm_runtime_destroy_exec_env.
    if (!runtime || !module_inst || !charge(stack_size))
        return nullptr;
    auto exec_env = new wasm_exec_env_common;
    exec_env->instance = module_inst;
    exec_env->charged = stack_size;
    return exec_env;
}

void wasm_runtime_destroy_exec_env(wasm_exec_env_t exec_env) {
    if (!exec_env)
        return;
    uncharge(exec_env->charged);
    delete exec_env;
}

wasm_module_inst_t wasm_runtime_get_module_inst(wasm_exec_env_t exec_env) {
    return exec_env ? exec_env->instance : nullptr;
}

// The pointer is stored as it is and stays the caller's. The environment has its own copy, but
// internal_env is shared by the whole instance: with two environments on one instance, the last
// call here decides what the runtime's own calls see.
void wasm_runtime_set_user_data(wasm_exec_env_t exec_env, void *user_data) {
    if (!exec_env)
        return;
    exec_env->user_data = user_data;
    // The calls that the runtime makes on its own (the module's malloc and free) see it too.
    if (exec_env->instance)
        exec_env->instance->internal_env.user_data = user_data;
}

void *wasm_runtime_get_user_data(wasm_exec_env_t exec_env) {
    return exec_env ? exec_env->user_data : nullptr;
}

void *wasm_runtime_addr_app_to_native(wasm_module_inst_t module_inst, uint32_t offset,
                                      uint32_t size) {
    if (!runtime || !module_inst)
        return nullptr;
    return module_inst->memory_range(offset, size);
}

// The signature argument is ignored, so a successful lookup says nothing about the types. A caller
// that depends on them has to compare the counts and kinds reported by the functions below.
static wasm_function_inst_t lookup_function_unguarded(wasm_module_inst_t module_inst,
                                                      const char *name, const char *) {
    if (!runtime || !module_inst || !name)
        return nullptr;
    return lookup(*module_inst, name);
}

static wasm_valkind_t valkind_of(value_kind kind) {
    // Apart from other, the enumerators of value_kind are cast by number, so they must keep the
    // same values as the WASM_ constants of the public header. Renumbering either side would
    // silently report wrong types.
    return static_cast<wasm_valkind_t>(kind == value_kind::other ? WASM_OTHER
                                                                 : static_cast<int>(kind));
}

uint32_t wasm_func_get_param_count(wasm_function_inst_t func_inst, wasm_module_inst_t) {
    return func_inst ? static_cast<uint32_t>(func_inst->type.params.size()) : 0;
}

uint32_t wasm_func_get_result_count(wasm_function_inst_t func_inst, wasm_module_inst_t) {
    return func_inst ? static_cast<uint32_t>(func_inst->type.results.size()) : 0;
}

// Writes one entry per parameter without knowing the array's length, so the caller must provide at
// least wasm_func_get_param_count entries. A function with three parameters fills param_types[0]
// to param_types[2].
void wasm_func_get_param_types(wasm_function_inst_t func_inst, wasm_module_inst_t,
                               wasm_valkind_t *param_types) {
    if (func_inst && param_types)
        std::transform(func_inst->type.params.begin(), func_inst->type.params.end(), param_types,
                       valkind_of);
}

// The array needs room for wasm_func_get_result_count entries, as nothing here limits the writing.
void wasm_func_get_result_types(wasm_function_inst_t func_inst, wasm_module_inst_t,
                                wasm_valkind_t *result_types) {
    if (func_inst && result_types)
        std::transform(func_inst->type.results.begin(), func_inst->type.results.end(), result_types,
                       valkind_of);
}

static bool call_wasm_a_unguarded(wasm_exec_env_t exec_env, wasm_function_inst_t function,
                                  uint32_t num_results, wasm_val_t results[], uint32_t num_args,
                                  wasm_val_t *args) {
    // Without an instance there is nowhere to store a message, so this false comes with no
    // exception text, unlike the mismatch below.
    if (!runtime || !exec_env || !exec_env->instance)
        return false;
    // A function handle is tied to the instance it was looked up in. A handle from another
    // instance of the same module is refused too, because the instance pointers are compared.
    if (!function || function->instance != exec_env->instance) {
        exec_env->instance->set_exception("the function is not one of the instance's exports");
        return false;
    }
    return call_function(*exec_env, *function, num_results, results, num_args, args);
}

int wasm_runtime_get_stdout_error(wasm_module_inst_t module_inst) {
    return module_inst ? module_inst->stdout_error : 0;
}

// The text belongs to the instance: the pointer must not be freed and is good only until the
// exception is replaced or cleared or the instance is released. Null means that no exception is
// set.
const char *wasm_runtime_get_exception(wasm_module_inst_t module_inst) {
    if (!module_inst || !module_inst->exception)
        return nullptr;
    return module_inst->exception->c_str();
}

// Every entry point that allocates catches what the allocation may throw: nothing crosses the C
// interface.

bool wasm_runtime_full_init(RuntimeInitArgs *init_args) {
    // If something throws before the state is published, the unique_ptr in the unguarded function
    // frees it and runtime remains null.
    try {
        return full_init_unguarded(init_args);
    } catch (...) {
        return false;
    }
}

wasm_module_t wasm_runtime_load(uint8_t *buf, uint32_t size, char *error_buf,
                                uint32_t error_buf_size) {
    try {
        return load_unguarded(buf, size, error_buf, error_buf_size);
    } catch (...) {
        return nullptr;
    }
}

wasm_module_inst_t wasm_runtime_instantiate(wasm_module_t module, uint32_t stack_size,
                                            uint32_t heap_size, char *error_buf,
                                            uint32_t error_buf_size) {
    try {
        return instantiate_unguarded(module, stack_size, heap_size, error_buf, error_buf_size);
    } catch (...) {
        return nullptr;
    }
}

wasm_exec_env_t wasm_runtime_create_exec_env(wasm_module_inst_t module_inst, uint32_t stack_size) {
    try {
        return create_exec_env_unguarded(module_inst, stack_size);
    } catch (...) {
        return nullptr;
    }
}

uint32_t wasm_runtime_module_malloc(wasm_module_inst_t module_inst, uint32_t size,
                                    void **p_native_addr) {
    try {
        // A throw is reported as offset 0, so callers have to treat 0 as failure and not as an
        // address in the module's memory.
        return module_malloc_unguarded(module_inst, size, p_native_addr);
    } catch (...) {
        return 0;
    }
}

void wasm_runtime_module_free(wasm_module_inst_t module_inst, uint32_t ptr) {
    try {
        // There is no result to carry a failure, so a throw ends here without a report to the
        // caller.
        module_free_unguarded(module_inst, ptr);
    } catch (...) {
        return;
    }
}

wasm_function_inst_t wasm_runtime_lookup_function(wasm_module_inst_t module_inst, const char *name,
                                                  const char *signature) {
    try {
        return lookup_function_unguarded(module_inst, name, signature);
    } catch (...) {
        return nullptr;
    }
}

bool wasm_runtime_call_wasm_a(wasm_exec_env_t exec_env, wasm_function_inst_t function,
                              uint32_t num_results, wasm_val_t results[], uint32_t num_args,
                              wasm_val_t *args) {
    try {
        return call_wasm_a_unguarded(exec_env, function, num_results, results, num_args, args);
    } catch (...) {
        return false;
    }
}

void wasm_runtime_set_exception(wasm_module_inst_t module_inst, const char *exception) {
    try {
        set_exception_unguarded(module_inst, exception);
    } catch (...) {
        return;
    }
}

void wasm_runtime_set_wasi_program_name(wasm_module_t module, const char *name) {
    try {
        set_wasi_program_name_unguarded(module, name);
    } catch (...) {
        return;
    }
}

} // extern "C"
