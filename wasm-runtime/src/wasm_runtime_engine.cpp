// The runtime's engine: its one context, the text of its values, protection from its collector
// and the pool's accounting.
#include "wasm_runtime_internal.hpp"

#include <algorithm>

namespace wasm_runtime_layer {

// Null while the runtime is not started. uncharge, unprotect and runtime_context test for that;
// protect with an object, and the text functions, need a started runtime.
runtime_state *runtime = nullptr;
const engine_functions *js = nullptr;

namespace {

// The capacity is the worst case and includes the closing null, which the written count includes
// as well: "abc" reports 4 and leaves a text of 3. A count of zero gives an empty text.
std::string to_utf8(JSStringRef string) {
    size_t capacity = js->JSStringGetMaximumUTF8CStringSize(string);
    std::string text(capacity, '\0');
    size_t written = js->JSStringGetUTF8CString(string, text.data(), capacity);
    text.resize(written > 0 ? written - 1 : 0);
    return text;
}

// The conversion can run script and throw in turn. That second exception is dropped in favour of a
// fixed text.
std::string value_to_text(JSContextRef ctx, JSValueRef value) {
    JSValueRef exception = nullptr;
    JSStringRef string = js->JSValueToStringCopy(ctx, value, &exception);
    if (!string)
        return "unknown error";
    std::string text = to_utf8(string);
    js->JSStringRelease(string);
    return text;
}

JSValueRef property(JSContextRef ctx, JSObjectRef object, const char *name,
                    JSValueRef *exception = nullptr) {
    return js->JSObjectGetProperty(ctx, object, js_string(name), exception);
}

} // namespace

// A getter that throws, a missing property and a value that is no object all give null, so callers
// have one case to test.
JSObjectRef object_property(JSContextRef ctx, JSObjectRef object, const char *name) {
    JSValueRef exception = nullptr;
    JSValueRef value = property(ctx, object, name, &exception);
    if (exception || !value || !js->JSValueIsObject(ctx, value))
        return nullptr;
    return js->JSValueToObject(ctx, value, nullptr);
}

// Prefers an error object's own message, which lacks the type name that full conversion puts in
// front. An empty or non-string message falls back to that conversion.
std::string describe_exception(JSContextRef ctx, JSValueRef exception) {
    if (js->JSValueIsObject(ctx, exception)) {
        JSObjectRef object = js->JSValueToObject(ctx, exception, nullptr);
        JSValueRef message = property(ctx, object, "message");
        if (message && js->JSValueIsString(ctx, message)) {
            std::string text = value_to_text(ctx, message);
            if (!text.empty())
                return text;
        }
    }
    return value_to_text(ctx, exception);
}

std::string pool_shortage(uint64_t needed) {
    return std::to_string(needed) + " bytes do not fit in the runtime pool (" +
           std::to_string(runtime->pool_size - runtime->pool_used) + " of " +
           std::to_string(runtime->pool_size) + " bytes free)";
}

// Compares with what is left instead of adding, so a huge request cannot wrap: with 100 of 160
// bytes used, 60 fit and 61 do not. Without accounting nothing is refused, but the use is still
// counted.
bool charge(uint64_t bytes) {
    if (runtime->accounting && bytes > runtime->pool_size - runtime->pool_used)
        return false;
    runtime->pool_used += bytes;
    return true;
}

// Limited to what is in use, so the unsigned count stops at zero.
void uncharge(uint64_t bytes) {
    if (runtime)
        runtime->pool_used -= std::min(bytes, runtime->pool_used);
}

void protect(JSObjectRef object) {
    if (object)
        js->JSValueProtect(runtime->context, object);
}

// Clears the handle as well, so a second call does nothing and the engine's protection count is
// lowered once.
void unprotect(JSObjectRef &object) {
    if (object && runtime)
        js->JSValueUnprotect(runtime->context, object);
    object = nullptr;
}

JSGlobalContextRef runtime_context() {
    return runtime ? runtime->context : nullptr;
}

} // namespace wasm_runtime_layer
