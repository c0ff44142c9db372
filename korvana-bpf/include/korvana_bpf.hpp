// One BPF program of a package, from opening its package to stopping it.
#ifndef KORVANA_BPF_HPP
#define KORVANA_BPF_HPP

#include "export_events.hpp"
#include "korvana_meta.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct bpf_object;
struct bpf_map;
struct bpf_program;
struct bpf_link;
struct bpf_object_skeleton;
struct ring_buffer;
struct perf_buffer;
struct btf;

namespace korvana {

class event_channel_backend;

enum program_state : std::int32_t {
    INIT = 0,
    RUNNING = 1,
    STOPPED = 2,
    INVALID = 3,
};

// Decodes base64 text: bytes outside the alphabet are skipped, and the first block holding
// "=" ends the data. Text that does not decode gives no bytes.
std::vector<unsigned char> base64_decode(std::string_view text);

// Where one variable lies in its data section, from the section's BTF DATASEC entry.
struct section_data_btf_type {
    std::uint32_t type_id = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
};

class bpf_skeleton {
public:
    // Receives (context, text) for every output line; empty means standard output.
    using export_event_handler = std::function<void(void *, const char *)>;

    bpf_skeleton();
    ~bpf_skeleton();
    bpf_skeleton(const bpf_skeleton &) = delete;
    bpf_skeleton &operator=(const bpf_skeleton &) = delete;

    // Opens a package text ("bpf_object", "bpf_object_size", "meta"). 0, or -1 after a message;
    // refused (-1) while a wait runs on the program.
    int open_from_json_config(const std::string &package_text) noexcept;
    // The same from a package document that the caller has parsed already, so that the large
    // "bpf_object" text is parsed once on the way in.
    int open_from_json_document(const nlohmann::json &package) noexcept;
    // Opens from a meta text and the uncompressed object bytes. 0, or -1 after a message;
    // refused (-1) while a wait runs on the program.
    int open_from_json_config(const std::string &meta_text,
                              std::vector<unsigned char> object_bytes) noexcept;

    const std::string &get_program_name() const noexcept { return meta.bpf_skel.obj_name; }
    struct btf *get_btf_data();

    // Builds the libbpf skeleton, writes the variables' values, loads and attaches; a failure
    // releases the object with every program attached so far. Refused (-1) while a wait runs
    // on the program.
    int load_and_attach() noexcept;

    // Waits on the running program until destroy() or a failure; events go to the handler
    // (standard output when it is empty). Refused (-1) while another wait runs on the program.
    int wait_and_poll_to_handler(export_format_type format, export_event_handler handler,
                                 void *context) noexcept;
    int wait_and_poll() noexcept;

    // Stops a running program; returns once its wait has ended. Does nothing in other states.
    // Called from the wait's own output handler, it only asks the wait to end after the current
    // record.
    void destroy();
    // Asks the wait of a running program to end, without waiting for it; destroy() still
    // follows. Lets one thread stop several programs whose waits are nested in each other.
    void request_stop() noexcept;

    // The descriptor of the map, else of the program, of that name; -1 when there is none.
    int get_fd(const char *name) const;

    void handler_export_events(const char *event, std::size_t size) const;

private:
    struct skeleton_deleter {
        void operator()(bpf_object_skeleton *skeleton) const;
    };
    struct ring_buffer_deleter {
        void operator()(ring_buffer *buffer) const;
    };
    struct perf_buffer_deleter {
        void operator()(perf_buffer *buffer) const;
    };

    // Holds `mutex` for an operation that frees what a wait uses; not owning (after a message)
    // while a wait runs.
    std::unique_lock<std::mutex> lock_unless_waiting(const char *operation);
    int open_locked(const nlohmann::json &meta_document, std::vector<unsigned char> object_bytes);
    int open_document_locked(const nlohmann::json &package);
    int load_and_attach_prog();
    int create_prog_skeleton();
    void release_prog_skeleton();

    // Writes the variables' values into ".rodata" and ".bss": 0, or -1 (after a message for
    // each) when a value that a variable carries could not be written.
    int load_section_data();
    bool load_section_data_to_buffer(const data_section_meta &section, unsigned char *buffer);
    // Bytes that libbpf mapped behind `memory` for the section's own map; 0 after a message
    // when the map that the ident chose is not the section's.
    std::size_t section_mapping_size(const data_section_meta &section,
                                     const unsigned char *memory) const;

    int enter_wait_and_poll();

    // The export channel and its wait loops (korvana_bpf_channels.cpp).
    int check_export_maps();
    // Sets the exporter up for the export types: 0, or -1 after a message.
    int create_export_format();
    int wait_and_poll_from_rb(std::size_t id);
    int wait_and_poll_from_perf_event_array(std::size_t id);
    // The one loop of the ring and perf buffer channels, until a stop or a failure.
    int poll_event_channel(event_channel_backend &backend);
    int wait_and_sample_map(std::size_t id);
    int export_kv_map(struct bpf_map *map, std::vector<char> &key_buffer,
                      std::vector<char> &value_buffer, const map_sample_meta &sample);
    int wait_for_no_export_program();
    int poll_timeout() const;
    // Sleeps up to the given time; a stop request ends the pause early.
    void pause_unless_stopped(std::uint64_t milliseconds);
    // Waits up to `timeout` ms until `buffer_fd` (a libbpf buffer's epoll descriptor) has
    // records: 1 when it has, 0 on a time-out or a stop request, else minus errno.
    int wait_for_records(int buffer_fd, int timeout);
    void rethrow_callback_error();
    // Hands one record to the exporter from a libbpf callback; false when the exporter raised
    // an error, which is kept in `callback_error`.
    bool export_record(const void *data, std::size_t size) noexcept;

    // libbpf callbacks; the context is the program object.
    static int handle_print_ringbuf_event(void *context, void *data, std::size_t size);
    static void handle_event(void *context, int cpu, void *data, unsigned int size);
    static void handle_lost_events(void *context, int cpu, unsigned long long count);

    std::atomic<std::int32_t> state{INVALID};
    std::mutex mutex;
    std::atomic<bool> exiting{false};
    // Set by a wait from before it stores its handler until it returns; one wait at a time.
    std::atomic<bool> wait_claimed{false};
    // The thread that runs the wait while it holds `mutex`; none otherwise.
    std::atomic<std::thread::id> waiting_thread{};
    // A stop asked for by the wait's own output handler; only that one cuts a map dump short.
    // Read and written on the waiting thread alone.
    bool stop_from_handler = false;
    // An eventfd that a stop signals, so a poll of the ring or perf buffer wakes at once
    // whatever the package's poll time-out; -1 when none could be made.
    int stop_event_fd = -1;
    korvana_object_meta meta;
    event_exporter exporter;
    struct bpf_object *obj = nullptr;
    std::vector<unsigned char> object_buffer;
    std::vector<struct bpf_map *> map_handles;
    std::vector<struct bpf_program *> prog_handles;
    std::vector<struct bpf_link *> link_handles;
    unsigned char *bss_data = nullptr;
    unsigned char *rodata_data = nullptr;
    std::unique_ptr<bpf_object_skeleton, skeleton_deleter> skeleton;
    std::unique_ptr<ring_buffer, ring_buffer_deleter> ring_buffer_ptr;
    std::unique_ptr<perf_buffer, perf_buffer_deleter> perf_buffer_ptr;

    // Lets destroy() cut a sampling or idle pause short; the wait holds `mutex` meanwhile.
    std::mutex pause_mutex;
    std::condition_variable pause_condition;
    // An error raised by the exporter inside a libbpf callback, carried out of libbpf's C
    // frames and raised again once the poll has returned.
    std::exception_ptr callback_error;
    // Bytes of ring buffer that the current batch of records took, headers included.
    std::size_t ring_batch_bytes = 0;
};

} // namespace korvana

#endif
