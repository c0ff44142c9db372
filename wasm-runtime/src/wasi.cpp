/*
 * Implements the WASI calls that a module may import, as a table of names, types and handlers
 * searched by find_wasi_function. A handler gets its arguments as 64-bit slots, turns module
 * addresses into host pointers through memory_range, stores its results in linear memory and
 * returns a WASI error number. Output of the module and of the host goes through write_until_stop,
 * which polls the stop descriptor beside the stream so that a stop can end the wait; poll_oneoff
 * sleeps on the same descriptor. The instance carries the state between calls: which streams are
 * open, the first output error and the exit status.
 */
#include "wasi.hpp"

#include "runtime_state.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wasm_runtime_layer {
namespace {

// These are WASI's own numbers, which differ from the host's errno values, so a host error has to
// pass through from_host_errno before a module sees it.
enum wasi_errno : int32_t {
    errno_success = 0,
    errno_again = 6,
    errno_badf = 8,
    errno_fault = 21,
    errno_intr = 27,
    errno_inval = 28,
    errno_io = 29,
    errno_notsup = 58,
    errno_pipe = 64,
    errno_spipe = 70,
};

constexpr uint8_t filetype_unknown = 0;
constexpr uint8_t filetype_character_device = 2;
constexpr uint8_t filetype_regular_file = 4;
constexpr uint8_t filetype_socket_stream = 6;
constexpr uint64_t rights_fd_write = 1 << 6;

constexpr uint8_t eventtype_clock = 0;
constexpr uint16_t subscription_clock_abstime = 1;
// Sizes of the WASI records in linear memory, by which poll_oneoff steps through its input and
// output arrays.
constexpr size_t subscription_size = 48;
constexpr size_t event_size = 32;

uint32_t u32(const uint64_t *arguments, size_t index) {
    return static_cast<uint32_t>(arguments[index]);
}

// Copies bytes instead of casting the pointer, because a module address may have any alignment.
// The type of the value decides how many bytes are written, which is why callers name it
// explicitly.
template <typename T> void store(uint8_t *where, T value) {
    std::memcpy(where, &value, sizeof value);
}
template <typename T> T load(const uint8_t *where) {
    T value;
    std::memcpy(&value, where, sizeof value);
    return value;
}

// An error without a case of its own, such as ENOSPC, reaches the module as errno_io.
int32_t from_host_errno(int error) {
    switch (error) {
    case EAGAIN:
        return errno_again;
    case EBADF:
        return errno_badf;
    case EFAULT:
        return errno_fault;
    case EINTR:
        return errno_intr;
    case EINVAL:
        return errno_inval;
    case EPIPE:
        return errno_pipe;
    default:
        return errno_io;
    }
}

// Only the module's standard output and error exist: no preopened directories, no stdin.
bool stdio_open(wasm_module_inst_common &instance, uint32_t fd) {
    return (fd == 1 && instance.stdout_open) || (fd == 2 && instance.stderr_open);
}

const std::string &program_name(wasm_module_inst_common &instance) {
    return instance.module->program_name;
}

// Reports a single argument, the program name, with its terminating null counted: "module" gives a
// count of 1 and a size of 7. args_get writes exactly that many bytes of text.
int32_t args_sizes_get(wasm_module_inst_common &instance, const uint64_t *arguments) {
    uint8_t *count = instance.memory_range(u32(arguments, 0), 4);
    uint8_t *size = instance.memory_range(u32(arguments, 1), 4);
    if (!count || !size)
        return errno_fault;
    store<uint32_t>(count, 1);
    store<uint32_t>(size, static_cast<uint32_t>(program_name(instance).size() + 1));
    return errno_success;
}

int32_t args_get(wasm_module_inst_common &instance, const uint64_t *arguments) {
    const std::string &name = program_name(instance);
    uint32_t text_address = u32(arguments, 1);
    uint8_t *pointers = instance.memory_range(u32(arguments, 0), 4);
    uint8_t *text = instance.memory_range(text_address, name.size() + 1);
    // Both ranges are checked before the first store, so a bad address leaves the module's memory
    // as it was.
    if (!pointers || !text)
        return errno_fault;
    std::memcpy(text, name.c_str(), name.size() + 1);
    // The module gets its own address of the text, since a host pointer would mean nothing inside
    // linear memory.
    store<uint32_t>(pointers, text_address);
    return errno_success;
}

int32_t environ_sizes_get(wasm_module_inst_common &instance, const uint64_t *arguments) {
    uint8_t *count = instance.memory_range(u32(arguments, 0), 4);
    uint8_t *size = instance.memory_range(u32(arguments, 1), 4);
    if (!count || !size)
        return errno_fault;
    store<uint32_t>(count, 0);
    store<uint32_t>(size, 0);
    return errno_success;
}

// environ_sizes_get reports no variables, so there is nothing to store and the addresses are not
// looked at.
int32_t environ_get(wasm_module_inst_common &, const uint64_t *) {
    return errno_success;
}

bool host_clock(uint32_t id, clockid_t &clock) {
    static constexpr std::array<clockid_t, 4> clocks = {
        CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID};
    // The WASI clock id serves as the index into the table, so ids from 4 up are unknown.
    if (id >= clocks.size())
        return false;
    clock = clocks[id];
    return true;
}

uint64_t now_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

int32_t clock_time_get(wasm_module_inst_common &instance, const uint64_t *arguments) {
    clockid_t clock;
    if (!host_clock(u32(arguments, 0), clock))
        return errno_inval;
    // Argument 1, the precision the module asks for, is not used; the address of the result is
    // argument 2.
    uint8_t *time = instance.memory_range(u32(arguments, 2), 8);
    if (!time)
        return errno_fault;
    store<uint64_t>(time, now_ns(clock));
    return errno_success;
}

// Waits until the descriptor takes a write (or fails one); false when the stop came first. Once
// the stop is requested, `without_waiting_after_stop` still lets a write through that the
// descriptor takes at once.
bool wait_writable(int fd, bool without_waiting_after_stop) {
    pollfd ready[2] = {{fd, POLLOUT, 0}, {stop_descriptor(), POLLIN, 0}};
    for (;;) {
        if (stop_requested())
            return without_waiting_after_stop && ::poll(ready, 1, 0) > 0 && ready[0].revents != 0;
        // poll reports errors and hang-ups on the output even though only POLLOUT is asked for, so
        // a broken pipe also returns true and the write then yields its errno. If only the stop
        // descriptor woke the poll, or a signal cut it short, the next round checks for the stop.
        if (::poll(ready, 2, -1) > 0 && ready[0].revents != 0)
            return true;
    }
}

// Writes the text after the host's own buffered lines, so that the two stay in the order
// written, and adds what was written to `done`: 0 once all of it is written, EINTR when the stop
// came first, else the errno of the failed write.
int write_until_stop(int fd, const uint8_t *data, size_t length, size_t &done,
                     bool without_waiting_after_stop) {
    std::fflush(fd == 1 ? stdout : stderr);
    // A pipe takes a write of up to PIPE_BUF bytes once poll finds room: a larger one could
    // block past a stop.
    struct stat status {};
    const bool pipe =
        ::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
    size_t at = 0;
    while (at < length) {
        if (!wait_writable(fd, without_waiting_after_stop)) {
            // Each way out adds the progress to done, so a caller learns of a partial write even
            // when it gets an error.
            done += at;
            return EINTR;
        }
        // With a PIPE_BUF of 4096, 10000 bytes to a pipe go out in chunks of at most 4096, for
        // instance 4096, 4096 and 1808, with a wait before each.
        size_t chunk = pipe ? std::min<size_t>(length - at, PIPE_BUF) : length - at;
        ssize_t n = ::write(fd, data + at, chunk);
        // Neither error has written anything, so the same bytes are tried again after another
        // wait, which is also where a stop is noticed.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            done += at;
            return errno;
        }
        at += static_cast<size_t>(n);
    }
    done += at;
    return 0;
}

} // namespace

// Keeps only the first failure on standard output, and does not count a stop as one. Since done is
// added to and not set, a caller can total several buffers in one variable.
int write_module_output(wasm_module_inst_common &instance, int fd, const uint8_t *data,
                        size_t length, size_t &done) {
    int error = write_until_stop(fd, data, length, done, false);
    if (error != 0 && error != EINTR && fd == 1 && instance.stdout_error == 0)
        instance.stdout_error = error;
    return error;
}

// Text of the host may still go out after a stop, as long as the descriptor takes it at once. A
// stop that cuts it short gives -1, which keeps it apart from the positive errno of a failed
// write.
int write_host_output(int fd, const uint8_t *data, size_t length) {
    size_t done = 0;
    int error = write_until_stop(fd, data, length, done, true);
    return error == EINTR ? -1 : error;
}

namespace {

int32_t fd_write(wasm_module_inst_common &instance, const uint64_t *arguments) {
    uint32_t fd = u32(arguments, 0);
    uint32_t iovs = u32(arguments, 1);
    uint32_t iovs_len = u32(arguments, 2);
    if (!stdio_open(instance, fd))
        return errno_badf;
    // The count is widened before the multiplication: in 32 bits, 0x20000000 vectors of 8 bytes
    // would wrap to a length of 0 and pass the range check.
    const uint8_t *vectors = instance.memory_range(iovs, uint64_t{iovs_len} * 8);
    uint8_t *written_out = instance.memory_range(u32(arguments, 3), 4);
    if (!vectors || !written_out)
        return errno_fault;
    // Every buffer is checked before anything is written: a call that fails has written
    // nothing, so a libc that tries again does not write the good part twice.
    for (uint32_t i = 0; i < iovs_len; ++i)
        if (!instance.memory_range(load<uint32_t>(vectors + i * 8),
                                   load<uint32_t>(vectors + i * 8 + 4)))
            return errno_fault;
    size_t written = 0;
    for (uint32_t i = 0; i < iovs_len; ++i) {
        // A vector is a 32-bit address followed by a 32-bit length.
        uint32_t address = load<uint32_t>(vectors + i * 8);
        uint32_t length = load<uint32_t>(vectors + i * 8 + 4);
        size_t before = written;
        int error = write_module_output(instance, static_cast<int>(fd),
                                        instance.memory_range(address, length), length, written);
        if (error == EINTR)
            return errno_intr;
        // A write error is returned only while the call has written nothing; later it becomes a
        // short write that succeeds. With buffers of 10 and 20 bytes and a failure 5 bytes into
        // the second, the module is told 15.
        if (error != 0 && written == 0)
            return from_host_errno(error);
        // An empty buffer does not end the loop, since 0 is not less than 0.
        if (written - before < length)
            break;
    }
    store<uint32_t>(written_out, static_cast<uint32_t>(written));
    return errno_success;
}

int32_t fd_close(wasm_module_inst_common &instance, const uint64_t *arguments) {
    uint32_t fd = u32(arguments, 0);
    if (!stdio_open(instance, fd))
        return errno_badf;
    // The host's streams stay open: only the module loses them.
    (fd == 1 ? instance.stdout_open : instance.stderr_open) = false;
    return errno_success;
}

// An open stream answers errno_spipe even when it is redirected to a regular file, so the module
// treats its output as unseekable.
int32_t fd_seek(wasm_module_inst_common &instance, const uint64_t *arguments) {
    return stdio_open(instance, u32(arguments, 0)) ? errno_spipe : errno_badf;
}

int32_t fd_fdstat_get(wasm_module_inst_common &instance, const uint64_t *arguments) {
    uint32_t fd = u32(arguments, 0);
    if (!stdio_open(instance, fd))
        return errno_badf;
    uint8_t *stat_out = instance.memory_range(u32(arguments, 1), 24);
    if (!stat_out)
        return errno_fault;
    // libc decides on line buffering from this: a terminal is a character device.
    uint8_t filetype = filetype_unknown;
    struct stat status {};
    if (::isatty(static_cast<int>(fd)))
        filetype = filetype_character_device;
    else if (::fstat(static_cast<int>(fd), &status) == 0)
        filetype = S_ISREG(status.st_mode)    ? filetype_regular_file
                   : S_ISSOCK(status.st_mode) ? filetype_socket_stream
                                              : filetype_unknown;
    // Clearing the record first leaves the flags and the inheriting rights at 0. The type then
    // goes to offset 0 and the base rights, write alone, to offset 8.
    std::memset(stat_out, 0, 24);
    store<uint8_t>(stat_out, filetype);
    store<uint64_t>(stat_out + 8, rights_fd_write);
    return errno_success;
}

// A libc looks for preopened directories one descriptor after another until it gets errno_badf, so
// this answer ends the search at once. The table uses the same handler for fd_prestat_dir_name.
int32_t fd_prestat_get(wasm_module_inst_common &, const uint64_t *) {
    return errno_badf;
}

int32_t random_get(wasm_module_inst_common &instance, const uint64_t *arguments) {
    uint32_t length = u32(arguments, 1);
    uint8_t *buffer = instance.memory_range(u32(arguments, 0), length);
    if (!buffer)
        return errno_fault;
    size_t done = 0;
    while (done < length) {
        // getrandom may deliver fewer bytes than asked for, so the loop goes on from where it
        // stopped.
        ssize_t n = ::getrandom(buffer + done, length - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return from_host_errno(errno);
        done += static_cast<size_t>(n);
    }
    return errno_success;
}

// The deadline is in nanoseconds on the given clock, absolute even when the module asked for a
// relative timeout. It has no meaning when error is set.
struct clock_subscription {
    uint64_t userdata;
    clockid_t clock;
    uint64_t deadline;
    int32_t error;
};

// Clock subscriptions sleep until the earliest deadline; any other subscription is answered at
// once with ENOTSUP, since the module has no descriptors to wait on.
int32_t poll_oneoff(wasm_module_inst_common &instance, const uint64_t *arguments) {
    uint32_t in = u32(arguments, 0);
    uint32_t out = u32(arguments, 1);
    uint32_t count = u32(arguments, 2);
    uint32_t events_out = u32(arguments, 3);
    // The sleep below needs at least one clock to wait for, so an empty list is refused here.
    if (count == 0)
        return errno_inval;
    const uint8_t *subscriptions = instance.memory_range(in, uint64_t{count} * subscription_size);
    if (!subscriptions || !instance.memory_range(out, uint64_t{count} * event_size) ||
        !instance.memory_range(events_out, 4))
        return errno_fault;

    std::vector<clock_subscription> clocks;
    std::vector<std::pair<uint64_t, uint8_t>> others;
    for (uint32_t i = 0; i < count; ++i) {
        // The fields read from a subscription are the userdata at offset 0, the tag at 8, the
        // clock id at 16, the timeout at 24 and the flags at 40.
        const uint8_t *s = subscriptions + i * subscription_size;
        uint64_t userdata = load<uint64_t>(s);
        uint8_t tag = load<uint8_t>(s + 8);
        if (tag != eventtype_clock) {
            others.emplace_back(userdata, tag);
            continue;
        }
        clock_subscription c{userdata, CLOCK_MONOTONIC, 0, errno_success};
        // A CPU-time clock may stand still while the thread sleeps, so its deadline might never
        // come.
        if (!host_clock(load<uint32_t>(s + 16), c.clock) || c.clock == CLOCK_PROCESS_CPUTIME_ID ||
            c.clock == CLOCK_THREAD_CPUTIME_ID) {
            c.error = errno_notsup;
        } else {
            uint64_t timeout = load<uint64_t>(s + 24);
            bool absolute = load<uint16_t>(s + 40) & subscription_clock_abstime;
            uint64_t now = now_ns(c.clock);
            // The sum saturates: a relative timeout of UINT64_MAX stays a deadline in the far
            // future instead of wrapping round to one already past.
            c.deadline =
                absolute ? timeout : (timeout > UINT64_MAX - now ? UINT64_MAX : now + timeout);
        }
        clocks.push_back(c);
    }

    // A single subscription that cannot be waited for makes the whole call return without
    // sleeping, so that the module hears of the error right away.
    bool answer_now = !others.empty();
    for (const clock_subscription &c : clocks)
        answer_now = answer_now || c.error != errno_success;
    if (!answer_now) {
        const clock_subscription *earliest = nullptr;
        uint64_t least = UINT64_MAX;
        for (const clock_subscription &c : clocks) {
            // Deadlines on different clocks have different starting points and cannot be compared,
            // so the time left on each is compared instead. A deadline already past counts as 0.
            uint64_t now = now_ns(c.clock);
            uint64_t remaining = c.deadline > now ? c.deadline - now : 0;
            if (remaining < least) {
                least = remaining;
                earliest = &c;
            }
        }
        // Sleeps on the stop's descriptor, so that a stop ends the sleep at once.
        pollfd stop{stop_descriptor(), POLLIN, 0};
        for (;;) {
            // The time left is worked out anew in each round, because ppoll can return early, on a
            // signal for example. 1500000000 ns become 1 s and 500000000 ns.
            uint64_t now = now_ns(earliest->clock);
            if (now >= earliest->deadline || stop_requested())
                break;
            uint64_t remaining = earliest->deadline - now;
            timespec wait{static_cast<time_t>(remaining / 1000000000u),
                          static_cast<long>(remaining % 1000000000u)};
            ::ppoll(&stop, 1, &wait, nullptr);
        }
        // The stop wins even if the deadline has passed as well, and no event is stored then.
        if (stop_requested())
            return errno_intr;
    }

    // No module code ran meanwhile, but the addresses are taken again all the same.
    uint8_t *events = instance.memory_range(out, uint64_t{count} * event_size);
    uint8_t *events_count = instance.memory_range(events_out, 4);
    if (!events || !events_count)
        return errno_fault;
    uint32_t written = 0;
    auto put = [&](uint64_t userdata, int32_t error, uint8_t type) {
        // written picks the record and counts it in one step. A subscription sits in just one of
        // the two lists and is put at most once, so the events fit in the range checked for count
        // records.
        uint8_t *e = events + written++ * event_size;
        std::memset(e, 0, event_size);
        store<uint64_t>(e, userdata);
        store<uint16_t>(e + 8, static_cast<uint16_t>(error));
        store<uint8_t>(e + 10, type);
    };
    for (const auto &[userdata, tag] : others)
        put(userdata, errno_notsup, tag);
    // After a sleep, each clock whose deadline has passed gets an event, not just the earliest.
    // When the call answers at once, only the clocks with an error do.
    for (const clock_subscription &c : clocks)
        if (c.error != errno_success || (!answer_now && now_ns(c.clock) >= c.deadline))
            put(c.userdata, c.error, eventtype_clock);
    store<uint32_t>(events_count, written);
    return errno_success;
}

// Leaves its mark on the instance instead of ending the process: the status is kept, and the
// exception text for a status of 3 is "env.exit(3)". The returned value is no result for the
// module, as the type in the table has none.
int32_t proc_exit(wasm_module_inst_common &instance, const uint64_t *arguments) {
    auto status = static_cast<int32_t>(u32(arguments, 0));
    instance.exit_status = status;
    instance.set_exception("env.exit(" + std::to_string(status) + ")");
    return errno_success;
}

constexpr value_kind i32 = value_kind::i32;
constexpr value_kind i64 = value_kind::i64;

// The position of a type in a parameter list is the index its handler uses: the i64 of
// clock_time_get takes slot 1, so the address after it is argument 2. A changed entry needs a
// matching change in the handler.
const std::vector<wasi_function> &wasi_functions() {
    static const std::vector<wasi_function> table = {
        {"args_get", {{i32, i32}, {i32}}, args_get},
        {"args_sizes_get", {{i32, i32}, {i32}}, args_sizes_get},
        {"clock_time_get", {{i32, i64, i32}, {i32}}, clock_time_get},
        {"environ_get", {{i32, i32}, {i32}}, environ_get},
        {"environ_sizes_get", {{i32, i32}, {i32}}, environ_sizes_get},
        {"fd_close", {{i32}, {i32}}, fd_close},
        {"fd_fdstat_get", {{i32, i32}, {i32}}, fd_fdstat_get},
        {"fd_prestat_dir_name", {{i32, i32, i32}, {i32}}, fd_prestat_get},
        {"fd_prestat_get", {{i32, i32}, {i32}}, fd_prestat_get},
        {"fd_seek", {{i32, i64, i32, i32}, {i32}}, fd_seek},
        {"fd_write", {{i32, i32, i32, i32}, {i32}}, fd_write},
        {"poll_oneoff", {{i32, i32, i32, i32}, {i32}}, poll_oneoff},
        {"proc_exit", {{i32}, {}}, proc_exit},
        {"random_get", {{i32, i32}, {i32}}, random_get},
    };
    return table;
}

} // namespace

// The pointer leads into a static table that does not change once built, so it can be kept for as
// long as the program runs. An unknown name gives null.
const wasi_function *find_wasi_function(std::string_view name) {
    for (const wasi_function &function : wasi_functions())
        if (function.name == name)
            return &function;
    return nullptr;
}

} // namespace wasm_runtime_layer
