#include "plinth.hpp"
#include "streams.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

// The errno of the first of the host's own lines that could not be written; 0 while none.
int host_output_error = 0;

// The host's lines share standard output with the module's own prints and are written the way
// the runtime writes those, in order with them: a line waits for room on a full pipe, but never
// past the runtime's stop, which a reader that does not read would otherwise hold up for ever.
// A line the stop cuts short is no failure of standard output.
void host_message(std::string_view line) {
    std::string text(line);
    text += '\n';
    int error = wasm_runtime_write_host_output(STDOUT_FILENO, text.data(), text.size());
    if (error > 0 && host_output_error == 0)
        host_output_error = error;
}

void host_message(std::string_view prefix, const char *reason) {
    std::string line(prefix);
    line += reason ? reason : "";
    host_message(line);
}

// The host object; null, after a message, where the layer calls the module on its own outside
// the run: before it (the start function, _initialize and its C constructors) and after it (the
// module's free of the host's buffers while the host object is destroyed).
plinth_program_base *host_of(wasm_exec_env_t exec_env, std::string_view function) {
    auto *host = static_cast<plinth_program_base *>(wasm_runtime_get_user_data(exec_env));
    if (!host)
        host_message(std::string(function) + " refused: called outside the module's run");
    return host;
}

// As large as a download may be (curl's --max-filesize for the front end), far above any package.
constexpr std::size_t max_package_text = 256u << 20;

// Host functions are called from the engine's C frames, through exactly the types their
// signatures give: nothing may unwind through them.
int32_t create_bpf(wasm_exec_env_t exec_env, void *text, uint32_t length) {
    try {
        plinth_program_base *host = host_of(exec_env, "create_bpf");
        if (!host)
            return -1;
        // The runtime has checked [text, text + length); nothing past it is read, and a text
        // above the limit is refused before it is copied.
        const char *begin = static_cast<const char *>(text);
        std::size_t text_length =
            strnlen(begin, std::min<std::size_t>(length, max_package_text + 1));
        if (text_length > max_package_text) {
            host_message("create_bpf refused: a package text may have at most " +
                         std::to_string(max_package_text) + " bytes");
            return -1;
        }
        std::string package(begin, text_length);
        return host->create_bpf_program(package.data());
    } catch (const std::exception &error) {
        host_message("create_bpf failed: ", error.what());
        return -1;
    }
}

int32_t run_bpf(wasm_exec_env_t exec_env, int32_t id) {
    try {
        plinth_program_base *host = host_of(exec_env, "run_bpf");
        return host ? host->run_bpf_program(id) : -1;
    } catch (const std::exception &error) {
        host_message("run_bpf failed: ", error.what());
        return -1;
    }
}

int32_t wait_and_poll_bpf(wasm_exec_env_t exec_env, int32_t id) {
    try {
        plinth_program_base *host = host_of(exec_env, "wait_and_poll_bpf");
        return host ? host->wait_and_poll_bpf_program(id) : -1;
    } catch (const std::exception &error) {
        host_message("wait_and_poll_bpf failed: ", error.what());
        return -1;
    }
}

// Kept sorted by name: the runtime may sort it in place when it registers it.
NativeSymbol native_symbols[] = {
    {"create_bpf", reinterpret_cast<void *>(create_bpf), "(*~)i", nullptr},
    {"run_bpf", reinterpret_cast<void *>(run_bpf), "(i)i", nullptr},
    {"wait_and_poll_bpf", reinterpret_cast<void *>(wait_and_poll_bpf), "(i)i", nullptr},
};

// Zeroes [begin, end) without writing the pages that are zero already: the buffer is mostly
// fresh pages of linear memory, which reading leaves unallocated and writing would not (the
// argument buffer is 1 MiB, a millisecond of page faults at start-up).
void zero_fill(char *begin, char *end) {
    constexpr std::uintptr_t page = 4096;
    while (begin < end) {
        auto next_page = (reinterpret_cast<std::uintptr_t>(begin) / page + 1) * page;
        char *stop = reinterpret_cast<std::uintptr_t>(end) < next_page
                         ? end
                         : reinterpret_cast<char *>(next_page);
        std::size_t size = static_cast<std::size_t>(stop - begin);
        if (begin[0] != 0 || std::memcmp(begin, begin + 1, size - 1) != 0)
            std::memset(begin, 0, size);
        begin = stop;
    }
}

// Copies text into a buffer of `size` bytes: at most size - 1 of them, zeros up to the end.
std::uint32_t copy_text(char *buffer, std::uint32_t size, const char *text) {
    std::size_t length = strnlen(text, size - 1);
    std::memcpy(buffer, text, length);
    std::memset(buffer + length, 0, size - length);
    return static_cast<std::uint32_t>(length);
}

// "(i32, i32) -> (i64)", for messages.
std::string type_text(wasm_function_inst_t function, wasm_module_inst_t instance) {
    auto list = [](std::vector<wasm_valkind_t> kinds) {
        static const char *const names[] = {"i32", "i64", "f32", "f64"};
        std::string text = "(";
        for (std::size_t i = 0; i < kinds.size(); ++i)
            text += std::string(i ? ", " : "") + (kinds[i] < 4 ? names[kinds[i]] : "other");
        return text + ")";
    };
    std::vector<wasm_valkind_t> params(wasm_func_get_param_count(function, instance));
    std::vector<wasm_valkind_t> results(wasm_func_get_result_count(function, instance));
    wasm_func_get_param_types(function, instance, params.data());
    wasm_func_get_result_types(function, instance, results.data());
    return list(params) + " -> " + list(results);
}

// The host calls bpf_main and process_event with i32 arguments only and takes one i32 back; a
// function of another type is not called, as the runtime refuses wrong arguments itself.
std::string host_type(std::uint32_t parameters) {
    std::string text = "(i32";
    for (std::uint32_t i = 1; i < parameters; ++i)
        text += ", i32";
    return text + ") -> (i32)";
}

// The failure text of a call of `function` as `name` when its type is not the host's, else empty.
std::string type_mismatch(const char *name, wasm_function_inst_t function,
                          wasm_module_inst_t instance, std::uint32_t parameters) {
    std::string expected = host_type(parameters);
    std::string actual = type_text(function, instance);
    if (actual == expected)
        return {};
    return std::string("Exception: ") + name + " has type " + actual + "; the host calls it as " +
           expected;
}

// Blocks SIGINT on the calling thread while the module runs: the engine starts its helper
// threads meanwhile, and they inherit the mask, so Ctrl-C stays with the thread that handles
// it. The caller's own mask comes back afterwards.
class interrupt_blocked {
public:
    interrupt_blocked() {
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
    }
    ~interrupt_blocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    interrupt_blocked(const interrupt_blocked &) = delete;
    interrupt_blocked &operator=(const interrupt_blocked &) = delete;

private:
    sigset_t previous;
};

} // namespace

void handle_korvana_event(void *context, const char *event) {
    static_cast<plinth_program_base *>(context)->process_event(event);
}

plinth_program::~plinth_program() {
    if (exec_env) {
        // The module's free below must not reach an object that is being destroyed.
        wasm_runtime_set_user_data(exec_env, nullptr);
        wasm_runtime_destroy_exec_env(exec_env);
    }
    if (wasm_module_inst) {
        // A module that trapped, ended itself or was ended is not called again: its buffers
        // go with its memory.
        if (!module_trapped && !module_exited && !runtime_stopped) {
            if (json_env_offset != 0)
                wasm_runtime_module_free(wasm_module_inst, json_env_offset);
            if (event_offset != 0)
                wasm_runtime_module_free(wasm_module_inst, event_offset);
        }
        wasm_runtime_deinstantiate(wasm_module_inst);
    }
    if (wasm_module)
        wasm_runtime_unload(wasm_module);
    wasm_runtime_destroy();
    // bpf_programs goes last, as the first member: each program is stopped, then released.
}

int plinth_program::start(std::vector<char> &module_bytes, const std::string &json_env) {
    interrupt_blocked blocked;
    struct mark_returned {
        plinth_program &host;
        ~mark_returned() {
            std::lock_guard guard(host.run_mutex);
            host.start_returned = true;
            host.run_returned.notify_all();
        }
    } returned{*this};

    RuntimeInitArgs init_args;
    std::memset(&init_args, 0, sizeof(init_args));
    init_args.mem_alloc_type = Alloc_With_Pool;
    init_args.mem_alloc_option.pool.heap_buf = runtime_pool;
    init_args.mem_alloc_option.pool.heap_size = sizeof(runtime_pool);
    init_args.native_module_name = "env";
    init_args.native_symbols = native_symbols;
    init_args.n_native_symbols = sizeof(native_symbols) / sizeof(native_symbols[0]);
    if (!wasm_runtime_full_init(&init_args)) {
        host_message("Init runtime environment failed.");
        return -1;
    }
    // The runtime starts without a stop: one that came before it is seen here.
    if (stop_requested) {
        ended_by_stop = true;
        return -1;
    }

    wasm_buffer = reinterpret_cast<unsigned char *>(module_bytes.data());
    wasm_buffer_size =
        static_cast<std::uint32_t>(std::min<std::size_t>(module_bytes.size(), UINT32_MAX));
    if (module_bytes.empty()) {
        host_message("Open wasm app file failed.");
        return -1;
    }
    wasm_module = wasm_runtime_load(wasm_buffer, wasm_buffer_size, error_buf, sizeof(error_buf));
    if (!wasm_module) {
        host_message("Load wasm module failed. error: ", error_buf);
        return -1;
    }
    wasm_runtime_set_wasi_program_name(wasm_module, module_name.c_str());
    wasm_module_inst =
        wasm_runtime_instantiate(wasm_module, stack_size, heap_size, error_buf, sizeof(error_buf));
    if (!wasm_module_inst) {
        host_message("Instantiate wasm module failed. error: ", error_buf);
        return -1;
    }
    exec_env = wasm_runtime_create_exec_env(wasm_module_inst, stack_size);
    if (!exec_env) {
        host_message("Create wasm execution environment failed.");
        return -1;
    }
    wasm_runtime_set_user_data(exec_env, static_cast<plinth_program_base *>(this));
    if (init_wasm_functions() < 0) {
        host_message("Init wasm functions failed.");
        return -1;
    }
    int result = call_wasm_init(json_env);
    check_output();
    return result;
}

int plinth_program::init_wasm_functions() {
    void *native = nullptr;
    json_env_offset = wasm_runtime_module_malloc(wasm_module_inst, json_env_buffer_size, &native);
    json_env_buffer = static_cast<char *>(native);
    if (json_env_offset == 0) {
        host_message("Allocate memory failed.");
        return -1;
    }
    bpf_main_func = wasm_runtime_lookup_function(wasm_module_inst, "bpf_main", nullptr);
    if (!bpf_main_func) {
        host_message("The wasm function main wasm function is not found. Use default main "
                     "function instead.");
        return -1;
    }
    event_offset = wasm_runtime_module_malloc(wasm_module_inst, event_buffer_size, &native);
    event_buffer = static_cast<char *>(native);
    if (event_offset == 0) {
        host_message("Allocate memory failed.");
        return -1;
    }
    process_event_func = wasm_runtime_lookup_function(wasm_module_inst, "process_event", nullptr);
    if (!process_event_func)
        host_message("The wasm function process_event wasm function is not found.  Use default "
                     "process function instead.");
    else
        process_event_mismatch =
            type_mismatch("process_event", process_event_func, wasm_module_inst, 3);
    return 0;
}

char *plinth_program::refresh_json_env_buffer() {
    json_env_buffer = static_cast<char *>(
        wasm_runtime_addr_app_to_native(wasm_module_inst, json_env_offset, json_env_buffer_size));
    return json_env_buffer;
}

char *plinth_program::refresh_event_buffer() {
    event_buffer = static_cast<char *>(
        wasm_runtime_addr_app_to_native(wasm_module_inst, event_offset, event_buffer_size));
    return event_buffer;
}

int plinth_program::call_wasm_init(const std::string &json_env) {
    // The module's allocator may have grown memory since the buffer was handed out.
    if (!refresh_json_env_buffer()) {
        host_message("Allocate memory failed.");
        return -1;
    }
    // The text may hold zero bytes of its own; copy its bytes, not a C string.
    std::uint32_t length = static_cast<std::uint32_t>(
        std::min<std::size_t>(json_env.size(), json_env_buffer_size - 1));
    std::memcpy(json_env_buffer, json_env.data(), length);
    zero_fill(json_env_buffer + length, json_env_buffer + json_env_buffer_size);
    // A cut text is no JSON array any more: the module would find out by itself, without a word.
    if (json_env.size() > length)
        host_message("the argument text has " + std::to_string(json_env.size()) +
                     " bytes: bpf_main receives its first " + std::to_string(length));

    if (std::string mismatch = type_mismatch("bpf_main", bpf_main_func, wasm_module_inst, 2);
        !mismatch.empty()) {
        host_message("call wasm function init failed. error: ", mismatch.c_str());
        return -1;
    }
    wasm_val_t arguments[2];
    arguments[0].kind = WASM_I32;
    arguments[0].of.i32 = static_cast<std::int32_t>(json_env_offset);
    arguments[1].kind = WASM_I32;
    arguments[1].of.i32 = static_cast<std::int32_t>(length);
    if (wasm_runtime_call_wasm_a(exec_env, bpf_main_func, 1, call_results, 2, arguments)) {
        bpf_main_returned = true;
        return call_results[0].of.i32;
    }
    const char *exception = wasm_runtime_get_exception(wasm_module_inst);
    if (exception && std::strncmp(exception, "Exception: env.exit(", 20) == 0)
        module_exited = true;
    if (exception && std::strcmp(exception, "Exception: env.exit(0)") == 0) {
        bpf_main_returned = true;
        return 0;
    }
    if (runtime_stopped && exception && std::strcmp(exception, "Exception: terminated") == 0) {
        ended_by_stop = true;
        host_message("bpf_main did not return after the stop: the module's code was ended");
        return -1;
    }
    host_message("call wasm function init failed. error: ", exception);
    return -1;
}

int plinth_program::call_wasm_process_event(const char *event) {
    if (!process_event_func)
        return 0;
    if (module_trapped || module_exited)
        return -1;
    if (!process_event_mismatch.empty()) {
        host_message("call wasm function process_event failed. error: ",
                     process_event_mismatch.c_str());
        return -1;
    }
    if (!refresh_event_buffer())
        return -1;
    std::uint32_t length = copy_event(event);

    wasm_val_t arguments[3];
    arguments[0].kind = WASM_I32;
    arguments[0].of.i32 = process_event_ctx;
    arguments[1].kind = WASM_I32;
    arguments[1].of.i32 = static_cast<std::int32_t>(event_offset);
    arguments[2].kind = WASM_I32;
    arguments[2].of.i32 = static_cast<std::int32_t>(length);
    if (!wasm_runtime_call_wasm_a(exec_env, process_event_func, 1, call_results, 3, arguments)) {
        // The stop ended the module's code: the waits are ending already.
        if (runtime_stopped)
            return -1;
        const char *exception = wasm_runtime_get_exception(wasm_module_inst);
        host_message("call wasm function process_event failed. error: ", exception);
        // A module that ended itself with exit() takes no more calls, and one that trapped
        // gets none: end the waits it is in, so that bpf_main's call ends too.
        if (exception && std::strncmp(exception, "Exception: env.exit(", 20) == 0)
            module_exited = true;
        else
            module_trapped = true;
        end_waits();
        return -1;
    }
    check_output();
    return call_results[0].of.i32;
}

void plinth_program::end_waits() {
    for (int id : polling_ids)
        if (std::optional<korvana::bpf_skeleton *> program = find_program(id); program && *program)
            (*program)->request_stop();
}

void plinth_program::check_output() {
    if (output_failed)
        return;
    int error = wasm_module_inst ? wasm_runtime_get_stdout_error(wasm_module_inst) : 0;
    if (error == 0)
        error = host_output_error;
    if (error == 0)
        return;
    output_failed = true;
    korvana::report("cannot write to standard output: ", std::strerror(error));
    end_waits();
}

void plinth_program::process_event(const char *event) {
    if (call_wasm_process_event(event) < 0)
        return;
    if (!event_handler)
        return;
    if (!refresh_event_buffer())
        return;
    if (!process_event_func)
        copy_event(event);
    // The module may have overwritten the terminator while it rewrote the event.
    event_buffer[event_buffer_size - 1] = '\0';
    event_handler(event_handler_ctx, event_buffer);
}

std::uint32_t plinth_program::copy_event(const char *event) {
    std::uint32_t length = copy_text(event_buffer, event_buffer_size, event);
    if (event[length] == '\0')
        return length;
    // A cut event is no JSON object any more: say so, once for each program.
    int id = polling_ids.empty() ? -1 : polling_ids.back();
    if (std::find(cut_event_programs.begin(), cut_event_programs.end(), id) !=
        cut_event_programs.end())
        return length;
    cut_event_programs.push_back(id);
    std::string program = id < 0 ? "" : " of program " + std::to_string(id);
    host_message("an event" + program + " has " + std::to_string(std::strlen(event)) +
                 " bytes: process_event receives its first " + std::to_string(length) +
                 " (later cut events of its program go unreported)");
    return length;
}

void plinth_program::register_event_handler(plinth_event_handler handler, void *context) {
    event_handler = handler;
    event_handler_ctx = context;
}

void plinth_program::host_line(const std::string &line) {
    host_message(line);
}

std::optional<korvana::bpf_skeleton *> plinth_program::find_program(int id) {
    std::lock_guard guard(programs_mutex);
    auto found = bpf_programs.find(id);
    if (found == bpf_programs.end())
        return std::nullopt;
    return found->second.get();
}

int plinth_program::run_bpf_program(int id) {
    if (stop_requested)
        return -1;
    std::optional<korvana::bpf_skeleton *> found = find_program(id);
    if (!found)
        return -1;
    korvana::bpf_skeleton *program = *found;
    if (!program) {
        // As the program itself says when its open failed.
        korvana::report("invalid program state");
        return -1;
    }
    // The load reads the kernel's BTF, the run's peak of memory, and runs no module code: the
    // engine's code that the start-up mapped need not be resident meanwhile (31 MiB at the
    // benchmark's peak instead of 43 MiB). Letting it go takes 1.8 ms (reading the mappings,
    // dropping the pages), so a thread of its own does that beside the load.
    std::thread release;
    try {
        release = std::thread(wasm_runtime_release_engine_code);
    } catch (const std::system_error &) {
        wasm_runtime_release_engine_code();
    }
    int result = program->load_and_attach();
    if (release.joinable())
        release.join();
    // A stop that came during the load found the program not yet running and passed it by.
    if (stop_requested) {
        program->destroy();
        return -1;
    }
    return result;
}

int plinth_program::wait_and_poll_bpf_program(int id) {
    if (stop_requested)
        return -1;
    std::optional<korvana::bpf_skeleton *> found = find_program(id);
    if (!found)
        return -1;
    korvana::bpf_skeleton *program = *found;
    if (!program) {
        korvana::report("ebpf program is not running");
        return -1;
    }
    if (std::find(polling_ids.begin(), polling_ids.end(), id) != polling_ids.end()) {
        host_message("wait_and_poll_bpf(" + std::to_string(id) +
                     ") refused: that program's events are being delivered");
        return -1;
    }
    // Inside another program's event, this wait's events take the same buffer: the outer
    // event, as the module has it so far, goes back into it when the wait returns.
    std::string outer_event;
    if (!polling_ids.empty() && refresh_event_buffer())
        outer_event.assign(event_buffer, event_buffer_size);
    polling_ids.push_back(id);
    int result = program->wait_and_poll_to_handler(export_format_type::json, handle_korvana_event,
                                                   static_cast<plinth_program_base *>(this));
    polling_ids.pop_back();
    if (!outer_event.empty() && refresh_event_buffer())
        std::memcpy(event_buffer, outer_event.data(), event_buffer_size);
    // The module's call that waits ends as soon as this returns to it.
    check_output();
    if (module_trapped)
        wasm_runtime_set_exception(wasm_module_inst, "the run ends after a trap in process_event");
    else if (output_failed)
        wasm_runtime_set_exception(wasm_module_inst,
                                   "the run ends: standard output cannot be written");
    return result;
}

std::vector<korvana::bpf_skeleton *> plinth_program::request_program_stops() {
    std::vector<korvana::bpf_skeleton *> programs;
    {
        std::lock_guard guard(programs_mutex);
        stop_requested = true;
        for (auto &entry : bpf_programs)
            if (entry.second)
                programs.push_back(entry.second.get());
    }
    // Ask them all before waiting on any: a wait may be nested inside another's events, and
    // the outer one ends only after the inner one has.
    for (auto *program : programs)
        program->request_stop();
    return programs;
}

void plinth_program::stop_programs() {
    for (auto *program : request_program_stops())
        program->destroy();
}

void plinth_program::end_run(std::chrono::milliseconds grace) {
    std::vector<korvana::bpf_skeleton *> programs = request_program_stops();
    {
        // A wait ends only once the module returns from its events: the module's code may
        // have to be ended before any wait can be.
        std::unique_lock lock(run_mutex);
        if (!run_returned.wait_for(lock, grace, [this] { return start_returned; })) {
            runtime_stopped = true;
            wasm_runtime_stop();
        }
    }
    for (auto *program : programs)
        program->destroy();
}
