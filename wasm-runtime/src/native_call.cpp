/*
 * Turns a signature text such as "(i*~)i" into a list of parameter kinds, derives the matching
 * WebAssembly type, and calls a host function pointer with the C types the list stands for.
 * Parsing comes first because it bounds the parameter count, and the call relies on that bound:
 * its argument types are built by a template recursion that stops at max_native_params.
 * call_native picks the result type, dispatch adds one parameter type per level, and invoke makes
 * the call.
 */
#include "native_call.hpp"

#include <cstring>
#include <type_traits>
#include <utility>

namespace wasm_runtime_layer {

std::optional<native_signature> parse_native_signature(const char *text) {
    if (!text || text[0] != '(')
        return std::nullopt;
    native_signature signature;
    const char *p = text + 1;
    for (; *p && *p != ')'; ++p) {
        switch (*p) {
        case 'i':
            signature.params.push_back(native_param::int32);
            break;
        case 'I':
            signature.params.push_back(native_param::int64);
            break;
        case '*':
            signature.params.push_back(native_param::buffer);
            break;
        case '~':
            // A length belongs to the buffer just before it, so "(*~)" passes while "(~)", "(i~)"
            // and "(*~~)" are refused.
            if (signature.params.empty() || signature.params.back() != native_param::buffer)
                return std::nullopt;
            signature.params.push_back(native_param::buffer_length);
            break;
        case '$':
            signature.params.push_back(native_param::string);
            break;
        default:
            return std::nullopt;
        }
    }
    // The loop also stops at the terminating null, so "(ii" is refused here, as is "(iiiii)" with
    // its five parameters.
    if (*p != ')' || signature.params.size() > max_native_params)
        return std::nullopt;
    const char *result = p + 1;
    if (std::strcmp(result, "") == 0)
        signature.result = native_result::none;
    else if (std::strcmp(result, "i") == 0)
        signature.result = native_result::int32;
    else if (std::strcmp(result, "I") == 0)
        signature.result = native_result::int64;
    else
        return std::nullopt;
    return signature;
}

function_type wasm_type_of(const native_signature &signature) {
    function_type type;
    // Only int64 becomes i64: a buffer or a string is a pointer for the host function but an i32
    // on the module's side. "(*~I)i" gives the parameters i32, i32, i64 and the result i32.
    for (native_param param : signature.params)
        type.params.push_back(param == native_param::int64 ? value_kind::i64 : value_kind::i32);
    if (signature.result == native_result::int32)
        type.results.push_back(value_kind::i32);
    else if (signature.result == native_result::int64)
        type.results.push_back(value_kind::i64);
    return type;
}

namespace {

// The function pointer is cast to exactly the type its signature letters declare, so every call
// is made through the function's own type: the letters of the parameters seen so far become a
// template parameter pack, one switch per position, up to max_native_params (a fixed table of
// all letter combinations, built by the compiler).
template <typename T> T argument_as(const native_argument &argument) {
    // The member read here must be the one the caller filled in for this parameter, so each C type
    // selects its own member of the union.
    if constexpr (std::is_same_v<T, int32_t>)
        return argument.int32;
    else if constexpr (std::is_same_v<T, uint32_t>)
        return argument.uint32;
    else if constexpr (std::is_same_v<T, int64_t>)
        return argument.int64;
    else if constexpr (std::is_same_v<T, void *>)
        return argument.buffer;
    else
        return argument.string;
}

// Params and Index expand in step: with int32_t and void * as Params, the call becomes
// typed(exec_env, arguments[0].int32, arguments[1].buffer).
template <typename Result, typename... Params, size_t... Index>
int64_t invoke(void *function, wasm_exec_env_t exec_env, const native_argument *arguments,
               std::index_sequence<Index...>) {
    auto typed = reinterpret_cast<Result (*)(wasm_exec_env_t, Params...)>(function);
    if constexpr (std::is_void_v<Result>) {
        typed(exec_env, argument_as<Params>(arguments[Index])...);
        return 0;
    } else {
        // The cast sign-extends an int32_t result, so -1 is still -1 in 64 bits.
        return static_cast<int64_t>(typed(exec_env, argument_as<Params>(arguments[Index])...));
    }
}

// Each level looks at the parameter at its own position and recurses with one more type in Params.
// For "(iI)" the second level adds int32_t and the third int64_t; there position 2 equals the
// parameter count, so invoke runs.
template <typename Result, typename... Params>
int64_t dispatch(void *function, wasm_exec_env_t exec_env, const native_signature &signature,
                 const native_argument *arguments) {
    constexpr size_t position = sizeof...(Params);
    // Ends the recursion at compile time. The run-time check below cannot do that, and the
    // compiler would go on instantiating ever longer packs.
    if constexpr (position < max_native_params) {
        if (position < signature.params.size()) {
            switch (signature.params[position]) {
            case native_param::int32:
                return dispatch<Result, Params..., int32_t>(function, exec_env, signature,
                                                            arguments);
            case native_param::int64:
                return dispatch<Result, Params..., int64_t>(function, exec_env, signature,
                                                            arguments);
            case native_param::buffer:
                return dispatch<Result, Params..., void *>(function, exec_env, signature,
                                                           arguments);
            case native_param::buffer_length:
                return dispatch<Result, Params..., uint32_t>(function, exec_env, signature,
                                                             arguments);
            case native_param::string:
                return dispatch<Result, Params..., const char *>(function, exec_env, signature,
                                                                 arguments);
            }
        }
    }
    return invoke<Result, Params...>(function, exec_env, arguments,
                                     std::index_sequence_for<Params...>{});
}

} // namespace

int64_t call_native(void *function, wasm_exec_env_t exec_env, const native_signature &signature,
                    const native_argument *arguments) {
    switch (signature.result) {
    case native_result::int32:
        return dispatch<int32_t>(function, exec_env, signature, arguments);
    case native_result::int64:
        return dispatch<int64_t>(function, exec_env, signature, arguments);
    case native_result::none:
        break;
    }
    return dispatch<void>(function, exec_env, signature, arguments);
}

} // namespace wasm_runtime_layer
