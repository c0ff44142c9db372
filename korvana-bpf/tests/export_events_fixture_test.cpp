// The event exporter against the BTF of the generated fixture objects, and fed with events
// and map entries that the loaded programs produce in the kernel.
#include "export_events.hpp"
#include "fixtures.hpp"
#include "korvana_meta.hpp"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using korvana::event_exporter;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

struct object_closer {
    void operator()(bpf_object *obj) const { bpf_object__close(obj); }
};
// Destroying the link detaches the program from its tracepoint.
struct link_destroyer {
    void operator()(bpf_link *link) const { bpf_link__destroy(link); }
};
struct ring_buffer_freer {
    void operator()(ring_buffer *rb) const { ring_buffer__free(rb); }
};
struct perf_buffer_freer {
    void operator()(perf_buffer *pb) const { perf_buffer__free(pb); }
};

// A fixture package opened with libbpf: its object bytes, the object and its metadata.
struct opened_package {
    std::vector<unsigned char> bytes;
    std::unique_ptr<bpf_object, object_closer> obj;
    korvana::korvana_object_meta meta;

    // Reads the package's JSON, restores the object file from it and opens that with libbpf. The
    // checks are EXPECTs because googletest's ASSERT macros cannot be used in a constructor.
    explicit opened_package(const std::string &name) {
        json package = json::parse(fixtures::package(name));
        bytes = fixtures::object_bytes(package["bpf_object"].get<std::string>(),
                                       package["bpf_object_size"].get<size_t>());
        // Opening parses the object without loading it into the kernel, which is enough for the
        // tests that only need its BTF and maps.
        obj.reset(bpf_object__open_mem(bytes.data(), bytes.size(), nullptr));
        EXPECT_TRUE(obj) << name;
        meta.from_json_str(package["meta"].dump());
    }

    // The BTF belongs to the object, so the pointer is good only as long as this package lives.
    const btf *types() const { return bpf_object__btf(obj.get()); }
    bpf_map *map(const char *name) const { return bpf_object__find_map_by_name(obj.get(), name); }

    // Loads the object and attaches its handle_getpgid program. It returns a value, so it cannot
    // use ASSERT; callers check the link for null instead. They declare the link after the
    // package, so it is destroyed before the object closes.
    std::unique_ptr<bpf_link, link_destroyer> load_and_attach() {
        EXPECT_EQ(bpf_object__load(obj.get()), 0);
        bpf_program *prog = bpf_object__find_program_by_name(obj.get(), "handle_getpgid");
        EXPECT_NE(prog, nullptr);
        std::unique_ptr<bpf_link, link_destroyer> link(bpf_program__attach(prog));
        EXPECT_TRUE(link) << "is tracefs mounted?";
        return link;
    }
};

struct line_sink {
    std::vector<std::string> lines;
    // The handler keeps a pointer to this sink, so the sink must stay in place while an exporter
    // may still call it.
    std::function<void(void *, const char *)> handler() {
        return [this](void *, const char *text) { lines.emplace_back(text); };
    }
};

// Lines of this process's events: the program sees every process's getpgid() calls.
std::vector<json> own_events(const std::vector<std::string> &lines, long long arg) {
    std::vector<json> own;
    for (const auto &line : lines) {
        // Each line is parsed as JSON, so this works only on the output of a JSON exporter, which
        // has no header line.
        json event = json::parse(line);
        if (event["pid"] == getpid() && event["arg"] == arg)
            own.push_back(event);
    }
    return own;
}

TEST(FixtureExport, SetUpAgainstTheObjectsBtf) {
    opened_package ringbuf("ringbuf_events");
    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::plain_text, sink.handler(), nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format(ringbuf.meta.export_types, ringbuf.types()),
              0);
    // Setting up plain text emits the header at once, before any event. Titles are filled up to
    // six characters and followed by two spaces.
    EXPECT_THAT(sink.lines,
                ElementsAre("TIME     PID     TID     ARG     COMM    LABEL   TAG     SCALED  SEQ  "
                            "   "));

    opened_package perf("perf_events");
    // The exporter is set up again for another object and writes into the same sink, so the new
    // header is the last line and not the only one.
    exporter.set_export_type(export_format_type::plain_text, sink.handler(), nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format(perf.meta.export_types, perf.types()), 0);
    EXPECT_EQ(sink.lines.back(), "TIME     PID     ARG     COMM    ");
}

TEST(FixtureExport, SampledMapSetUpAgainstTheObjectsBtf) {
    opened_package hist("hist_map_kv");
    bpf_map *map = hist.map("hists");
    ASSERT_NE(map, nullptr);
    // The optional is dereferenced below, so it has to hold a value. The test relies on the first
    // map of the metadata being "hists".
    ASSERT_TRUE(hist.meta.bpf_skel.maps[0].sample);
    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::plain_text, sink.handler(), nullptr);
    testing::internal::CaptureStderr();
    int result = exporter.check_and_create_key_value_format(
        bpf_map__btf_key_type_id(map), bpf_map__btf_value_type_id(map),
        *hist.meta.bpf_skel.maps[0].sample, hist.meta.export_types, hist.types());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    // The two spaces after the colon enclose the sample type, which is empty here.
    EXPECT_EQ(err, "warning: unknown sample map type:  print key-value as default\n");
    // Columns of a sampled map are titled by their types: the key is a u32 and the value an
    // unnamed struct.
    EXPECT_THAT(sink.lines, ElementsAre("TIME     U32     (ANON)  "));
}

TEST(FixtureExport, RingBufferEventsFromTheKernelAsJson) {
    opened_package ringbuf("ringbuf_events");
    auto link = ringbuf.load_and_attach();
    ASSERT_TRUE(link);
    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::json, sink.handler(), nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format(ringbuf.meta.export_types, ringbuf.types()),
              0);
    // libbpf takes a plain function pointer, so the lambda captures nothing and gets the exporter
    // through ctx. Returning 0 lets the poll go on to further records.
    auto on_event = [](void *ctx, void *data, size_t size) {
        static_cast<event_exporter *>(ctx)->handler_export_events(static_cast<const char *>(data),
                                                                  size);
        return 0;
    };
    std::unique_ptr<ring_buffer, ring_buffer_freer> rb(
        ring_buffer__new(bpf_map__fd(ringbuf.map("events")), on_event, &exporter, nullptr));
    ASSERT_TRUE(rb);

    // The program runs on entry to the system call, so it does not matter that the call itself may
    // fail. The unusual argument tells this call from others.
    getpgid(4242);
    // Waits at most 50 polls of 100 ms, about five seconds, and stops as soon as the event is
    // there. A negative poll result is an error and ends the test.
    for (int poll = 0; poll < 50 && own_events(sink.lines, 4242).empty(); poll++)
        ASSERT_GE(ring_buffer__poll(rb.get(), 100), 0);
    auto events = own_events(sink.lines, 4242);
    ASSERT_EQ(events.size(), 1u);
    json event = events[0];
    EXPECT_EQ(event["tid"], gettid());
    EXPECT_EQ(event["label"], "none");
    EXPECT_EQ(event["tag"], 7);
    EXPECT_EQ(event["scaled"], false);
    EXPECT_TRUE(event["comm"].is_string());
    EXPECT_GE(event["seq"].get<unsigned long long>(), 1u);
}

TEST(FixtureExport, PerfBufferEventsFromTheKernelAsPlainText) {
    opened_package perf("perf_events");
    auto link = perf.load_and_attach();
    ASSERT_TRUE(link);
    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::plain_text, sink.handler(), nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format(perf.meta.export_types, perf.types()), 0);
    auto on_sample = [](void *ctx, int, void *data, __u32 size) {
        static_cast<event_exporter *>(ctx)->handler_export_events(static_cast<const char *>(data),
                                                                  size);
    };
    // Each CPU gets a buffer of 8 pages; libbpf requires a power of two. No callback for lost
    // samples is given.
    std::unique_ptr<perf_buffer, perf_buffer_freer> pb(perf_buffer__new(
        bpf_map__fd(perf.map("perf_events")), 8, on_sample, nullptr, &exporter, nullptr));
    ASSERT_TRUE(pb);

    // Rows of this process: the pid at the column's place, then the argument under ARG.
    std::regex own_row("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]  " + std::to_string(getpid()) +
                       " +4343 +.*$");
    // Skips the header line, which the plain-text set-up has already put into the sink, so begin()
    // + 1 is valid.
    auto own_rows = [&] {
        return std::count_if(
            sink.lines.begin() + 1, sink.lines.end(),
            [&](const std::string &line) { return std::regex_match(line, own_row); });
    };
    getpgid(4343);
    for (int poll = 0; poll < 50 && own_rows() == 0; poll++)
        ASSERT_GE(perf_buffer__poll(pb.get(), 100), 0);
    EXPECT_EQ(own_rows(), 1);
}

TEST(FixtureExport, SampledHistogramFromTheKernel) {
    opened_package hist("hist_map");
    auto link = hist.load_and_attach();
    ASSERT_TRUE(link);
    bpf_map *map = hist.map("hists");
    event_exporter exporter;
    // Without a handler the key line and the histogram both go to stdout, where one capture
    // collects them.
    exporter.set_export_type(export_format_type::plain_text, {}, nullptr);
    ASSERT_EQ(exporter.check_and_create_key_value_format(
                  bpf_map__btf_key_type_id(map), bpf_map__btf_value_type_id(map),
                  *hist.meta.bpf_skel.maps[0].sample, hist.meta.export_types, hist.types()),
              0);
    // In log2 slots 1 falls into slot 0, 2 and 3 into slot 1, and 5 into slot 2, which gives the
    // counts 1, 2, 1 expected below.
    for (long arg : {1, 2, 3, 5})
        getpgid(arg);
    std::uint32_t pid = getpid();
    // The buffers take the map's own sizes, because the lookup writes a whole value whatever the
    // vector's length.
    std::vector<char> key(bpf_map__key_size(map)), value(bpf_map__value_size(map));
    std::memcpy(key.data(), &pid, sizeof(pid));
    ASSERT_EQ(bpf_map_lookup_elem(bpf_map__fd(map), key.data(), value.data()), 0);
    int result = -2;
    testing::internal::CaptureStdout();
    result = exporter.handler_sample_key_value(key, value);
    // Pushes out what stdio still buffers before the capture ends.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    // The bars are scaled to the largest count: 2 fills all 40 places and 1 fills 20. Rows stop
    // after the last slot that has a count.
    EXPECT_EQ(out, "key =  " + std::to_string(pid) +
                       "\n\n"
                       "     arg                 : count    distribution\n"
                       "         0 -> 1          : 1        |" +
                       std::string(20, '*') + std::string(20, ' ') +
                       "|\n"
                       "         2 -> 3          : 2        |" +
                       std::string(40, '*') +
                       "|\n"
                       "         4 -> 7          : 1        |" +
                       std::string(20, '*') + std::string(20, ' ') + "|\n");
}

} // namespace
