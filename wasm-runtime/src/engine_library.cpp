#include "engine_library.hpp"

#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace wasm_runtime_layer {
namespace {

// The engine's options as this layer sets them, each chosen by the figures of the module
// benchmarks (bench/wasm_bench.cpp for the start-up, peak memory and the cost of an event,
// bench/frontend_bench.cpp for the events a module keeps at a high rate).
struct engine_option {
    const char *name;
    const char *value;
};

constexpr engine_option engine_options[] = {
    // A context's heap may take 16 MiB before its first collection instead of 1 MiB: the
    // linear memory a module grows is counted against that budget, so a module's first large
    // malloc (the host's 1 MiB argument buffer) started two collections of a heap with next to
    // nothing to collect: 5.8 ms of the start-up to the first event, now 0.2 ms, with the same
    // peak memory.
    {"smallHeapSize", "16777216"},
    // One thread compiles a module's functions instead of one for each core but one: the
    // benchmark's module compiled in 3.4 ms instead of 5.5 ms (the threads cost more to start
    // than they save) and the run's peak memory is 0.8 MiB lower.
    {"numberOfWasmCompilerThreads", "1"},
};

} // namespace

engine_settings::engine_settings() {
    for (const engine_option &option : engine_options) {
        std::string variable = std::string("JSC_") + option.name;
        if (std::getenv(variable.c_str()))
            continue;
        if (::setenv(variable.c_str(), option.value, 0) == 0)
            added.push_back(std::move(variable));
    }
}

engine_settings::~engine_settings() {
    for (const std::string &variable : added)
        ::unsetenv(variable.c_str());
}

void release_engine_code(const void *engine_code) {
    std::FILE *maps = std::fopen("/proc/self/maps", "re");
    if (!maps)
        return;
    auto address = reinterpret_cast<std::uintptr_t>(engine_code);
    char line[512];
    bool line_start = true;
    while (std::fgets(line, sizeof line, maps)) {
        // The rest of a line longer than the buffer is no mapping of its own.
        bool was_line_start = std::exchange(line_start, std::strchr(line, '\n') != nullptr);
        if (!was_line_start)
            continue;
        unsigned long begin = 0, end = 0;
        char permissions[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &begin, &end, permissions) != 3)
            continue;
        // Only the code: its pages are never written, so nothing is lost. The library's data
        // pages hold the loader's relocations, which the file does not.
        if (address < begin || address >= end || std::strcmp(permissions, "r-xp") != 0)
            continue;
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
        break;
    }
    std::fclose(maps);
}

engine_lock::engine_lock(const engine_functions &engine, JSContextGroupRef group) : engine(engine) {
    if (!engine.lock_holder_construct || !engine.lock_holder_destruct || !group)
        return;
    // A context group is the engine's VM under the C interface's name.
    engine.lock_holder_construct(holder, const_cast<OpaqueJSContextGroup *>(group));
    held = true;
}

engine_lock::~engine_lock() {
    if (held)
        engine.lock_holder_destruct(holder);
}

const engine_functions *load_engine_from(const char *library, std::string &error) {
    // The engine stays loaded to the end of the process: its helper threads outlive any runtime.
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *reason = dlerror();
        error = "cannot load the WebAssembly engine: " + std::string(reason ? reason : library);
        return nullptr;
    }
    auto functions = std::make_unique<engine_functions>();
#define WASM_RUNTIME_ENGINE_RESOLVE(name)                                                          \
    functions->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                   \
    if (!functions->name) {                                                                        \
        error = "cannot load the WebAssembly engine: " + std::string(library) +                    \
                " has no function " #name;                                                         \
        dlclose(handle);                                                                           \
        return nullptr;                                                                            \
    }
    WASM_RUNTIME_ENGINE_FUNCTIONS(WASM_RUNTIME_ENGINE_RESOLVE)
#undef WASM_RUNTIME_ENGINE_RESOLVE
    functions->class_definition_empty =
        static_cast<const JSClassDefinition *>(dlsym(handle, "kJSClassDefinitionEmpty"));
    if (!functions->class_definition_empty) {
        error = "cannot load the WebAssembly engine: " + std::string(library) +
                " has no kJSClassDefinitionEmpty";
        dlclose(handle);
        return nullptr;
    }
    // Optional: without them every call takes the lock on its own, as the C interface does.
    auto *construct = reinterpret_cast<void (*)(void *, void *)>(
        dlsym(handle, "_ZN3JSC12JSLockHolderC1EPNS_2VME"));
    auto *destruct = reinterpret_cast<void (*)(void *)>(dlsym(handle, "_ZN3JSC12JSLockHolderD1Ev"));
    if (construct && destruct) {
        functions->lock_holder_construct = construct;
        functions->lock_holder_destruct = destruct;
    }
    return functions.release();
}

const engine_functions *load_engine(std::string &error) {
    static std::once_flag once;
    static const engine_functions *loaded = nullptr;
    static std::string failure;
    std::call_once(once, [] { loaded = load_engine_from(WASM_RUNTIME_ENGINE_LIBRARY, failure); });
    if (!loaded)
        error = failure;
    return loaded;
}

} // namespace wasm_runtime_layer
