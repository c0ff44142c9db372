#include "korvana_bpf.hpp"
#include "btf_limits.hpp"
#include "korvana_bpf_decode.hpp"
#include "streams.hpp"

#include <bpf/libbpf.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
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
    return korvana_vreport_format(format, args);
}

// Both settings are process-wide and not thread-safe inside libbpf: set them once only.
void install_libbpf_settings() {
    static std::once_flag once;
    std::call_once(once, [] {
        libbpf_set_strict_mode(LIBBPF_STRICT_ALL);
        libbpf_set_print(libbpf_print_fn);
    });
}

} // namespace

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
        korvana::report("Exception: ", e.what());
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
    korvana::report("cannot ", operation, " the program while a wait runs on it");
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
        korvana::report("failed to parse json ", e.what());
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
        std::vector<unsigned char> object_bytes;
        if (inflate_bpf_object(encoded, bpf_object_size, object_bytes) != 0)
            return -1;
        return open_locked(meta_document, std::move(object_bytes));
    } catch (const std::exception &e) {
        korvana::report("failed to parse json ", e.what());
    } catch (...) {
        korvana::report("failed to parse json: unknown error");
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
        korvana::report("failed to parse json ", e.what());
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
        korvana::report("failed to parse json ", e.what());
        state.store(INVALID);
        return -1;
    } catch (...) {
        korvana::report("failed to parse json: unknown error");
        state.store(INVALID);
        return -1;
    }
    // libbpf trusts the object's BTF: crafted records would crash it at open, load or dump.
    if (std::string fault = check_object_btf(object_bytes.data(), object_bytes.size());
        !fault.empty()) {
        korvana::report("invalid BTF in the BPF object: ", fault);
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
        korvana::report("no BTF data load");
    return data;
}

int bpf_skeleton::load_and_attach() noexcept {
    std::unique_lock<std::mutex> lock = lock_unless_waiting("load");
    if (!lock.owns_lock())
        return -1;
    std::int32_t current = state.load();
    if (current == INVALID) {
        korvana::report("invalid program state");
        return -1;
    }
    if (current == RUNNING)
        return 0;
    int result = -1;
    try {
        result = load_and_attach_prog();
    } catch (const std::exception &e) {
        korvana::report("Failed to run eBPF program: ", e.what());
    } catch (...) {
        korvana::report("Failed to run eBPF program: unknown error");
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
        korvana::report("failed to create skeleton from json");
        return -1;
    }

    std::optional<std::string> btf_path;
    if (const char *path = std::getenv("BTF_FILE_PATH"))
        btf_path = path;
    bpf_object_open_opts openopts{};
    openopts.sz = sizeof(openopts);
    openopts.btf_custom_path = btf_path ? btf_path->c_str() : nullptr;
    if (bpf_object__open_skeleton(skeleton.get(), &openopts) != 0) {
        korvana::report("failed to open skeleton");
        return -1;
    }

    // A program without a link is loaded but left for its owner to attach.
    const auto &progs = meta.bpf_skel.progs;
    for (std::size_t i = 0; i < progs.size() && i < prog_handles.size(); i++)
        if (!progs[i].link && prog_handles[i])
            bpf_program__set_autoattach(prog_handles[i], false);

    // Loading without the values the caller gave would run a program other than was asked.
    if (load_section_data() != 0) {
        korvana::report("failed to write the values of the variables");
        return -1;
    }

    if (bpf_object__load_skeleton(skeleton.get()) != 0) {
        korvana::report("failed to load skeleton");
        return -1;
    }
    if (bpf_object__attach_skeleton(skeleton.get()) != 0) {
        korvana::report("failed to attach skeleton");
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
        korvana::report("cannot wait on the program while a wait runs on it");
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
        korvana::report("Exception: ", e.what());
    } catch (...) {
        korvana::report("Exception: unknown error");
    }
    return -1;
}

int bpf_skeleton::wait_and_poll() noexcept {
    return wait_and_poll_to_handler(export_format_type::plain_text, nullptr, nullptr);
}

int bpf_skeleton::enter_wait_and_poll() {
    if (state.load() != RUNNING) {
        wait_claimed.store(false);
        korvana::report("ebpf program is not running");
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
