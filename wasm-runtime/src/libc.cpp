// The built-in libc's one table of functions, gathered from its parts, and the end of a module's
// run (exit and abort).
#include "libc_internal.hpp"

namespace wasm_runtime_layer {

namespace {

// ---- the end of the module's run

bool libc_exit(libc_call &call, const uint64_t *a, uint64_t &) {
    return call.exit(i32(a, 0));
}

bool libc_abort(libc_call &call, const uint64_t *, uint64_t &) {
    return call.abort();
}

// ---- the one table

const std::vector<libc_function> &libc_functions() {
    static const std::vector<libc_function> table = [] {
        std::vector<libc_function> all = {
            {"abort", ints(0, {}), libc_abort},
            {"exit", ints(1, {}), libc_exit},
        };
        for (std::span<const libc_function> part :
             {libc_output_functions(), libc_allocation_functions(), libc_string_functions(),
              libc_number_functions()})
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }();
    return table;
}

} // namespace

const libc_function *find_libc_function(std::string_view name) {
    for (const libc_function &function : libc_functions())
        if (function.name == name)
            return &function;
    return nullptr;
}

bool call_libc_function(const libc_function &function, wasm_module_inst_common &instance,
                        const uint64_t *arguments, uint64_t &result) {
    libc_call call(instance, function.name);
    return function.handler(call, arguments, result);
}

} // namespace wasm_runtime_layer
