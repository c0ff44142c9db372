#include "korvana_bpf.hpp"
#include "btf_limits.hpp"
#include "korvana_bpf.h"
#include "number_conversion.hpp"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace korvana {

using nlohmann::json;

namespace {

// Debug-level libbpf messages pass only on a thread that loaded a verbose package.
thread_local bool verbose_local = false;

int libbpf_print_fn(enum libbpf_print_level level, const char *format, va_list args) {
    if (level == LIBBPF_DEBUG && !verbose_local)
        return 0;
    return std::vfprintf(stderr, format, args);
}

// Both settings are process-wide and not thread-safe inside libbpf: set them once only.
void install_libbpf_settings() {
    static std::once_flag once;
    std::call_once(once, [] {
        libbpf_set_strict_mode(LIBBPF_STRICT_ALL);
        libbpf_set_print(libbpf_print_fn);
    });
}

// Deflate never inflates beyond 1032 bytes per compressed byte; a larger declared size is a
// lie that would only make us allocate for nothing.
constexpr std::uint64_t max_inflate_ratio = 1032;
// Far above any real BPF object (a few megabytes with all of its BTF), and what a package may
// make the runner allocate at most however well its stream compresses.
constexpr std::uint64_t max_bpf_object_size = 64ULL << 20;
constexpr std::size_t object_padding = 256;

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

// Each character's six bits; 0x80 for characters that are skipped. Padding reads as zero bits
// unless `with_padding` is false, when it is skipped too.
constexpr std::array<unsigned char, 256> make_base64_table(bool with_padding) {
    std::array<unsigned char, 256> table{};
    for (auto &entry : table)
        entry = 0x80;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char i = 0; i < 64; i++)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    if (with_padding)
        table[static_cast<unsigned char>('=')] = 0;
    return table;
}

constexpr auto base64_table = make_base64_table(true);
constexpr auto base64_digits = make_base64_table(false);

// "bpf_object_size" as an unsigned 64-bit number: negative integers wrap, fractions are cut;
// a boolean is refused although the JSON library would take it.
std::uint64_t read_object_size(const json &value) {
    if (value.is_boolean())
        throw json::type_error::create(302, "type must be number, but is boolean", &value);
    if (value.is_number_float())
        return float_to_uint64(value.get<double>());
    return value.get<std::uint64_t>();
}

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

} // namespace

std::vector<unsigned char> base64_decode(std::string_view text) {
    // Whole groups of four never make more than this; the result is cut to what was written.
    std::vector<unsigned char> out(text.size() / 4 * 3);
    unsigned char *next = out.data();
    unsigned char block[4];
    std::size_t filled = 0;
    std::size_t padding = 0;
    std::size_t count = 0; // characters of the alphabet and padding, all of the text
    const auto *at = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = at + text.size();
    while (at != end) {
        // Four digits in a row, the usual case, go straight through.
        if (filled == 0 && end - at >= 4) {
            unsigned d0 = base64_digits[at[0]], d1 = base64_digits[at[1]];
            unsigned d2 = base64_digits[at[2]], d3 = base64_digits[at[3]];
            if ((d0 | d1 | d2 | d3) < 64) {
                *next++ = static_cast<unsigned char>(d0 << 2 | d1 >> 4);
                *next++ = static_cast<unsigned char>(d1 << 4 | d2 >> 2);
                *next++ = static_cast<unsigned char>(d2 << 6 | d3);
                at += 4;
                count += 4;
                continue;
            }
        }
        unsigned char c = *at++;
        unsigned char entry = base64_table[c];
        if (entry == 0x80)
            continue;
        count++;
        padding += c == '=';
        block[filled++] = entry;
        if (filled < 4)
            continue;
        *next++ = static_cast<unsigned char>(block[0] << 2 | block[1] >> 4);
        *next++ = static_cast<unsigned char>(block[1] << 4 | block[2] >> 2);
        *next++ = static_cast<unsigned char>(block[2] << 6 | block[3]);
        filled = 0;
        if (padding == 0)
            continue;
        if (padding > 2)
            return {};
        next -= padding;
        // Decoding ends at the padded group; what follows still counts toward the whole.
        for (; at != end; at++)
            count += base64_table[*at] != 0x80;
        break;
    }
    if (count == 0 || count % 4 != 0)
        return {};
    out.resize(static_cast<std::size_t>(next - out.data()));
    return out;
}

void bpf_skeleton::skeleton_deleter::operator()(bpf_object_skeleton *s) const {
    bpf_object__destroy_skeleton(s);
}

void bpf_skeleton::ring_buffer_deleter::operator()(ring_buffer *buffer) const {
    ring_buffer__free(buffer);
}

void bpf_skeleton::perf_buffer_deleter::operator()(perf_buffer *buffer) const {
    perf_buffer__free(buffer);
}

bpf_skeleton::bpf_skeleton() : stop_event_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bpf_skeleton::~bpf_skeleton() {
    try {
        destroy();
    } catch (const std::exception &e) {
        std::cerr << "Exception: " << e.what() << std::endl;
    }
    // The buffers poll maps of the object: free them before the skeleton closes it.
    perf_buffer_ptr.reset();
    ring_buffer_ptr.reset();
    release_prog_skeleton();
    if (stop_event_fd >= 0)
        ::close(stop_event_fd);
}

std::unique_lock<std::mutex> bpf_skeleton::lock_unless_waiting(const char *operation) {
    std::unique_lock lock(mutex, std::defer_lock);
    // The wait's own thread (its output handler) must not try the lock that it holds.
    if (waiting_thread.load() != std::this_thread::get_id() && lock.try_lock())
        return lock;
    std::cerr << "cannot " << operation << " the program while a wait runs on it" << std::endl;
    return lock;
}

int bpf_skeleton::open_from_json_config(const std::string &package_text) noexcept {
    std::unique_lock<std::mutex> lock = lock_unless_waiting("open");
    if (!lock.owns_lock())
        return -1;
    json package;
    try {
        check_json_depth(package_text);
        package = json::parse(package_text);
    } catch (const std::exception &e) {
        std::cerr << "failed to parse json " << e.what() << std::endl;
        state.store(INVALID);
        return -1;
    }
    return open_document_locked(package);
}

int bpf_skeleton::open_from_json_document(const json &package) noexcept {
    std::unique_lock<std::mutex> lock = lock_unless_waiting("open");
    if (!lock.owns_lock())
        return -1;
    return open_document_locked(package);
}

int bpf_skeleton::open_document_locked(const json &package) {
    try {
        const json &encoded_value = package.at("bpf_object");
        if (!encoded_value.is_string())
            encoded_value.get<std::string>(); // raises the library's own type error
        const auto &encoded = encoded_value.get_ref<const std::string &>();
        std::uint64_t bpf_object_size = read_object_size(package.at("bpf_object_size"));
        const json &meta_document = package.at("meta");

        if (bpf_object_size > max_bpf_object_size) {
            std::cerr << "bpf_object_size " << bpf_object_size << " is more than the limit of "
                      << max_bpf_object_size << " bytes" << std::endl;
            return -1;
        }
        std::vector<unsigned char> compressed = base64_decode(encoded);
        if (!compressed.empty() && bpf_object_size > compressed.size() * max_inflate_ratio) {
            std::cerr << "bpf_object_size " << bpf_object_size << " is more than "
                      << compressed.size() << " compressed bytes can inflate to" << std::endl;
            return -1;
        }
        // Empty input cannot inflate at all; let zlib say so without a buffer for it.
        std::vector<unsigned char> buffer(
            compressed.empty() ? 0 : static_cast<std::size_t>(bpf_object_size) + object_padding, 0);
        unsigned char placeholder = 0;
        uLongf length = buffer.size();
        int err =
            uncompress(buffer.empty() ? &placeholder : buffer.data(), &length,
                       compressed.empty() ? &placeholder : compressed.data(), compressed.size());
        if (err != Z_OK) {
            std::cerr << "failed to uncompress bpf object: " << err << " size " << length
                      << " bpf_object_size: " << bpf_object_size << " " << compressed.size()
                      << std::endl;
            return -1;
        }
        // The declared size is the package's claim: keep what inflated and the zeros after it.
        if (length + object_padding < buffer.size()) {
            buffer.resize(length + object_padding);
            buffer.shrink_to_fit();
        }
        return open_locked(meta_document, std::move(buffer));
    } catch (const std::exception &e) {
        std::cerr << "failed to parse json " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "failed to parse json: unknown error" << std::endl;
    }
    state.store(INVALID);
    return -1;
}

int bpf_skeleton::open_from_json_config(const std::string &meta_text,
                                        std::vector<unsigned char> object_bytes) noexcept {
    std::unique_lock<std::mutex> lock = lock_unless_waiting("open");
    if (!lock.owns_lock())
        return -1;
    json meta_document;
    try {
        check_json_depth(meta_text);
        meta_document = json::parse(meta_text, nullptr, true, false);
    } catch (const std::exception &e) {
        std::cerr << "failed to parse json " << e.what() << std::endl;
        state.store(INVALID);
        return -1;
    }
    return open_locked(meta_document, std::move(object_bytes));
}

int bpf_skeleton::open_locked(const json &meta_document, std::vector<unsigned char> object_bytes) {
    state.store(INIT);
    try {
        meta.from_json_document(meta_document);
    } catch (const std::exception &e) {
        std::cerr << "failed to parse json " << e.what() << std::endl;
        state.store(INVALID);
        return -1;
    } catch (...) {
        std::cerr << "failed to parse json: unknown error" << std::endl;
        state.store(INVALID);
        return -1;
    }
    // libbpf trusts the object's BTF: crafted records would crash it at open, load or dump.
    if (std::string fault = check_object_btf(object_bytes.data(), object_bytes.size());
        !fault.empty()) {
        std::cerr << "invalid BTF in the BPF object: " << fault << std::endl;
        state.store(INVALID);
        return -1;
    }
    // An earlier skeleton was opened from the bytes about to be replaced.
    perf_buffer_ptr.reset();
    ring_buffer_ptr.reset();
    release_prog_skeleton();
    object_buffer = std::move(object_bytes);
    return 0;
}

struct btf *bpf_skeleton::get_btf_data() {
    struct btf *data = bpf_object__btf(obj);
    if (!data)
        std::cerr << "no BTF data load" << std::endl;
    return data;
}

int bpf_skeleton::load_and_attach() noexcept {
    std::unique_lock<std::mutex> lock = lock_unless_waiting("load");
    if (!lock.owns_lock())
        return -1;
    std::int32_t current = state.load();
    if (current == INVALID) {
        std::cerr << "invalid program state" << std::endl;
        return -1;
    }
    if (current == RUNNING)
        return 0;
    int result = -1;
    try {
        result = load_and_attach_prog();
    } catch (const std::exception &e) {
        std::cerr << "Failed to run eBPF program: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Failed to run eBPF program: unknown error" << std::endl;
    }
    if (result != 0) {
        // libbpf keeps the links of the programs it attached before a failure: release the
        // whole object, so that none of them goes on running after the load was refused.
        release_prog_skeleton();
        state.store(INVALID);
        return -1;
    }
    // A new run starts without a stop request; destroy() acts only once RUNNING is visible,
    // so its request cannot be cleared here.
    exiting.store(false);
    state.store(RUNNING);
    return 0;
}

int bpf_skeleton::load_and_attach_prog() {
    verbose_local = meta.debug_verbose;
    install_libbpf_settings();

    if (create_prog_skeleton() != 0) {
        std::cerr << "failed to create skeleton from json" << std::endl;
        return -1;
    }

    std::optional<std::string> btf_path;
    if (const char *path = std::getenv("BTF_FILE_PATH"))
        btf_path = path;
    bpf_object_open_opts openopts{};
    openopts.sz = sizeof(openopts);
    openopts.btf_custom_path = btf_path ? btf_path->c_str() : nullptr;
    if (bpf_object__open_skeleton(skeleton.get(), &openopts) != 0) {
        std::cerr << "failed to open skeleton" << std::endl;
        return -1;
    }

    // A program without a link is loaded but left for its owner to attach.
    const auto &progs = meta.bpf_skel.progs;
    for (std::size_t i = 0; i < progs.size() && i < prog_handles.size(); i++)
        if (!progs[i].link && prog_handles[i])
            bpf_program__set_autoattach(prog_handles[i], false);

    // Loading without the values the caller gave would run a program other than was asked.
    if (load_section_data() != 0) {
        std::cerr << "failed to write the values of the variables" << std::endl;
        return -1;
    }

    if (bpf_object__load_skeleton(skeleton.get()) != 0) {
        std::cerr << "failed to load skeleton" << std::endl;
        return -1;
    }
    if (bpf_object__attach_skeleton(skeleton.get()) != 0) {
        std::cerr << "failed to attach skeleton" << std::endl;
        return -1;
    }
    return 0;
}

void bpf_skeleton::release_prog_skeleton() {
    // Destroying the skeleton writes through the link slots and closes the object: the slots
    // must still exist, and afterwards nothing may keep pointing into what it freed.
    skeleton.reset();
    obj = nullptr;
    map_handles.clear();
    prog_handles.clear();
    link_handles.clear();
    bss_data = nullptr;
    rodata_data = nullptr;
}

int bpf_skeleton::create_prog_skeleton() {
    ring_buffer_ptr.reset();
    perf_buffer_ptr.reset();
    release_prog_skeleton();

    const auto &maps = meta.bpf_skel.maps;
    const auto &progs = meta.bpf_skel.progs;
    if (maps.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        progs.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return -1;

    std::unique_ptr<bpf_object_skeleton, skeleton_deleter> fresh(
        static_cast<bpf_object_skeleton *>(std::calloc(1, sizeof(bpf_object_skeleton))));
    if (!fresh)
        return -1;
    fresh->sz = sizeof(bpf_object_skeleton);
    fresh->name = meta.bpf_skel.obj_name.c_str();
    fresh->map_cnt = 0;
    fresh->map_skel_sz = sizeof(bpf_map_skeleton);
    if (!maps.empty()) {
        fresh->maps =
            static_cast<bpf_map_skeleton *>(std::calloc(maps.size(), sizeof(bpf_map_skeleton)));
        if (!fresh->maps)
            return -1;
    }
    map_handles.assign(maps.size(), nullptr);
    for (std::size_t i = 0; i < maps.size(); i++) {
        bpf_map_skeleton &entry = fresh->maps[i];
        entry.name = maps[i].name.c_str();
        entry.map = &map_handles[i];
        if (maps[i].ident == "rodata")
            entry.mmaped = reinterpret_cast<void **>(&rodata_data);
        else if (maps[i].ident == "bss")
            entry.mmaped = reinterpret_cast<void **>(&bss_data);
        fresh->map_cnt = static_cast<int>(i + 1);
    }

    fresh->prog_skel_sz = sizeof(bpf_prog_skeleton);
    if (!progs.empty()) {
        fresh->progs =
            static_cast<bpf_prog_skeleton *>(std::calloc(progs.size(), sizeof(bpf_prog_skeleton)));
        if (!fresh->progs)
            return -1;
    }
    prog_handles.assign(progs.size(), nullptr);
    // libbpf reads and clears the link slot of every program, attached or not.
    link_handles.assign(progs.size(), nullptr);
    fresh->prog_cnt = 0;
    for (std::size_t i = 0; i < progs.size(); i++) {
        bpf_prog_skeleton &entry = fresh->progs[i];
        entry.name = progs[i].name.c_str();
        entry.prog = &prog_handles[i];
        entry.link = &link_handles[i];
        fresh->prog_cnt = static_cast<int>(i + 1);
    }

    fresh->data = object_buffer.data();
    fresh->data_sz = object_buffer.size();
    fresh->obj = &obj;
    skeleton = std::move(fresh);
    return 0;
}

int bpf_skeleton::get_fd(const char *name) const {
    const auto &maps = meta.bpf_skel.maps;
    for (std::size_t i = 0; i < maps.size(); i++) {
        if (maps[i].name == name)
            return i < map_handles.size() ? bpf_map__fd(map_handles[i]) : -EINVAL;
    }
    const auto &progs = meta.bpf_skel.progs;
    for (std::size_t i = 0; i < progs.size(); i++) {
        if (progs[i].name == name)
            return i < prog_handles.size() ? bpf_program__fd(prog_handles[i]) : -EINVAL;
    }
    return -1;
}

int bpf_skeleton::wait_and_poll_to_handler(export_format_type format, export_event_handler handler,
                                           void *context) noexcept {
    // A second wait would replace the handler and context that the running one uses, and from
    // that wait's own handler it would take the lock its thread holds: it is refused first.
    if (wait_claimed.exchange(true)) {
        std::cerr << "cannot wait on the program while a wait runs on it" << std::endl;
        return -1;
    }
    try {
        try {
            exporter.set_export_type(format, std::move(handler), context);
        } catch (...) {
            wait_claimed.store(false);
            throw;
        }
        return enter_wait_and_poll();
    } catch (const std::exception &e) {
        std::cerr << "Exception: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Exception: unknown error" << std::endl;
    }
    return -1;
}

int bpf_skeleton::wait_and_poll() noexcept {
    return wait_and_poll_to_handler(export_format_type::plain_text, nullptr, nullptr);
}

int bpf_skeleton::enter_wait_and_poll() {
    if (state.load() != RUNNING) {
        wait_claimed.store(false);
        std::cerr << "ebpf program is not running" << std::endl;
        return -1;
    }
    std::unique_lock guard(mutex, std::defer_lock);
    try {
        guard.lock();
    } catch (...) {
        wait_claimed.store(false);
        throw;
    }
    // Ends the wait's claim while the lock is still held: once a destroy() waiting for the
    // lock has it, the object may be freed, and nothing of it may be touched any more.
    struct claim_scope {
        std::atomic<bool> &claimed;
        ~claim_scope() { claimed.store(false); }
    } claim{wait_claimed};
    // A stop that came while this wait was starting ends it before anything is set up.
    if (exiting.load() || state.load() != RUNNING)
        return 0;
    callback_error = nullptr;
    stop_from_handler = false;
    struct waiting_scope {
        std::atomic<std::thread::id> &waiting;
        explicit waiting_scope(std::atomic<std::thread::id> &w) : waiting(w) {
            waiting.store(std::this_thread::get_id());
        }
        ~waiting_scope() { waiting.store(std::thread::id()); }
    } scope(waiting_thread);
    int result;
    try {
        result = check_export_maps();
    } catch (...) {
        // What was rendered before the failure still goes out, unless the failure is the
        // output's own.
        try {
            exporter.flush_output();
        } catch (...) {
        }
        throw;
    }
    exporter.flush_output();
    return result;
}

namespace {

enum event_channel_type {
    ring_buffer_channel = 0,
    perf_event_channel = 1,
    sample_channel = 2,
    no_channel = 3,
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
            std::cerr << "Warning: Multiple export maps found" << std::endl;
        chosen = candidate;
        id = i;
    }
    if (meta.debug_verbose)
        std::cerr << "korvana-bpf: wait and poll events type " << static_cast<int>(chosen)
                  << " on map id: " << id << std::endl;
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
        std::cerr << "poll_timeout_ms " << timeout << " is negative, using "
                  << default_poll_timeout_ms << std::endl;
        return default_poll_timeout_ms;
    }
    if (timeout > max_poll_timeout_ms) {
        std::cerr << "poll_timeout_ms " << timeout << " is too long, using " << max_poll_timeout_ms
                  << std::endl;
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

int bpf_skeleton::handle_print_ringbuf_event(void *context, void *data, std::size_t size) {
    if (!context || !data) {
        std::cerr << "empty ctx or events" << std::endl;
        return -1;
    }
    auto *self = static_cast<bpf_skeleton *>(context);
    // libbpf's poll goes on for as long as new records keep arriving: a stop must end it here.
    if (self->exiting.load(std::memory_order_relaxed))
        return -ECANCELED;
    self->ring_batch_bytes += (size + ring_record_header + 7) / 8 * 8;
    // Exceptions must not unwind through libbpf's C frames.
    try {
        self->handler_export_events(static_cast<const char *>(data), size);
    } catch (...) {
        self->callback_error = std::current_exception();
        return -1;
    }
    return 0;
}

void bpf_skeleton::handle_event(void *context, int cpu, void *data, unsigned int size) {
    (void)cpu;
    if (!context || !data) {
        std::cerr << "empty ctx or events" << std::endl;
        return;
    }
    auto *self = static_cast<bpf_skeleton *>(context);
    // After an error, or a stop asked for by the output handler, the rest of the poll's
    // records are dropped.
    if (self->callback_error || self->exiting.load(std::memory_order_relaxed))
        return;
    try {
        self->handler_export_events(static_cast<const char *>(data), size);
    } catch (...) {
        self->callback_error = std::current_exception();
    }
}

void bpf_skeleton::handle_lost_events(void *context, int cpu, unsigned long long count) {
    (void)context;
    std::fprintf(stderr, "Lost %llu events on CPU #%d!\n", count, cpu);
}

void bpf_skeleton::handler_export_events(const char *event, std::size_t size) const {
    exporter.handler_export_events(event, size);
}

int bpf_skeleton::wait_and_poll_from_rb(std::size_t id) {
    struct btf *btf_data = get_btf_data();
    if (exporter.check_and_create_export_format(meta.export_types, btf_data) < 0) {
        std::cerr << "Failed to create print format" << std::endl;
        return -1;
    }
    struct ring_buffer *buffer =
        ring_buffer__new(bpf_map__fd(map_handles[id]), handle_print_ringbuf_event, this, nullptr);
    if (!buffer) {
        std::fprintf(stderr, "Failed to create ring buffer\n");
        return -1;
    }
    ring_buffer_ptr.reset(buffer);
    int timeout = poll_timeout();
    int epoll_fd = ring_buffer__epoll_fd(buffer);
    // While records come faster than one a window and a window's worth fills little of the
    // ring, the loop pauses one window after each batch, its lines written, and reads what came
    // meanwhile at one wake-up. Slower records are read as they come, as before.
    const std::size_t ring_bytes = bpf_map__max_entries(map_handles[id]);
    bool pause_before_wait = false;
    while (!exiting.load()) {
        exporter.flush_output();
        if (pause_before_wait)
            std::this_thread::sleep_for(ring_batch_window);
        auto wait_started = std::chrono::steady_clock::now();
        int err = wait_for_records(epoll_fd, timeout);
        auto slept = std::chrono::steady_clock::now() - wait_started;
        ring_batch_bytes = 0;
        if (err > 0)
            err = ring_buffer__consume(buffer);
        pause_before_wait = err > 0 && slept < ring_batch_window &&
                            ring_batch_bytes < ring_bytes / ring_batch_share;
        rethrow_callback_error();
        if (err == -ECANCELED && exiting.load())
            break;
        // A signal for another purpose (the WebAssembly engine sends its own to this thread)
        // must not end the tracing; a stop is seen through `exiting`.
        if (err == -EINTR)
            continue;
        if (err < 0) {
            std::fprintf(stderr, "Error polling ring buffer: %d\n", err);
            return -1;
        }
    }
    return 0;
}

int bpf_skeleton::wait_and_poll_from_perf_event_array(std::size_t id) {
    struct btf *btf_data = get_btf_data();
    if (exporter.check_and_create_export_format(meta.export_types, btf_data) < 0) {
        std::cerr << "Failed to create print format" << std::endl;
        return -1;
    }
    struct perf_buffer *buffer = nullptr;
    std::uint64_t pages = meta.perf_buffer_pages;
    if (pages == 0 || (pages & (pages - 1)) != 0 || pages > max_perf_buffer_pages) {
        std::cerr << "perf_buffer_pages " << pages << " is not a power of two from 1 to "
                  << max_perf_buffer_pages << std::endl;
        errno = EINVAL;
    } else {
        buffer = perf_buffer__new(bpf_map__fd(map_handles[id]), pages, handle_event,
                                  handle_lost_events, this, nullptr);
    }
    if (!buffer) {
        int err = -errno;
        std::fprintf(stderr, "failed to open perf buffer: %d\n", err);
        return err;
    }
    perf_buffer_ptr.reset(buffer);
    int timeout = poll_timeout();
    int epoll_fd = perf_buffer__epoll_fd(buffer);
    while (!exiting.load()) {
        exporter.flush_output();
        int err = wait_for_records(epoll_fd, timeout);
        if (err > 0)
            err = perf_buffer__consume(buffer);
        rethrow_callback_error();
        if (err < 0 && err != -EINTR) {
            std::fprintf(stderr, "error polling perf buffer: %s\n", std::strerror(-err));
            return err;
        }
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
            std::cerr << "failed to get the number of possible cpus: " << cpus << std::endl;
            return -1;
        }
        per_cpu.cpus = static_cast<std::size_t>(cpus);
        per_cpu.stride = (value_size + 7) / 8 * 8;
        value_size = per_cpu.stride * per_cpu.cpus;
    }
    if (exporter.check_and_create_key_value_format(bpf_map__btf_key_type_id(map),
                                                   bpf_map__btf_value_type_id(map), sample,
                                                   meta.export_types, btf_data, per_cpu) < 0) {
        std::cerr << "Failed to create print format" << std::endl;
        return -1;
    }
    std::vector<char> key_buffer(bpf_map__key_size(map), 0);
    std::vector<char> value_buffer(value_size, 0);

    std::uint64_t interval = sample.interval;
    if (interval > max_sample_interval_ms) {
        std::cerr << "sample interval " << interval << " ms is too long, using "
                  << max_sample_interval_ms << std::endl;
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
            std::fprintf(stderr, "failed to walk map : %d\n", err);
            return -1;
        }
        err = bpf_map_lookup_elem(fd, key_buffer.data(), value_buffer.data());
        if (err == -ENOENT)
            break;
        if (err < 0) {
            std::fprintf(stderr, "failed to lookup map element : %d\n", err);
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
            std::fprintf(stderr, "failed to walk map : %d\n", err);
            return -1;
        }
        err = bpf_map_delete_elem(fd, key_buffer.data());
        if (err < 0) {
            std::fprintf(stderr, "failed to cleanup map : %d\n", err);
            return -1;
        }
    }
    return 0;
}

int bpf_skeleton::wait_for_no_export_program() {
    std::cerr << "Runing eBPF program..." << std::endl;
    while (!exiting.load())
        pause_unless_stopped(no_export_pause_ms);
    return 0;
}

void bpf_skeleton::request_stop() noexcept {
    if (state.load() != RUNNING)
        return;
    if (waiting_thread.load() == std::this_thread::get_id())
        stop_from_handler = true;
    {
        // Under the pause lock, so that a pause cannot miss the request and sleep it out.
        std::lock_guard pause_guard(pause_mutex);
        exiting.store(true);
    }
    pause_condition.notify_all();
    // Wakes a ring or perf buffer wait at once, whatever its poll time-out.
    if (stop_event_fd >= 0) {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(stop_event_fd, &one, sizeof(one));
        (void)ignored;
    }
}

void bpf_skeleton::destroy() {
    if (state.load() != RUNNING)
        return;
    request_stop();
    // From the wait's own output handler: the wait holds the lock and ends after this record.
    if (waiting_thread.load() == std::this_thread::get_id()) {
        state.store(STOPPED);
        return;
    }
    std::lock_guard guard(mutex);
    state.store(STOPPED);
}

} // namespace korvana

// The C-callable interface: thin shells over korvana::bpf_skeleton that keep every C++
// exception on this side of the boundary.

namespace {

korvana::bpf_skeleton *program_of(struct korvana_bpf_skel *skel) {
    return reinterpret_cast<korvana::bpf_skeleton *>(skel);
}

struct korvana_bpf_skel *handle_of(korvana::bpf_skeleton *program) {
    return reinterpret_cast<struct korvana_bpf_skel *>(program);
}

void report(const char *where, const std::exception &e) noexcept {
    try {
        std::cerr << where << ": " << e.what() << std::endl;
    } catch (...) {
    }
}

void report_unknown(const char *where) noexcept {
    try {
        std::cerr << where << ": unknown error" << std::endl;
    } catch (...) {
    }
}

} // namespace

extern "C" {

struct korvana_bpf_skel *open_korvana_skel_from_json(const char *meta_json, const char *bpf_object,
                                                     size_t object_size) {
    try {
        auto program = std::make_unique<korvana::bpf_skeleton>();
        std::vector<unsigned char> bytes;
        if (object_size > 0)
            bytes.assign(reinterpret_cast<const unsigned char *>(bpf_object),
                         reinterpret_cast<const unsigned char *>(bpf_object) + object_size);
        std::string text(meta_json);
        if (program->open_from_json_config(text, std::move(bytes)) < 0)
            return nullptr;
        return handle_of(program.release());
    } catch (const std::exception &e) {
        report("open_korvana_skel_from_json", e);
    } catch (...) {
        report_unknown("open_korvana_skel_from_json");
    }
    return nullptr;
}

struct korvana_bpf_skel *open_korvana_skel_from_json_package(const char *package_json) {
    try {
        auto program = std::make_unique<korvana::bpf_skeleton>();
        std::string text(package_json);
        if (program->open_from_json_config(text) < 0)
            return nullptr;
        return handle_of(program.release());
    } catch (const std::exception &e) {
        report("open_korvana_skel_from_json_package", e);
    } catch (...) {
        report_unknown("open_korvana_skel_from_json_package");
    }
    return nullptr;
}

int load_and_attach_korvana_skel(struct korvana_bpf_skel *skel) {
    if (!skel)
        return -1;
    return program_of(skel)->load_and_attach();
}

int get_bpf_fd(struct korvana_bpf_skel *skel, const char *name) {
    if (!skel || !name)
        return -1;
    try {
        return program_of(skel)->get_fd(name);
    } catch (const std::exception &e) {
        report("get_bpf_fd", e);
    } catch (...) {
        report_unknown("get_bpf_fd");
    }
    return -1;
}

int wait_and_poll_events(struct korvana_bpf_skel *skel) {
    if (!skel)
        return -1;
    return program_of(skel)->wait_and_poll();
}

int wait_and_poll_events_to_handler(struct korvana_bpf_skel *skel, int format,
                                    korvana_event_handler handler, void *ctx) {
    if (!skel || !handler)
        return -1;
    try {
        return program_of(skel)->wait_and_poll_to_handler(
            static_cast<export_format_type>(format),
            [handler](void *context, const char *text) { handler(context, text); }, ctx);
    } catch (const std::exception &e) {
        report("wait_and_poll_events_to_handler", e);
    } catch (...) {
        report_unknown("wait_and_poll_events_to_handler");
    }
    return -1;
}

void stop_ebpf_program(struct korvana_bpf_skel *skel) {
    if (!skel)
        return;
    try {
        program_of(skel)->destroy();
    } catch (const std::exception &e) {
        report("stop_ebpf_program", e);
    } catch (...) {
        report_unknown("stop_ebpf_program");
    }
}

void destroy_korvana_skel(struct korvana_bpf_skel *skel) {
    if (!skel)
        return;
    stop_ebpf_program(skel);
    delete program_of(skel);
}

void free_bpf_skel(struct korvana_bpf_skel *skel) {
    if (!skel)
        return;
    delete program_of(skel);
}

} // extern "C"
