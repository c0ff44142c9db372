// What the runtime's tests share: the sizes the host gives a module, a test module's bytes, and a
// fixture that owns one runtime's module, instance and environment and calls the module's exports.
#pragma once

#include "test_support.hpp"
#include "wasm_runtime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace module_fixture {

inline constexpr uint32_t pool_size = 4 * 1024 * 1024;
inline constexpr uint32_t stack_size = 128 * 1024;
inline constexpr uint32_t heap_size = 2 * 1024 * 1024;

inline std::vector<uint8_t> module_bytes(const std::string &name) {
    std::string text =
        test_support::read_file(std::string(WASM_TEST_MODULE_DIR) + "/wasm_" + name + ".wasm");
    std::vector<uint8_t> bytes(text.begin(), text.end());
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

inline wasm_val_t i32(int64_t value) {
    wasm_val_t v{WASM_I32, {}};
    v.of.i32 = static_cast<int32_t>(value);
    return v;
}

// The test starts the runtime over `pool`; the fixture releases what `load` made and the runtime.
class module_test : public ::testing::Test {
protected:
    void TearDown() override {
        if (exec_env)
            wasm_runtime_destroy_exec_env(exec_env);
        if (instance)
            wasm_runtime_deinstantiate(instance);
        if (module)
            wasm_runtime_unload(module);
        wasm_runtime_destroy();
    }

    // Loads and instantiates a test module; the reason of a failure is in `error`.
    bool load(const std::string &name, uint32_t heap = heap_size) {
        bytes = module_bytes(name);
        module = wasm_runtime_load(bytes.data(), static_cast<uint32_t>(bytes.size()), error,
                                   sizeof error);
        if (!module)
            return false;
        instance = wasm_runtime_instantiate(module, stack_size, heap, error, sizeof error);
        if (!instance)
            return false;
        exec_env = wasm_runtime_create_exec_env(instance, stack_size);
        return exec_env != nullptr;
    }

    // The i32 result of an export taking i32 arguments, or nullopt when the call fails.
    std::optional<int32_t> call(const char *name, std::vector<wasm_val_t> args = {}) {
        wasm_function_inst_t function = wasm_runtime_lookup_function(instance, name, nullptr);
        EXPECT_NE(function, nullptr) << name;
        wasm_val_t result{WASM_I32, {}};
        if (!wasm_runtime_call_wasm_a(exec_env, function, 1, &result,
                                      static_cast<uint32_t>(args.size()), args.data()))
            return std::nullopt;
        return result.of.i32;
    }

    std::string exception() const {
        const char *text = wasm_runtime_get_exception(instance);
        return text ? text : "(none)";
    }

    std::vector<uint8_t> pool = std::vector<uint8_t>(pool_size);
    std::vector<uint8_t> bytes;
    char error[128] = {};
    wasm_module_t module = nullptr;
    wasm_module_inst_t instance = nullptr;
    wasm_exec_env_t exec_env = nullptr;
};

} // namespace module_fixture
