#include "korvana_bpf.hpp"
#include "streams.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

namespace korvana {

// What the two event channels' buffers do differently; poll_event_channel is the one loop
// that drives either.
class event_channel_backend {
public:
    virtual ~event_channel_backend() = default;
    // The descriptor that has input when records are ready.
    virtual int epoll_fd() const = 0;
    // Runs before each wait, once the lines of the last records are written.
    virtual void before_wait() {}
    // Reads what the wait found, given its result (1 when records are ready, 0, or minus
    // errno): the number of records read, 0, or minus errno.
    virtual int read_records(int ready) = 0;
    // Reports a wait or read that failed with `err`; the wait's result.
    virtual int report_failure(int err) const = 0;
};

namespace {

enum event_channel_type {
    ring_buffer_channel = 0,
    perf_event_channel = 1,
    sample_channel = 2,
    no_channel = 3,
};

// 64 MiB per CPU with 4 KiB pages; libbpf takes powers of two only, and multiplying a larger
// count by the page size wraps inside it.
constexpr std::uint64_t max_perf_buffer_pages = 16384;

constexpr std::int32_t default_poll_timeout_ms = 100;
constexpr std::int32_t max_poll_timeout_ms = 60'000;
constexpr std::uint64_t max_sample_interval_ms = 24ULL * 60 * 60 * 1000;
constexpr std::uint64_t no_export_pause_ms = 100;
// Records that come closer together than this are read in batches: a wake-up of the consumer
// costs the traced process and the consumer a few microseconds each, more than rendering one
// record does.
constexpr auto ring_batch_window = std::chrono::microseconds(200);
// A window's records may take at most this share of the ring, so that a rate many times as
// high still finds room while the consumer pauses.
constexpr std::size_t ring_batch_share = 16;
// Each ring buffer record's header, and the alignment of records.
constexpr std::size_t ring_record_header = 8;

bool is_per_cpu_map(enum bpf_map_type type) {
    switch (type) {
    case BPF_MAP_TYPE_PERCPU_HASH:
    case BPF_MAP_TYPE_PERCPU_ARRAY:
    case BPF_MAP_TYPE_LRU_PERCPU_HASH:
    case BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE:
        return true;
    default:
        return false;
    }
}

// While records come faster than one a window and a window's worth fills little of the ring,
// the loop pauses one window after each batch, its lines written, and reads what came
// meanwhile at one wake-up. Slower records are read as they come.
class ring_buffer_backend final : public event_channel_backend {
public:
    // `batch_bytes` is where handle_print_ringbuf_event adds up the ring space of each record.
    ring_buffer_backend(struct ring_buffer *buffer, std::size_t ring_bytes,
                        std::size_t &batch_bytes)
        : buffer(buffer), ring_bytes(ring_bytes), batch_bytes(batch_bytes) {}

    int epoll_fd() const override { return ring_buffer__epoll_fd(buffer); }

    void before_wait() override {
        if (pause_before_wait)
            std::this_thread::sleep_for(ring_batch_window);
        wait_started = std::chrono::steady_clock::now();
    }

    int read_records(int ready) override {
        auto slept = std::chrono::steady_clock::now() - wait_started;
        batch_bytes = 0;
        if (ready > 0)
            ready = ring_buffer__consume(buffer);
        // The callback cancels a read that meets a stop; the loop sees the stop itself.
        if (ready == -ECANCELED)
            ready = 0;
        pause_before_wait =
            ready > 0 && slept < ring_batch_window && batch_bytes < ring_bytes / ring_batch_share;
        return ready;
    }

    int report_failure(int err) const override {
        korvana_report_format("Error polling ring buffer: %d\n", err);
        return -1;
    }

private:
    struct ring_buffer *buffer;
    const std::size_t ring_bytes;
    std::size_t &batch_bytes;
    bool pause_before_wait = false;
    std::chrono::steady_clock::time_point wait_started;
};

// One consume reads the records of every CPU's buffer.
class perf_buffer_backend final : public event_channel_backend {
public:
    explicit perf_buffer_backend(struct perf_buffer *buffer) : buffer(buffer) {}

    int epoll_fd() const override { return perf_buffer__epoll_fd(buffer); }

    int read_records(int ready) override {
        return ready > 0 ? perf_buffer__consume(buffer) : ready;
    }

    int report_failure(int err) const override {
        korvana_report_format("error polling perf buffer: %s\n", std::strerror(-err));
        return err;
    }

private:
    struct perf_buffer *buffer;
};

} // namespace

int bpf_skeleton::check_export_maps() {
    event_channel_type chosen = no_channel;
    std::size_t id = 0;
    const auto &maps = meta.bpf_skel.maps;
    for (std::size_t i = 0; i < maps.size() && i < map_handles.size(); i++) {
        struct bpf_map *map = map_handles[i];
        if (!map)
            continue;
        event_channel_type candidate;
        if (maps[i].sample)
            candidate = sample_channel;
        else if (bpf_map__type(map) == BPF_MAP_TYPE_RINGBUF && !meta.export_types.empty())
            candidate = ring_buffer_channel;
        else if (bpf_map__type(map) == BPF_MAP_TYPE_PERF_EVENT_ARRAY && !meta.export_types.empty())
            candidate = perf_event_channel;
        else
            continue;
        if (chosen != no_channel)
            korvana::report("Warning: Multiple export maps found");
        chosen = candidate;
        id = i;
    }
    if (meta.debug_verbose)
        korvana::report("korvana-bpf: wait and poll events type ", static_cast<int>(chosen),
                        " on map id: ", id);
    switch (chosen) {
    case sample_channel:
        return wait_and_sample_map(id);
    case perf_event_channel:
        return wait_and_poll_from_perf_event_array(id);
    case ring_buffer_channel:
        return wait_and_poll_from_rb(id);
    case no_channel:
        break;
    }
    return wait_for_no_export_program();
}

int bpf_skeleton::poll_timeout() const {
    std::int32_t timeout = meta.poll_timeout_ms;
    if (timeout < 0) {
        korvana::report("poll_timeout_ms ", timeout, " is negative, using ",
                        default_poll_timeout_ms);
        return default_poll_timeout_ms;
    }
    if (timeout > max_poll_timeout_ms) {
        korvana::report("poll_timeout_ms ", timeout, " is too long, using ", max_poll_timeout_ms);
        return max_poll_timeout_ms;
    }
    return timeout;
}

void bpf_skeleton::pause_unless_stopped(std::uint64_t milliseconds) {
    std::unique_lock lock(pause_mutex);
    pause_condition.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return exiting.load(); });
}

int bpf_skeleton::wait_for_records(int buffer_fd, int timeout) {
    pollfd ready[2] = {{buffer_fd, POLLIN, 0}, {stop_event_fd, POLLIN, 0}};
    int count = ::poll(ready, stop_event_fd >= 0 ? 2 : 1, timeout);
    if (count < 0)
        return -errno;
    if (ready[1].revents & POLLIN) {
        // A wake-up left from an earlier stop is used up here; `exiting` tells a current one.
        std::uint64_t signalled;
        ssize_t ignored = ::read(stop_event_fd, &signalled, sizeof(signalled));
        (void)ignored;
    }
    return (ready[0].revents & POLLIN) ? 1 : 0;
}

void bpf_skeleton::rethrow_callback_error() {
    if (callback_error)
        std::rethrow_exception(std::exchange(callback_error, nullptr));
}

bool bpf_skeleton::export_record(const void *data, std::size_t size) noexcept {
    // Exceptions must not unwind through libbpf's C frames.
    try {
        handler_export_events(static_cast<const char *>(data), size);
        return true;
    } catch (...) {
        callback_error = std::current_exception();
        return false;
    }
}

int bpf_skeleton::handle_print_ringbuf_event(void *context, void *data, std::size_t size) {
    if (!context || !data) {
        korvana::report("empty ctx or events");
        return -1;
    }
    auto *self = static_cast<bpf_skeleton *>(context);
    // libbpf's poll goes on for as long as new records keep arriving: a stop must end it here.
    if (self->exiting.load(std::memory_order_relaxed))
        return -ECANCELED;
    self->ring_batch_bytes += (size + ring_record_header + 7) / 8 * 8;
    return self->export_record(data, size) ? 0 : -1;
}

void bpf_skeleton::handle_event(void *context, int cpu, void *data, unsigned int size) {
    (void)cpu;
    if (!context || !data) {
        korvana::report("empty ctx or events");
        return;
    }
    auto *self = static_cast<bpf_skeleton *>(context);
    // After an error, or a stop asked for by the output handler, the rest of the poll's
    // records are dropped.
    if (self->callback_error || self->exiting.load(std::memory_order_relaxed))
        return;
    self->export_record(data, size);
}

void bpf_skeleton::handle_lost_events(void *context, int cpu, unsigned long long count) {
    (void)context;
    korvana_report_format("Lost %llu events on CPU #%d!\n", count, cpu);
}

void bpf_skeleton::handler_export_events(const char *event, std::size_t size) const {
    exporter.handler_export_events(event, size);
}

int bpf_skeleton::create_export_format() {
    struct btf *btf_data = get_btf_data();
    if (exporter.check_and_create_export_format(meta.export_types, btf_data) < 0) {
        korvana::report("Failed to create print format");
        return -1;
    }
    return 0;
}

int bpf_skeleton::wait_and_poll_from_rb(std::size_t id) {
    if (create_export_format() != 0)
        return -1;
    struct ring_buffer *buffer =
        ring_buffer__new(bpf_map__fd(map_handles[id]), handle_print_ringbuf_event, this, nullptr);
    if (!buffer) {
        korvana_report_format("Failed to create ring buffer\n");
        return -1;
    }
    ring_buffer_ptr.reset(buffer);
    ring_buffer_backend backend(buffer, bpf_map__max_entries(map_handles[id]), ring_batch_bytes);
    return poll_event_channel(backend);
}

int bpf_skeleton::wait_and_poll_from_perf_event_array(std::size_t id) {
    if (create_export_format() != 0)
        return -1;
    struct perf_buffer *buffer = nullptr;
    std::uint64_t pages = meta.perf_buffer_pages;
    if (pages == 0 || (pages & (pages - 1)) != 0 || pages > max_perf_buffer_pages) {
        korvana::report("perf_buffer_pages ", pages, " is not a power of two from 1 to ",
                        max_perf_buffer_pages);
        errno = EINVAL;
    } else {
        buffer = perf_buffer__new(bpf_map__fd(map_handles[id]), pages, handle_event,
                                  handle_lost_events, this, nullptr);
    }
    if (!buffer) {
        int err = -errno;
        korvana_report_format("failed to open perf buffer: %d\n", err);
        return err;
    }
    perf_buffer_ptr.reset(buffer);
    perf_buffer_backend backend(buffer);
    return poll_event_channel(backend);
}

int bpf_skeleton::poll_event_channel(event_channel_backend &backend) {
    int timeout = poll_timeout();
    int epoll_fd = backend.epoll_fd();
    while (!exiting.load()) {
        exporter.flush_output();
        backend.before_wait();
        int err = backend.read_records(wait_for_records(epoll_fd, timeout));
        rethrow_callback_error();
        // A signal for another purpose (the WebAssembly engine sends its own to this thread)
        // must not end the tracing; a stop is seen through `exiting`.
        if (err == -EINTR)
            continue;
        if (err < 0)
            return backend.report_failure(err);
    }
    return 0;
}

int bpf_skeleton::wait_and_sample_map(std::size_t id) {
    struct btf *btf_data = get_btf_data();
    if (!btf_data)
        return -1;
    struct bpf_map *map = map_handles[id];
    const map_sample_meta &sample = *meta.bpf_skel.maps[id].sample;
    // The kernel writes whole keys and values as the map declares them, one value per
    // possible CPU for per-CPU maps, each rounded up to 8 bytes.
    std::size_t value_size = bpf_map__value_size(map);
    per_cpu_values per_cpu;
    if (is_per_cpu_map(bpf_map__type(map))) {
        int cpus = libbpf_num_possible_cpus();
        if (cpus <= 0) {
            korvana::report("failed to get the number of possible cpus: ", cpus);
            return -1;
        }
        per_cpu.cpus = static_cast<std::size_t>(cpus);
        per_cpu.stride = (value_size + 7) / 8 * 8;
        value_size = per_cpu.stride * per_cpu.cpus;
    }
    if (exporter.check_and_create_key_value_format(bpf_map__btf_key_type_id(map),
                                                   bpf_map__btf_value_type_id(map), sample,
                                                   meta.export_types, btf_data, per_cpu) < 0) {
        korvana::report("Failed to create print format");
        return -1;
    }
    std::vector<char> key_buffer(bpf_map__key_size(map), 0);
    std::vector<char> value_buffer(value_size, 0);

    std::uint64_t interval = sample.interval;
    if (interval > max_sample_interval_ms) {
        korvana::report("sample interval ", interval, " ms is too long, using ",
                        max_sample_interval_ms);
        interval = max_sample_interval_ms;
    }
    while (!exiting.load()) {
        exporter.flush_output();
        if (interval > 0)
            pause_unless_stopped(interval);
        if (export_kv_map(map, key_buffer, value_buffer, sample) != 0)
            return -1;
    }
    return 0;
}

int bpf_skeleton::export_kv_map(struct bpf_map *map, std::vector<char> &key_buffer,
                                std::vector<char> &value_buffer, const map_sample_meta &sample) {
    (void)sample;
    int fd = bpf_map__fd(map);
    // A null key asks for the first key whatever the key width; the kernel copies the
    // previous key in before it writes the next, so one buffer serves as both.
    const void *previous = nullptr;
    for (;;) {
        int err = bpf_map_get_next_key(fd, previous, key_buffer.data());
        if (err == -ENOENT)
            break;
        if (err < 0) {
            korvana_report_format("failed to walk map : %d\n", err);
            return -1;
        }
        err = bpf_map_lookup_elem(fd, key_buffer.data(), value_buffer.data());
        if (err == -ENOENT)
            break;
        if (err < 0) {
            korvana_report_format("failed to lookup map element : %d\n", err);
            return -1;
        }
        exporter.handler_sample_key_value(key_buffer, value_buffer);
        // Only the output handler's own stop ends the dump here; any other stop lets the cycle
        // hand over every entry before the map is emptied.
        if (stop_from_handler)
            break;
        previous = key_buffer.data();
    }
    // Deleting the first key until none is left empties the map for the next cycle.
    for (;;) {
        int err = bpf_map_get_next_key(fd, nullptr, key_buffer.data());
        if (err == -ENOENT)
            break;
        if (err < 0) {
            korvana_report_format("failed to walk map : %d\n", err);
            return -1;
        }
        err = bpf_map_delete_elem(fd, key_buffer.data());
        if (err < 0) {
            korvana_report_format("failed to cleanup map : %d\n", err);
            return -1;
        }
    }
    return 0;
}

int bpf_skeleton::wait_for_no_export_program() {
    korvana::report("Runing eBPF program...");
    while (!exiting.load())
        pause_unless_stopped(no_export_pause_ms);
    return 0;
}

} // namespace korvana
