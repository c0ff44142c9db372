// Calls into the module: an export's caller prepared once per function (its values passed in a
// buffer), the long way for the types it cannot carry, and the checks every call makes first.
#include "wasm_runtime_internal.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace wasm_runtime_layer {

// Turns a failed call into the instance's pending exception. If a host function raised it, the
// text stored by set_exception is kept, since the engine's error was only made from that text to
// unwind the module's frames.
void record_call_failure(wasm_module_inst_common &instance, JSValueRef exception,
                         std::string_view caller_source) {
    // The flag alone is not enough: without a stored text there is nothing to keep, so the thrown
    // value is described after all.
    if (!instance.raised_by_host || !instance.exception) {
        std::string text = describe_exception(runtime->context, exception);
        // The engine may end its message with the source of the failing expression, which for a
        // prepared caller is generated text of no use to the embedder. With the source "f(i[2],
        // i[4])", the ending " (evaluating 'f(i[2], i[4])')" is cut, and only when it matches
        // exactly.
        if (!caller_source.empty()) {
            std::string appended = " (evaluating '" + std::string(caller_source) + "')";
            if (text.size() >= appended.size() &&
                text.compare(text.size() - appended.size(), appended.size(), appended) == 0)
                text.resize(text.size() - appended.size());
        }
        instance.set_exception(std::move(text));
    }
    // Cleared once used, so that a later trap of the module's own is not mistaken for the host's.
    instance.raised_by_host = false;
}

namespace {

// Calls with up to this many arguments keep their values in an array on the stack; larger ones use
// a vector.
constexpr size_t inline_arguments = 16;

// The typed array element that holds a value of `kind` in slot `slot` of a prepared caller: an
// i32 in the low half of its slot, an f32 widened to f64 (exact both ways).
std::string slot_element(value_kind kind, size_t slot) {
    // The Int32Array view has two elements for each 8-byte slot, hence the doubled index: slot 1
    // is i[2], but l[1] or d[1].
    switch (kind) {
    case value_kind::i32:
        return "i[" + std::to_string(2 * slot) + "]";
    case value_kind::i64:
        return "l[" + std::to_string(slot) + "]";
    default:
        return "d[" + std::to_string(slot) + "]";
    }
}

// Stores an argument in the form that slot_element's expression reads. This function, read_slot
// and slot_element must agree on the layout of every kind.
void write_slot(uint64_t &slot, value_kind kind, const wasm_val_t &value) {
    if (kind == value_kind::f32) {
        double widened = value.of.f32;
        std::memcpy(&slot, &widened, sizeof widened);
    } else if (kind == value_kind::i32) {
        // Fills the first four bytes of the slot, which are exactly element i[2 * slot]. The other
        // four keep old bytes that no i32 access reads.
        std::memcpy(&slot, &value.of.i32, sizeof value.of.i32);
    } else {
        // An i64 or f64 fills the whole slot, so its bits are copied without conversion.
        std::memcpy(&slot, &value.of, sizeof(uint64_t));
    }
}

// The inverse of write_slot for results. It also sets the kind, so the caller's result array need
// not be filled in beforehand.
void read_slot(const uint64_t &slot, value_kind kind, wasm_val_t &value) {
    value.kind = static_cast<wasm_valkind_t>(kind);
    if (kind == value_kind::f32) {
        double widened;
        std::memcpy(&widened, &slot, sizeof widened);
        // The double was widened from an f32 result, so narrowing it again loses nothing.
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
    // One value of kind `other` is enough to leave function.caller null, which is how
    // call_function knows to take the long way.
    auto carried = [](value_kind kind) { return kind != value_kind::other; };
    if (!std::all_of(type.params.begin(), type.params.end(), carried) ||
        !std::all_of(type.results.begin(), type.results.end(), carried))
        return;
    // Results take the first slots and arguments follow, so both have fixed places. For (f64) ->
    // i32 the result is i[0] and the argument d[1]. call_prepared relies on the same order when it
    // writes at num_results + i.
    size_t first_argument = type.results.size();
    std::string call = "f(";
    for (size_t i = 0; i < type.params.size(); ++i)
        call += (i ? ", " : "") + slot_element(type.params[i], first_argument + i);
    call += ")";
    // The text is the body of a maker that is run once. Its parameters f, i, l and d are captured
    // by the function it returns, which then needs no arguments of its own.
    std::string body = "return function () { ";
    if (type.results.empty()) {
        body += call + ";";
    } else if (type.results.size() == 1) {
        body += slot_element(type.results.front(), 0) + " = " + call + ";";
    } else {
        // Several results come back as one array, which is held in r before it is spread over the
        // slots. For (i32) -> (i64, f64) the body is "const r = f(i[4]); l[0] = r[0]; d[1] =
        // r[1];".
        body += "const r = " + call + ";";
        for (size_t i = 0; i < type.results.size(); ++i)
            body += " " + slot_element(type.results[i], i) + " = r[" + std::to_string(i) + "];";
    }
    body += " };";

    JSContextRef ctx = runtime->context;
    // A function of type () -> () still gets one slot, so the buffer is never empty.
    size_t count = std::max<size_t>(1, type.results.size() + type.params.size());
    auto slots = std::make_unique<uint64_t[]>(count);
    JSValueRef exception = nullptr;
    // The slots stay the layer's, so the buffer's deallocator does nothing: only the caller
    // reaches the buffer, and the caller is released with the function.
    JSObjectRef buffer = js->JSObjectMakeArrayBufferWithBytesNoCopy(
        ctx, slots.get(), count * sizeof(uint64_t), [](void *, void *) {}, nullptr, &exception);
    if (!buffer || exception)
        return;
    // The order must match the parameter names given to the maker below: the export as f, then the
    // views as i, l and d.
    JSValueRef maker_arguments[4] = {function.object};
    const JSTypedArrayType views[] = {kJSTypedArrayTypeInt32Array, kJSTypedArrayTypeBigInt64Array,
                                      kJSTypedArrayTypeFloat64Array};
    // The three views lie over the same bytes, so whichever one the generated code uses sees what
    // write_slot stored.
    for (size_t i = 0; i < 3; ++i) {
        maker_arguments[i + 1] =
            js->JSObjectMakeTypedArrayWithArrayBuffer(ctx, views[i], buffer, &exception);
        if (!maker_arguments[i + 1] || exception)
            return;
    }
    js_string f("f"), i("i"), l("l"), d("d"), text(body);
    JSStringRef names[] = {f, i, l, d};
    JSObjectRef maker =
        js->JSObjectMakeFunction(ctx, nullptr, 4, names, text, nullptr, 1, &exception);
    if (!maker || exception)
        return;
    // This runs the maker, not the export: no module code is executed here, and the returned
    // object is the caller.
    JSValueRef made =
        js->JSObjectCallAsFunction(ctx, maker, nullptr, 4, maker_arguments, &exception);
    if (!made || exception || !js->JSValueIsObject(ctx, made))
        return;
    function.caller = js->JSValueToObject(ctx, made, nullptr);
    // Only this native record refers to the caller, which the collector cannot see. The caller in
    // turn keeps the export, the views and the buffer alive.
    protect(function.caller);
    // Kept so that record_call_failure can recognise the generated expression at the end of an
    // engine message.
    function.caller_source = std::move(call);
    // Moving the owner does not move the array, so the address given to the buffer stays right.
    // Until this point an early return frees the slots again.
    function.slot_storage = std::move(slots);
    function.slots = function.slot_storage.get();
}

// Passes the values through the slots instead of as engine values. call_function has already
// compared counts and kinds with the type, so the slot and type indexes here stay in range.
bool call_prepared(wasm_function_common &function, uint32_t num_results, wasm_val_t results[],
                   uint32_t num_args, const wasm_val_t *args) {
    const function_type &type = function.type;
    uint64_t *slots = function.slots;
    // Nested calls of the same function may overwrite these slots: the generated code reads all
    // its arguments before it enters the export.
    for (uint32_t i = 0; i < num_args; ++i)
        write_slot(slots[num_results + i], type.params[i], args[i]);
    JSValueRef exception = nullptr;
    JSValueRef returned = js->JSObjectCallAsFunction(runtime->context, function.caller, nullptr, 0,
                                                     nullptr, &exception);
    // A null return without an exception counts as a failure too. Undefined is then described in
    // its place, so a failed call still leaves a text.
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

// Converts each argument to an engine value and each result back. It serves functions whose caller
// could not be prepared, and reports failures in the same way as call_prepared.
bool call_unprepared(wasm_function_common &function, uint32_t num_results, wasm_val_t results[],
                     uint32_t num_args, const wasm_val_t *args) {
    const function_type &type = function.type;
    JSContextRef ctx = runtime->context;
    JSValueRef inline_argv[inline_arguments];
    std::vector<JSValueRef> heap_argv;
    JSValueRef *argv = inline_argv;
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
            // An i64 crosses the JavaScript interface as a BigInt; a plain number would be refused
            // with a type error.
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
        // A single result is the returned value itself, while several are elements of an array, in
        // the order of type.results.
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
            results[i].of.f32 = static_cast<float>(js->JSValueToNumber(ctx, value, nullptr));
            break;
        // Only f64 arrives here, because call_function refuses a result of kind `other` before it
        // calls.
        default:
            results[i].of.f64 = js->JSValueToNumber(ctx, value, nullptr);
            break;
        }
    }
    return true;
}

} // namespace

// The way into the module for embedder and internal calls alike. A refusal sets the pending
// exception and returns false before module code runs; after the checks, the call is made through
// the prepared caller if there is one.
bool call_function(wasm_exec_env_common &exec_env, wasm_function_common &function,
                   uint32_t num_results, wasm_val_t results[], uint32_t num_args,
                   const wasm_val_t *args) {
    wasm_module_inst_common &instance = *exec_env.instance;
    const function_type &type = function.type;
    // The status is not cleared here, so once the module has exited every further call fails with
    // the same text, such as "env.exit(3)" for status 3.
    if (instance.exit_status) {
        instance.set_exception("env.exit(" + std::to_string(*instance.exit_status) + ")");
        return false;
    }
    // Asked before entering, so that no new module code starts once a stop is requested.
    if (stop_requested()) {
        instance.set_exception(stop_reason);
        return false;
    }
    // Null arrays are accepted only with a count of zero. The counts must match exactly, since the
    // loops below and in both call paths index the type's vectors by them.
    if (num_args != type.params.size() || num_results != type.results.size() ||
        (num_args > 0 && !args) || (num_results > 0 && !results)) {
        instance.set_exception("the call gives " + std::to_string(num_args) +
                               " arguments and takes " + std::to_string(num_results) +
                               " results; the function's type is " + describe_type(type));
        return false;
    }
    for (uint32_t i = 0; i < num_args; ++i) {
        // The kinds are compared by number, so value_kind must share its numbering with
        // wasm_valkind_t; the casts that fill in result kinds depend on this as well.
        if (static_cast<uint8_t>(type.params[i]) != args[i].kind) {
            instance.set_exception("argument " + std::to_string(i) +
                                   " is of the wrong kind; the function's type is " +
                                   describe_type(type));
            return false;
        }
    }
    // Checked before the call, because afterwards the function's effects would already have
    // happened and only its result would be lost.
    for (value_kind kind : type.results) {
        if (kind == value_kind::other) {
            instance.set_exception("the function returns a type the runtime cannot pass: " +
                                   describe_type(type));
            return false;
        }
    }

    // What an earlier call left behind is dropped, so a failure reported from here on belongs to
    // this call.
    instance.exception.reset();
    instance.raised_by_host = false;
    // Calls nest when a host function calls back into the module, possibly with another
    // environment. The outer one is put back afterwards, because native functions are handed
    // current_env.
    wasm_exec_env_common *outer_env = instance.current_env;
    instance.current_env = &exec_env;
    bool returned = function.caller
                        ? call_prepared(function, num_results, results, num_args, args)
                        : call_unprepared(function, num_results, results, num_args, args);
    instance.current_env = outer_env;
    // The module may have grown its memory, which moves or resizes it. The flag makes
    // current_memory_size look again, after a failed call too.
    instance.memory_stale = true;
    return returned;
}

// A call the layer makes on its own (the module's malloc and free): it leaves the pending
// exception of the embedder's calls as it was.
bool internal_call(wasm_module_inst_common &instance, wasm_function_common &function,
                   uint32_t num_results, wasm_val_t *results, uint32_t num_args,
                   const wasm_val_t *args) {
    // Copied first, because call_function clears the exception or replaces it.
    std::optional<std::string> pending = instance.exception;
    bool ok = call_function(instance.internal_env, function, num_results, results, num_args, args);
    // If the module exited during the call, the exit's exception stays in place of the older one,
    // so the embedder learns of it.
    if (!instance.exit_status)
        instance.exception = std::move(pending);
    return ok;
}

// Finds an exported function, prepares it on first use and returns the cached record afterwards.
// The map owns the record through a unique_ptr, so the pointer stays valid while more names are
// added, until the instance is released. Null means no such function; that answer is not cached.
wasm_function_common *lookup(wasm_module_inst_common &instance, std::string_view name) {
    auto cached = instance.functions.find(name);
    if (cached != instance.functions.end())
        return cached->second.get();
    // The signature comes from the parsed module, since the engine's function object does not
    // carry the parameter and result types that the checks need.
    const function_type *type = exported_function_type(instance.module->description, name);
    if (!type)
        return nullptr;
    std::string key(name);
    JSObjectRef object = object_property(runtime->context, instance.exports_object, key.c_str());
    if (!object || !js->JSObjectIsFunction(runtime->context, object))
        return nullptr;
    // The record lives in native memory, where the collector does not look, so the export needs
    // this protection until release_instance takes it back.
    protect(object);
    auto function = std::make_unique<wasm_function_common>();
    function->instance = &instance;
    function->object = object;
    function->type = *type;
    // This may leave the caller null without reporting anything; the function then works through
    // call_unprepared.
    prepare_caller(*function);
    return instance.functions.emplace(std::move(key), std::move(function)).first->second.get();
}

} // namespace wasm_runtime_layer
