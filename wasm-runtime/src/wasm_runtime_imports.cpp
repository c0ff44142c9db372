// Import binding and host calls: every import of a module becomes a host function object whose
// calls reach the embedder's native functions, WASI or the built-in libc, with each address
// checked against linear memory.
#include "wasm_runtime_internal.hpp"

#include "libc.hpp"
#include "wasi.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace wasm_runtime_layer {

namespace {

// Makes the pending exception an engine error, which unwinds the module's frames up to
// call_function. The flag set here tells record_call_failure to keep the stored text. The returned
// undefined carries no meaning once an exception is set.
JSValueRef throw_exception_text(JSContextRef ctx, wasm_module_inst_common &instance,
                                JSValueRef *exception) {
    instance.raised_by_host = true;
    JSValueRef message = js->JSValueMakeString(
        ctx, js_string(instance.exception.value_or(std::string(exception_prefix))));
    *exception = js->JSObjectMakeError(ctx, 1, &message, nullptr);
    return js->JSValueMakeUndefined(ctx);
}

// Sets the reason as pending exception first, because throw_exception_text takes its message from
// there.
JSValueRef trap(JSContextRef ctx, wasm_module_inst_common &instance, const char *reason,
                JSValueRef *exception) {
    instance.set_exception(reason);
    return throw_exception_text(ctx, instance, exception);
}

// Except for i64, the low 32 bits are taken as a signed number: 0xFFFFFFFF becomes -1, which the
// module receives as the same 32 bits.
JSValueRef make_value(JSContextRef ctx, value_kind kind, int64_t value) {
    if (kind == value_kind::i64)
        return js->JSBigIntCreateWithInt64(ctx, value, nullptr);
    return js->JSValueMakeNumber(ctx, static_cast<double>(static_cast<int32_t>(value)));
}

// Tells an exception the running host function asked for from one that was merely left pending. It
// is shared by all instances, so it is cleared around each native call.
bool exception_requested = false;

// Converts the arguments as the native signature asks, resolving addresses to host pointers, and
// makes the call. Stop, exit and a requested exception are looked at before the result, which is
// dropped if one of them applies.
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
            // The length is passed on as a number of its own; the buffer before it has already
            // been checked against the same value.
            arguments[i].uint32 = js->JSValueToUInt32(ctx, argv[i], nullptr);
            break;
        case native_param::buffer: {
            uint32_t address = js->JSValueToUInt32(ctx, argv[i], nullptr);
            // Without a length, at least the byte at the address must be inside memory.
            uint64_t length = 1;
            // A buffer followed by its length is checked as one range: address 100 with length 50
            // needs a memory of at least 150 bytes. The order in the signature is what pairs the
            // two.
            if (i + 1 < signature.params.size() &&
                signature.params[i + 1] == native_param::buffer_length)
                length = js->JSValueToUInt32(ctx, argv[i + 1], nullptr);
            // The native function gets this host pointer directly. It holds only until linear
            // memory grows, which a call back into the module can cause.
            arguments[i].buffer = instance.memory_range(address, length);
            if (!arguments[i].buffer)
                return trap(ctx, instance, "out of bounds memory access", exception);
            break;
        }
        case native_param::string: {
            uint32_t address = js->JSValueToUInt32(ctx, argv[i], nullptr);
            // The terminator must lie inside memory, or the native function would read past its
            // end. With 65536 bytes of memory and address 65530, six bytes are searched. The range
            // check on one byte comes first and ensures that size - address does not wrap.
            uint64_t size = instance.current_memory_size();
            uint8_t *text = instance.memory_range(address, 1);
            if (!text || !std::memchr(text, 0, size - address))
                return trap(ctx, instance, "out of bounds memory access", exception);
            arguments[i].string = reinterpret_cast<const char *>(text);
            break;
        }
        }
    }
    // Cleared before the call, so that a request made outside this host function does not fail it.
    exception_requested = false;
    int64_t result =
        call_native(binding.native->function, instance.current_env, signature, arguments);
    // The host function may have called back into the module.
    instance.memory_stale = true;
    // The native function may have waited while the stop came in. An exit already recorded takes
    // precedence and is reported below.
    if (stop_requested() && !instance.exit_status)
        return trap(ctx, instance, stop_reason, exception);
    // An exception alone does not unwind the module: a failed call back into it also leaves one,
    // and the host function may have dealt with that. It counts only if set_exception was called,
    // whereas an exit always unwinds.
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

// Passes each argument as an unsigned 32-bit number widened to 64 bits and takes the result
// through one 64-bit cell. The function reports failure by returning false with its reason
// pending.
JSValueRef call_libc_binding(JSContextRef ctx, host_binding &binding, const JSValueRef argv[],
                             JSValueRef *exception) {
    wasm_module_inst_common &instance = *binding.instance;
    uint64_t arguments[max_libc_params] = {};
    // The second bound keeps the loop inside the fixed array whatever the type's length.
    for (size_t i = 0; i < binding.type.params.size() && i < max_libc_params; ++i)
        arguments[i] = js->JSValueToUInt32(ctx, argv[i], nullptr);
    uint64_t result = 0;
    if (!call_libc_function(*binding.libc, instance, arguments, result) || instance.exit_status)
        return throw_exception_text(ctx, instance, exception);
    if (binding.type.results.empty())
        return js->JSValueMakeUndefined(ctx);
    // An f64 result travels as its bit pattern in the integer cell, so it is copied out as bits; a
    // numeric cast would give another value.
    if (binding.type.results.front() == value_kind::f64) {
        double value;
        std::memcpy(&value, &result, sizeof value);
        return js->JSValueMakeNumber(ctx, value);
    }
    return make_value(ctx, binding.type.results.front(), static_cast<int64_t>(result));
}

// Finds the binding behind the function object, makes the checks common to all imports and passes
// the call on by kind. It may throw C++ exceptions, which call_host_function catches.
JSValueRef call_host_function_unguarded(JSContextRef ctx, JSObjectRef function,
                                        size_t argument_count, const JSValueRef argv[],
                                        JSValueRef *exception) {
    // release_instance sets this pointer to null, so a function object that outlives its instance
    // ends in an error here instead of reaching freed memory.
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
    // The paths below read argv[i] for the parameters of the type, and script can call a function
    // object with fewer.
    if (argument_count < binding->type.params.size())
        return trap(ctx, instance, "host function called with too few arguments", exception);

    switch (binding->what) {
    case host_binding::kind::native:
        return call_native_binding(ctx, *binding, argv, exception);
    case host_binding::kind::wasi: {
        uint64_t arguments[8] = {};
        // An i64 is read whole from its BigInt. Other kinds are read unsigned, so an address of
        // 2147483648 or more does not turn into a huge 64-bit number by sign extension.
        for (size_t i = 0; i < binding->type.params.size() && i < 8; ++i)
            arguments[i] = binding->type.params[i] == value_kind::i64
                               ? static_cast<uint64_t>(js->JSValueToInt64(ctx, argv[i], nullptr))
                               : js->JSValueToUInt32(ctx, argv[i], nullptr);
        int32_t result = binding->wasi->handler(instance, arguments);
        // Tested before the result is used: after an exit the module must not continue, so its
        // frames are unwound by an error.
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
    // Leads to the error code at the end. A module may thus import a WASI function the runtime
    // lacks and still load; it learns of the lack only if it calls it.
    case host_binding::kind::not_implemented:
        break;
    }
    return js->JSValueMakeNumber(ctx, wasi_errno_nosys);
}

} // namespace

JSValueRef call_host_function(JSContextRef ctx, JSObjectRef function, JSObjectRef,
                              size_t argument_count, const JSValueRef argv[],
                              JSValueRef *exception) {
    // The engine let its lock go to call this function: held again once here, it stays taken
    // through the host's work, the engine calls that reads the arguments and makes the result,
    // and every call back into the module (the events delivered inside a wait), instead of
    // being taken and let go by each of them.
    engine_lock lock(*js, runtime ? runtime->group : nullptr);
    // A C++ exception must not pass through the engine's frames, so whatever is thrown becomes an
    // engine error here. This handler stores no pending text, so building the error needs only its
    // fixed message.
    try {
        return call_host_function_unguarded(ctx, function, argument_count, argv, exception);
    } catch (...) {
        JSValueRef message =
            js->JSValueMakeString(ctx, js_string("out of memory in a host function"));
        *exception = js->JSObjectMakeError(ctx, 1, &message, nullptr);
        return js->JSValueMakeUndefined(ctx);
    }
}

// Null clears the pending exception, and with it the request, so a host function can withdraw what
// it set earlier. A text is marked as requested, which makes call_native_binding unwind the module
// when the host function returns.
void set_exception_unguarded(wasm_module_inst_t module_inst, const char *exception) {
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

namespace {

std::string import_name(const import_entry &entry) {
    return entry.module + "." + entry.name;
}

} // namespace

// Binds every import to a host function object; false and a reason for an import the runtime
// does not offer, or offers with another type.
bool bind_imports(wasm_module_inst_common &instance, JSObjectRef imports, std::string &error) {
    JSContextRef ctx = runtime->context;
    const module_description &description = instance.module->description;
    for (const import_entry &entry : description.imports) {
        // Memories, tables and globals cannot be supplied, so such a module is refused before the
        // engine sees it.
        if (entry.kind != external_kind::function) {
            error = "unknown import " + import_name(entry) + ": only functions are offered";
            return false;
        }
        auto binding = std::make_unique<host_binding>();
        binding->instance = &instance;
        binding->native = nullptr;
        binding->wasi = nullptr;
        binding->libc = nullptr;
        binding->type = description.types[entry.type_index];
        // Each branch below fills in the type its implementation has, and one comparison after
        // them covers all of them.
        function_type offered;
        // The embedder's host functions come first; the built-in libc fills in the rest of "env".
        auto native = runtime->natives.end();
        // For any other module name the iterator stays at the end, so a native function is not
        // found under a name it was not registered for.
        if (entry.module == runtime->native_module_name)
            native = std::find_if(runtime->natives.begin(), runtime->natives.end(),
                                  [&](const auto &n) { return n.name == entry.name; });
        if (native != runtime->natives.end()) {
            binding->what = host_binding::kind::native;
            // Points into runtime->natives, so the elements of that list must stay where they are
            // while the instance lives.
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
            offered = binding->wasi ? binding->wasi->type : binding->type;
            // An unimplemented function can only answer with an error code, so it must return
            // exactly one i32. With any other type the import is refused now. One that passes is
            // offered with its own type, so the comparison below accepts it.
            if (!binding->wasi && binding->type.results != std::vector{value_kind::i32}) {
                error = "unknown import " + import_name(entry) + " of type " +
                        describe_type(binding->type);
                return false;
            }
        } else {
            error = "unknown import " + import_name(entry);
            return false;
        }
        // The types must be equal, not merely compatible. An import of (i32) -> i32 is refused
        // here if the function takes (i32, i32), which would otherwise read an argument that was
        // not passed.
        if (offered != binding->type) {
            error = "import " + import_name(entry) + " has type " + describe_type(binding->type) +
                    ", the runtime offers " + describe_type(offered);
            return false;
        }

        // Imports are looked up as imports[module][name], so all functions of one module share an
        // object. The first import from "env" makes it and later ones find it here.
        JSObjectRef space = object_property(ctx, imports, entry.module.c_str());
        if (!space) {
            space = js->JSObjectMake(ctx, nullptr, nullptr);
            js->JSObjectSetProperty(ctx, imports, js_string(entry.module), space,
                                    kJSPropertyAttributeNone, nullptr);
        }
        // The object carries a bare pointer to its binding. The instance takes over ownership just
        // below, which does not move the binding, so the pointer stays valid.
        JSObjectRef object = js->JSObjectMake(ctx, runtime->host_function_class, binding.get());
        // Protected and listed in binding_objects, so that release_instance can still reach the
        // object to cut it off from its binding. This also covers the imports bound before a later
        // one is refused.
        protect(object);
        instance.binding_objects.push_back(object);
        instance.bindings.push_back(std::move(binding));
        js->JSObjectSetProperty(ctx, space, js_string(entry.name), object, kJSPropertyAttributeNone,
                                nullptr);
    }
    return true;
}

} // namespace wasm_runtime_layer
