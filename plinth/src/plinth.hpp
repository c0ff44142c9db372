// The WebAssembly host: runs one module and lets it create, load and poll BPF programs through
// the host functions "env".create_bpf, run_bpf and wait_and_poll_bpf, handing every event back
// into the module's process_event as JSON text.
#ifndef PLINTH_HPP
#define PLINTH_HPP

#include "korvana_bpf.hpp"
#include "wasm_runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Receives (context, event text) after the module has seen an event.
using plinth_event_handler = void (*)(void *context, const char *event);

// What the host functions and the event callback see of the host object.
class plinth_program_base {
public:
    virtual ~plinth_program_base() = default;

    virtual int create_bpf_program(char *package_text) = 0;
    virtual int run_bpf_program(int id) = 0;
    virtual int wait_and_poll_bpf_program(int id) = 0;
    virtual int start(std::vector<char> &module_bytes, const std::string &json_env) = 0;
    virtual void process_event(const char *event) = 0;
    virtual void register_event_handler(plinth_event_handler handler, void *context) = 0;
};

// One module's run. Everything but stop_programs() and end_run() happens on the thread that
// calls start().
// The runtime is process-wide: at most one object is started at a time, and every object's
// destructor shuts the runtime down. The object holds the runtime's 4 MiB pool: keep it on the
// heap.
class plinth_program : public plinth_program_base {
public:
    // Provided, not defaulted: value-initialising the object (make_unique does) would first
    // zero all of it, the 4 MiB pool too, which the runtime only accounts against: 4 MiB of
    // resident memory and a millisecond of page faults for nothing.
    plinth_program() {}
    ~plinth_program() override;
    plinth_program(const plinth_program &) = delete;
    plinth_program &operator=(const plinth_program &) = delete;

    // Runs the module's bpf_main with the argument text; its result, or -1 after a message on
    // standard output. The bytes must stay alive and untouched until the object is destroyed.
    int start(std::vector<char> &module_bytes, const std::string &json_env) override;
    int init_wasm_functions();
    int call_wasm_init(const std::string &json_env);

    int create_bpf_program(char *package_text) override;
    int run_bpf_program(int id) override;
    int wait_and_poll_bpf_program(int id) override;
    void process_event(const char *event) override;
    void register_event_handler(plinth_event_handler handler, void *context) override;
    // The module's process_event alone: 0 without one, its result, or -1 when the call fails.
    int call_wasm_process_event(const char *event);

    // Asks every program that the module created to stop, and refuses new ones: waits in
    // progress end, so bpf_main can return. Called from another thread than start()'s; returns
    // once each running program's wait has ended.
    void stop_programs();
    // Ends the run, from another thread than start()'s: asks every program to stop, so that
    // waits return to the module, gives the module `grace` to return from bpf_main by itself
    // (to finish its work), then ends its code (loops, sleeps, writes) and waits for the
    // programs' waits to end. A run that a stop ended is no failure.
    void end_run(std::chrono::milliseconds grace);
    // The module's argv[0] as WASI shows it: the program's location. Set before start().
    void set_module_name(std::string name) { module_name = std::move(name); }
    // True when the host could not start the module, bpf_main failed (a trap, exit() with a
    // status other than 0), the module trapped in process_event, or standard output could not
    // be written (by the module or the host); false when bpf_main returned or ended itself with
    // exit(0).
    bool failed() const noexcept {
        return (!bpf_main_returned && !ended_by_stop) || module_trapped || output_failed;
    }

private:
    // Asks every program to stop and refuses new ones; the programs asked.
    std::vector<korvana::bpf_skeleton *> request_program_stops();
    // The program of an id: nullopt for an id with none, null for an id whose open failed. The
    // map is shared with stop_programs().
    std::optional<korvana::bpf_skeleton *> find_program(int id);
    // One line of the host's on standard output.
    static void host_line(const std::string &line);
    // Copies an event's text into the event buffer (cut to its size, which is said once for
    // each program); the number of text bytes copied.
    std::uint32_t copy_event(const char *event);
    // Asks the waits in progress on this thread to end.
    void end_waits();
    // Notices a write on standard output that failed, the module's or one of the host's own
    // lines: the waits end, and so does the run, as a failure.
    void check_output();
    // Native addresses of the two buffers, taken again before each use: linear memory can
    // move whenever the module runs.
    char *refresh_event_buffer();
    char *refresh_json_env_buffer();

    // What a module can make the host hold is bounded: every create_bpf call (a failed one
    // too) takes one of these ids.
    static constexpr std::size_t max_programs = 64;

    // Null for an id whose open failed: the id stays used up, and nothing else is kept.
    std::map<int, std::unique_ptr<korvana::bpf_skeleton>> bpf_programs;
    wasm_module_t wasm_module = nullptr;
    wasm_module_inst_t wasm_module_inst = nullptr;
    wasm_exec_env_t exec_env = nullptr;
    std::uint32_t wasm_buffer_size = 0;
    std::uint32_t stack_size = 131072;
    std::uint32_t heap_size = 2097152;
    wasm_function_inst_t process_event_func = nullptr;
    wasm_function_inst_t bpf_main_func = nullptr;
    wasm_val_t call_results[1] = {};
    alignas(16) unsigned char runtime_pool[4 * 1024 * 1024];
    unsigned char *wasm_buffer = nullptr;
    char error_buf[128] = {};
    void *event_handler_ctx = nullptr;
    plinth_event_handler event_handler = nullptr;
    // Modules receive it as an opaque first argument of process_event.
    std::int32_t process_event_ctx = 0;
    char *json_env_buffer = nullptr;
    std::uint32_t json_env_offset = 0;
    char *event_buffer = nullptr;
    std::uint32_t event_offset = 0;
    std::uint32_t json_env_buffer_size = 1048576;
    std::uint32_t event_buffer_size = 4096;

    std::string module_name = "module";
    // Why process_event is not called (its type is not the host's), or empty.
    std::string process_event_mismatch;
    std::mutex programs_mutex;
    std::atomic<bool> stop_requested{false};
    bool bpf_main_returned = false;
    // process_event trapped, leaving the module's state (its C stack pointer among it) as the
    // trap left it: the module is not called again, and its run ends.
    bool module_trapped = false;
    // The module ended itself with exit(): the runtime takes no more calls of it.
    bool module_exited = false;
    // A write on standard output failed: the run ends, as a failure.
    bool output_failed = false;
    // end_run() ended the module's code (set before the runtime's stop).
    std::atomic<bool> runtime_stopped{false};
    // The module's run ended because of that stop, or a stop came before it began.
    bool ended_by_stop = false;
    // Lets end_run() wait for start() to return.
    std::mutex run_mutex;
    std::condition_variable run_returned;
    bool start_returned = false;
    // Programs whose wait is in progress on this thread; a wait on one of them from inside its
    // own events would take its lock twice.
    std::vector<int> polling_ids;
    // The programs (-1: events not from a wait) of which a cut event was reported.
    std::vector<int> cut_event_programs;
};

// The output handler of every wait: the context is the host object.
void handle_korvana_event(void *context, const char *event);

#endif
