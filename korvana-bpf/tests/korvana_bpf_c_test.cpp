// The C-callable interface over real programs: open, load, descriptors, waits, stop, free.
#include "korvana_bpf.h"
#include "runtime_support.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <future>

using namespace runtime_support;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Defined in a C source, hence the C linkage. It returns how many of its checks failed, so 0 means
// that each null program was refused as expected.
extern "C" int c_caller_rejects_null_program(void);

namespace {

// Shared by the waiting thread, which runs the handler, and the test's thread. The mutex guards
// events and context, and changed is signalled after each event.
struct received {
    std::mutex mutex;
    std::condition_variable changed;
    int events = 0;
    void *context = nullptr;
};

extern "C" void count_event(void *ctx, const char *) {
    auto *r = static_cast<received *>(ctx);
    std::lock_guard lock(r->mutex);
    r->events++;
    // The pointer is kept as received, so the test can check that the context arrives unchanged.
    r->context = ctx;
    r->changed.notify_all();
}

TEST(CInterface, NullProgramIsRefusedSilently) {
    CaptureStderr();
    EXPECT_EQ(c_caller_rejects_null_program(), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(CInterface, OpenFailuresGiveNullAndLeakNothing) {
    CaptureStderr();
    EXPECT_EQ(open_korvana_skel_from_json_package("{\"bpf_object\": 1}"), nullptr);
    // This metadata has maps but no obj_name, so it fails on the name. Both opens write into the
    // one capture, which is checked for both messages.
    EXPECT_EQ(open_korvana_skel_from_json("{\"bpf_skel\": {\"maps\": []}}", "x", 1), nullptr);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("failed to parse json "));
    EXPECT_THAT(err, HasSubstr("error: get obj_name failed\n"));
}

TEST(CInterface, DescriptorsByNameMapFirst) {
    json package = own_fixture("ringbuf_events");
    auto object = object_of(package);
    korvana_bpf_skel *skel =
        open_korvana_skel_from_json(package["meta"].dump().c_str(),
                                    reinterpret_cast<const char *>(object.data()), object.size());
    ASSERT_NE(skel, nullptr);
    EXPECT_EQ(get_bpf_fd(skel, "events"), -EINVAL); // not loaded yet: no handles
    ASSERT_EQ(load_and_attach_korvana_skel(skel), 0);

    int map_fd = get_bpf_fd(skel, "events");
    int prog_fd = get_bpf_fd(skel, "handle_getpgid");
    EXPECT_GE(map_fd, 0);
    EXPECT_GE(prog_fd, 0);
    EXPECT_NE(map_fd, prog_fd);
    // After the load an unknown name gives -1, not -EINVAL, and names are compared with their
    // case.
    EXPECT_EQ(get_bpf_fd(skel, "Events"), -1);
    EXPECT_EQ(get_bpf_fd(skel, "no_such"), -1);
    EXPECT_EQ(get_bpf_fd(skel, nullptr), -1);
    bpf_map_info info{};
    __u32 length = sizeof(info);
    // The kernel's own description of the descriptor confirms that "events" gave the ring buffer
    // map and not some other open descriptor.
    ASSERT_EQ(bpf_obj_get_info_by_fd(map_fd, &info, &length), 0);
    EXPECT_EQ(info.type, BPF_MAP_TYPE_RINGBUF);
    destroy_korvana_skel(skel);
}

TEST(CInterface, WaitToHandlerUntilStoppedFromAnotherThread) {
    json package = own_fixture("ringbuf_events");
    korvana_bpf_skel *skel = open_korvana_skel_from_json_package(package.dump().c_str());
    ASSERT_NE(skel, nullptr);
    EXPECT_EQ(wait_and_poll_events_to_handler(skel, KORVANA_EXPORT_RAW_EVENT, nullptr, nullptr),
              -1);
    ASSERT_EQ(load_and_attach_korvana_skel(skel), 0);

    received r;
    // -100 is neither a success nor a refusal, so a wait that never stored its result cannot pass
    // for one. The thread writes it and the test reads it after the join.
    int result = -100;
    std::thread wait([&] {
        result = wait_and_poll_events_to_handler(skel, KORVANA_EXPORT_RAW_EVENT, count_event, &r);
    });
    // The program has been attached since the load, so records made before the thread starts
    // polling stay in the ring buffer until it does.
    trigger(3);
    trigger(4);
    {
        // The lock has to be released before the join: a handler called for one more event would
        // block on it, and the wait could not return.
        std::unique_lock lock(r.mutex);
        ASSERT_TRUE(r.changed.wait_for(lock, 10s, [&] { return r.events >= 2; }));
    }
    stop_ebpf_program(skel);
    wait.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(r.context, &r);
    stop_ebpf_program(skel); // a second stop does nothing
    // Freed after the join, because the waiting thread uses the skeleton until its call returns.
    free_bpf_skel(skel);
}

struct stopping_handler {
    korvana_bpf_skel *skel = nullptr;
    std::atomic<int> events{0};
};

// Only the first call stops the program. Later calls just count, so the total shows whether
// records were still delivered after the stop.
extern "C" void stop_on_first_event(void *ctx, const char *) {
    auto *s = static_cast<stopping_handler *>(ctx);
    if (s->events++ == 0)
        stop_ebpf_program(s->skel);
}

// A stop from inside the output handler ends the wait after the current record, also in the
// middle of a sampled map's dump.
TEST(CInterface, StopFromTheHandlerEndsTheWaitAfterTheCurrentRecord) {
    for (const char *name : {"ringbuf_events", "perf_events", "percpu_sample"}) {
        SCOPED_TRACE(name);
        stopping_handler state;
        state.skel = open_korvana_skel_from_json_package(own_fixture(name).dump().c_str());
        ASSERT_NE(state.skel, nullptr);
        ASSERT_EQ(load_and_attach_korvana_skel(state.skel), 0);
        // A future can be waited on with a time limit, which a plain join cannot. This lets the
        // test notice a wait that does not end.
        std::promise<int> ended;
        std::future<int> result = ended.get_future();
        std::thread wait([&] {
            ended.set_value(wait_and_poll_events_to_handler(state.skel, KORVANA_EXPORT_RAW_EVENT,
                                                            stop_on_first_event, &state));
        });
        bool done = false;
        // At most 200 rounds of 50 ms, about 10 seconds. The events are repeated because those of
        // an early round may come before the wait is ready for them.
        for (int i = 0; i < 200 && !done; i++) {
            // Several records per poll, so that more than the current one is pending.
            for (int k = 0; k < 4; k++)
                trigger(k);
            done = result.wait_for(50ms) == std::future_status::ready;
        }
        if (!done) {
            // The wait holds the program's lock for good: nothing here can be freed any more.
            ADD_FAILURE() << "the stop from the handler never ended the wait";
            // _Exit flushes no streams, so the failure text is pushed out first. Returning instead
            // would destroy a joinable std::thread, which calls std::terminate.
            std::fflush(nullptr);
            std::_Exit(1);
        }
        wait.join();
        EXPECT_EQ(result.get(), 0);
        // Four events were triggered in each round, yet the handler ran once: the records still
        // pending at the stop were not delivered.
        EXPECT_EQ(state.events.load(), 1);
        CaptureStderr();
        // The stop outlasts the wait it ended, so a new wait is refused at once instead of
        // blocking.
        EXPECT_EQ(wait_and_poll_events(state.skel), -1);
        EXPECT_EQ(GetCapturedStderr(), "ebpf program is not running\n");
        free_bpf_skel(state.skel);
    }
}

// Both handlers get this object and add to the same counter. A nested_result of -100 means that
// the wait made inside the handler has not returned yet.
struct second_wait {
    korvana_bpf_skel *skel = nullptr;
    std::atomic<int> events{0};
    std::atomic<int> nested_result{-100};
};

extern "C" void count_other_event(void *ctx, const char *) {
    static_cast<second_wait *>(ctx)->events++;
}

extern "C" void wait_again_on_first_event(void *ctx, const char *) {
    auto *s = static_cast<second_wait *>(ctx);
    // Nested on the first event only. A nested wait for each event would add a refusal each time
    // and upset the exact text expected on standard error.
    if (s->events++ == 0)
        s->nested_result =
            wait_and_poll_events_to_handler(s->skel, KORVANA_EXPORT_JSON, count_other_event, ctx);
}

// One wait at a time: a second one, from another thread or from the first one's handler, is
// refused before it touches the running wait, which goes on with its own handler and context.
TEST(CInterface, SecondWaitIsRefusedAndTheFirstGoesOn) {
    second_wait state;
    state.skel = open_korvana_skel_from_json_package(own_fixture("ringbuf_events").dump().c_str());
    ASSERT_NE(state.skel, nullptr);
    ASSERT_EQ(load_and_attach_korvana_skel(state.skel), 0);
    received other;
    // Starts before the thread, because the first refusal is written from the handler on that
    // thread.
    CaptureStderr();
    std::promise<int> ended;
    std::future<int> result = ended.get_future();
    std::thread wait([&] {
        ended.set_value(wait_and_poll_events_to_handler(state.skel, KORVANA_EXPORT_RAW_EVENT,
                                                        wait_again_on_first_event, &state));
    });
    for (int i = 0; i < 200 && state.nested_result == -100; i++) {
        trigger(1);
        std::this_thread::sleep_for(10ms);
    }
    // Two things count as failure here: the first wait has already ended, or the nested one is
    // still blocked. A timeout is the good result, since the first wait should still be running.
    if (result.wait_for(10ms) != std::future_status::timeout || state.nested_result == -100) {
        // A wait nested in its own handler takes the lock its thread holds: nothing can end it.
        ADD_FAILURE() << "the wait from the handler did not return";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_EQ(state.nested_result, -1);
    EXPECT_EQ(
        wait_and_poll_events_to_handler(state.skel, KORVANA_EXPORT_RAW_EVENT, count_event, &other),
        -1);
    EXPECT_EQ(wait_and_poll_events(state.skel), -1);
    // The first wait still has its handler: later events reach it, none the refused ones.
    int seen = state.events;
    // seen is read before this trigger, so a higher count shows that the first wait still delivers
    // events after three refusals.
    trigger(2);
    for (int i = 0; i < 200 && state.events == seen; i++)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(state.events.load(), seen);
    stop_ebpf_program(state.skel);
    wait.join();
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(other.events, 0);
    // One line for each refusal: the nested wait, the wait with count_event and the plain wait.
    EXPECT_EQ(GetCapturedStderr(), "cannot wait on the program while a wait runs on it\n"
                                   "cannot wait on the program while a wait runs on it\n"
                                   "cannot wait on the program while a wait runs on it\n");
    free_bpf_skel(state.skel);
}

TEST(CInterface, EveryChannelEndsWithZeroOnStop) {
    for (const char *name : {"ringbuf_events", "perf_events", "hist_map_kv", "no_export"}) {
        korvana_bpf_skel *skel =
            open_korvana_skel_from_json_package(own_fixture(name).dump().c_str());
        ASSERT_NE(skel, nullptr) << name;
        ASSERT_EQ(load_and_attach_korvana_skel(skel), 0) << name;
        int result = -100;
        {
            output_watch watch({STDOUT_FILENO, STDERR_FILENO});
            std::thread wait([&] { result = wait_and_poll_events(skel); });
            // Every channel writes its header or its notice once the wait holds the program.
            EXPECT_TRUE(watch.wait_for("")) << name;
            // Must come after the wait has begun. A stop that came first would leave the program
            // not running, and the wait would be refused with -1 instead of ending with 0.
            stop_ebpf_program(skel);
            wait.join();
        }
        EXPECT_EQ(result, 0) << name;
        free_bpf_skel(skel);
    }
}

TEST(CInterface, DestroyWhileWaitingAndUnloadedObjects) {
    korvana_bpf_skel *unloaded =
        open_korvana_skel_from_json_package(fixtures::package("no_export").c_str());
    ASSERT_NE(unloaded, nullptr);
    // Stop and destroy have to work on an object that was opened but not loaded.
    stop_ebpf_program(unloaded);
    destroy_korvana_skel(unloaded);

    korvana_bpf_skel *skel =
        open_korvana_skel_from_json_package(own_fixture("no_export").dump().c_str());
    ASSERT_NE(skel, nullptr);
    ASSERT_EQ(load_and_attach_korvana_skel(skel), 0);
    int result = -100;
    {
        output_watch watch({STDERR_FILENO});
        std::thread wait([&] { result = wait_and_poll_events(skel); });
        // Reading the notice first makes sure that the destroy below meets a wait in progress.
        EXPECT_TRUE(watch.wait_for("Runing eBPF program...\n"));
        // Destroying ends the other thread's wait as a stop does, with 0. The skeleton is gone
        // afterwards, so there is no further call on it.
        destroy_korvana_skel(skel);
        wait.join();
    }
    EXPECT_EQ(result, 0);
}

} // namespace
