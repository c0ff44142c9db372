/*
 * Tests the WebAssembly runtime from the host's side: its start and end, loading, calls in both
 * directions, address checks, heaps, exits, stops and WASI. A few tests go straight to the engine
 * loader, the engine lock, the section reader and the code reader. The fixture starts a runtime
 * over a pool, start() loads a module and ties the test's host_log to its execution environment,
 * and the host functions record there what reached them. A second start is refused while a runtime
 * is running, so tests that go through several modules tear the fixture down, clear its handles
 * and set it up again between rounds.
 */
#include "engine_library.hpp"
#include "module_fixture.hpp"
#include "test_support.hpp"
#include "wasm_binary.hpp"
#include "wasm_code.hpp"
#include "wasm_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace module_fixture;

// Turns the helper's string into bytes, so that a file can be compared directly with bytes from a
// module's memory.
std::vector<uint8_t> read_file(const std::string &path) {
    std::string bytes = test_support::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// What the host functions saw; reached through the execution environment's user data.
struct host_log {
    // Raised on entry by the take functions and by reenter, so an unchanged count shows that the
    // runtime refused a call before the host function ran. add_wide leaves it alone.
    int calls = 0;
    // The native address as the host function received it, already translated from the module's
    // offset.
    void *pointer = nullptr;
    uint32_t length = 0;
    // A copy, so it stays readable after the module's memory changes or goes away.
    std::string text;
    // What reenter calls back. start() looks up "inner", which is null for a module without such
    // an export, and a test may put another function here.
    wasm_function_inst_t inner = nullptr;
    // The text of the last nested call that failed; a later success does not clear it.
    std::string nested_exception;
    // The outcome of the last nested call; reenter leaves it as it was when it raises instead of
    // calling.
    bool nested_ok = false;
};

// Works only on an execution environment whose user data start() has set, since the pointer is
// used without a check.
host_log &log_of(wasm_exec_env_t exec_env) {
    return *static_cast<host_log *>(wasm_runtime_get_user_data(exec_env));
}

// By the time this runs, the runtime has checked the pair against the module's memory and
// translated the address. The returned length lets the test see that it got through unchanged.
int32_t take_buffer(wasm_exec_env_t exec_env, void *buffer, uint32_t length) {
    host_log &log = log_of(exec_env);
    ++log.calls;
    log.pointer = buffer;
    log.length = length;
    return static_cast<int32_t>(length);
}

int32_t take_string(wasm_exec_env_t exec_env, const char *text) {
    host_log &log = log_of(exec_env);
    ++log.calls;
    // The copy reads up to the terminator, so it relies on the runtime having found one inside the
    // module's memory.
    log.text = text;
    return static_cast<int32_t>(log.text.size());
}

int32_t take_pointer(wasm_exec_env_t exec_env, void *pointer) {
    host_log &log = log_of(exec_env);
    ++log.calls;
    log.pointer = pointer;
    // Reads a single byte, which is as much as a pointer without a length can promise: the last
    // byte of memory is accepted, the address after it is not.
    return *static_cast<uint8_t *>(pointer);
}

// Keeps no log; the changed value alone shows that 64 bits went out and came back.
int64_t add_wide(wasm_exec_env_t, int64_t value) {
    return value + 1;
}

// Calls the module's `inner` back on the same execution environment; 77 makes the host raise.
int32_t reenter(wasm_exec_env_t exec_env, int32_t value) {
    host_log &log = log_of(exec_env);
    ++log.calls;
    // Raising puts the exception on the instance, and it ends the module's call, so the 0 returned
    // here is never seen by the module.
    if (value == 77) {
        wasm_runtime_set_exception(wasm_runtime_get_module_inst(exec_env), "refused by the host");
        return 0;
    }
    wasm_val_t argument{WASM_I32, {}};
    argument.of.i32 = value;
    wasm_val_t result{WASM_I32, {}};
    // The call uses the execution environment of the call still in progress, which makes it nested
    // rather than separate.
    log.nested_ok = wasm_runtime_call_wasm_a(exec_env, log.inner, 1, &result, 1, &argument);
    if (!log.nested_ok) {
        // The text is copied at once, because the instance's exception changes with later calls.
        const char *exception = wasm_runtime_get_exception(wasm_runtime_get_module_inst(exec_env));
        log.nested_exception = exception ? exception : "";
        // The module carries on with this value after a nested trap: outer adds 1000 to it and
        // returns 999.
        return -1;
    }
    return result.of.i32;
}

NativeSymbol native_symbols[] = {
    {"add_wide", reinterpret_cast<void *>(add_wide), "(I)I", nullptr},
    {"reenter", reinterpret_cast<void *>(reenter), "(i)i", nullptr},
    {"take_buffer", reinterpret_cast<void *>(take_buffer), "(*~)i", nullptr},
    {"take_pointer", reinterpret_cast<void *>(take_pointer), "(*)i", nullptr},
    {"take_string", reinterpret_cast<void *>(take_string), "($)i", nullptr},
};

// The record points into the pool and does not own it, so the vector must outlive the runtime and
// must not be resized while the runtime runs.
RuntimeInitArgs init_args_over(std::vector<uint8_t> &pool) {
    RuntimeInitArgs args{};
    args.mem_alloc_type = Alloc_With_Pool;
    args.mem_alloc_option.pool.heap_buf = pool.data();
    args.mem_alloc_option.pool.heap_size = static_cast<uint32_t>(pool.size());
    // Must be the module name under which the test modules import these functions, or their
    // imports are not found.
    args.native_module_name = "env";
    args.native_symbols = native_symbols;
    args.n_native_symbols = std::size(native_symbols);
    return args;
}

class wasm_runtime_test : public module_test {
protected:
    // Starts a new runtime for each test; tests that need several rounds also call it directly,
    // after TearDown.
    void SetUp() override {
        RuntimeInitArgs args = init_args_over(pool);
        ASSERT_TRUE(wasm_runtime_full_init(&args));
    }

    // Starts a test module whose host functions log into `log`; the reason of a failure is in
    // `error`.
    bool start(const std::string &name, uint32_t heap = heap_size) {
        if (!load(name, heap))
            return false;
        // Must come before the first call that reaches a logging host function, as log_of does not
        // check for null.
        wasm_runtime_set_user_data(exec_env, &log);
        log.inner = wasm_runtime_lookup_function(instance, "inner", nullptr);
        return true;
    }

    // Lives as long as the test, across repeated starts, which is why tests compare the call count
    // with an earlier one instead of assuming it begins at 0.
    host_log log;
};

TEST(wasm_runtime_lifecycle, starts_once_and_again_after_destroy) {
    wasm_runtime_destroy();             // not started: harmless
    wasm_runtime_release_engine_code(); // likewise
    std::vector<uint8_t> pool(pool_size);
    RuntimeInitArgs args = init_args_over(pool);
    ASSERT_TRUE(wasm_runtime_full_init(&args));
    // A start while the runtime is running is refused and leaves the running one usable.
    EXPECT_FALSE(wasm_runtime_full_init(&args));
    wasm_runtime_destroy();
    wasm_runtime_destroy();

    // The same record and pool serve again once the runtime has been destroyed.
    ASSERT_TRUE(wasm_runtime_full_init(&args));
    std::vector<uint8_t> bytes = module_bytes("host_calls");
    char error[128];
    wasm_module_t module =
        wasm_runtime_load(bytes.data(), static_cast<uint32_t>(bytes.size()), error, sizeof error);
    // EXPECT rather than ASSERT, so that the clean-up below still runs after a failure and the
    // next test does not find a runtime already started.
    EXPECT_NE(module, nullptr) << error;
    wasm_runtime_unload(module);
    wasm_runtime_destroy();
}

// The runtime's engine settings reach the engine through its JSC_ variables, which the process's
// environment does not keep afterwards; a variable the environment already had keeps its value.
TEST(wasm_runtime_lifecycle, engine_settings_leave_the_environment_as_they_found_it) {
    ::unsetenv("JSC_smallHeapSize");
    ::setenv("JSC_numberOfWasmCompilerThreads", "2", 1);
    // Two variables stand for the two cases: one is absent before the start and must be absent
    // afterwards, the other is set to 2 and must still be 2.
    std::vector<uint8_t> pool(pool_size);
    RuntimeInitArgs args = init_args_over(pool);
    ASSERT_TRUE(wasm_runtime_full_init(&args));
    EXPECT_EQ(std::getenv("JSC_smallHeapSize"), nullptr);
    // The substitute text makes a missing variable show up readably in the failure message.
    const char *kept = std::getenv("JSC_numberOfWasmCompilerThreads");
    EXPECT_STREQ(kept ? kept : "(unset)", "2");
    wasm_runtime_destroy();
    ::unsetenv("JSC_numberOfWasmCompilerThreads");
}

// Releasing the engine's code changes nothing that a module sees: its calls go on as before.
TEST_F(wasm_runtime_test, engine_code_released_between_calls_runs_again) {
    // outer(21) goes through the host to inner, which gives 42, plus 1000. deep(100) adds 100 ones
    // and another one for each of the 50 odd depths, 150 in all. The last call traps in inner, so
    // trap handling is also tried after a release.
    ASSERT_TRUE(start("host_calls")) << error;
    EXPECT_EQ(call("outer", {i32(21)}), 1042);
    wasm_runtime_release_engine_code();
    EXPECT_EQ(call("outer", {i32(21)}), 1042);
    EXPECT_EQ(call("deep", {i32(100)}), 150);
    wasm_runtime_release_engine_code();
    EXPECT_EQ(call("outer", {i32(-1)}), 999);
}

// Threads of the process whose signal mask leaves SIGINT open, the calling one aside.
int threads_taking_sigint() {
    int open = 0;
    // Linux lists one directory here for each thread of the process, named by its thread id.
    DIR *tasks = ::opendir("/proc/self/task");
    while (dirent *task = tasks ? ::readdir(tasks) : nullptr) {
        // The test for '.' comes first because the entries "." and ".." are not numbers and would
        // make stol throw.
        if (task->d_name[0] == '.' || std::stol(task->d_name) == ::gettid())
            continue;
        std::ifstream status(std::string("/proc/self/task/") + task->d_name + "/status");
        // SigBlk is a hexadecimal mask in which signal n is bit n - 1, so SIGINT, signal 2, has
        // the value 2. The number starts after the seven characters of "SigBlk:". If a thread has
        // ended since the listing, its file yields no lines and it is not counted.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0 && !(std::stoull(line.substr(7), nullptr, 16) & 2))
                ++open;
    }
    if (tasks)
        ::closedir(tasks);
    return open;
}

// As the host runs it: on a worker thread that blocks SIGINT before the runtime starts, so that
// the engine's helper threads leave SIGINT to the main thread. In a fresh process, since the
// engine's threads outlive the runtime.
int run_on_worker_thread() {
    // Stays -1 unless the whole chain down to the call succeeds, so a failure at any step ends in
    // exit code 1.
    int result = -1;
    std::thread worker([&] {
        sigset_t sigint;
        sigemptyset(&sigint);
        sigaddset(&sigint, SIGINT);
        // A new thread inherits the signal mask of the thread that creates it, so the block has to
        // be in place before the runtime starts the engine.
        pthread_sigmask(SIG_BLOCK, &sigint, nullptr);
        // Declared inside the worker, so the pool is still there when the runtime is destroyed at
        // the end of the same function.
        std::vector<uint8_t> pool(pool_size);
        RuntimeInitArgs args = init_args_over(pool);
        if (!wasm_runtime_full_init(&args))
            return;
        std::vector<uint8_t> bytes = module_bytes("host_calls");
        char error[128];
        wasm_module_t module = wasm_runtime_load(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                 error, sizeof error);
        wasm_module_inst_t instance =
            module ? wasm_runtime_instantiate(module, stack_size, heap_size, error, sizeof error)
                   : nullptr;
        wasm_exec_env_t exec_env =
            instance ? wasm_runtime_create_exec_env(instance, stack_size) : nullptr;
        wasm_function_inst_t inner =
            instance ? wasm_runtime_lookup_function(instance, "inner", nullptr) : nullptr;
        // inner doubles its argument, so 20 must come back as 40.
        wasm_val_t argument = i32(20), value{};
        if (exec_env && inner && wasm_runtime_call_wasm_a(exec_env, inner, 1, &value, 1, &argument))
            result = value.of.i32;
        // Taken down in the reverse order of creation, as the environment refers to the instance
        // and the instance to the module.
        wasm_runtime_destroy_exec_env(exec_env);
        wasm_runtime_deinstantiate(instance);
        wasm_runtime_unload(module);
        wasm_runtime_destroy();
    });
    worker.join();
    // The exit codes tell the failures apart: 1 for a wrong or missing result, 2 for a helper
    // thread that would still take SIGINT.
    if (result != 40)
        return 1;
    return threads_taking_sigint() == 0 ? 0 : 2;
}

TEST(wasm_runtime_threads, a_worker_thread_runs_the_runtime_and_its_threads_leave_sigint) {
    // In this style the child process runs the test program anew instead of carrying on from a
    // fork, so threads and engine state of earlier tests are not in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(run_on_worker_thread()), ::testing::ExitedWithCode(0), "");
}

// The engine library is opened at the first start; a missing library or function is a reason,
// not a crash at the first call.
TEST(wasm_runtime_engine, a_library_that_is_not_the_engine_is_refused_with_the_reason) {
    struct library_case {
        const char *library;
        const char *reason;
    };
    // The first library cannot be opened at all; the second opens but lacks the engine's
    // functions. The reason must name the library in both cases and the missing function in the
    // second.
    const std::vector<library_case> cases = {
        {"libno-such-engine.so.0", "libno-such-engine.so.0: cannot open shared object file"},
        {"libz.so.1", "libz.so.1 has no function JSBigIntCreateWithInt64"},
    };
    for (const library_case &c : cases) {
        SCOPED_TRACE(c.library);
        std::string error;
        // The failed loads must not spoil the real one: load_engine is called after them and has
        // to succeed.
        EXPECT_EQ(wasm_runtime_layer::load_engine_from(c.library, error), nullptr);
        EXPECT_TRUE(error.starts_with("cannot load the WebAssembly engine: ")) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    std::string error;
    const wasm_runtime_layer::engine_functions *engine = wasm_runtime_layer::load_engine(error);
    ASSERT_NE(engine, nullptr) << error;
    // A second load returns the same table, so pointers to it can be kept and compared.
    EXPECT_EQ(wasm_runtime_layer::load_engine(error), engine);
    // One function and one data symbol are looked at, since the table holds both kinds.
    EXPECT_NE(engine->JSValueUnprotect, nullptr);
    EXPECT_NE(engine->class_definition_empty, nullptr);
}

// The layer's hold of the engine's lock nests, and lets the engine go when the last one ends:
// another thread then calls into the same context group instead of waiting on it for ever.
TEST(wasm_runtime_engine, a_lock_hold_nests_and_is_let_go_at_its_end) {
    std::string error;
    const wasm_runtime_layer::engine_functions *js = wasm_runtime_layer::load_engine(error);
    ASSERT_NE(js, nullptr) << error;
    JSContextGroupRef group = js->JSContextGroupCreate();
    JSGlobalContextRef context = js->JSGlobalContextCreateInGroup(group, nullptr);
    JSStringRef body = js->JSStringCreateWithUTF8CString("return 6 * 7;");
    // The arguments after the body are no source address, a first line of 1 and no place for an
    // exception.
    JSObjectRef function =
        js->JSObjectMakeFunction(context, nullptr, 0, nullptr, body, nullptr, 1, nullptr);
    // The function has been made from the text by now, so the string is no longer needed.
    js->JSStringRelease(body);
    ASSERT_NE(function, nullptr);
    // Protects the function from garbage collection, since the only references to it are in C++
    // variables that the engine need not find.
    js->JSValueProtect(context, function);
    // Captures copies of the handles, so the other thread can use the closure without referring to
    // this function's locals. A call that throws gives -1.
    auto call = [js, context, function] {
        JSValueRef value =
            js->JSObjectCallAsFunction(context, function, nullptr, 0, nullptr, nullptr);
        return value ? js->JSValueToInt32(context, value, nullptr) : -1;
    };
    {
        wasm_runtime_layer::engine_lock outer(*js, group);
        EXPECT_EQ(call(), 42);
        {
            wasm_runtime_layer::engine_lock inner(*js, group);
            EXPECT_EQ(call(), 42);
        }
        // The inner hold has ended, but the outer one must still be in force, so the engine is
        // called once more at this level.
        EXPECT_EQ(call(), 42);
    }
    // Shared between the test and the thread, so the promise still exists if the test gives up
    // waiting and returns first.
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> other = result->get_future();
    // Detached: a thread that waits on a lock never let go cannot be joined.
    std::thread([result, call] { result->set_value(call()); }).detach();
    // ASSERT leaves the test on a timeout without releasing the context, which the detached thread
    // may still be about to use.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(other.get(), 42);
    // The protection is undone while the context still exists, and the context goes before its
    // group.
    js->JSValueUnprotect(context, function);
    js->JSGlobalContextRelease(context);
    js->JSContextGroupRelease(group);
}

// The section reader, apart from the engine: integers are read within their width.
TEST(wasm_binary, integers_longer_than_their_width_are_refused) {
    // A memory section holding one memory whose limits are given by `limits`.
    auto with_memory = [](std::vector<uint8_t> limits) {
        // The module header, then section 5 with its size, a count of one memory and the limits.
        // Limits of 6 bytes make the section size 7. The size is written as a single byte, which
        // is enough below 128.
        std::vector<uint8_t> bytes = {
            0x00, 0x61, 0x73, 0x6d, 0x01,
            0x00, 0x00, 0x00, 5,    static_cast<uint8_t>(limits.size() + 1),
            1};
        for (uint8_t byte : limits)
            bytes.push_back(byte);
        return bytes;
    };
    // Each byte of such an integer carries seven bits, and the high bit says that another follows.
    // Nine bytes hold bits 0 to 62, so the tenth begins at bit 63 and its 0x01 gives 2^63.
    std::vector<uint8_t> ten_64(9, 0x80);
    ten_64.push_back(0x01); // 2^63, the widest 64-bit value
    // The value is 0, but it takes eleven bytes where 64 bits need at most ten, so the length
    // alone must get it refused.
    std::vector<uint8_t> eleven_64(10, 0x80);
    eleven_64.push_back(0x00);
    // The lowest bit of the tenth byte is bit 63, so 0x02 sets bit 64, one more than the type has.
    std::vector<uint8_t> wide_last_64(9, 0xff);
    wide_last_64.push_back(0x02); // a tenth byte carrying a 65th bit
    struct case_row {
        const char *what;
        std::vector<uint8_t> limits;
        // The page count expected from the reader, or nothing when the module must be refused.
        std::optional<uint64_t> pages;
    };
    // The first byte of the limits is the flags, 0x00 for a 32-bit minimum alone. In a fifth byte
    // 0x0f fills bits 28 to 31, while 0x10 would set bit 32.
    const case_row cases[] = {
        {"32-bit, five bytes", {0x00, 0xff, 0xff, 0xff, 0xff, 0x0f}, 0xffffffffu},
        {"32-bit, a sixth byte", {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
        {"32-bit, a 33rd bit", {0x00, 0x80, 0x80, 0x80, 0x80, 0x10}, std::nullopt},
        {"64-bit, ten bytes", {}, uint64_t{1} << 63},
        {"64-bit, an eleventh byte", {}, std::nullopt},
        {"64-bit, a 65th bit", {}, std::nullopt},
    };
    // Rows with empty limits take these in turn, so their order here must follow the order of the
    // 64-bit rows above.
    const std::vector<uint8_t> *wide[] = {&ten_64, &eleven_64, &wide_last_64};
    int next_wide = 0;
    for (const case_row &row : cases) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> limits = row.limits;
        if (limits.empty()) {
            limits = {0x04}; // memory64: its limits are 64-bit
            for (uint8_t byte : *wide[next_wide])
                limits.push_back(byte);
            ++next_wide;
        }
        std::vector<uint8_t> bytes = with_memory(limits);
        std::string error;
        auto description = wasm_runtime_layer::describe_module(bytes, error);
        if (row.pages) {
            ASSERT_TRUE(description) << error;
            ASSERT_EQ(description->defined_memories.size(), 1u);
            EXPECT_EQ(description->defined_memories[0].initial_pages, *row.pages);
        } else {
            EXPECT_FALSE(description);
            // The refusal has to be about the integer; another parse error would mean that the
            // bytes were built wrongly.
            EXPECT_NE(error.find("integer"), std::string::npos) << error;
        }
    }
}

// What the code reader tells of a module's functions: it must step over every instruction
// before it to see a memory.size at the end.
TEST(wasm_code, the_reader_finds_what_measures_memory_past_every_immediate) {
    // One function of type () -> () whose body is `code`.
    auto with_body = [](std::vector<uint8_t> code) {
        // After the header come a type section with one function type, a function section with one
        // function of type 0, and a code section. For six bytes of code the body size is 7, adding
        // the count of local groups, and the section size 9, adding the body count and the body
        // size byte. These sizes are single bytes, so the code must stay short.
        std::vector<uint8_t> bytes = {0x00, 0x61,
                                      0x73, 0x6d,
                                      0x01, 0x00,
                                      0x00, 0x00,
                                      1,    4,
                                      1,    0x60,
                                      0,    0,
                                      3,    2,
                                      1,    0,
                                      10,   static_cast<uint8_t>(code.size() + 3),
                                      1,    static_cast<uint8_t>(code.size() + 1),
                                      0};
        for (uint8_t byte : code)
            bytes.push_back(byte);
        return bytes;
    };
    struct case_row {
        const char *what;
        std::vector<uint8_t> bytes;
        // In the rows that cannot be decoded, the other two facts are expected to be false, so
        // they mean something only when decoded is true.
        bool decoded, measures_memory, has_loops;
    };
    // memory.grow counts as measuring memory, since its result is the old size. The hand-made
    // bodies include the end instruction, 0x0b, except those meant to lack it.
    const case_row cases[] = {
        {"immediates.wat", module_bytes("immediates"), true, true, true},
        {"filling.wat", module_bytes("filling"), true, false, false},
        {"growing.wat", module_bytes("growing"), true, true, false},
        {"no code", module_bytes("bounded_memory"), true, false, false},
        {"memory.grow", with_body({0x41, 1, 0x40, 0, 0x1a, 0x0b}), true, true, false},
        {"a loop", with_body({0x03, 0x40, 0x0b, 0x0b}), true, false, true},
        // 0x3f and 0x40 as immediates are no instructions.
        {"immediates that look like opcodes", with_body({0x41, 0x3f, 0x1a, 0x02, 0x40, 0x0b, 0x0b}),
         true, false, false},
        {"an unknown instruction", with_body({0xfb, 0x1c, 0x1a, 0x0b}), false, false, false},
        {"a body that ends early", with_body({0x41}), false, false, false},
        {"a body without its end", with_body({0x01}), false, false, false},
    };
    for (const case_row &row : cases) {
        SCOPED_TRACE(row.what);
        wasm_runtime_layer::code_facts facts = wasm_runtime_layer::scan_code(row.bytes);
        EXPECT_EQ(facts.decoded, row.decoded);
        EXPECT_EQ(facts.measures_memory, row.measures_memory);
        EXPECT_EQ(facts.has_loops, row.has_loops);
    }
}

// Each refusal must leave the runtime stopped, which the good record at the end proves by starting
// it with the same pool.
TEST(wasm_runtime_lifecycle, refuses_bad_init_records) {
    std::vector<uint8_t> pool(pool_size);
    RuntimeInitArgs no_buffer = init_args_over(pool);
    no_buffer.mem_alloc_option.pool.heap_buf = nullptr;
    EXPECT_FALSE(wasm_runtime_full_init(&no_buffer));

    // The ~ stands before any address whose length it could give, so the signature is refused at
    // the start and not at the first call.
    NativeSymbol bad[] = {{"f", reinterpret_cast<void *>(take_buffer), "(~*)i", nullptr}};
    RuntimeInitArgs bad_signature = init_args_over(pool);
    bad_signature.native_symbols = bad;
    bad_signature.n_native_symbols = 1;
    EXPECT_FALSE(wasm_runtime_full_init(&bad_signature));

    RuntimeInitArgs good = init_args_over(pool);
    EXPECT_TRUE(wasm_runtime_full_init(&good)); // nothing was left started by the refusals
    wasm_runtime_destroy();
}

TEST_F(wasm_runtime_test, load_failure_gives_the_engine_reason_cut_to_the_buffer) {
    uint8_t garbage[] = {'n', 'o', 't', ' ', 'w', 'a', 's', 'm', 0, 1, 2, 3};
    char full[256];
    // The full reason is kept, as the cut one below has to be its beginning.
    EXPECT_EQ(wasm_runtime_load(garbage, sizeof garbage, full, sizeof full), nullptr);
    std::string reason = full;
    EXPECT_NE(reason.find("doesn't parse"), std::string::npos) << reason;

    // The buffer is larger than the size passed on, so a write beyond that size would overwrite an
    // X. A size of 8 leaves room for seven characters and the terminator.
    char small[12];
    std::memset(small, 'X', sizeof small);
    EXPECT_EQ(wasm_runtime_load(garbage, sizeof garbage, small, 8), nullptr);
    EXPECT_EQ(std::string(small), reason.substr(0, 7));
    EXPECT_EQ(small[8], 'X'); // nothing written past the size given

    // A size of 1 has room for the terminator alone.
    char one[1] = {'X'};
    EXPECT_EQ(wasm_runtime_load(garbage, sizeof garbage, one, 1), nullptr);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(wasm_runtime_load(nullptr, 0, full, sizeof full), nullptr);
}

TEST_F(wasm_runtime_test, imports_the_runtime_does_not_offer_fail_instantiation_by_name) {
    // The rows cover an unknown function, an unknown module, an imported memory, and a function
    // that is offered but imported with another type. The reason must name the import so that its
    // user can find it.
    struct case_row {
        const char *module;
        const char *name_in_reason;
    } cases[] = {
        {"unknown_env", "env.no_such_function"},
        {"unknown_module", "elsewhere.thing"},
        {"imported_memory", "env.memory"},
        {"wrong_import_type", "env.take_buffer"},
    };
    for (const case_row &row : cases) {
        EXPECT_FALSE(start(row.module)) << row.module;
        EXPECT_NE(std::string(error).find(row.name_in_reason), std::string::npos)
            << row.module << ": " << error;
        // Loading succeeded and instantiation failed, so there is a module to unload. The handle
        // is cleared so that it is not unloaded a second time.
        wasm_runtime_unload(module);
        module = nullptr;
    }
}

// The module's constructor raises the counter. Had it run before each exported call, the second
// call would return 2; had it not run at all, the first would return 0.
TEST_F(wasm_runtime_test, reactor_initialize_runs_once) {
    ASSERT_TRUE(start("host_calls")) << error;
    EXPECT_EQ(call("construction_count"), 1);
    EXPECT_EQ(call("construction_count"), 1);
}

TEST_F(wasm_runtime_test, buffer_and_length_must_lie_inside_memory) {
    ASSERT_TRUE(start("host_calls")) << error;
    // A wasm page is 65536 bytes, so this is the first address past the end of memory.
    const uint32_t size = static_cast<uint32_t>(*call("memory_pages")) * 65536;
    // An empty buffer exactly at the end is allowed, while a single byte there is not. 0xffffffff
    // + 2 is 1 and 16 + 0xffffffff is 15 in 32 bits, so a check made on a 32-bit sum would let
    // both through.
    struct case_row {
        uint32_t address;
        uint32_t length;
        bool inside;
    } cases[] = {
        {0, 16, true},
        {size - 16, 16, true},
        {size, 0, true},
        {size - 15, 16, false},
        {size, 1, false},
        {0xffffffffu, 2, false}, // wraps around in 32 bits
        {16, 0xffffffffu, false},
    };
    for (const case_row &row : cases) {
        int calls = log.calls;
        std::optional<int32_t> result =
            call("pass_buffer",
                 {i32(static_cast<int32_t>(row.address)), i32(static_cast<int32_t>(row.length))});
        SCOPED_TRACE(std::to_string(row.address) + "+" + std::to_string(row.length));
        if (row.inside) {
            EXPECT_EQ(result, static_cast<int32_t>(row.length)) << exception();
            // The host function must have received the very address that the runtime gives the
            // host for this offset.
            EXPECT_EQ(log.pointer, wasm_runtime_addr_app_to_native(instance, row.address, 0));
            EXPECT_EQ(log.calls, calls + 1);
        } else {
            EXPECT_EQ(result, std::nullopt);
            EXPECT_EQ(exception(), "Exception: out of bounds memory access");
            EXPECT_EQ(log.calls, calls); // the host function was not called
        }
    }
}

TEST_F(wasm_runtime_test, strings_and_pointers_are_checked_too) {
    ASSERT_TRUE(start("host_calls")) << error;
    const uint32_t size = static_cast<uint32_t>(*call("memory_pages")) * 65536;
    auto *end = static_cast<char *>(wasm_runtime_addr_app_to_native(instance, size - 4, 4));
    ASSERT_NE(end, nullptr);

    // Four bytes with the terminator, which thereby lands on the last byte of memory.
    std::memcpy(end, "abc", 4);
    EXPECT_EQ(call("pass_string", {i32(static_cast<int32_t>(size - 4))}), 3);
    EXPECT_EQ(log.text, "abc");

    std::memcpy(end, "abcd", 4); // no terminator before the end of memory
    int calls = log.calls;
    EXPECT_EQ(call("pass_string", {i32(static_cast<int32_t>(size - 4))}), std::nullopt);
    EXPECT_EQ(exception(), "Exception: out of bounds memory access");
    // A string that starts at the end of memory has no byte to read, not even a terminator.
    EXPECT_EQ(call("pass_string", {i32(static_cast<int32_t>(size))}), std::nullopt);
    EXPECT_EQ(log.calls, calls);

    // The last byte still holds the 'd' written above, and take_pointer returns it.
    EXPECT_EQ(call("pass_pointer", {i32(static_cast<int32_t>(size - 1))}), 'd');
    EXPECT_EQ(call("pass_pointer", {i32(static_cast<int32_t>(size))}), std::nullopt);
    EXPECT_EQ(exception(), "Exception: out of bounds memory access");
}

// Without memory there is no valid address, so even 0 is refused, and a heap allocation gives 0.
TEST_F(wasm_runtime_test, a_module_without_memory_passes_no_address) {
    ASSERT_TRUE(start("no_memory")) << error;
    EXPECT_EQ(call("pass_pointer", {i32(0)}), std::nullopt);
    EXPECT_EQ(exception(), "Exception: out of bounds memory access");
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(wasm_runtime_module_malloc(instance, 16, nullptr), 0u);
}

TEST_F(wasm_runtime_test, traps_and_exits_leave_their_exception) {
    ASSERT_TRUE(start("host_calls")) << error;
    // A successful call must leave no exception behind, which sets the baseline for the failures
    // below.
    EXPECT_EQ(call("inner", {i32(4)}), 8);
    EXPECT_EQ(wasm_runtime_get_exception(instance), nullptr);

    // A negative value makes inner trap. The text after the prefix is the engine's own, so only a
    // part of it is compared.
    EXPECT_EQ(call("inner", {i32(-1)}), std::nullopt);
    EXPECT_EQ(exception().rfind("Exception: ", 0), 0u) << exception();
    EXPECT_NE(exception().find("Unreachable"), std::string::npos) << exception();

    // As an unsigned address -16 lies 16 bytes below 4 GiB. The module's own access is caught by
    // the engine, whose message has a capital O, unlike the runtime's message for host function
    // arguments.
    EXPECT_EQ(call("load_byte", {i32(-16)}), std::nullopt);
    EXPECT_EQ(exception(), "Exception: Out of bounds memory access");

    // The recursion is far too deep for any stack, and the host process must survive it with an
    // exception.
    EXPECT_EQ(call("deep", {i32(100000000)}), std::nullopt); // the engine's stack limit
    EXPECT_EQ(exception().rfind("Exception: ", 0), 0u);

    EXPECT_EQ(call("inner", {i32(5)}), 10); // a failed call clears nothing for the next one
    EXPECT_EQ(wasm_runtime_get_exception(instance), nullptr);
}

TEST_F(wasm_runtime_test, exit_ends_the_call_with_its_status) {
    // Status 0 is tried as well, because even a successful exit makes the call return false; the
    // host has to read the status from the exception text.
    for (int status : {0, 2}) {
        ASSERT_TRUE(start("host_calls")) << error;
        wasm_function_inst_t leave = wasm_runtime_lookup_function(instance, "leave", nullptr);
        wasm_val_t argument = i32(status);
        EXPECT_FALSE(wasm_runtime_call_wasm_a(exec_env, leave, 0, nullptr, 1, &argument));
        EXPECT_EQ(exception(), "Exception: env.exit(" + std::to_string(status) + ")");
        // The instance has ended: later calls fail at once with the same exception.
        EXPECT_EQ(call("inner", {i32(1)}), std::nullopt);
        EXPECT_EQ(exception(), "Exception: env.exit(" + std::to_string(status) + ")");
        // An instance that has exited cannot be used again, so the next status gets a new runtime.
        // The handles are cleared so that nothing refers to what was just torn down.
        TearDown();
        exec_env = nullptr;
        instance = nullptr;
        module = nullptr;
        SetUp();
    }
}

TEST_F(wasm_runtime_test, calls_that_do_not_match_the_export_type_fail) {
    ASSERT_TRUE(start("types")) << error;
    wasm_function_inst_t add = wasm_runtime_lookup_function(instance, "add_i64", nullptr);
    wasm_function_inst_t mixed = wasm_runtime_lookup_function(instance, "mixed", nullptr);
    wasm_function_inst_t pair = wasm_runtime_lookup_function(instance, "pair", nullptr);
    ASSERT_TRUE(add && mixed && pair);
    // An export of another kind and a name that is not exported give null alike.
    EXPECT_EQ(wasm_runtime_lookup_function(instance, "not_a_function", nullptr), nullptr);
    EXPECT_EQ(wasm_runtime_lookup_function(instance, "missing", nullptr), nullptr);

    // The types as the module declares them.
    wasm_valkind_t kinds[4] = {};
    ASSERT_EQ(wasm_func_get_param_count(mixed, instance), 4u);
    wasm_func_get_param_types(mixed, instance, kinds);
    EXPECT_EQ(std::vector<wasm_valkind_t>(kinds, kinds + 4),
              (std::vector<wasm_valkind_t>{WASM_I32, WASM_I64, WASM_F32, WASM_F64}));
    ASSERT_EQ(wasm_func_get_result_count(pair, instance), 2u);
    wasm_func_get_result_types(pair, instance, kinds);
    EXPECT_EQ(std::vector<wasm_valkind_t>(kinds, kinds + 2),
              (std::vector<wasm_valkind_t>{WASM_I32, WASM_I32}));
    wasm_function_inst_t vector = wasm_runtime_lookup_function(instance, "vector", nullptr);
    ASSERT_EQ(wasm_func_get_result_count(vector, instance), 1u);
    wasm_func_get_result_types(vector, instance, kinds);
    // A type that wasm_val_t has no field for is reported as WASM_OTHER.
    EXPECT_EQ(kinds[0], WASM_OTHER);
    // Asking about a null function gives a count of 0 and does not crash.
    EXPECT_EQ(wasm_func_get_result_count(nullptr, instance), 0u);

    // 2^40 does not fit in 32 bits, so the sum would come out wrong if either argument or the
    // result were cut.
    wasm_val_t wide[2] = {{WASM_I64, {}}, {WASM_I64, {}}};
    wide[0].of.i64 = 1ll << 40;
    wide[1].of.i64 = -3;
    wasm_val_t result[2] = {};
    ASSERT_TRUE(wasm_runtime_call_wasm_a(exec_env, add, 1, result, 2, wide)) << exception();
    EXPECT_EQ(result[0].kind, WASM_I64);
    EXPECT_EQ(result[0].of.i64, (1ll << 40) - 3);

    // 1 + 2 + 0.5 + 0.25 = 3.75. The fractions are exact in binary, so passing through f32 loses
    // nothing.
    wasm_val_t four[4] = {i32(1), {WASM_I64, {}}, {WASM_F32, {}}, {WASM_F64, {}}};
    four[1].of.i64 = 2;
    four[2].of.f32 = 0.5f;
    four[3].of.f64 = 0.25;
    ASSERT_TRUE(wasm_runtime_call_wasm_a(exec_env, mixed, 1, result, 4, four)) << exception();
    EXPECT_EQ(result[0].kind, WASM_F64);
    EXPECT_DOUBLE_EQ(result[0].of.f64, 3.75);

    // pair returns its argument and the argument plus one, which shows that two results arrive in
    // their order.
    wasm_val_t seven = i32(7);
    ASSERT_TRUE(wasm_runtime_call_wasm_a(exec_env, pair, 2, result, 1, &seven)) << exception();
    EXPECT_EQ(result[0].of.i32, 7);
    EXPECT_EQ(result[1].of.i32, 8);

    // The counts and kinds have to match the declared type exactly; nothing is converted, filled
    // in or dropped.
    struct case_row {
        wasm_function_inst_t function;
        uint32_t num_results;
        uint32_t num_args;
        wasm_val_t *args;
    } cases[] = {
        {add, 1, 1, wide},    // too few arguments
        {add, 1, 2, four},    // i32 where i64 is declared
        {add, 0, 2, wide},    // a result left out
        {pair, 1, 1, &seven}, // one of two results
        {mixed, 1, 4, wide},  // kinds in the wrong order
    };
    for (const case_row &row : cases) {
        EXPECT_FALSE(wasm_runtime_call_wasm_a(exec_env, row.function, row.num_results, result,
                                              row.num_args, row.args));
        // The message tells the declared type, so a caller can see what to pass.
        EXPECT_NE(exception().find("the function's type is"), std::string::npos) << exception();
    }
}

TEST_F(wasm_runtime_test, i64_parameters_and_results_reach_host_functions) {
    ASSERT_TRUE(start("host_calls")) << error;
    wasm_function_inst_t wide = wasm_runtime_lookup_function(instance, "wide", nullptr);
    wasm_val_t argument{WASM_I64, {}};
    // The host adds 1 and the module doubles the sum. With a bit at 2^50, a value cut to 32 bits
    // on either way would be noticed.
    argument.of.i64 = (1ll << 50) + 5;
    wasm_val_t result{};
    ASSERT_TRUE(wasm_runtime_call_wasm_a(exec_env, wide, 1, &result, 1, &argument));
    EXPECT_EQ(result.of.i64, ((1ll << 50) + 6) * 2);
}

TEST_F(wasm_runtime_test, nested_calls_return_into_the_outer_call) {
    ASSERT_TRUE(start("host_calls")) << error;
    // The value passes through four steps: outer, reenter, inner and back, 21 * 2 + 1000.
    EXPECT_EQ(call("outer", {i32(21)}), 1042);
    EXPECT_TRUE(log.nested_ok);

    // A trap in the nested call fails that call alone; the outer one goes on.
    EXPECT_EQ(call("outer", {i32(-1)}), 999);
    EXPECT_FALSE(log.nested_ok);
    // The nested call's trap is seen by the host function through the instance's exception, while
    // the outer call still returns a value.
    EXPECT_NE(log.nested_exception.find("Unreachable"), std::string::npos) << log.nested_exception;
    // The earlier trap must leave the instance usable: 3 * 2 + 1000.
    EXPECT_EQ(call("outer", {i32(3)}), 1006);

    // A host function that raises ends the module's call with its text.
    EXPECT_EQ(call("outer", {i32(77)}), std::nullopt);
    EXPECT_EQ(exception(), "Exception: refused by the host");

    // An exit inside the nested call ends the outer call too.
    EXPECT_EQ(call("outer", {i32(99)}), std::nullopt);
    // reenter sees the nested call fail and returns -1, but unlike after a trap, the module does
    // not get to continue with it.
    EXPECT_EQ(log.nested_exception, "Exception: env.exit(3)");
    EXPECT_EQ(exception(), "Exception: env.exit(3)");
}

TEST_F(wasm_runtime_test, calls_of_one_export_nested_in_each_other_keep_their_own_values) {
    ASSERT_TRUE(start("host_calls")) << error;
    // Replaces the function that start() looked up, so that reenter calls nest from within nest.
    log.inner = wasm_runtime_lookup_function(instance, "nest", nullptr);
    // nest(4) = nest(3) * 10 + 4, each inner call made while the outer ones wait on it.
    EXPECT_EQ(call("nest", {i32(4)}), 1234);
    EXPECT_TRUE(log.nested_ok);
}

TEST_F(wasm_runtime_test, memory_growth_is_seen_by_the_host) {
    ASSERT_TRUE(start("host_calls")) << error;
    const int32_t pages = *call("memory_pages");
    const uint32_t old_size = static_cast<uint32_t>(pages) * 65536;
    // These eight bytes end one page past the present memory, so the host must be refused them
    // before the growth.
    EXPECT_EQ(wasm_runtime_addr_app_to_native(instance, old_size + 65536 - 8, 8), nullptr);
    // Growing returns the page count from before.
    EXPECT_EQ(call("grow", {i32(2)}), pages);
    // The start of the second new page, so both pages must have been added for it to be there.
    auto *grown =
        static_cast<uint8_t *>(wasm_runtime_addr_app_to_native(instance, old_size + 65536, 8));
    ASSERT_NE(grown, nullptr);
    grown[0] = 0x5a;
    EXPECT_EQ(call("load_byte", {i32(static_cast<int32_t>(old_size + 65536))}), 0x5a);
    // The buffer covers the second new page and ends exactly at the new end of memory, so the
    // check of host function arguments has to use the new size.
    EXPECT_EQ(call("pass_buffer", {i32(static_cast<int32_t>(old_size + 65536)), i32(65536)}),
              65536);
}

// The host's buffers must survive the module's own allocations: from the module's exported
// malloc (a C module), or from the runtime's heap beyond the memory of a module that never
// asks how large its memory is.
TEST_F(wasm_runtime_test, host_buffers_survive_the_module_allocating_megabytes) {
    for (const char *name : {"allocating", "filling"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(start(name)) << error;
        // Selects how the module is made to use its memory: through its own allocator, or by
        // filling its pages itself.
        const bool own_allocator = std::string(name) == "allocating";
        void *native = nullptr;
        const uint32_t big_size = 1024 * 1024, small_size = 4096;
        uint32_t big = wasm_runtime_module_malloc(instance, big_size, &native);
        ASSERT_NE(big, 0u);
        // Different patterns in the two blocks show whether anything has written over either, or
        // one block over the other.
        std::memset(native, 0x11, big_size);
        uint32_t small = wasm_runtime_module_malloc(instance, small_size, &native);
        ASSERT_NE(small, 0u);
        std::memset(native, 0x22, small_size);
        // One block has to end at or before the start of the other.
        EXPECT_TRUE(big + big_size <= small || small + small_size <= big);

        if (own_allocator) {
            EXPECT_EQ(call("allocate_megabytes", {i32(8)}), 0) << exception();
            uint32_t lowest = static_cast<uint32_t>(*call("lowest_block"));
            uint32_t highest = static_cast<uint32_t>(*call("highest_block"));
            // Blocks more than 8 MiB apart prove that the allocations really went far beyond the
            // initial memory.
            EXPECT_GT(highest - lowest, 8u * 1024 * 1024);
        } else {
            wasm_function_inst_t fill =
                wasm_runtime_lookup_function(instance, "fill_initial", nullptr);
            ASSERT_TRUE(wasm_runtime_call_wasm_a(exec_env, fill, 0, nullptr, 0, nullptr))
                << exception();
        }
        // Addresses are taken again: the memory has grown since.
        auto *big_now =
            static_cast<uint8_t *>(wasm_runtime_addr_app_to_native(instance, big, big_size));
        auto *small_now =
            static_cast<uint8_t *>(wasm_runtime_addr_app_to_native(instance, small, small_size));
        ASSERT_TRUE(big_now && small_now);
        // Each byte is counted, so a single overwritten one fails the test.
        EXPECT_EQ(std::count(big_now, big_now + big_size, 0x11), big_size);
        EXPECT_EQ(std::count(small_now, small_now + small_size, 0x22), small_size);

        wasm_runtime_module_free(instance, small);
        wasm_runtime_module_free(instance, big);
        TearDown();
        exec_env = nullptr;
        instance = nullptr;
        module = nullptr;
        SetUp();
    }
}

// A module that grows its memory and offers no malloc of its own could hand out the pages of
// any heap added to it: asked for one, the runtime refuses it and says how to build it.
TEST_F(wasm_runtime_test, a_module_that_grows_its_memory_must_export_its_allocator) {
    // Here start() asks for its default heap, which is what gets the module refused.
    EXPECT_FALSE(start("growing"));
    EXPECT_NE(std::string(error).find("-Wl,--export=malloc -Wl,--export=free"), std::string::npos)
        << error;
    wasm_runtime_unload(module);
    module = nullptr;
    // Without a heap it is safe.
    ASSERT_TRUE(start("growing", 0)) << error;
    // With a heap size of 0 the module runs, but the host cannot allocate in it.
    EXPECT_EQ(wasm_runtime_module_malloc(instance, 16, nullptr), 0u);
    EXPECT_EQ(call("grow_and_fill", {i32(4)}), 2);
}

TEST_F(wasm_runtime_test, the_runtime_heap_is_reused_after_free) {
    // A heap of 65536 bytes holds one block of 40000 but not two, which would need 80000. Getting
    // the same address after the free shows that the space was really given back.
    ASSERT_TRUE(start("filling", 64 * 1024)) << error;
    uint32_t first = wasm_runtime_module_malloc(instance, 40000, nullptr);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(wasm_runtime_module_malloc(instance, 40000, nullptr), 0u); // the heap is full
    wasm_runtime_module_free(instance, first);
    EXPECT_EQ(wasm_runtime_module_malloc(instance, 40000, nullptr), first);
}

TEST_F(wasm_runtime_test, what_does_not_fit_in_the_pool_fails_with_a_reason) {
    EXPECT_FALSE(start("big_memory"));
    // The instantiation fails with a reason that points at the pool, which the host can make
    // larger.
    EXPECT_NE(std::string(error).find("do not fit in the runtime pool"), std::string::npos)
        << error;
    wasm_runtime_unload(module);
    module = nullptr;

    // The runtime's heap counts as well (for a module without an allocator of its own).
    EXPECT_FALSE(start("filling", pool_size - 64 * 1024));
    EXPECT_NE(std::string(error).find("do not fit"), std::string::npos) << error;
    wasm_runtime_unload(module);
    module = nullptr;

    // What failed was given back: the same module fits with the usual heap.
    ASSERT_TRUE(start("filling")) << error;
    // The stack of an execution environment is counted against the pool too, so one as large as
    // the whole pool is refused.
    EXPECT_EQ(wasm_runtime_create_exec_env(instance, pool_size), nullptr);
}

TEST_F(wasm_runtime_test, a_module_larger_than_the_pool_fails_to_load) {
    // The fixture's runtime has to go first, as a second start would be refused.
    wasm_runtime_destroy();
    std::vector<uint8_t> small_pool(1024);
    RuntimeInitArgs args = init_args_over(small_pool);
    ASSERT_TRUE(wasm_runtime_full_init(&args));
    EXPECT_FALSE(start("host_calls"));
    EXPECT_NE(std::string(error).find("do not fit in the runtime pool"), std::string::npos)
        << error;
}

// The heap goes beyond the module's own memory, so a memory whose declared maximum leaves no room
// cannot have one.
TEST_F(wasm_runtime_test, memory_that_cannot_grow_leaves_no_room_for_the_heap) {
    EXPECT_FALSE(start("bounded_memory"));
    EXPECT_NE(std::string(error).find("cannot add a heap"), std::string::npos) << error;
}

// Memory that the module does not export is the instance's linear memory all the same: the
// host reads and writes it, the heap grows it, and the module sees what the host wrote.
TEST_F(wasm_runtime_test, memory_the_module_does_not_export_is_reached_all_the_same) {
    for (const char *name : {"hidden_memory", "hidden_memory_alone"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(start(name)) << error;
        auto *data = static_cast<char *>(wasm_runtime_addr_app_to_native(instance, 16, 6));
        ASSERT_NE(data, nullptr);
        // The module has this text at offset 16 from the start, so reading it proves that the host
        // reaches the right memory.
        EXPECT_EQ(std::string(data, 6), "hidden");
        void *native = nullptr;
        uint32_t block = wasm_runtime_module_malloc(instance, 4096, &native);
        ASSERT_NE(block, 0u);
        EXPECT_GE(block, 65536u); // beyond the module's own page
        // The calls below need exports of the module, so they are made for this one alone.
        if (std::string(name) == "hidden_memory") {
            static_cast<uint8_t *>(native)[0] = 0x5a;
            EXPECT_EQ(call("load_byte", {i32(static_cast<int32_t>(block))}), 0x5a);
            EXPECT_EQ(call("memory"), 5); // the module's own export of that name is untouched
        }
        TearDown();
        exec_env = nullptr;
        instance = nullptr;
        module = nullptr;
        SetUp();
    }
}

TEST_F(wasm_runtime_test, embedded_file_is_the_generated_package) {
    ASSERT_TRUE(start("embedding")) << error;
    std::vector<uint8_t> file =
        read_file(std::string(KORVANA_FIXTURE_DIR) + "/ringbuf_events.json");
    ASSERT_FALSE(file.empty());
    // The address and length come from the module. One byte more than the length is translated, so
    // that the zero after the text can be checked as well.
    uint32_t text = static_cast<uint32_t>(*call("embedded_text"));
    uint32_t length = static_cast<uint32_t>(*call("embedded_length"));
    EXPECT_EQ(length, file.size());
    auto *bytes =
        static_cast<uint8_t *>(wasm_runtime_addr_app_to_native(instance, text, length + 1));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), file);
    EXPECT_EQ(bytes[length], 0);
}

// A stop from another thread ends module code that does not return: a sleep, a write into a
// pipe that nobody reads, a loop that calls out of the module; later calls fail at once.
TEST_F(wasm_runtime_test, a_stop_ends_module_code_that_does_not_return) {
    struct stop_case {
        const char *function;
        std::vector<wasm_val_t> args;
    };
    // Each would run far longer than the test allows: a sleep of 20 seconds, a megabyte into a
    // pipe without a reader, and a loop without end.
    const std::vector<stop_case> cases = {
        {"sleep_ms", {i32(20000)}},
        {"write_kib", {i32(1024)}},
        {"spin_on_clock", {}},
    };
    for (const stop_case &c : cases) {
        SCOPED_TRACE(c.function);
        ASSERT_TRUE(start("wasi_calls")) << error;
        // Standard output is a pipe that nobody reads, which a megabyte fills.
        int full[2];
        ASSERT_EQ(::pipe(full), 0);
        // Flushed before the switch, so that text already buffered by the test goes to the real
        // output and not into the pipe.
        std::fflush(stdout);
        int saved = ::dup(1);
        ::dup2(full[1], 1);
        // The delay gives the module's code time to get going. The stop must come from another
        // thread, because this one is busy inside the call.
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            wasm_runtime_stop();
        });
        auto begin = std::chrono::steady_clock::now();
        std::optional<int32_t> result = call(c.function, c.args);
        auto elapsed = std::chrono::steady_clock::now() - begin;
        stopper.join();
        ::dup2(saved, 1);
        // Done before the checks, so that failure messages appear on the real standard output.
        for (int fd : {saved, full[0], full[1]})
            ::close(fd);
        EXPECT_EQ(result, std::nullopt);
        EXPECT_EQ(exception(), "Exception: terminated");
        // Well below the 20 seconds of the sleep, yet generous for a slow machine.
        EXPECT_LT(elapsed, std::chrono::seconds(2));
        // The stop holds for the instance and not just for the call it interrupted, so a repeat
        // fails without running.
        EXPECT_EQ(call(c.function, c.args), std::nullopt);
        EXPECT_EQ(exception(), "Exception: terminated");
        // A new runtime starts without the stop.
        TearDown();
        exec_env = nullptr;
        instance = nullptr;
        module = nullptr;
        SetUp();
    }
    ASSERT_TRUE(start("host_calls")) << error;
    EXPECT_EQ(call("inner", {i32(4)}), 8);
}

// Standard output and error of the process, redirected into files while a module writes.
class captured_output {
public:
    // Flushes first, so that earlier buffered output does not land in the file. The files are
    // unlinked as soon as they are open and live on through their descriptors, which leaves
    // nothing behind in /tmp.
    captured_output() {
        std::fflush(stdout);
        for (int fd : {1, 2}) {
            char path[] = "/tmp/wasm_runtime_test_XXXXXX";
            files[fd - 1] = ::mkstemp(path);
            ::unlink(path);
            saved[fd - 1] = ::dup(fd);
            ::dup2(files[fd - 1], fd);
        }
    }
    ~captured_output() { restore(); }

    void restore() {
        // Makes restore harmless to repeat: text() calls it each time and the destructor once
        // more.
        if (saved[0] < 0)
            return;
        // What the host has buffered belongs to the capture, so it is written out while descriptor
        // 1 still leads to the file.
        std::fflush(stdout);
        for (int fd : {1, 2}) {
            ::dup2(saved[fd - 1], fd);
            ::close(saved[fd - 1]);
            saved[fd - 1] = -1;
        }
    }

    // Ends the capture before reading, so failure messages that follow reach the terminal. It
    // rewinds the file, so it may be called again.
    std::string text(int fd) {
        restore();
        std::string out;
        char buffer[4096];
        ssize_t n;
        ::lseek(files[fd - 1], 0, SEEK_SET);
        while ((n = ::read(files[fd - 1], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }

private:
    // Indexed by descriptor minus one: standard output is 0 and standard error is 1. A saved value
    // of -1 means that there is nothing to restore.
    int files[2] = {-1, -1};
    int saved[2] = {-1, -1};
};

TEST_F(wasm_runtime_test, wasi_output_goes_to_standard_output_and_error) {
    ASSERT_TRUE(start("wasi_calls")) << error;
    captured_output output;
    // Standard output is a file here and so fully buffered. The host's line comes first only if
    // the runtime flushes the host's buffer before the module's text is written.
    std::printf("host line\n"); // buffered by the host, written before the module's line
    std::optional<int32_t> result = call("print_both");
    EXPECT_EQ(output.text(1), "host line\nto standard output 42\n");
    EXPECT_EQ(output.text(2), "to standard error\n");
    EXPECT_EQ(result, 0) << exception();
}

// The module sees a failed write as a WASI error only; the host learns of it to fail the run.
TEST_F(wasm_runtime_test, a_failed_write_to_standard_output_is_kept_for_the_host) {
    ASSERT_TRUE(start("wasi_calls")) << error;
    EXPECT_EQ(wasm_runtime_get_stdout_error(instance), 0);
    std::fflush(stdout);
    int saved[2] = {::dup(1), ::dup(2)};
    // Linux's /dev/full fails writes with ENOSPC, which imitates a full disk.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ::dup2(full, 1);
    ::dup2(null, 2);
    std::optional<int32_t> result = call("print_both");
    ::dup2(saved[0], 1);
    ::dup2(saved[1], 2);
    for (int fd : {saved[0], saved[1], full, null})
        ::close(fd);
    // print_both ignores the results of its writes and returns 0, so the call alone tells the host
    // nothing of the failure.
    EXPECT_EQ(result, 0) << exception();
    EXPECT_EQ(wasm_runtime_get_stdout_error(instance), ENOSPC);
}

TEST_F(wasm_runtime_test, wasi_arguments_environment_clocks_and_randomness) {
    // Loaded by hand, since the program name has to be set between loading and instantiating, and
    // start() does both.
    bytes = module_bytes("wasi_calls");
    module =
        wasm_runtime_load(bytes.data(), static_cast<uint32_t>(bytes.size()), error, sizeof error);
    ASSERT_NE(module, nullptr) << error;
    // The first round sets no name and must see the default "module"; the second must see the name
    // that was set. One loaded module is instantiated twice for this.
    for (const char *name : {static_cast<const char *>(nullptr), "/tmp/app.wasm"}) {
        if (name)
            wasm_runtime_set_wasi_program_name(module, name);
        instance = wasm_runtime_instantiate(module, stack_size, heap_size, error, sizeof error);
        ASSERT_NE(instance, nullptr) << error;
        exec_env = wasm_runtime_create_exec_env(instance, stack_size);
        EXPECT_EQ(call("argument_count"), 1) << exception();
        uint32_t text = static_cast<uint32_t>(*call("program_name"));
        auto *program =
            static_cast<const char *>(wasm_runtime_addr_app_to_native(instance, text, 1));
        EXPECT_STREQ(program, name ? name : "module");
        wasm_runtime_destroy_exec_env(exec_env);
        exec_env = nullptr;
        wasm_runtime_deinstantiate(instance);
        instance = nullptr;
    }
    wasm_runtime_unload(module);
    ASSERT_TRUE(start("wasi_calls")) << error;
    // The sum of the variable count, their size and whether PATH is found, so 0 means that nothing
    // of the host's environment reaches the module.
    EXPECT_EQ(call("environment_count"), 0);

    auto before = std::chrono::steady_clock::now();
    // Measured on both sides: the module's clock and the host's must each see at least the 30
    // milliseconds.
    std::optional<int32_t> slept = call("sleep_ms", {i32(30)});
    auto elapsed = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(slept) << exception();
    EXPECT_GE(*slept, 30); // the module's own clock saw the sleep
    EXPECT_GE(elapsed, std::chrono::milliseconds(30));

    wasm_function_inst_t realtime =
        wasm_runtime_lookup_function(instance, "realtime_seconds", nullptr);
    wasm_val_t seconds{};
    ASSERT_TRUE(wasm_runtime_call_wasm_a(exec_env, realtime, 1, &seconds, 0, nullptr));
    // Two seconds of tolerance allow for the clock moving on between the two readings.
    EXPECT_NEAR(static_cast<double>(seconds.of.i64), static_cast<double>(::time(nullptr)), 2.0);

    EXPECT_GT(call("random_spread"), 100); // 256 random bytes: ~160 distinct values
}

TEST_F(wasm_runtime_test, wasi_refusals_and_bounds) {
    ASSERT_TRUE(start("wasi_calls")) << error;
    const int32_t memory = *call("memory_bytes");
    // These are WASI's error numbers, which differ from the host's errno values; Linux's EBADF,
    // for one, is 9.
    constexpr int32_t ebadf = 8, efault = 21, enosys = 52, espipe = 70;
    EXPECT_EQ(call("unimplemented"), enosys);
    EXPECT_EQ(call("prestat", {i32(3)}), ebadf); // no preopened directories
    EXPECT_EQ(call("seek_stdout"), espipe);
    // An iovec takes eight bytes, an address and a length, and four of them would lie past the
    // end.
    EXPECT_EQ(call("write_from", {i32(memory - 4), i32(1)}), efault); // iovec past the end
    // 0x20000000 iovecs of eight bytes are 2^32 bytes, which is 0 in 32 bits, so the array's size
    // must be worked out in more.
    EXPECT_EQ(call("write_from", {i32(16), i32(0x20000000)}), efault);
    EXPECT_EQ(call("random_into", {i32(memory - 8), i32(16)}), efault);
    // Sixteen bytes that end exactly at the end of memory are accepted, unlike the call before,
    // which goes eight too far.
    EXPECT_EQ(call("random_into", {i32(memory - 16), i32(16)}), 0);
    // The module closes its descriptor 2 and then writes to it.
    EXPECT_EQ(call("write_closed"), ebadf);

    // An iovec whose buffer lies outside memory.
    auto *iov = static_cast<uint32_t *>(wasm_runtime_addr_app_to_native(instance, 1024, 8));
    ASSERT_NE(iov, nullptr);
    // The iovec itself lies inside memory, but the buffer starts two bytes before the end and
    // claims four.
    iov[0] = static_cast<uint32_t>(memory - 2);
    iov[1] = 4;
    EXPECT_EQ(call("write_from", {i32(1024), i32(1)}), efault);

    // A good iovec before a bad one: nothing is written, so a libc that retries after the
    // error does not print the good part twice.
    auto *pair = static_cast<uint32_t *>(wasm_runtime_addr_app_to_native(instance, 1024, 20));
    ASSERT_NE(pair, nullptr);
    std::memcpy(pair + 4, "abc", 3);
    pair[0] = 1024 + 16;
    pair[1] = 3;
    pair[2] = static_cast<uint32_t>(memory - 2);
    pair[3] = 4;
    captured_output output;
    EXPECT_EQ(call("write_from", {i32(1024), i32(2)}), efault);
    // The empty output shows that all iovecs were checked before the first was written.
    EXPECT_EQ(output.text(1), "");
}

} // namespace
