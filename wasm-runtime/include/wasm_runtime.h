/* A small WebAssembly runtime with an embedding interface in C: one process-wide runtime, modules
 * loaded from bytes, instances with a linear memory, host functions registered under one import
 * module name, and calls into a module's exports with arrays of typed values.
 *
 * It runs on JavaScriptCore, which compiles WebAssembly to machine code. Every call of a started
 * runtime is made on the thread that called wasm_runtime_full_init; that thread should block
 * SIGINT before the call if another thread takes it, since the engine's helper threads inherit
 * the mask.
 */
#ifndef WASM_RUNTIME_H
#define WASM_RUNTIME_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wasm_module_common *wasm_module_t;
typedef struct wasm_module_inst_common *wasm_module_inst_t;
typedef struct wasm_exec_env_common *wasm_exec_env_t;
typedef struct wasm_function_common *wasm_function_inst_t;

typedef enum mem_alloc_type_t {
    /* Accounts the runtime's module memory against a pool the embedder supplies. */
    Alloc_With_Pool = 0,
    /* No accounting: only the engine's own limits apply. */
    Alloc_With_System_Allocator = 1,
} mem_alloc_type_t;

/* A host function offered to modules under the runtime's native module name.
 *
 * `signature` is "(params)result": one letter per parameter, then the result letter or nothing.
 *   i  32-bit integer            I  64-bit integer
 *   *  a module address, passed to the host function as a native pointer
 *   ~  right after '*': that buffer's length in bytes; [address, address + length) must lie inside
 *      linear memory, else the call traps with "out of bounds memory access" and the host function
 *      is not called
 *   $  a module address of a zero-terminated string, checked to end inside linear memory
 * Parameters are integer-class only (no floats). The host function receives the calling execution
 * environment first, then the parameters in order.
 */
typedef struct NativeSymbol {
    const char *symbol;
    void *func_ptr;
    const char *signature;
    void *attachment;
} NativeSymbol;

typedef struct RuntimeInitArgs {
    mem_alloc_type_t mem_alloc_type;
    union {
        struct {
            void *heap_buf;
            uint32_t heap_size;
        } pool;
    } mem_alloc_option;
    const char *native_module_name;
    NativeSymbol *native_symbols;
    uint32_t n_native_symbols;
} RuntimeInitArgs;

typedef uint8_t wasm_valkind_t;
enum wasm_valkind_enum {
    WASM_I32 = 0,
    WASM_I64 = 1,
    WASM_F32 = 2,
    WASM_F64 = 3,
};

typedef struct wasm_val_t {
    wasm_valkind_t kind;
    union {
        int32_t i32;
        int64_t i64;
        float f32;
        double f64;
    } of;
} wasm_val_t;

/* Starts the process-wide runtime and registers the host functions; the table may be sorted in
 * place. False when the runtime cannot start or is already started. */
bool wasm_runtime_full_init(RuntimeInitArgs *init_args);

/* Shuts the runtime down. Harmless when it is not started. */
void wasm_runtime_destroy(void);

/* Compiles a module. On failure: NULL, and the engine's reason in error_buf, cut to
 * error_buf_size - 1 bytes and zero-terminated. The bytes stay the caller's and must outlive the
 * module. */
wasm_module_t wasm_runtime_load(uint8_t *buf, uint32_t size, char *error_buf,
                                uint32_t error_buf_size);
void wasm_runtime_unload(wasm_module_t module);

/* Instantiates a module: resolves its imports, calls an exported `_initialize` once, and makes
 * room for wasm_runtime_module_malloc (heap_size bytes added to linear memory, unless the module
 * exports its own malloc and free). On failure: NULL and a reason in error_buf. */
wasm_module_inst_t wasm_runtime_instantiate(wasm_module_t module, uint32_t stack_size,
                                            uint32_t heap_size, char *error_buf,
                                            uint32_t error_buf_size);
void wasm_runtime_deinstantiate(wasm_module_inst_t module_inst);

wasm_exec_env_t wasm_runtime_create_exec_env(wasm_module_inst_t module_inst, uint32_t stack_size);
void wasm_runtime_destroy_exec_env(wasm_exec_env_t exec_env);
wasm_module_inst_t wasm_runtime_get_module_inst(wasm_exec_env_t exec_env);

void wasm_runtime_set_user_data(wasm_exec_env_t exec_env, void *user_data);
void *wasm_runtime_get_user_data(wasm_exec_env_t exec_env);

/* Memory inside the instance's linear memory that the module's own allocator never hands out.
 * Returns the module address (0 on failure) and, when p_native_addr is not NULL, its native
 * address there. A native address is valid only until the next call into the module: memory may
 * move when it grows. */
uint32_t wasm_runtime_module_malloc(wasm_module_inst_t module_inst, uint32_t size,
                                    void **p_native_addr);
void wasm_runtime_module_free(wasm_module_inst_t module_inst, uint32_t ptr);

/* The native address of [offset, offset + size) in linear memory, or NULL when the range is not
 * inside it. Valid only until the next call into the module. */
void *wasm_runtime_addr_app_to_native(wasm_module_inst_t module_inst, uint32_t offset,
                                      uint32_t size);

/* An exported function, or NULL. A non-NULL signature is not checked. */
wasm_function_inst_t wasm_runtime_lookup_function(wasm_module_inst_t module_inst,
                                                  const char *name, const char *signature);

/* Calls an exported function. Kinds and counts of arguments and results must match its type.
 * False when the call traps, a host function raises, the module exits, or the types do not
 * match; the reason is then the instance's pending exception. Calls may nest: a host function
 * may call back into its module. */
bool wasm_runtime_call_wasm_a(wasm_exec_env_t exec_env, wasm_function_inst_t function,
                              uint32_t num_results, wasm_val_t results[], uint32_t num_args,
                              wasm_val_t *args);

/* "Exception: " and the reason of the last failed call, or NULL. A module that ends itself
 * through WASI proc_exit(n) leaves exactly "Exception: env.exit(n)". */
const char *wasm_runtime_get_exception(wasm_module_inst_t module_inst);

/* Sets the pending exception ("Exception: " is put before the text). Called from inside a host
 * function, it makes the module's call trap as soon as the host function returns. */
void wasm_runtime_set_exception(wasm_module_inst_t module_inst, const char *exception);

#ifdef __cplusplus
}
#endif

#endif
