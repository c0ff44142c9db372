// JavaScriptCore is loaded when the first runtime starts, not linked: a process that never runs
// a module does not pay for mapping and relocating the engine and its library chain.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>
#include <vector>

namespace wasm_runtime_layer {

// Every engine function the layer calls, under its own name.
#define WASM_RUNTIME_ENGINE_FUNCTIONS(X)                                                           \
    X(JSBigIntCreateWithInt64)                                                                     \
    X(JSClassCreate)                                                                               \
    X(JSClassRelease)                                                                              \
    X(JSContextGetGlobalObject)                                                                    \
    X(JSContextGroupCreate)                                                                        \
    X(JSContextGroupRelease)                                                                       \
    X(JSGarbageCollect)                                                                            \
    X(JSGlobalContextCreateInGroup)                                                                \
    X(JSGlobalContextRelease)                                                                      \
    X(JSObjectCallAsConstructor)                                                                   \
    X(JSObjectCallAsFunction)                                                                      \
    X(JSObjectGetPrivate)                                                                          \
    X(JSObjectGetProperty)                                                                         \
    X(JSObjectGetPropertyAtIndex)                                                                  \
    X(JSObjectGetTypedArrayBytesPtr)                                                               \
    X(JSObjectGetTypedArrayLength)                                                                 \
    X(JSObjectIsFunction)                                                                          \
    X(JSObjectMake)                                                                                \
    X(JSObjectMakeArrayBufferWithBytesNoCopy)                                                      \
    X(JSObjectMakeError)                                                                           \
    X(JSObjectMakeFunction)                                                                        \
    X(JSObjectMakeTypedArray)                                                                      \
    X(JSObjectMakeTypedArrayWithArrayBuffer)                                                       \
    X(JSObjectSetPrivate)                                                                          \
    X(JSObjectSetProperty)                                                                         \
    X(JSStringCreateWithUTF8CString)                                                               \
    X(JSStringGetMaximumUTF8CStringSize)                                                           \
    X(JSStringGetUTF8CString)                                                                      \
    X(JSStringRelease)                                                                             \
    X(JSValueIsObject)                                                                             \
    X(JSValueIsString)                                                                             \
    X(JSValueMakeNumber)                                                                           \
    X(JSValueMakeString)                                                                           \
    X(JSValueMakeUndefined)                                                                        \
    X(JSValueProtect)                                                                              \
    X(JSValueToInt32)                                                                              \
    X(JSValueToInt64)                                                                              \
    X(JSValueToNumber)                                                                             \
    X(JSValueToObject)                                                                             \
    X(JSValueToStringCopy)                                                                         \
    X(JSValueToUInt32)                                                                             \
    X(JSValueUnprotect)

struct engine_functions {
#define WASM_RUNTIME_ENGINE_MEMBER(name) decltype(&::name) name = nullptr;
    WASM_RUNTIME_ENGINE_FUNCTIONS(WASM_RUNTIME_ENGINE_MEMBER)
#undef WASM_RUNTIME_ENGINE_MEMBER
    // The engine's own empty class definition, which every new definition starts from.
    const JSClassDefinition *class_definition_empty = nullptr;
    // The constructor and destructor of the engine's C++ lock holder (JSC::JSLockHolder of a
    // VM), which the library exports beside its C interface; null when it does not.
    void (*lock_holder_construct)(void *holder, void *vm) = nullptr;
    void (*lock_holder_destruct)(void *holder) = nullptr;
};

// Holds the engine's lock of a context group while it lives, where the library offers its lock
// holder (else it does nothing). Every call of the C interface takes that lock and lets it go
// again, and letting it go the last time does the engine's whole exit work: about half the cost
// of a call into a module. Under a holder those calls only count the lock up and down. The
// engine lets all its locks go around each host function it calls, so a holder taken inside a
// host function lasts to its end, and the module's calls made meanwhile come out cheap.
class engine_lock {
public:
    engine_lock(const engine_functions &engine, JSContextGroupRef group);
    ~engine_lock();
    engine_lock(const engine_lock &) = delete;
    engine_lock &operator=(const engine_lock &) = delete;

private:
    const engine_functions &engine;
    bool held = false;
    // The holder is one reference to its VM; room to spare, so that no release of the engine
    // writes past it.
    alignas(16) unsigned char holder[64];
};

// The engine's settings that this layer chooses (engine_library.cpp says why each), in the
// environment while the object lives: the engine reads its JSC_* variables once, when the first
// context group of the process is created, so make one around that creation. A variable that
// the environment already has keeps its value (the user's word wins), and the ones this object
// added are removed again when it goes.
class engine_settings {
public:
    engine_settings();
    ~engine_settings();
    engine_settings(const engine_settings &) = delete;
    engine_settings &operator=(const engine_settings &) = delete;

private:
    std::vector<std::string> added;
};

// Drops the process's mappings of the pages of the engine's code (the executable mapping that
// holds `engine_code`), which the kernel maps again from the library file when they are run.
void release_engine_code(const void *engine_code);

// Loads the engine library (once per process; later calls return the first result). Null with
// the loader's reason in `error` when the library or one of its functions is missing.
const engine_functions *load_engine(std::string &error);

// The same, from a library of the given name: the loader's own failures are tested through it.
const engine_functions *load_engine_from(const char *library, std::string &error);

} // namespace wasm_runtime_layer
