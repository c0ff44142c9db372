// A WebAssembly module from any bytes, run by the host as the runner runs it: the runtime layer's
// reading, guarding, compiling and instantiating of the module, the host's buffers, the calls of
// bpf_main and process_event, and every host function the module calls (packages that it opens
// from its memory, programs that it loads and waits on). A run that has not ended after a short
// while is ended as Ctrl-C would end it, which the harness thus takes along.
#include "plinth.hpp"
#include "quiet.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr auto run_time = std::chrono::milliseconds(100);

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<char> bytes(data, data + size);
    auto host = std::make_unique<plinth_program>();
    std::mutex mutex;
    std::condition_variable ended;
    bool returned = false;
    std::thread stopper([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, run_time, [&] { return returned; })) {
            lock.unlock();
            host->end_run(std::chrono::milliseconds(0));
        }
    });
    host->start(bytes, R"(["fuzz.wasm","fuzz"])");
    {
        std::lock_guard guard(mutex);
        returned = true;
    }
    ended.notify_all();
    stopper.join();
    return 0;
}
