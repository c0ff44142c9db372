/* A small WebAssembly runtime with an embedding interface in C: one process-wide runtime, modules
 * loaded from bytes, instances with a linear memory, host functions registered under one import
 * module name, and calls into a module's exports with arrays of typed values.
 *
 * It runs on JavaScriptCore, which compiles WebAssembly to machine code. Every call of a started
 * runtime is made on the thread that called wasm_runtime_full_init; that thread should block
 * SIGINT before the call if another thread takes it, since the engine's helper threads inherit
 * the mask. The engine uses other signals itself: block nothing else.
 *
 * Besides the host functions, modules may import from "wasi_snapshot_preview1": fd_write,
 * fd_close, fd_seek, fd_fdstat_get (standard output and error only, written through to fds 1
 * and 2), args_sizes_get and args_get (one argument, see wasm_runtime_set_wasi_program_name),
 * environ_sizes_get and environ_get (empty), clock_time_get, random_get, poll_oneoff (clock
 * sleeps), proc_exit, and fd_prestat_get (no preopened directories). Any other WASI import
 * answers ENOSYS (52). Every address a WASI function is given is checked against linear memory.
 *
 * Under "env", the functions of a small built-in libc fill in what the host functions do not
 * name, for modules linked without a libc (clang's wasm32 conventions: int, long, size_t and
 * pointers are 32 bits; a variadic function takes its format and a pointer to its argument
 * area): printf, vprintf, sprintf, vsprintf, snprintf, vsnprintf, puts, putchar (to fd 1, at
 * once); malloc, calloc, realloc, free (from the heap added at instantiation, which the host's
 * wasm_runtime_module_malloc shares, though the module frees only its own blocks); memcpy,
 * memmove, memset, memcmp, memchr; strlen, strnlen, strcmp, strncmp, strcasecmp, strncasecmp,
 * strcpy, strncpy, strcat, strncat, strchr, strrchr, strstr, strspn, strcspn, strdup, strndup;
 * the C locale's isalnum, isalpha, iscntrl, isdigit, isgraph, islower, isprint, ispunct,
 * isspace, isupper, isxdigit, tolower, toupper; atoi, atol, atoll, strtol, strtoul, strtoll,
 * strtoull, strtod, atof; exit (as proc_exit) and abort (a trap, "Exception: env.abort()"). An
 * address outside linear memory traps the call with "Exception: env.<function>: out of bounds
 * memory access".
 *
 * Any other import fails instantiation with the import's name in the reason.
 */
#ifndef WASM_RUNTIME_H
#define WASM_RUNTIME_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wasm_module_common *wasm_module_t;
typedef struct wasm_module_inst_common *wasm_module_inst_t;
typedef struct wasm_exec_env_common *wasm_exec_env_t;
typedef struct wasm_function_common *wasm_function_inst_t;

typedef enum mem_alloc_type_t {
    /* Accounts the runtime's module memory against a pool the embedder supplies: a module's
     * bytes (at load), its initial linear memory, the heap added for wasm_runtime_module_malloc
     * and the stack size given (at instantiation), and each execution environment's stack size.
     * Not accounted: the engine's own memory (compiled code, its heap, its threads), memory a
     * module grows later, and the allocator's bookkeeping. The buffer is only accounted against;
     * the runtime never writes into it. A module that does not fit fails to load or to
     * instantiate with a reason. */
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
 * `*` alone: at least the byte at the address must lie inside linear memory. Module address 0 is
 * an address like any other (it is not passed as NULL).
 * Parameters are integer-class only (no floats), at most 4. The host function receives the
 * calling execution environment first, then the parameters in order, and is called through
 * exactly this type, so declare it so:
 *   i -> int32_t, I -> int64_t, * -> void *, ~ -> uint32_t, $ -> const char *;
 *   result i -> int32_t, I -> int64_t, none -> void.
 * For example "(*~)i" is int32_t f(wasm_exec_env_t, void *, uint32_t).
 * A host function called where the runtime calls the module on its own receives an execution
 * environment of the runtime's own: during instantiation (the start function, `_initialize`)
 * without user data; from the module's malloc and free (wasm_runtime_module_malloc and
 * wasm_runtime_module_free) with the user data last set on one of the instance's execution
 * environments. From the start function, a host function that takes an address ('*' or '$')
 * traps instead: the instance's memory is not reachable before instantiation returns.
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
    /* In a function's type only: a v128 or reference value, which no wasm_val_t carries. */
    WASM_OTHER = 255,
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
 * place (this runtime copies it and leaves it alone). False when the runtime cannot start, is
 * already started, a pool is asked for without a buffer or size, or a signature cannot be
 * read. */
bool wasm_runtime_full_init(RuntimeInitArgs *init_args);

/* Shuts the runtime down. Harmless when it is not started. */
void wasm_runtime_destroy(void);

/* Ends all module code of the runtime, from any thread, with the exception
 * "Exception: terminated": a WASI sleep or a write that waits for a full pipe ends at once, a
 * module's next call of a host or WASI function ends its call instead, and every later call
 * into a module fails at once. Out of reach: module code that loops without calling out of the
 * module (the engine offers no way to interrupt WebAssembly code: JavaScriptCore's execution
 * time limit is not checked in it), and a host function that does not return. Lasts until the
 * next wasm_runtime_full_init. */
void wasm_runtime_stop(void);

/* Lets the kernel take back the resident pages of the engine's machine code: they are read again
 * from the engine's library file, still in the page cache, as the engine next runs them. The
 * engine's start-up maps much of its code (the kernel maps pages around each one touched) that a
 * module's run does not use again. For an embedder about to need much memory for a while without
 * running module code, so that the process's peak of resident memory holds less of the engine.
 * Harmless when the runtime is not started. It calls nothing of the engine, so unlike the rest
 * of this interface it may run on another thread, beside the runtime's own. */
void wasm_runtime_release_engine_code(void);

/* Writes the embedder's own text to standard output (fd 1) or error (fd 2) in order with the
 * module's writes, as the layer writes those: waiting for room on a full pipe, and, once
 * wasm_runtime_stop is requested, writing only what the descriptor takes at once, so that the
 * stop is never held up by a reader that does not read. 0 once all of it is written, -1 when
 * the stop left some of it unwritten, else the errno of the failed write. Needs no runtime. */
int wasm_runtime_write_host_output(int fd, const char *data, size_t length);

/* Compiles a module. On failure: NULL, and the engine's reason in error_buf, cut to
 * error_buf_size - 1 bytes and zero-terminated. The bytes stay the caller's and must outlive the
 * module. A module that defines its memory without exporting it is compiled with an export of
 * that memory added, named "memory" (or "memory.0", "memory.1", ... when an export has that
 * name). */
wasm_module_t wasm_runtime_load(uint8_t *buf, uint32_t size, char *error_buf,
                                uint32_t error_buf_size);
void wasm_runtime_unload(wasm_module_t module);

/* Makes `name` argv[0] (the only argument) of the module's later instances, as WASI
 * args_get tells it; the text is copied. Without it, argv[0] is "module". */
void wasm_runtime_set_wasi_program_name(wasm_module_t module, const char *name);

/* Instantiates a module: resolves its imports, makes room for wasm_runtime_module_malloc
 * (heap_size bytes, rounded up to whole pages, added to linear memory beyond its initial size,
 * unless the module exports its own malloc (i32)->i32 and free (i32)->()), then calls an
 * exported `_initialize` once. Pages added beyond the initial size are safe only from code that
 * never measures or grows its memory: a module whose code executes memory.size or memory.grow
 * (or whose code the runtime cannot read) and exports no malloc and free is refused when
 * heap_size is not 0. On failure: NULL and a reason in error_buf, cut like
 * wasm_runtime_load's. The engine runs the module on the calling thread's own stack: stack_size
 * is only accounted in the pool. */
wasm_module_inst_t wasm_runtime_instantiate(wasm_module_t module, uint32_t stack_size,
                                            uint32_t heap_size, char *error_buf,
                                            uint32_t error_buf_size);
void wasm_runtime_deinstantiate(wasm_module_inst_t module_inst);

wasm_exec_env_t wasm_runtime_create_exec_env(wasm_module_inst_t module_inst, uint32_t stack_size);
void wasm_runtime_destroy_exec_env(wasm_exec_env_t exec_env);
wasm_module_inst_t wasm_runtime_get_module_inst(wasm_exec_env_t exec_env);

/* Also the user data of the calls that the runtime makes on its own into the instance (its
 * malloc and free). */
void wasm_runtime_set_user_data(wasm_exec_env_t exec_env, void *user_data);
void *wasm_runtime_get_user_data(wasm_exec_env_t exec_env);

/* Memory inside the instance's linear memory that the module's own allocator never hands out
 * (from the module's malloc when it exports one, else from the heap added at instantiation,
 * which only modules that never measure or grow their memory get). wasi-libc's malloc of 2022
 * claims all memory present at its first call, so a module linked with it must export its
 * malloc and free (cmake's tolva_add_wasm_module does).
 * Returns the module address (0 on failure) and, when p_native_addr is not NULL, its native
 * address there. A native address is valid only until the next call into the module: memory may
 * move when it grows. */
uint32_t wasm_runtime_module_malloc(wasm_module_inst_t module_inst, uint32_t size,
                                    void **p_native_addr);
void wasm_runtime_module_free(wasm_module_inst_t module_inst, uint32_t ptr);

/* The native address of [offset, offset + size) in linear memory, or NULL when the range is not
 * inside it. Valid only until the next call into the module: take it again after each call, a
 * nested one included (it is cheap while memory has not grown). Linear memory is the module's
 * memory 0, exported or not (the runtime exports a module's memory itself when the module does
 * not); a module without memory of its own offers none. */
void *wasm_runtime_addr_app_to_native(wasm_module_inst_t module_inst, uint32_t offset,
                                      uint32_t size);

/* An exported function, or NULL. A non-NULL signature is not checked. The export's type is read
 * from the module, so calls are checked against it. */
wasm_function_inst_t wasm_runtime_lookup_function(wasm_module_inst_t module_inst, const char *name,
                                                  const char *signature);

/* The type of a function that wasm_runtime_lookup_function returned: the counts of its
 * parameters and results (0 for NULL), and their kinds written into arrays of those counts. */
uint32_t wasm_func_get_param_count(wasm_function_inst_t func_inst, wasm_module_inst_t module_inst);
uint32_t wasm_func_get_result_count(wasm_function_inst_t func_inst, wasm_module_inst_t module_inst);
void wasm_func_get_param_types(wasm_function_inst_t func_inst, wasm_module_inst_t module_inst,
                               wasm_valkind_t *param_types);
void wasm_func_get_result_types(wasm_function_inst_t func_inst, wasm_module_inst_t module_inst,
                                wasm_valkind_t *result_types);

/* Calls an exported function. Kinds and counts of arguments and results must match its type.
 * False when the call traps, a host function raises, the module exits, or the types do not
 * match; the reason is then the instance's pending exception. Each call clears the pending
 * exception when it starts. Calls may nest: a host function may call back into its module on
 * the same execution environment, and a nested call that fails leaves the outer one running.
 * After a module has exited (WASI proc_exit), every call of that instance fails at once with
 * the exit's exception, and an outer call ends with it as soon as its host function returns. */
bool wasm_runtime_call_wasm_a(wasm_exec_env_t exec_env, wasm_function_inst_t function,
                              uint32_t num_results, wasm_val_t results[], uint32_t num_args,
                              wasm_val_t *args);

/* "Exception: " and the reason of the last failed call, or NULL. A module that ends itself
 * through WASI proc_exit(n) leaves exactly "Exception: env.exit(n)"; a trap leaves the engine's
 * message, e.g. "Exception: Out of bounds memory access". */
const char *wasm_runtime_get_exception(wasm_module_inst_t module_inst);

/* The host's errno of the first write of the module to standard output (fd 1) that failed, or 0
 * while none has: the module itself only sees the WASI error of that write. */
int wasm_runtime_get_stdout_error(wasm_module_inst_t module_inst);

/* Sets the pending exception ("Exception: " is put before the text). Called from inside a host
 * function, it makes the module's call trap as soon as the host function returns. */
void wasm_runtime_set_exception(wasm_module_inst_t module_inst, const char *exception);

#ifdef __cplusplus
}
#endif

#endif
