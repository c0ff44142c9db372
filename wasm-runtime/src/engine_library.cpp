#include "engine_library.hpp"

#include <dlfcn.h>

#include <memory>
#include <mutex>

namespace wasm_runtime_layer {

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
