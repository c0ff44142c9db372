/*
 * Hands a C caller an opaque pointer that is the C++ program object itself, and turns each call on
 * it back into a method call. An open function creates the object and passes ownership to the
 * caller, who then loads, waits and stops, and ends with one of the two deleting functions. A wait
 * blocks its thread until a stop, so the stop comes from another thread or from the wait's own
 * event handler.
 */
#include "korvana_bpf.h"
#include "korvana_bpf.hpp"
#include "streams.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The C-callable interface: thin shells over korvana::bpf_skeleton that keep every C++
// exception on this side of the boundary.

namespace {

// The handle is the object's own address under another type, so nothing may dereference it as a
// korvana_bpf_skel.
korvana::bpf_skeleton *program_of(struct korvana_bpf_skel *skel) {
    return reinterpret_cast<korvana::bpf_skeleton *>(skel);
}

struct korvana_bpf_skel *handle_of(korvana::bpf_skeleton *program) {
    return reinterpret_cast<struct korvana_bpf_skel *>(program);
}

// Reporting can itself throw, and this runs inside catch blocks at the C boundary: a second
// exception is dropped, since leaving a noexcept function would end the process.
void report(const char *where, const std::exception &e) noexcept {
    try {
        korvana::report(where, ": ", e.what());
    } catch (...) {
    }
}

void report_unknown(const char *where) noexcept {
    try {
        korvana::report(where, ": unknown error");
    } catch (...) {
    }
}

} // namespace

extern "C" {

struct korvana_bpf_skel *open_korvana_skel_from_json(const char *meta_json, const char *bpf_object,
                                                     size_t object_size) {
    try {
        auto program = std::make_unique<korvana::bpf_skeleton>();
        // The object is copied, so the caller may free its buffer once this returns. With size 0
        // the pointer is never read.
        std::vector<unsigned char> bytes;
        if (object_size > 0)
            bytes.assign(reinterpret_cast<const unsigned char *>(bpf_object),
                         reinterpret_cast<const unsigned char *>(bpf_object) + object_size);
        std::string text(meta_json);
        if (program->open_from_json_config(text, std::move(bytes)) < 0)
            return nullptr;
        // Ownership leaves the unique_ptr only after a successful open; every earlier exit frees
        // the program.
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

// Returns 0 at once if already running. A failed load leaves the program invalid and later loads
// refused, while a stopped one can be loaded again.
int load_and_attach_korvana_skel(struct korvana_bpf_skel *skel) {
    if (!skel)
        return -1;
    return program_of(skel)->load_and_attach();
}

// Maps are searched before programs, so a shared name gives the map. An unknown name gives -1, a
// known one before loading gives -EINVAL.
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

// Returns once a running wait has ended, except when called from that wait's own handler, where
// waiting would deadlock.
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

// Stops a running program too, through the destructor.
void free_bpf_skel(struct korvana_bpf_skel *skel) {
    if (!skel)
        return;
    delete program_of(skel);
}

} // extern "C"
