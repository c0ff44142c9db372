// The embedding interface over JavaScriptCore: modules are WebAssembly.Module objects, instances
// WebAssembly.Instance objects whose imports are host function objects of one JSClass, and every
// call goes through the engine's C API, an export's through a caller prepared for it (one engine
// call, its values in a buffer). No C++ exception crosses the interface.
#include "wasm_runtime.h"

#include "engine_library.hpp"
#include "libc.hpp"
#include "runtime_state.hpp"
#include "wasi.hpp"
#include "wasm_code.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

using namespace wasm_runtime_layer;

namespace {

// What lives from wasm_runtime_full_init to wasm_runtime_destroy, one per process. It owns the
// group, the context and the class, and keeps both constructors protected from the collector.
struct runtime_state {
    JSContextGroupRef group = nullptr;
    JSGlobalContextRef context = nullptr;
    JSClassRef host_function_class = nullptr;
    JSObjectRef module_constructor = nullptr;
    JSObjectRef instance_constructor = nullptr;
    std::string native_module_name;
    // Bindings keep pointers to elements of this vector, so it must not change after the start.
    std::vector<native_symbol_entry> natives;
    // The pool is a budget, not a place to allocate from: pool_used is counted in every mode but
    // held against pool_size only while accounting is on.
    bool accounting = false;
    uint64_t pool_size = 0;
    uint64_t pool_used = 0;
};

// Null before the start and after the destroy. Helpers that may run while objects outlive the
// runtime test it; the others rely on their entry point having done so.
runtime_state *runtime = nullptr;
// Set when the engine is loaded and kept after wasm_runtime_destroy. Nothing here that uses the
// engine may run before that.
const engine_functions *js = nullptr;

// Calls with up to this many arguments need no heap allocation in call_unprepared.
constexpr size_t inline_arguments = 16;

// Owns one reference to an engine string. Copying is deleted because two owners would release it
// twice. A temporary lives to the end of the full expression, which is why it can be made right in
// an argument list.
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

// The engine's sizes count the terminating null: "abc" reports 4 bytes written and is cut to 3.
std::string to_utf8(JSStringRef string) {
    size_t capacity = js->JSStringGetMaximumUTF8CStringSize(string);
    std::string text(capacity, '\0');
    size_t written = js->JSStringGetUTF8CString(string, text.data(), capacity);
    text.resize(written > 0 ? written - 1 : 0);
    return text;
}

// Converting can run the value's own toString, which may throw; that second exception is dropped
// and a fixed text given instead.
std::string value_to_text(JSContextRef ctx, JSValueRef value) {
    JSValueRef exception = nullptr;
    JSStringRef string = js->JSValueToStringCopy(ctx, value, &exception);
    if (!string)
        return "unknown error";
    std::string text = to_utf8(string);
    js->JSStringRelease(string);
    return text;
}

// Without an exception slot, an error thrown by a getter is lost and the caller has to judge by
// the result.
JSValueRef property(JSContextRef ctx, JSObjectRef object, const char *name,
                    JSValueRef *exception = nullptr) {
    return js->JSObjectGetProperty(ctx, object, js_string(name), exception);
}

// Null when the property is missing, is not an object or throws on reading. The object returned is
// not protected, so a caller that stores it must protect it.
JSObjectRef object_property(JSContextRef ctx, JSObjectRef object, const char *name) {
    JSValueRef exception = nullptr;
    JSValueRef value = property(ctx, object, name, &exception);
    if (exception || !value || !js->JSValueIsObject(ctx, value))
        return nullptr;
    return js->JSValueToObject(ctx, value, nullptr);
}

// The engine's reason: an Error's message, else the thrown value as text.
std::string describe_exception(JSContextRef ctx, JSValueRef exception) {
    if (js->JSValueIsObject(ctx, exception)) {
        JSObjectRef object = js->JSValueToObject(ctx, exception, nullptr);
        JSValueRef message = property(ctx, object, "message");
        if (message && js->JSValueIsString(ctx, message)) {
            std::string text = value_to_text(ctx, message);
            // An Error without a message falls through to its text form, which at least names its
            // type, such as "RangeError".
            if (!text.empty())
                return text;
        }
    }
    return value_to_text(ctx, exception);
}

// set_exception puts this in front and pending_reason cuts it off by length, so every stored
// exception has to begin with it.
constexpr std::string_view exception_prefix = "Exception: ";

// The pending exception without its prefix, for error buffers.
std::string pending_reason(const wasm_module_inst_common &instance, std::string fallback) {
    // An exception that is nothing but the prefix has no reason to show and gives the fallback as
    // well.
    if (!instance.exception || instance.exception->size() <= exception_prefix.size())
        return fallback;
    return instance.exception->substr(exception_prefix.size());
}

// Cuts the text to the buffer and always terminates it: a buffer of 8 bytes gets at most 7 of
// text. A missing or empty buffer is left alone.
void write_error(char *error_buf, uint32_t error_buf_size, std::string_view text) {
    if (!error_buf || error_buf_size == 0)
        return;
    size_t length = std::min<size_t>(text.size(), error_buf_size - 1);
    std::memcpy(error_buf, text.data(), length);
    error_buf[length] = '\0';
}

// For the message after a refused charge. As charge refuses only while accounting, pool_used is
// then at most pool_size and the subtraction cannot wrap.
std::string pool_shortage(uint64_t needed) {
    return std::to_string(needed) + " bytes do not fit in the runtime pool (" +
           std::to_string(runtime->pool_size - runtime->pool_used) + " of " +
           std::to_string(runtime->pool_size) + " bytes free)";
}

// Compares with the free rest instead of adding, as the sum could overflow. With 1000 bytes of
// which 900 are used, 100 more pass and 101 are refused with nothing counted. Each success has to
// be matched by an uncharge of the same amount.
bool charge(uint64_t bytes) {
    if (runtime->accounting && bytes > runtime->pool_size - runtime->pool_used)
        return false;
    runtime->pool_used += bytes;
    return true;
}

// Does nothing once the runtime is gone, so objects may be released after it. The minimum keeps
// the count from wrapping below zero if an amount was charged to an earlier runtime.
void uncharge(uint64_t bytes) {
    if (runtime)
        runtime->pool_used -= std::min(bytes, runtime->pool_used);
}

// The collector does not see references in the layer's own heap objects, so whatever is stored
// there must be protected. The engine counts protections: each needs its own unprotect.
void protect(JSObjectRef object) {
    if (object)
        js->JSValueProtect(runtime->context, object);
}

// Clears the caller's reference, which makes a second call harmless. Without a runtime only the
// reference is cleared, since the context it belonged to is gone.
void unprotect(JSObjectRef &object) {
    if (object && runtime)
        js->JSValueUnprotect(runtime->context, object);
    object = nullptr;
}

// Unwinds the module by handing the engine an Error with the instance's exception text.
// raised_by_host tells record_call_failure to keep the stored text when that Error comes out at
// the far end of the call. It serves for exits as well, where there may be no text yet.
JSValueRef throw_exception_text(JSContextRef ctx, wasm_module_inst_common &instance,
                                JSValueRef *exception) {
    instance.raised_by_host = true;
    JSValueRef message =
        js->JSValueMakeString(ctx, js_string(instance.exception.value_or("Exception: ")));
    *exception = js->JSObjectMakeError(ctx, 1, &message, nullptr);
    return js->JSValueMakeUndefined(ctx);
}

// The reason is given without the prefix, which set_exception adds.
JSValueRef trap(JSContextRef ctx, wasm_module_inst_common &instance, const char *reason,
                JSValueRef *exception) {
    instance.set_exception(reason);
    return throw_exception_text(ctx, instance, exception);
}

// For integer results only. WebAssembly takes an i64 from JavaScript as a BigInt and refuses a
// number; an i32 goes through int32_t, so that 0xffffffff becomes -1.
JSValueRef make_value(JSContextRef ctx, value_kind kind, int64_t value) {
    if (kind == value_kind::i64)
        return js->JSBigIntCreateWithInt64(ctx, value, nullptr);
    return js->JSValueMakeNumber(ctx, static_cast<double>(static_cast<int32_t>(value)));
}

// Set by wasm_runtime_set_exception. It lets call_native_binding tell an exception that the host
// function has just set from one that was pending before the call.
bool exception_requested = false;

// Converts the engine's values to native ones by the registered signature, calls the embedder's
// function and converts its result back. bind_imports has matched the signature with the import's
// type and the dispatcher has checked the argument count, so argv has an element for every
// parameter.
JSValueRef call_native_binding(JSContextRef ctx, host_binding &binding, const JSValueRef argv[],
                               JSValueRef *exception) {
    wasm_module_inst_common &instance = *binding.instance;
    const native_signature &signature = binding.native->signature;
    native_argument arguments[max_native_params] = {};
    // The engine runs the start function before it hands the instance, and with it the memory,
    // over: no address can be resolved yet.
    if (!instance.instance_object &&
        std::any_of(signature.params.begin(), signature.params.end(), [](native_param param) {
            return param == native_param::buffer || param == native_param::string;
        }))
        return trap(ctx, instance,
                    "a host function that takes an address was called from the start function, "
                    "before the instance's memory is reachable",
                    exception);
    for (size_t i = 0; i < signature.params.size(); ++i) {
        switch (signature.params[i]) {
        case native_param::int32:
            arguments[i].int32 = js->JSValueToInt32(ctx, argv[i], nullptr);
            break;
        case native_param::int64:
            arguments[i].int64 = js->JSValueToInt64(ctx, argv[i], nullptr);
            break;
        case native_param::buffer_length:
            arguments[i].uint32 = js->JSValueToUInt32(ctx, argv[i], nullptr);
            break;
        case native_param::buffer: {
            uint32_t address = js->JSValueToUInt32(ctx, argv[i], nullptr);
            // Without a length, at least the byte at the address must be inside memory.
            uint64_t length = 1;
            // A buffer followed by a length is checked over its whole extent: address 100 with
            // length 20 must have bytes 100 to 119 inside memory. The length itself is also passed
            // on when its own turn comes.
            if (i + 1 < signature.params.size() &&
                signature.params[i + 1] == native_param::buffer_length)
                length = js->JSValueToUInt32(ctx, argv[i + 1], nullptr);
            arguments[i].buffer = instance.memory_range(address, length);
            if (!arguments[i].buffer)
                return trap(ctx, instance, "out of bounds memory access", exception);
            break;
        }
        case native_param::string: {
            uint32_t address = js->JSValueToUInt32(ctx, argv[i], nullptr);
            uint64_t size = instance.current_memory_size();
            // The first byte is checked before the subtraction below, so `size - address` cannot
            // wrap. The search for the terminator then ends at the end of memory: at address 65530
            // of 65536 it covers 6 bytes.
            uint8_t *text = instance.memory_range(address, 1);
            if (!text || !std::memchr(text, 0, size - address))
                return trap(ctx, instance, "out of bounds memory access", exception);
            arguments[i].string = reinterpret_cast<const char *>(text);
            break;
        }
        }
    }
    // Must be cleared right before the call, or a request made outside any host function would be
    // taken for this one's.
    exception_requested = false;
    int64_t result =
        call_native(binding.native->function, instance.current_env, signature, arguments);
    // The host function may have called back into the module.
    instance.memory_stale = true;
    // The host function may have returned because of the stop. A recorded exit wins over it, so
    // that the exit status is not covered by the stop's message.
    if (stop_requested() && !instance.exit_status)
        return trap(ctx, instance, stop_reason, exception);
    // Exits and exceptions set during the call unwind the module; an older pending exception does
    // not.
    if (instance.exit_status || (exception_requested && instance.exception)) {
        exception_requested = false;
        return throw_exception_text(ctx, instance, exception);
    }
    exception_requested = false;
    if (signature.result == native_result::none)
        return js->JSValueMakeUndefined(ctx);
    return make_value(
        ctx, signature.result == native_result::int64 ? value_kind::i64 : value_kind::i32, result);
}

// Reads each argument as an unsigned 32-bit value, zero-extended to 64 bits. A false return and a
// recorded exit both become a throw that unwinds the module.
JSValueRef call_libc_binding(JSContextRef ctx, host_binding &binding, const JSValueRef argv[],
                             JSValueRef *exception) {
    wasm_module_inst_common &instance = *binding.instance;
    uint64_t arguments[max_libc_params] = {};
    for (size_t i = 0; i < binding.type.params.size() && i < max_libc_params; ++i)
        arguments[i] = js->JSValueToUInt32(ctx, argv[i], nullptr);
    uint64_t result = 0;
    if (!call_libc_function(*binding.libc, instance, arguments, result) || instance.exit_status)
        return throw_exception_text(ctx, instance, exception);
    if (binding.type.results.empty())
        return js->JSValueMakeUndefined(ctx);
    // The result arrives as raw bits, so a double is copied out of them; a numeric conversion
    // would give a different value.
    if (binding.type.results.front() == value_kind::f64) {
        double value;
        std::memcpy(&value, &result, sizeof value);
        return js->JSValueMakeNumber(ctx, value);
    }
    return make_value(ctx, binding.type.results.front(), static_cast<int64_t>(result));
}

// The single way from the module to the host. It refreshes the instance's view of the world,
// refuses the call if the instance is gone or a stop is pending, and then dispatches by the kind
// that bind_imports chose.
JSValueRef call_host_function_unguarded(JSContextRef ctx, JSObjectRef function,
                                        size_t argument_count, const JSValueRef argv[],
                                        JSValueRef *exception) {
    // The pointer that bind_imports stored with the object; release_instance sets it to null,
    // because the engine may hold the function longer than the instance lives.
    auto *binding = static_cast<host_binding *>(js->JSObjectGetPrivate(function));
    if (!binding) {
        JSValueRef message = js->JSValueMakeString(ctx, js_string("the instance is released"));
        *exception = js->JSObjectMakeError(ctx, 1, &message, nullptr);
        return js->JSValueMakeUndefined(ctx);
    }
    wasm_module_inst_common &instance = *binding->instance;
    // The module ran up to here and may have grown its memory.
    instance.memory_stale = true;
    if (stop_requested())
        return trap(ctx, instance, stop_reason, exception);
    // From here on, argv may be indexed up to the number of parameters in the binding's type.
    if (argument_count < binding->type.params.size())
        return trap(ctx, instance, "host function called with too few arguments", exception);

    switch (binding->what) {
    case host_binding::kind::native:
        return call_native_binding(ctx, *binding, argv, exception);
    case host_binding::kind::wasi: {
        // Handlers take 64-bit slots. An i32 is read unsigned, so address 0x80000000 stays that
        // value instead of being sign-extended to 0xffffffff80000000.
        uint64_t arguments[8] = {};
        for (size_t i = 0; i < binding->type.params.size() && i < 8; ++i)
            arguments[i] = binding->type.params[i] == value_kind::i64
                               ? static_cast<uint64_t>(js->JSValueToInt64(ctx, argv[i], nullptr))
                               : js->JSValueToUInt32(ctx, argv[i], nullptr);
        int32_t result = binding->wasi->handler(instance, arguments);
        // Tested before the stop, so that a module which has just exited keeps its status even if
        // the stop comes at the same moment.
        if (instance.exit_status)
            return throw_exception_text(ctx, instance, exception);
        // A sleep or a write that the stop woke.
        if (stop_requested())
            return trap(ctx, instance, stop_reason, exception);
        if (binding->type.results.empty())
            return js->JSValueMakeUndefined(ctx);
        return js->JSValueMakeNumber(ctx, result);
    }
    case host_binding::kind::libc:
        return call_libc_binding(ctx, *binding, argv, exception);
    case host_binding::kind::not_implemented:
        break;
    }
    // bind_imports lets an unimplemented function through only if it returns a single i32, so a
    // plain number always fits the import's type.
    return js->JSValueMakeNumber(ctx, wasi_errno_nosys);
}

// The callback the engine calls. A C++ exception must not unwind through the engine's frames, so
// it ends here and goes on as a JavaScript Error.
JSValueRef call_host_function(JSContextRef ctx, JSObjectRef function, JSObjectRef,
                              size_t argument_count, const JSValueRef argv[],
                              JSValueRef *exception) {
    try {
        return call_host_function_unguarded(ctx, function, argument_count, argv, exception);
    } catch (...) {
        JSValueRef message =
            js->JSValueMakeString(ctx, js_string("out of memory in a host function"));
        *exception = js->JSObjectMakeError(ctx, 1, &message, nullptr);
        return js->JSValueMakeUndefined(ctx);
    }
}

// The result's text for a failed call: kept when a host function threw it, else the engine's.
// `caller_source` is the expression of a prepared caller that the exception passed through:
// the engine adds " (evaluating '<it>')" to the message of its own errors there, which the
// module's code did not say.
void record_call_failure(wasm_module_inst_common &instance, JSValueRef exception,
                         std::string_view caller_source = {}) {
    // A host function's text is already stored with the instance. Otherwise the engine raised the
    // error, and its message is read from the thrown value.
    if (!instance.raised_by_host || !instance.exception) {
        std::string text = describe_exception(runtime->context, exception);
        if (!caller_source.empty()) {
            // With the source "f(i[2], i[4])" the ending " (evaluating 'f(i[2], i[4])')" is cut
            // off, and only where the message ends with exactly that.
            std::string appended = " (evaluating '" + std::string(caller_source) + "')";
            if (text.size() >= appended.size() &&
                text.compare(text.size() - appended.size(), appended.size(), appended) == 0)
                text.resize(text.size() - appended.size());
        }
        instance.set_exception(std::move(text));
    }
    // Reset so that a later error of the engine is not mistaken for the host's.
    instance.raised_by_host = false;
}

// The typed array element that holds a value of `kind` in slot `slot` of a prepared caller: an
// i32 in the low half of its slot, an f32 widened to f64 (exact both ways).
std::string slot_element(value_kind kind, size_t slot) {
    // Slots are 8 bytes and the Int32Array counts in 4, hence the doubled index: slot 3 is i[6],
    // l[3] or d[3]. Both f32 and f64 use the Float64Array.
    switch (kind) {
    case value_kind::i32:
        return "i[" + std::to_string(2 * slot) + "]";
    case value_kind::i64:
        return "l[" + std::to_string(slot) + "]";
    default:
        return "d[" + std::to_string(slot) + "]";
    }
}

// An i32 fills only the first four bytes of the slot and leaves the rest as it was, which does no
// harm because the caller reads just that half. An i64 or f64 goes in bit for bit.
void write_slot(uint64_t &slot, value_kind kind, const wasm_val_t &value) {
    if (kind == value_kind::f32) {
        double widened = value.of.f32;
        std::memcpy(&slot, &widened, sizeof widened);
    } else if (kind == value_kind::i32) {
        std::memcpy(&slot, &value.of.i32, sizeof value.of.i32);
    } else {
        std::memcpy(&slot, &value.of, sizeof(uint64_t));
    }
}

// The inverse of write_slot. The cast needs value_kind and wasm_valkind_t to number the four
// numeric kinds alike, which call_function's kind check relies on too.
void read_slot(const uint64_t &slot, value_kind kind, wasm_val_t &value) {
    value.kind = static_cast<wasm_valkind_t>(kind);
    if (kind == value_kind::f32) {
        double widened;
        std::memcpy(&widened, &slot, sizeof widened);
        value.of.f32 = static_cast<float>(widened);
    } else if (kind == value_kind::i32) {
        std::memcpy(&value.of.i32, &slot, sizeof value.of.i32);
    } else {
        std::memcpy(&value.of, &slot, sizeof(uint64_t));
    }
}

// Makes the export's caller: a closure over the export and three views of its slots whose body
// reads the arguments, calls the export and stores the results, for (i32, i32) -> i32:
// "i[0] = f(i[2], i[4]);". Left out, and the export called the long way, when the engine
// refuses any step or the type holds a value no slot carries.
void prepare_caller(wasm_function_common &function) {
    const function_type &type = function.type;
    auto carried = [](value_kind kind) { return kind != value_kind::other; };
    if (!std::all_of(type.params.begin(), type.params.end(), carried) ||
        !std::all_of(type.results.begin(), type.results.end(), carried))
        return;
    // Results take the first slots and arguments follow. For (i32, i32) -> i32 the result is slot
    // 0 and the arguments are slots 1 and 2, thus i[2] and i[4]. call_prepared must use the same
    // layout.
    size_t first_argument = type.results.size();
    std::string call = "f(";
    for (size_t i = 0; i < type.params.size(); ++i)
        call += (i ? ", " : "") + slot_element(type.params[i], first_argument + i);
    call += ")";
    std::string body = "return function () { ";
    if (type.results.empty()) {
        body += call + ";";
    } else if (type.results.size() == 1) {
        body += slot_element(type.results.front(), 0) + " = " + call + ";";
    } else {
        // Several results come back as an array. (i32) -> (i32, i64) gives "const r = f(i[4]);
        // i[0] = r[0]; l[1] = r[1];".
        body += "const r = " + call + ";";
        for (size_t i = 0; i < type.results.size(); ++i)
            body += " " + slot_element(type.results[i], i) + " = r[" + std::to_string(i) + "];";
    }
    body += " };";

    JSContextRef ctx = runtime->context;
    // At least one slot, so that a function without arguments and results still has a buffer to
    // make views of.
    size_t count = std::max<size_t>(1, type.results.size() + type.params.size());
    auto slots = std::make_unique<uint64_t[]>(count);
    JSValueRef exception = nullptr;
    // The slots stay the layer's, so the buffer's deallocator does nothing: only the caller
    // reaches the buffer, and the caller is released with the function.
    JSObjectRef buffer = js->JSObjectMakeArrayBufferWithBytesNoCopy(
        ctx, slots.get(), count * sizeof(uint64_t), [](void *, void *) {}, nullptr, &exception);
    if (!buffer || exception)
        return;
    // The order of these arguments, first the export and then the three views, must match the
    // parameter names f, i, l, d given to the maker below.
    JSValueRef maker_arguments[4] = {function.object};
    const JSTypedArrayType views[] = {kJSTypedArrayTypeInt32Array, kJSTypedArrayTypeBigInt64Array,
                                      kJSTypedArrayTypeFloat64Array};
    for (size_t i = 0; i < 3; ++i) {
        maker_arguments[i + 1] =
            js->JSObjectMakeTypedArrayWithArrayBuffer(ctx, views[i], buffer, &exception);
        if (!maker_arguments[i + 1] || exception)
            return;
    }
    // These strings have to stay alive until the maker is compiled, since the names array holds
    // bare references to them.
    js_string f("f"), i("i"), l("l"), d("d"), text(body);
    JSStringRef names[] = {f, i, l, d};
    JSObjectRef maker =
        js->JSObjectMakeFunction(ctx, nullptr, 4, names, text, nullptr, 1, &exception);
    if (!maker || exception)
        return;
    // The maker runs once. The function it returns closes over the export and the views, so later
    // calls need not pass any argument through the engine's API.
    JSValueRef made =
        js->JSObjectCallAsFunction(ctx, maker, nullptr, 4, maker_arguments, &exception);
    if (!made || exception || !js->JSValueIsObject(ctx, made))
        return;
    // Nothing in `function` has been changed before this point, so every early return above leaves
    // the caller null and call_function takes the long way. Moving the unique_ptr does not move
    // the array, and the engine's buffer still points at it.
    function.caller = js->JSValueToObject(ctx, made, nullptr);
    protect(function.caller);
    function.caller_source = std::move(call);
    function.slot_storage = std::move(slots);
    function.slots = function.slot_storage.get();
}

// Expects the counts and kinds to have been checked by call_function. The values travel through
// the shared slots and the engine call itself has no arguments.
bool call_prepared(wasm_function_common &function, uint32_t num_results, wasm_val_t results[],
                   uint32_t num_args, const wasm_val_t *args) {
    const function_type &type = function.type;
    uint64_t *slots = function.slots;
    for (uint32_t i = 0; i < num_args; ++i)
        write_slot(slots[num_results + i], type.params[i], args[i]);
    JSValueRef exception = nullptr;
    JSValueRef returned = js->JSObjectCallAsFunction(runtime->context, function.caller, nullptr, 0,
                                                     nullptr, &exception);
    // A null result without an exception counts as a failure too; undefined then stands in for the
    // thrown value.
    if (exception || !returned) {
        record_call_failure(*function.instance,
                            exception ? exception : js->JSValueMakeUndefined(runtime->context),
                            function.caller_source);
        return false;
    }
    // Read at once: a call nested in this one stores its own results in the same slots, but
    // only before this call's store.
    for (uint32_t i = 0; i < num_results; ++i)
        read_slot(slots[i], type.results[i], results[i]);
    return true;
}

// The long way, for exports without a prepared caller: each argument becomes an engine value and
// each result is converted back one at a time.
bool call_unprepared(wasm_function_common &function, uint32_t num_results, wasm_val_t results[],
                     uint32_t num_args, const wasm_val_t *args) {
    const function_type &type = function.type;
    JSContextRef ctx = runtime->context;
    JSValueRef inline_argv[inline_arguments];
    std::vector<JSValueRef> heap_argv;
    JSValueRef *argv = inline_argv;
    // The array on the stack is used up to inline_arguments; the 17th argument makes the vector
    // take over.
    if (num_args > inline_arguments) {
        heap_argv.resize(num_args);
        argv = heap_argv.data();
    }
    for (uint32_t i = 0; i < num_args; ++i) {
        switch (type.params[i]) {
        case value_kind::i32:
            argv[i] = js->JSValueMakeNumber(ctx, args[i].of.i32);
            break;
        case value_kind::i64:
            argv[i] = js->JSBigIntCreateWithInt64(ctx, args[i].of.i64, nullptr);
            break;
        case value_kind::f32:
            argv[i] = js->JSValueMakeNumber(ctx, args[i].of.f32);
            break;
        case value_kind::f64:
            argv[i] = js->JSValueMakeNumber(ctx, args[i].of.f64);
            break;
        default:
            argv[i] = js->JSValueMakeUndefined(ctx);
            break;
        }
    }
    JSValueRef exception = nullptr;
    JSValueRef returned =
        js->JSObjectCallAsFunction(ctx, function.object, nullptr, num_args, argv, &exception);
    if (exception || !returned) {
        record_call_failure(*function.instance,
                            exception ? exception : js->JSValueMakeUndefined(ctx));
        return false;
    }
    for (uint32_t i = 0; i < num_results; ++i) {
        // A single result is the returned value itself; two or more come as an array indexed by
        // result number.
        JSValueRef value = returned;
        if (num_results > 1)
            value = js->JSObjectGetPropertyAtIndex(ctx, js->JSValueToObject(ctx, returned, nullptr),
                                                   i, nullptr);
        results[i].kind = static_cast<wasm_valkind_t>(type.results[i]);
        switch (type.results[i]) {
        case value_kind::i32:
            results[i].of.i32 = js->JSValueToInt32(ctx, value, nullptr);
            break;
        case value_kind::i64:
            results[i].of.i64 = js->JSValueToInt64(ctx, value, nullptr);
            break;
        case value_kind::f32:
            // The engine's number is a double, but it was widened from an f32, so narrowing it
            // loses nothing.
            results[i].of.f32 = static_cast<float>(js->JSValueToNumber(ctx, value, nullptr));
            break;
        default:
            results[i].of.f64 = js->JSValueToNumber(ctx, value, nullptr);
            break;
        }
    }
    return true;
}

// The one path for embedder calls and the layer's own. It first refuses what must not reach the
// engine, leaving the reason as the instance's exception; then it runs the export with this
// environment as the current one.
bool call_function(wasm_exec_env_common &exec_env, wasm_function_common &function,
                   uint32_t num_results, wasm_val_t results[], uint32_t num_args,
                   const wasm_val_t *args) {
    wasm_module_inst_common &instance = *exec_env.instance;
    const function_type &type = function.type;
    // An exit is final: after status 3, each further call fails with "env.exit(3)" and runs no
    // code of the module.
    if (instance.exit_status) {
        instance.set_exception("env.exit(" + std::to_string(*instance.exit_status) + ")");
        return false;
    }
    if (stop_requested()) {
        instance.set_exception(stop_reason);
        return false;
    }
    // Has to come before the loop below, which reads one argument for each parameter. Null arrays
    // are accepted when their count is zero.
    if (num_args != type.params.size() || num_results != type.results.size() ||
        (num_args > 0 && !args) || (num_results > 0 && !results)) {
        instance.set_exception("the call gives " + std::to_string(num_args) +
                               " arguments and takes " + std::to_string(num_results) +
                               " results; the function's type is " + describe_type(type));
        return false;
    }
    // The values are later read by the function's own type, so a wrong kind would reinterpret the
    // bits of another union member.
    for (uint32_t i = 0; i < num_args; ++i) {
        if (static_cast<uint8_t>(type.params[i]) != args[i].kind) {
            instance.set_exception("argument " + std::to_string(i) +
                                   " is of the wrong kind; the function's type is " +
                                   describe_type(type));
            return false;
        }
    }
    for (value_kind kind : type.results) {
        if (kind == value_kind::other) {
            instance.set_exception("the function returns a type the runtime cannot pass: " +
                                   describe_type(type));
            return false;
        }
    }

    // Cleared only after the checks, so that a refused call keeps its own message and a successful
    // one leaves none from before.
    instance.exception.reset();
    instance.raised_by_host = false;
    // Calls nest when a host function calls back into the module. The outer environment is put
    // back afterwards, so the host functions of the outer call go on seeing their own.
    wasm_exec_env_common *outer_env = instance.current_env;
    instance.current_env = &exec_env;
    bool returned = function.caller
                        ? call_prepared(function, num_results, results, num_args, args)
                        : call_unprepared(function, num_results, results, num_args, args);
    instance.current_env = outer_env;
    // The function may have grown memory, so the cached base and size must be checked again before
    // their next use.
    instance.memory_stale = true;
    return returned;
}

// A call the layer makes on its own (the module's malloc and free): it leaves the pending
// exception of the embedder's calls as it was.
bool internal_call(wasm_module_inst_common &instance, wasm_function_common &function,
                   uint32_t num_results, wasm_val_t *results, uint32_t num_args,
                   const wasm_val_t *args) {
    // call_function clears or replaces the exception, so it is saved here first. After an exit it
    // is not put back: the exit's own text then matters more than an older one.
    std::optional<std::string> pending = instance.exception;
    bool ok = call_function(instance.internal_env, function, num_results, results, num_args, args);
    if (!instance.exit_status)
        instance.exception = std::move(pending);
    return ok;
}

// Finds memory 0 under whichever name it is exported, including the one that export_hidden_memory
// added. Null for a module without memory; the pointer leads into the description.
const export_entry *memory_export(const module_description &description) {
    for (const export_entry &entry : description.exports)
        if (entry.kind == external_kind::memory && entry.index == 0)
            return &entry;
    return nullptr;
}

// The type must match exactly: an export of the right name with another signature counts as
// missing.
bool exports_function(const module_description &description, std::string_view name,
                      const function_type &expected) {
    const function_type *type = exported_function_type(description, name);
    return type && *type == expected;
}

// Also takes an instance that is only partly built, since unprotect skips null references. Without
// a runtime only the layer's own memory is freed. malloc_function and free_function point into
// `functions` and need no release of their own.
void release_instance(wasm_module_inst_common *instance) {
    for (JSObjectRef &object : instance->binding_objects) {
        // A function object the engine still holds must not reach the freed binding.
        if (runtime)
            js->JSObjectSetPrivate(object, nullptr);
        unprotect(object);
    }
    for (auto &[name, function] : instance->functions) {
        unprotect(function->caller);
        unprotect(function->object);
    }
    unprotect(instance->memory_view);
    unprotect(instance->memory_object);
    unprotect(instance->exports_object);
    unprotect(instance->instance_object);
    uncharge(instance->charged);
    delete instance;
}

// Releases a half-made instance on every early return and on a C++ exception;
// instantiate_unguarded clears the pointer once the instance is complete.
struct instance_guard {
    wasm_module_inst_common *instance;
    ~instance_guard() {
        if (instance)
            release_instance(instance);
    }
};

std::string import_name(const import_entry &entry) {
    return entry.module + "." + entry.name;
}

// Binds every import to a host function object; false and a reason for an import the runtime
// does not offer, or offers with another type.
bool bind_imports(wasm_module_inst_common &instance, JSObjectRef imports, std::string &error) {
    JSContextRef ctx = runtime->context;
    const module_description &description = instance.module->description;
    for (const import_entry &entry : description.imports) {
        if (entry.kind != external_kind::function) {
            error = "unknown import " + import_name(entry) + ": only functions are offered";
            return false;
        }
        auto binding = std::make_unique<host_binding>();
        // A raw pointer, so the instance must keep its address for as long as its bindings exist.
        binding->instance = &instance;
        binding->native = nullptr;
        binding->wasi = nullptr;
        binding->libc = nullptr;
        // Needs no bounds check: describe_module has checked the type index of every function
        // import.
        binding->type = description.types[entry.type_index];
        function_type offered;
        // The embedder's host functions come first; the built-in libc fills in the rest of "env".
        auto native = runtime->natives.end();
        if (entry.module == runtime->native_module_name)
            native = std::find_if(runtime->natives.begin(), runtime->natives.end(),
                                  [&](const auto &n) { return n.name == entry.name; });
        if (native != runtime->natives.end()) {
            binding->what = host_binding::kind::native;
            binding->native = &*native;
            offered = wasm_type_of(native->signature);
        } else if (entry.module == libc_module_name && find_libc_function(entry.name)) {
            binding->what = host_binding::kind::libc;
            binding->libc = find_libc_function(entry.name);
            offered = binding->libc->type;
        } else if (entry.module == wasi_module_name) {
            binding->wasi = find_wasi_function(entry.name);
            binding->what =
                binding->wasi ? host_binding::kind::wasi : host_binding::kind::not_implemented;
            // An unknown WASI name is offered with whatever type the module gives it, provided it
            // returns one i32, through which the call can report ENOSYS. Such a module still loads
            // and learns of the gap only if it makes the call.
            offered = binding->wasi ? binding->wasi->type : binding->type;
            if (!binding->wasi && binding->type.results != std::vector{value_kind::i32}) {
                error = "unknown import " + import_name(entry) + " of type " +
                        describe_type(binding->type);
                return false;
            }
        } else {
            error = "unknown import " + import_name(entry);
            return false;
        }
        // The comparison is of whole types, which is what lets the call paths index their
        // arguments by the host's signature.
        if (offered != binding->type) {
            error = "import " + import_name(entry) + " has type " + describe_type(binding->type) +
                    ", the runtime offers " + describe_type(offered);
            return false;
        }

        // The engine expects one object per module name with the functions as its properties, such
        // as {env: {malloc: ...}}. It is made at the first import from that module and found again
        // for the next.
        JSObjectRef space = object_property(ctx, imports, entry.module.c_str());
        if (!space) {
            space = js->JSObjectMake(ctx, nullptr, nullptr);
            js->JSObjectSetProperty(ctx, imports, js_string(entry.module), space,
                                    kJSPropertyAttributeNone, nullptr);
        }
        // The object holds a bare pointer to the binding, whose ownership moves to the instance
        // below without changing its address. Protecting the object keeps it valid for
        // release_instance, which has to clear that pointer.
        JSObjectRef object = js->JSObjectMake(ctx, runtime->host_function_class, binding.get());
        protect(object);
        instance.binding_objects.push_back(object);
        instance.bindings.push_back(std::move(binding));
        js->JSObjectSetProperty(ctx, space, js_string(entry.name), object, kJSPropertyAttributeNone,
                                nullptr);
    }
    return true;
}

// Grows linear memory by the heap's pages; the pages are the heap, so the module's own
// allocator, which grows memory further for itself, never reaches them.
bool add_heap(wasm_module_inst_common &instance, uint64_t heap_bytes, std::string &error) {
    // Expects heap_bytes to be a whole number of pages, as instantiate_unguarded rounds it.
    JSContextRef ctx = runtime->context;
    JSObjectRef grow = object_property(ctx, instance.memory_object, "grow");
    JSValueRef exception = nullptr;
    JSValueRef pages = js->JSValueMakeNumber(ctx, static_cast<double>(heap_bytes / wasm_page_size));
    JSValueRef old_pages =
        grow ? js->JSObjectCallAsFunction(ctx, grow, instance.memory_object, 1, &pages, &exception)
             : nullptr;
    instance.memory_stale = true;
    // The engine throws when the growth would pass the memory's maximum or cannot be allocated.
    if (!old_pages || exception) {
        error = "cannot add a heap of " + std::to_string(heap_bytes) + " bytes to linear memory: " +
                (exception ? describe_exception(ctx, exception) : std::string("no grow"));
        return false;
    }
    // grow returns the size before it in pages, which is where the new ones begin: from 2 pages, a
    // heap of 65536 bytes spans 131072 to 196608. The end stays 64-bit, since at 4 GiB it no
    // longer fits 32 bits.
    uint64_t begin =
        static_cast<uint64_t>(js->JSValueToNumber(ctx, old_pages, nullptr)) * wasm_page_size;
    instance.heap.emplace(static_cast<uint32_t>(begin), begin + heap_bytes);
    return true;
}

// Finds or makes the record of an exported function. The map holds it by unique_ptr, so the same
// name gives the same pointer until the instance is released, whatever is added later.
wasm_function_common *lookup(wasm_module_inst_common &instance, std::string_view name) {
    auto cached = instance.functions.find(name);
    if (cached != instance.functions.end())
        return cached->second.get();
    // The type comes from the description because the engine's function object does not tell it.
    // An export of another kind ends here as well.
    const function_type *type = exported_function_type(instance.module->description, name);
    if (!type)
        return nullptr;
    std::string key(name);
    JSObjectRef object = object_property(runtime->context, instance.exports_object, key.c_str());
    if (!object || !js->JSObjectIsFunction(runtime->context, object))
        return nullptr;
    protect(object);
    auto function = std::make_unique<wasm_function_common>();
    function->instance = &instance;
    function->object = object;
    function->type = *type;
    // May leave the function without a caller, which costs speed but not correctness.
    prepare_caller(*function);
    return instance.functions.emplace(std::move(key), std::move(function)).first->second.get();
}

} // namespace

namespace wasm_runtime_layer {
JSGlobalContextRef runtime_context() {
    return runtime ? runtime->context : nullptr;
}

namespace {
// Outside the runtime's state, which another thread must not touch: a stop may come at any time.
std::atomic<bool> stop_flag{false};
} // namespace

bool stop_requested() {
    return stop_flag.load();
}

int stop_descriptor() {
    // Made once and kept to the end of the process, like the stop itself.
    static const int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return descriptor;
}
} // namespace wasm_runtime_layer

// Gives the size from the cache unless something ran that could have grown memory. Asking the
// engine each time would slow every address check, so whoever runs module code must set
// memory_stale.
uint64_t wasm_module_inst_common::current_memory_size() {
    if (!memory_stale)
        return memory_size;
    memory_stale = false;
    JSContextRef ctx = runtime->context;
    if (!memory_object) {
        memory_base = nullptr;
        memory_size = 0;
        return 0;
    }
    if (memory_view) {
        // A grow detaches the old buffer and the view's length drops to 0. After a grow from 65536
        // to 131072 bytes the lengths differ, and a new view is made below.
        size_t length = js->JSObjectGetTypedArrayLength(ctx, memory_view, nullptr);
        // The same buffer, not detached by a grow: its bytes have not moved.
        if (length != 0 && length == memory_size)
            return memory_size;
        unprotect(memory_view);
    }
    // Reset first, so that a failure in the steps below leaves an empty memory instead of a
    // pointer into the old buffer.
    memory_base = nullptr;
    memory_size = 0;
    JSObjectRef buffer = object_property(ctx, memory_object, "buffer");
    if (!buffer)
        return 0;
    memory_view = js->JSObjectMakeTypedArrayWithArrayBuffer(ctx, kJSTypedArrayTypeUint8Array,
                                                            buffer, nullptr);
    if (!memory_view)
        return 0;
    // memory_base points into the buffer behind this view, so the view is kept alive for as long
    // as the pointer is cached.
    protect(memory_view);
    memory_size = js->JSObjectGetTypedArrayLength(ctx, memory_view, nullptr);
    memory_base =
        static_cast<uint8_t *>(js->JSObjectGetTypedArrayBytesPtr(ctx, memory_view, nullptr));
    // Base and size must agree: without a base, no range may pass the check.
    if (!memory_base)
        memory_size = 0;
    return memory_size;
}

// Turns a linear address into a host pointer, or null if the range does not lie wholly in memory.
// Written with a subtraction because offset + length could overflow: of 65536 bytes, offset 65530
// allows length 6 but not 7. The pointer holds until memory next grows.
uint8_t *wasm_module_inst_common::memory_range(uint64_t offset, uint64_t length) {
    uint64_t size = current_memory_size();
    if (!memory_base || offset > size || length > size - offset)
        return nullptr;
    return memory_base + offset;
}

// The reason comes without the prefix. It replaces whatever exception was pending.
void wasm_module_inst_common::set_exception(std::string reason) {
    exception = std::string(exception_prefix) + reason;
}

extern "C" {

// The flag is set before the write, so a thread that the descriptor wakes already finds
// stop_requested() true. The write's result can be ignored: a full counter would already make the
// descriptor readable. The runtime's state is not touched.
void wasm_runtime_stop(void) {
    stop_flag = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(stop_descriptor(), &one, sizeof one);
    (void)ignored;
}

// Does nothing without a runtime, as the engine's function table is certain to be loaded only
// while there is one.
void wasm_runtime_release_engine_code(void) {
    if (runtime)
        release_engine_code(reinterpret_cast<const void *>(js->JSObjectCallAsFunction));
}

// Checks the arguments, loads the engine, makes the context and finds the two constructors. The
// global runtime is set as the last step, so a failure on the way leaves none behind. A second
// start without a destroy in between is refused.
static bool full_init_unguarded(RuntimeInitArgs *init_args) {
    if (runtime || !init_args)
        return false;
    // A new runtime starts without the stop of an earlier one.
    stop_flag = false;
    uint64_t drained = 0;
    // Empties the descriptor's counter; otherwise it would stay readable and wake every wait of
    // the new runtime.
    ssize_t ignored = ::read(stop_descriptor(), &drained, sizeof drained);
    (void)ignored;
    auto state = std::make_unique<runtime_state>();
    if (init_args->mem_alloc_type == Alloc_With_Pool) {
        // The pool's buffer must be given, but only its size is kept: it sets the budget that
        // charge enforces.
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
    // One entry without a name, a function or a readable signature fails the whole start, rather
    // than leaving an import to go missing later.
    for (uint32_t i = 0; i < init_args->n_native_symbols; ++i) {
        const NativeSymbol &symbol = init_args->native_symbols[i];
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
        // The braces end the life of the settings as soon as the group has been created.
        engine_settings settings;
        state->group = js->JSContextGroupCreate();
    }
    state->context = js->JSGlobalContextCreateInGroup(state->group, nullptr);
    // Starts from the engine's empty definition so that every field not named here has its
    // default.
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
    // Also reached when the engine has no WebAssembly object at all. The engine objects made so
    // far are released in reverse order; the state itself is freed by its unique_ptr.
    if (!state->module_constructor || !state->instance_constructor) {
        js->JSClassRelease(state->host_function_class);
        js->JSGlobalContextRelease(state->context);
        js->JSContextGroupRelease(state->group);
        return false;
    }
    // Called directly because protect() takes the context from `runtime`, which is still null
    // here.
    js->JSValueProtect(state->context, state->module_constructor);
    js->JSValueProtect(state->context, state->instance_constructor);
    runtime = state.release();
    return true;
}

// Modules and instances are not released here. Those still around may be released later: unprotect
// and uncharge skip the engine and the pool once `runtime` is null.
void wasm_runtime_destroy(void) {
    if (!runtime)
        return;
    js->JSValueUnprotect(runtime->context, runtime->module_constructor);
    js->JSValueUnprotect(runtime->context, runtime->instance_constructor);
    // Runs while the class and the context still exist, since the objects being collected belong
    // to them.
    js->JSGarbageCollect(runtime->context);
    js->JSClassRelease(runtime->host_function_class);
    js->JSGlobalContextRelease(runtime->context);
    js->JSContextGroupRelease(runtime->group);
    delete runtime;
    // Allows a new start and tells the release functions that the context is gone.
    runtime = nullptr;
}

// Describes the binary, exports its memory if hidden, has the engine compile it and scans its
// code. The size is charged first, and each failure reported after that gives it back.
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
    // A description that cannot be read is not reported yet: the engine compiles the bytes first,
    // so that for an invalid module its more precise message is the one shown.
    std::string reason;
    std::optional<module_description> description =
        describe_module(std::span<const uint8_t>(buf, size), reason);
    std::vector<uint8_t> with_memory_export;
    if (description)
        with_memory_export =
            export_hidden_memory(std::span<const uint8_t>(buf, size), *description);
    // A view of either the caller's buffer or the rewritten copy, which lives to the end of the
    // function.
    std::span<const uint8_t> compiled(buf, size);
    if (!with_memory_export.empty())
        compiled = with_memory_export;

    JSContextRef ctx = runtime->context;
    JSValueRef exception = nullptr;
    // The engine gets its own copy of the bytes. Nothing points into `buf` after the load, so the
    // caller may free or change it.
    JSObjectRef bytes =
        js->JSObjectMakeTypedArray(ctx, kJSTypedArrayTypeUint8Array, compiled.size(), &exception);
    JSObjectRef module_object = nullptr;
    if (bytes && !exception) {
        // With no bytes the source pointer may be null, which memcpy does not allow even for a
        // length of zero.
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
    // The engine accepted the module but the layer could not read it, and without the description
    // neither imports nor calls can be typed.
    if (!description) {
        write_error(error_buf, error_buf_size, reason);
        uncharge(size);
        return nullptr;
    }
    auto module = new wasm_module_common;
    module->module_object = module_object;
    protect(module_object);
    module->description = std::move(*description);
    code_facts facts = scan_code(std::span<const uint8_t>(buf, size));
    // Code that could not be decoded counts as measuring its memory. That is the cautious answer:
    // instantiate_unguarded then refuses to add a heap which such code might claim for itself.
    module->code_measures_memory = !facts.decoded || facts.measures_memory;
    module->charged = size;
    return module;
}

// An instance keeps a pointer to its module and lookup reads the description through it, so the
// module must outlive every use of its instances.
void wasm_runtime_unload(wasm_module_t module) {
    if (!module)
        return;
    unprotect(module->module_object);
    uncharge(module->charged);
    delete module;
}

// A null name sets the program name to "module".
static void set_wasi_program_name_unguarded(wasm_module_t module, const char *name) {
    if (module)
        module->program_name = name ? name : "module";
}

// Charges the memory, binds the imports, runs the engine's constructor, fetches the exports and
// sets up the allocator, in that order. The guard undoes whatever was done when a step fails.
static wasm_module_inst_t instantiate_unguarded(wasm_module_t module, uint32_t stack_size,
                                                uint32_t heap_size, char *error_buf,
                                                uint32_t error_buf_size) {
    if (!runtime || !module) {
        write_error(error_buf, error_buf_size, "no module, or the runtime is not started");
        return nullptr;
    }
    JSContextRef ctx = runtime->context;
    const module_description &description = module->description;
    instance_guard guard{new wasm_module_inst_common};
    wasm_module_inst_common &instance = *guard.instance;
    instance.module = module;
    instance.internal_env.instance = &instance;
    // Gives host functions called from the start function an environment before any call of the
    // embedder has set one.
    instance.current_env = &instance.internal_env;

    const function_type malloc_type{{value_kind::i32}, {value_kind::i32}};
    const function_type free_type{{value_kind::i32}, {}};
    // Both are needed: memory from the module's malloc can be returned only through its free.
    bool own_allocator = exports_function(description, "malloc", malloc_type) &&
                         exports_function(description, "free", free_type);
    const export_entry *memory = memory_export(description);
    uint64_t memory_bytes =
        description.defined_memories.empty()
            ? 0
            : description.defined_memories.front().initial_pages * wasm_page_size;
    // A heap is added only when one was asked for, there is a memory to grow and the module has no
    // allocator. The size is rounded up to pages: 70000 bytes become 131072. The 64-bit sum keeps
    // sizes near 4 GiB from wrapping.
    uint64_t heap_bytes =
        (own_allocator || !memory || heap_size == 0)
            ? 0
            : (uint64_t{heap_size} + wasm_page_size - 1) / wasm_page_size * wasm_page_size;
    // Pages added beyond the initial memory are out of reach only of code that never asks how
    // large its memory is: an allocator that grows memory may also claim what it finds there
    // (wasi-libc's claims all memory present at its first call).
    if (heap_bytes > 0 && module->code_measures_memory) {
        write_error(error_buf, error_buf_size,
                    "its code grows its memory; for the host's buffers, link it with "
                    "-Wl,--export=malloc -Wl,--export=free");
        return nullptr;
    }
    // The stack size is only counted against the pool; it is not passed to the engine.
    uint64_t needed = memory_bytes + heap_bytes + stack_size;
    if (!charge(needed)) {
        write_error(error_buf, error_buf_size,
                    "linear memory, heap and stack of " + pool_shortage(needed));
        return nullptr;
    }
    // Recorded at once, so that the guard returns the amount if a later step fails.
    instance.charged = needed;

    std::string error;
    JSObjectRef imports = js->JSObjectMake(ctx, nullptr, nullptr);
    if (!bind_imports(instance, imports, error)) {
        write_error(error_buf, error_buf_size, error);
        return nullptr;
    }
    JSValueRef exception = nullptr;
    JSValueRef arguments[] = {module->module_object, imports};
    // The constructor also runs the module's start function, so host functions may be called while
    // instance_object is still null.
    instance.instance_object =
        js->JSObjectCallAsConstructor(ctx, runtime->instance_constructor, 2, arguments, &exception);
    if (!instance.instance_object || exception) {
        if (exception)
            record_call_failure(instance, exception);
        write_error(error_buf, error_buf_size,
                    pending_reason(instance, "cannot instantiate the module"));
        // The object has not been protected yet, so it is cleared to keep release_instance from
        // unprotecting it.
        instance.instance_object = nullptr;
        return nullptr;
    }
    protect(instance.instance_object);
    instance.exports_object = object_property(ctx, instance.instance_object, "exports");
    protect(instance.exports_object);
    if (memory && instance.exports_object) {
        // Memory is reached by its export name, which is why load_unguarded adds an export when
        // the module has none.
        instance.memory_object =
            object_property(ctx, instance.exports_object, memory->name.c_str());
        protect(instance.memory_object);
    }
    if (!instance.exports_object || (memory && !instance.memory_object)) {
        write_error(error_buf, error_buf_size, "the instance has no exports");
        return nullptr;
    }
    // Done before any export is called, so that the heap lies directly behind the initial memory.
    if (heap_bytes > 0 && !add_heap(instance, heap_bytes, error)) {
        write_error(error_buf, error_buf_size, error);
        return nullptr;
    }
    if (own_allocator) {
        // Looked up once and kept, as each allocation for the host uses them.
        instance.malloc_function = lookup(instance, "malloc");
        instance.free_function = lookup(instance, "free");
    }
    // Reactor modules set up their libc in this export, and it has to run before any other. It
    // comes after the memory and allocator are in place because it may call host functions that
    // take addresses.
    if (exports_function(description, "_initialize", function_type{})) {
        wasm_function_common *initialize = lookup(instance, "_initialize");
        if (!initialize ||
            !call_function(instance.internal_env, *initialize, 0, nullptr, 0, nullptr)) {
            write_error(error_buf, error_buf_size,
                        "_initialize failed: " + pending_reason(instance, "no reason"));
            return nullptr;
        }
    }
    // The instance starts its life without a pending exception; the guard is then emptied so that
    // it releases nothing.
    instance.exception.reset();
    return std::exchange(guard.instance, nullptr);
}

// Functions found in the instance are freed with it, and environments made for it keep a pointer
// to it, so neither may be used for calls afterwards.
void wasm_runtime_deinstantiate(wasm_module_inst_t module_inst) {
    if (module_inst)
        release_instance(module_inst);
}

// The stack size is charged to the pool and returned on destroy; no stack is allocated. Null
// without an instance or when the pool has too little left.
static wasm_exec_env_t create_exec_env_unguarded(wasm_module_inst_t module_inst,
                                                 uint32_t stack_size) {
    if (!runtime || !module_inst || !charge(stack_size))
        return nullptr;
    auto exec_env = new wasm_exec_env_common;
    exec_env->instance = module_inst;
    exec_env->charged = stack_size;
    return exec_env;
}

// Does not touch the instance, so the two may be released in either order.
void wasm_runtime_destroy_exec_env(wasm_exec_env_t exec_env) {
    if (!exec_env)
        return;
    uncharge(exec_env->charged);
    delete exec_env;
}

wasm_module_inst_t wasm_runtime_get_module_inst(wasm_exec_env_t exec_env) {
    return exec_env ? exec_env->instance : nullptr;
}

// An instance has one internal environment, so when several environments belong to it, the last to
// set its data decides what internal calls see.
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

static void module_free_unguarded(wasm_module_inst_t module_inst, uint32_t ptr);

// Allocates in linear memory through the module's own malloc or else the added heap, and returns a
// linear address, with 0 for failure. The native address is written only on success and holds
// until memory grows.
static uint32_t module_malloc_unguarded(wasm_module_inst_t module_inst, uint32_t size,
                                        void **p_native_addr) {
    if (!runtime || !module_inst)
        return 0;
    uint32_t address = 0;
    if (module_inst->malloc_function) {
        wasm_val_t argument{WASM_I32, {}};
        // The cast keeps the bits: a size of 0x80000000 is passed as a negative i32, which the
        // module's malloc reads back as unsigned.
        argument.of.i32 = static_cast<int32_t>(size);
        wasm_val_t result{WASM_I32, {}};
        if (internal_call(*module_inst, *module_inst->malloc_function, 1, &result, 1, &argument))
            address = static_cast<uint32_t>(result.of.i32);
    } else if (module_inst->heap) {
        address = module_inst->heap->allocate(size);
    }
    if (address == 0)
        return 0;
    // The address comes from the module, so the whole block is checked against memory. A block
    // that does not fit is given back and reported as a failure.
    void *native = module_inst->memory_range(address, size);
    if (!native) {
        module_free_unguarded(module_inst, address);
        return 0;
    }
    if (p_native_addr)
        *p_native_addr = native;
    return address;
}

// Chooses the allocator in the same way as module_malloc_unguarded, so a block returns to where it
// came from. Address 0 is ignored. A failing free is not reported, and the pending exception stays
// as it was.
static void module_free_unguarded(wasm_module_inst_t module_inst, uint32_t ptr) {
    if (!runtime || !module_inst || ptr == 0)
        return;
    if (module_inst->free_function) {
        wasm_val_t argument{WASM_I32, {}};
        argument.of.i32 = static_cast<int32_t>(ptr);
        internal_call(*module_inst, *module_inst->free_function, 0, nullptr, 1, &argument);
    } else if (module_inst->heap) {
        module_inst->heap->release(ptr);
    }
}

// Null unless the whole range lies in memory. The pointer must not be kept across a call that can
// grow memory.
void *wasm_runtime_addr_app_to_native(wasm_module_inst_t module_inst, uint32_t offset,
                                      uint32_t size) {
    if (!runtime || !module_inst)
        return nullptr;
    return module_inst->memory_range(offset, size);
}

// The signature argument is not looked at; the type comes from the module's description. The
// result belongs to the instance and must not be freed.
static wasm_function_inst_t lookup_function_unguarded(wasm_module_inst_t module_inst,
                                                      const char *name, const char *) {
    if (!runtime || !module_inst || !name)
        return nullptr;
    return lookup(*module_inst, name);
}

// The numeric kinds have the same numbers in both enums; `other` needs its own mapping.
static wasm_valkind_t valkind_of(value_kind kind) {
    return static_cast<wasm_valkind_t>(kind == value_kind::other ? WASM_OTHER
                                                                 : static_cast<int>(kind));
}

uint32_t wasm_func_get_param_count(wasm_function_inst_t func_inst, wasm_module_inst_t) {
    return func_inst ? static_cast<uint32_t>(func_inst->type.params.size()) : 0;
}

uint32_t wasm_func_get_result_count(wasm_function_inst_t func_inst, wasm_module_inst_t) {
    return func_inst ? static_cast<uint32_t>(func_inst->type.results.size()) : 0;
}

// Writes one entry per parameter, so the array must have room for wasm_func_get_param_count
// entries.
void wasm_func_get_param_types(wasm_function_inst_t func_inst, wasm_module_inst_t,
                               wasm_valkind_t *param_types) {
    if (func_inst && param_types)
        std::transform(func_inst->type.params.begin(), func_inst->type.params.end(), param_types,
                       valkind_of);
}

// The array needs room for wasm_func_get_result_count entries.
void wasm_func_get_result_types(wasm_function_inst_t func_inst, wasm_module_inst_t,
                                wasm_valkind_t *result_types) {
    if (func_inst && result_types)
        std::transform(func_inst->type.results.begin(), func_inst->type.results.end(), result_types,
                       valkind_of);
}

static bool call_wasm_a_unguarded(wasm_exec_env_t exec_env, wasm_function_inst_t function,
                                  uint32_t num_results, wasm_val_t results[], uint32_t num_args,
                                  wasm_val_t *args) {
    if (!runtime || !exec_env || !exec_env->instance)
        return false;
    // A function of another instance is refused: its failures would be recorded in that instance
    // while the environment belongs to this one.
    if (!function || function->instance != exec_env->instance) {
        exec_env->instance->set_exception("the function is not one of the instance's exports");
        return false;
    }
    return call_function(*exec_env, *function, num_results, results, num_args, args);
}

int wasm_runtime_get_stdout_error(wasm_module_inst_t module_inst) {
    return module_inst ? module_inst->stdout_error : 0;
}

// The text belongs to the instance and changes with it: the next call or
// wasm_runtime_set_exception can make the pointer invalid, so a caller that keeps the text must
// copy it.
const char *wasm_runtime_get_exception(wasm_module_inst_t module_inst) {
    if (!module_inst || !module_inst->exception)
        return nullptr;
    return module_inst->exception->c_str();
}

// Inside a host function, the request makes call_native_binding throw when the function returns.
// Outside one it only sets the pending text, as the flag is cleared before the next host function
// runs. Null withdraws both.
static void set_exception_unguarded(wasm_module_inst_t module_inst, const char *exception) {
    if (!module_inst)
        return;
    if (exception) {
        module_inst->set_exception(exception);
        exception_requested = true;
    } else {
        module_inst->exception.reset();
        exception_requested = false;
    }
}

// Every entry point that allocates catches what the allocation may throw: nothing crosses the C
// interface.

bool wasm_runtime_full_init(RuntimeInitArgs *init_args) {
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

// When an exception is thrown midway, the guard has already released the instance by the time it
// is caught here.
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

// An allocation failure in the layer looks the same to the caller as one in the module: address 0.
uint32_t wasm_runtime_module_malloc(wasm_module_inst_t module_inst, uint32_t size,
                                    void **p_native_addr) {
    try {
        return module_malloc_unguarded(module_inst, size, p_native_addr);
    } catch (...) {
        return 0;
    }
}

void wasm_runtime_module_free(wasm_module_inst_t module_inst, uint32_t ptr) {
    try {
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

// False does not always come with an exception text: a missing environment or a C++ exception may
// leave none, so callers must expect null from wasm_runtime_get_exception.
bool wasm_runtime_call_wasm_a(wasm_exec_env_t exec_env, wasm_function_inst_t function,
                              uint32_t num_results, wasm_val_t results[], uint32_t num_args,
                              wasm_val_t *args) {
    try {
        return call_wasm_a_unguarded(exec_env, function, num_results, results, num_args, args);
    } catch (...) {
        return false;
    }
}

// The text is stored before the flag is set, so if storing it throws, no throw is requested
// without a text.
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
