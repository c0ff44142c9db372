// Instances and their memory: instantiation with the runtime's heap, the release of an instance,
// allocation in the module's heap, and the view of linear memory that every address goes through.
#include "wasm_runtime_internal.hpp"

#include <utility>

using namespace wasm_runtime_layer;

namespace {

// The pending exception without its prefix, for error buffers.
std::string pending_reason(const wasm_module_inst_common &instance, std::string fallback) {
    // An exception no longer than its prefix has no reason to show, so the fallback is used.
    if (!instance.exception || instance.exception->size() <= exception_prefix.size())
        return fallback;
    return instance.exception->substr(exception_prefix.size());
}

// Only the memory of index 0 is used for addresses. If the module does not export it, the result
// is null and the instance has no reachable memory and no heap.
const export_entry *memory_export(const module_description &description) {
    for (const export_entry &entry : description.exports)
        if (entry.kind == external_kind::memory && entry.index == 0)
            return &entry;
    return nullptr;
}

bool exports_function(const module_description &description, std::string_view name,
                      const function_type &expected) {
    const function_type *type = exported_function_type(description, name);
    return type && *type == expected;
}

} // namespace

namespace wasm_runtime_layer {

// Gives back all that an instance holds and deletes it. It also serves one that was only partly
// built: handles not yet set are null, which unprotect ignores, and `charged` is set only after
// the charge succeeded.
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

namespace {

// Releases the instance on every early return of instantiate_unguarded, which hands it over at the
// end by setting the pointer to null.
struct instance_guard {
    wasm_module_inst_common *instance;
    ~instance_guard() {
        if (instance)
            release_instance(instance);
    }
};

// Grows linear memory by the heap's pages; the pages are the heap, so the module's own
// allocator, which grows memory further for itself, never reaches them.
bool add_heap(wasm_module_inst_common &instance, uint64_t heap_bytes, std::string &error) {
    JSContextRef ctx = runtime->context;
    JSObjectRef grow = object_property(ctx, instance.memory_object, "grow");
    JSValueRef exception = nullptr;
    JSValueRef pages = js->JSValueMakeNumber(ctx, static_cast<double>(heap_bytes / wasm_page_size));
    // grow returns the page count from before, which is where the new pages begin. With 2 pages
    // and a heap of 65536 bytes the heap is 131072 to 196608.
    JSValueRef old_pages =
        grow ? js->JSObjectCallAsFunction(ctx, grow, instance.memory_object, 1, &pages, &exception)
             : nullptr;
    // Set before the result is looked at, since growing detaches the old buffer and any view over
    // it.
    instance.memory_stale = true;
    if (!old_pages || exception) {
        error = "cannot add a heap of " + std::to_string(heap_bytes) + " bytes to linear memory: " +
                (exception ? describe_exception(ctx, exception) : std::string("no grow"));
        return false;
    }
    uint64_t begin =
        static_cast<uint64_t>(js->JSValueToNumber(ctx, old_pages, nullptr)) * wasm_page_size;
    // The end stays 64 bits wide, because a heap that reaches the top of a 4 GiB memory ends at
    // 4294967296. The start lies at least one page lower and fits in 32 bits.
    instance.heap.emplace(static_cast<uint32_t>(begin), begin + heap_bytes);
    return true;
}

} // namespace

// Builds an instance in steps that depend on each other: charge the pool, bind the imports,
// construct, fetch the exports, add the heap or find the module's allocator, then run _initialize.
// Each failure writes its reason to the buffer and returns null.
wasm_module_inst_t instantiate_unguarded(wasm_module_t module, uint32_t stack_size,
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
    // Host functions called from the start function or _initialize receive this environment, since
    // no embedder's environment exists yet.
    instance.current_env = &instance.internal_env;

    // A module that exports its allocator gets no extra heap: host buffers then come from its own
    // malloc, which knows what it has given out.
    bool own_allocator = exports_allocator(description);
    const export_entry *memory = memory_export(description);
    uint64_t memory_bytes =
        description.defined_memories.empty()
            ? 0
            : description.defined_memories.front().initial_pages * wasm_page_size;
    // Rounded up to whole pages: 70000 becomes 131072 and 1 becomes 65536. The sum is made in 64
    // bits, because a size near 4 GiB would wrap in 32.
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
    uint64_t needed = memory_bytes + heap_bytes + stack_size;
    if (!charge(needed)) {
        write_error(error_buf, error_buf_size,
                    "linear memory, heap and stack of " + pool_shortage(needed));
        return nullptr;
    }
    // Recorded only now, so that releasing the instance returns exactly what was taken.
    instance.charged = needed;

    std::string error;
    JSObjectRef imports = js->JSObjectMake(ctx, nullptr, nullptr);
    if (!bind_imports(instance, imports, error)) {
        write_error(error_buf, error_buf_size, error);
        return nullptr;
    }
    JSValueRef exception = nullptr;
    JSValueRef arguments[] = {module->module_object, imports};
    instance.instance_object =
        js->JSObjectCallAsConstructor(ctx, runtime->instance_constructor, 2, arguments, &exception);
    if (!instance.instance_object || exception) {
        // Constructing runs the start function, so the failure may come from a host function; its
        // own text is then preferred.
        if (exception)
            record_call_failure(instance, exception);
        write_error(error_buf, error_buf_size,
                    pending_reason(instance, "cannot instantiate the module"));
        // The object is not protected at this point, so the guard must not find it and try to
        // unprotect it.
        instance.instance_object = nullptr;
        return nullptr;
    }
    protect(instance.instance_object);
    instance.exports_object = object_property(ctx, instance.instance_object, "exports");
    protect(instance.exports_object);
    if (memory && instance.exports_object) {
        instance.memory_object =
            object_property(ctx, instance.exports_object, memory->name.c_str());
        protect(instance.memory_object);
    }
    // The heap, every address and every lookup depend on these two objects, so neither may be
    // missing.
    if (!instance.exports_object || (memory && !instance.memory_object)) {
        write_error(error_buf, error_buf_size, "the instance has no exports");
        return nullptr;
    }
    if (heap_bytes > 0 && !add_heap(instance, heap_bytes, error)) {
        write_error(error_buf, error_buf_size, error);
        return nullptr;
    }
    if (own_allocator) {
        // lookup reads exports_object, so this must follow the fetching of the exports.
        instance.malloc_function = lookup(instance, "malloc");
        instance.free_function = lookup(instance, "free");
    }
    // Runs only if its type is () -> (). It comes last because its code may call host functions
    // that need memory and the allocator, and before the embedder can call any other export.
    if (exports_function(description, "_initialize", function_type{})) {
        wasm_function_common *initialize = lookup(instance, "_initialize");
        if (!initialize ||
            !call_function(instance.internal_env, *initialize, 0, nullptr, 0, nullptr)) {
            write_error(error_buf, error_buf_size,
                        "_initialize failed: " + pending_reason(instance, "no reason"));
            return nullptr;
        }
    }
    // What was left pending during start-up does not concern the embedder's first call.
    instance.exception.reset();
    return std::exchange(guard.instance, nullptr);
}

// Allocates from the module's malloc or, without one, from the runtime's heap. Zero means failure
// in either case. On success the result is the module's address, and the host pointer is handed
// out through p_native_addr.
uint32_t module_malloc_unguarded(wasm_module_inst_t module_inst, uint32_t size,
                                 void **p_native_addr) {
    if (!runtime || !module_inst)
        return 0;
    uint32_t address = 0;
    if (module_inst->malloc_function) {
        wasm_val_t argument{WASM_I32, {}};
        // The bits pass unchanged through the signed type in both directions: an address of
        // 3221225472 comes back as -1073741824 and is cast to the original value.
        argument.of.i32 = static_cast<int32_t>(size);
        wasm_val_t result{WASM_I32, {}};
        if (internal_call(*module_inst, *module_inst->malloc_function, 1, &result, 1, &argument))
            address = static_cast<uint32_t>(result.of.i32);
    } else if (module_inst->heap) {
        address = module_inst->heap->allocate(size);
    }
    if (address == 0)
        return 0;
    // The block must lie in memory as a whole, even if the module's allocator returned it. If it
    // does not, it is given back and the call fails. The stale flag set by call_function makes
    // this check use the grown size.
    void *native = module_inst->memory_range(address, size);
    if (!native) {
        module_free_unguarded(module_inst, address);
        return 0;
    }
    if (p_native_addr)
        *p_native_addr = native;
    return address;
}

// Uses the same allocator that gave the block out. A failure inside the module's free is not
// reported, and internal_call restores the embedder's pending exception unless the module exited.
void module_free_unguarded(wasm_module_inst_t module_inst, uint32_t ptr) {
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

} // namespace wasm_runtime_layer

// Fetches the view of linear memory again only after something may have changed it, so repeated
// address checks cost little. The base and size are always set together.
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
        size_t length = js->JSObjectGetTypedArrayLength(ctx, memory_view, nullptr);
        // The same buffer, not detached by a grow: its bytes have not moved.
        if (length != 0 && length == memory_size)
            return memory_size;
        // This also clears the handle, so that a failure further down does not leave a view of the
        // old buffer.
        unprotect(memory_view);
    }
    // Set to no memory first, so each early return below leaves a state in which memory_range
    // refuses every address.
    memory_base = nullptr;
    memory_size = 0;
    JSObjectRef buffer = object_property(ctx, memory_object, "buffer");
    if (!buffer)
        return 0;
    memory_view = js->JSObjectMakeTypedArrayWithArrayBuffer(ctx, kJSTypedArrayTypeUint8Array,
                                                            buffer, nullptr);
    if (!memory_view)
        return 0;
    // The view is kept across calls, and the base pointer is only good while the collector leaves
    // it and its buffer alone.
    protect(memory_view);
    memory_size = js->JSObjectGetTypedArrayLength(ctx, memory_view, nullptr);
    memory_base =
        static_cast<uint8_t *>(js->JSObjectGetTypedArrayBytesPtr(ctx, memory_view, nullptr));
    if (!memory_base)
        memory_size = 0;
    return memory_size;
}

// Turns a module address into a host pointer, or null if the range is not wholly inside. The
// length is compared with what remains, since a sum could wrap: in 65536 bytes, offset 65530 with
// length 6 fits and 7 does not. An empty range at the very end is accepted.
uint8_t *wasm_module_inst_common::memory_range(uint64_t offset, uint64_t length) {
    uint64_t size = current_memory_size();
    if (!memory_base || offset > size || length > size - offset)
        return nullptr;
    return memory_base + offset;
}

// Replaces any pending text. The prefix is added here for every reason, and pending_reason counts
// on it when it cuts the text for an error buffer.
void wasm_module_inst_common::set_exception(std::string reason) {
    exception = std::string(exception_prefix) + reason;
}
