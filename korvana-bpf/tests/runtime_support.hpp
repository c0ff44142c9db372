// Helpers for the runtime's tests: editing fixture packages, collecting output texts, and
// running a wait on a thread of its own.
#ifndef KORVANA_TESTS_RUNTIME_SUPPORT_HPP
#define KORVANA_TESTS_RUNTIME_SUPPORT_HPP

#include "fixtures.hpp"
#include "korvana_bpf.hpp"
#include "package_encoding.hpp"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace runtime_support {

using nlohmann::json;

inline json fixture(const std::string &name) {
    return json::parse(fixtures::package(name));
}

inline json &variable(json &package, const std::string &name) {
    for (auto &section : package["meta"]["bpf_skel"]["data_sections"])
        for (auto &var : section["variables"])
            if (var["name"] == name)
                return var;
    throw std::runtime_error("no variable " + name);
}

inline json &map_entry(json &package, const std::string &name) {
    for (auto &map : package["meta"]["bpf_skel"]["maps"])
        if (map["name"] == name)
            return map;
    throw std::runtime_error("no map " + name);
}

// The fixture package with its programs filtering on this process.
inline json own_fixture(const std::string &name) {
    json package = fixture(name);
    variable(package, "target_pid")["value"] = ::getpid();
    return package;
}

using package_encoding::base64_encode;
using package_encoding::compress;

// The uncompressed BPF object of a package.
inline std::vector<unsigned char> object_of(const json &package) {
    return fixtures::object_bytes(package["bpf_object"].get<std::string>(),
                                  package["bpf_object_size"].get<std::size_t>());
}

// Triggers the fixtures' tracepoint; the programs see `arg` as the syscall's argument.
inline void trigger(long arg) {
    ::syscall(SYS_getpgid, arg);
}

// Collects what an output handler receives; raw records are copied by the expected size.
class collector {
public:
    explicit collector(std::size_t raw_size = 0) : raw_size_(raw_size) {}

    korvana::bpf_skeleton::export_event_handler handler() {
        return [this](void *context, const char *text) {
            std::lock_guard lock(mutex_);
            contexts.push_back(context);
            if (raw_size_)
                raws.emplace_back(text, text + raw_size_);
            else
                texts.emplace_back(text);
            changed_.notify_all();
        };
    }

    // Waits until `done` holds for what was collected, or the time runs out.
    bool wait_for(const std::function<bool()> &done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, done);
    }

    std::size_t count() {
        std::lock_guard lock(mutex_);
        return raw_size_ ? raws.size() : texts.size();
    }

    std::vector<std::string> texts;
    std::vector<std::vector<char>> raws;
    std::vector<void *> contexts;

private:
    std::size_t raw_size_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Runs one wait of a program on its own thread.
class waiter {
public:
    waiter(korvana::bpf_skeleton &program, export_format_type format,
           korvana::bpf_skeleton::export_event_handler handler, void *context = nullptr)
        : thread_([&program, format, handler, context, this] {
              result = program.wait_and_poll_to_handler(format, handler, context);
          }) {}
    ~waiter() {
        if (thread_.joinable())
            thread_.join();
    }
    int join() {
        thread_.join();
        return result;
    }
    std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

    int result = -100;

private:
    std::thread thread_;
};

// Takes over the given descriptors (1, 2) and collects what is written to them, so that a test
// can wait until a text appears instead of sleeping; gives them back when it goes.
class output_watch {
public:
    explicit output_watch(std::initializer_list<int> fds) : fds_(fds) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        int ends[2];
        if (::pipe(ends) != 0)
            throw std::runtime_error("pipe failed");
        read_end_ = ends[0];
        for (int fd : fds_) {
            saved_.push_back(::dup(fd));
            ::dup2(ends[1], fd);
        }
        ::close(ends[1]);
        reader_ = std::thread([this] {
            char chunk[4096];
            for (;;) {
                ssize_t n = ::read(read_end_, chunk, sizeof(chunk));
                if (n <= 0)
                    break;
                std::lock_guard lock(mutex_);
                text_.append(chunk, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
        });
    }
    ~output_watch() {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        // Once no descriptor refers to the pipe any more, the reader sees its end.
        for (std::size_t i = 0; i < fds_.size(); i++) {
            ::dup2(saved_[i], fds_[i]);
            ::close(saved_[i]);
        }
        reader_.join();
        ::close(read_end_);
    }
    output_watch(const output_watch &) = delete;
    output_watch &operator=(const output_watch &) = delete;

    // Waits until the collected text holds `part` (any text at all when it is empty).
    bool wait_for(const std::string &part,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return part.empty() ? !text_.empty() : text_.find(part) != std::string::npos;
        });
    }

    std::string text() {
        std::cout.flush();
        std::fflush(nullptr);
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::vector<int> fds_;
    std::vector<int> saved_;
    int read_end_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::thread reader_;
};

// Milliseconds that `stop` takes.
inline long long time_of(const std::function<void()> &stop) {
    auto start = std::chrono::steady_clock::now();
    stop();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// The value of a global-data map, read from the kernel by the map's descriptor.
inline std::vector<unsigned char> read_section(int fd) {
    bpf_map_info info{};
    __u32 length = sizeof(info);
    if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0)
        throw std::runtime_error("bpf_map_get_info_by_fd failed");
    std::vector<unsigned char> value(info.value_size);
    int key = 0;
    if (bpf_map_lookup_elem(fd, &key, value.data()) != 0)
        throw std::runtime_error("bpf_map_lookup_elem failed");
    return value;
}

// The BPF maps, programs and links that this process holds descriptors of, sorted: what the
// process keeps loaded and attached in the kernel.
inline std::vector<std::string> bpf_descriptors() {
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("anon_inode:bpf"))
            found.push_back(target);
    }
    std::sort(found.begin(), found.end());
    return found;
}

struct object_closer {
    void operator()(bpf_object *obj) const { bpf_object__close(obj); }
};

// Offset of each variable of a data section, read from the package object's own BTF.
inline std::map<std::string, std::uint32_t> offsets_of(const std::vector<unsigned char> &object,
                                                       const std::string &section) {
    std::unique_ptr<bpf_object, object_closer> obj(
        bpf_object__open_mem(object.data(), object.size(), nullptr));
    if (!obj)
        throw std::runtime_error("cannot open object");
    const struct btf *btf_data = bpf_object__btf(obj.get());
    int id = btf__find_by_name_kind(btf_data, section.c_str(), BTF_KIND_DATASEC);
    const struct btf_type *sec = btf__type_by_id(btf_data, id);
    std::map<std::string, std::uint32_t> offsets;
    const struct btf_var_secinfo *info = btf_var_secinfos(sec);
    for (unsigned i = 0; i < btf_vlen(sec); i++, info++) {
        const struct btf_type *var = btf__type_by_id(btf_data, info->type);
        offsets[btf__name_by_offset(btf_data, var->name_off)] = info->offset;
    }
    return offsets;
}

// Where the ".BTF" section lies in the object's ELF bytes: offset and size.
inline std::pair<std::size_t, std::size_t>
btf_section_of(const std::vector<unsigned char> &object) {
    std::uint64_t shoff;
    std::uint16_t shentsize, shnum, shstrndx;
    std::memcpy(&shoff, object.data() + 0x28, 8);
    std::memcpy(&shentsize, object.data() + 0x3a, 2);
    std::memcpy(&shnum, object.data() + 0x3c, 2);
    std::memcpy(&shstrndx, object.data() + 0x3e, 2);
    auto field = [&](std::size_t index, std::size_t at, std::size_t width) {
        std::uint64_t value = 0;
        std::memcpy(&value, object.data() + shoff + index * shentsize + at, width);
        return value;
    };
    std::uint64_t names = field(shstrndx, 0x18, 8);
    for (std::size_t i = 0; i < shnum; i++) {
        const char *name = reinterpret_cast<const char *>(object.data() + names + field(i, 0, 4));
        if (std::string(name) == ".BTF")
            return {field(i, 0x18, 8), field(i, 0x20, 8)};
    }
    throw std::runtime_error("no .BTF section");
}

// The bytes of BTF type `id` inside the object's ".BTF" section, for crafting objects.
inline unsigned char *btf_record_of(std::vector<unsigned char> &object, std::uint32_t id) {
    auto [btf_offset, btf_size] = btf_section_of(object);
    struct btf *raw = btf__new(object.data() + btf_offset, btf_size);
    if (!raw)
        throw std::runtime_error("cannot read .BTF");
    std::uint32_t raw_size = 0;
    const auto *base = static_cast<const unsigned char *>(btf__raw_data(raw, &raw_size));
    const auto *record = reinterpret_cast<const unsigned char *>(btf__type_by_id(raw, id));
    std::size_t at = static_cast<std::size_t>(record - base);
    btf__free(raw);
    return object.data() + btf_offset + at;
}

// Rewrites the ".BTF" DATASEC record of `section` inside the object's ELF bytes: its size
// becomes `claimed_size`, every entry gets the offset and size that libbpf would give it, and
// then `lies` replaces the offset and size of the variables it names. What a crafted object
// can claim about its sections.
struct variable_place {
    std::uint32_t offset;
    std::uint32_t size;
};
inline void patch_datasec(std::vector<unsigned char> &object, const std::string &section,
                          std::uint32_t claimed_size,
                          const std::map<std::string, variable_place> &lies) {
    std::unique_ptr<bpf_object, object_closer> obj(
        bpf_object__open_mem(object.data(), object.size(), nullptr));
    if (!obj)
        throw std::runtime_error("cannot open object");
    const struct btf *fixed = bpf_object__btf(obj.get());
    auto [btf_offset, btf_size] = btf_section_of(object);
    struct btf *raw = btf__new(object.data() + btf_offset, btf_size);
    if (!raw)
        throw std::runtime_error("cannot read .BTF");
    int id = btf__find_by_name_kind(raw, section.c_str(), BTF_KIND_DATASEC);
    int fixed_id = btf__find_by_name_kind(fixed, section.c_str(), BTF_KIND_DATASEC);
    if (id < 0 || fixed_id < 0)
        throw std::runtime_error("no DATASEC " + section);
    struct btf_type *patched = reinterpret_cast<struct btf_type *>(btf_record_of(object, id));
    patched->size = claimed_size;
    const struct btf_type *fixed_record = btf__type_by_id(fixed, fixed_id);
    struct btf_var_secinfo *entry = btf_var_secinfos(patched);
    for (unsigned i = 0; i < btf_vlen(patched); i++, entry++) {
        const struct btf_type *var = btf__type_by_id(raw, entry->type);
        std::string name = btf__name_by_offset(raw, var->name_off);
        // libbpf sorts the fixed-up entries by offset: find this one by its type id.
        const struct btf_var_secinfo *fixed_entry = btf_var_secinfos(fixed_record);
        for (unsigned j = 0; j < btf_vlen(fixed_record); j++, fixed_entry++)
            if (fixed_entry->type == entry->type)
                *entry = *fixed_entry;
        if (auto lie = lies.find(name); lie != lies.end()) {
            entry->offset = lie->second.offset;
            entry->size = lie->second.size;
        }
    }
    btf__free(raw);
}

template <typename T> T value_at(const std::vector<unsigned char> &bytes, std::uint32_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

} // namespace runtime_support

#endif
