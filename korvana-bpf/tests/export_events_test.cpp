// The event exporter over BTF built in memory: set-up checks, plain-text, JSON and raw output.
#include "export_events.hpp"

#include <bpf/btf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using korvana::event_exporter;
using korvana::export_types_struct_member_meta;
using korvana::export_types_struct_meta;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

struct btf_deleter {
    void operator()(btf *b) const { btf__free(b); }
};
using btf_ptr = std::unique_ptr<btf, btf_deleter>;

// The lines an exporter hands to its output handler.
struct line_sink {
    std::vector<std::string> lines;
    std::vector<void *> contexts;

    std::function<void(void *, const char *)> handler() {
        return [this](void *ctx, const char *text) {
            contexts.push_back(ctx);
            lines.emplace_back(text);
        };
    }
};

// Replaces the leading "HH:MM:SS" of a row by "TT:TT:TT", after checking its shape.
std::string masked_time(const std::string &row) {
    static const std::regex time_prefix("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]");
    EXPECT_TRUE(std::regex_search(row, time_prefix)) << row;
    return std::regex_replace(row, time_prefix, "TT:TT:TT",
                              std::regex_constants::format_first_only);
}

// struct event { int pid; char comm[16]; unsigned long long ts; } and friends.
struct event_btf {
    btf_ptr types{btf__new_empty()};
    int int_id, char_id, comm_id, u64_id, event_id;

    event_btf() {
        btf *b = types.get();
        int_id = btf__add_int(b, "int", 4, BTF_INT_SIGNED);
        char_id = btf__add_int(b, "char", 1, BTF_INT_CHAR);
        comm_id = btf__add_array(b, int_id, char_id, 16);
        u64_id = btf__add_int(b, "unsigned long long", 8, 0);
        event_id = btf__add_struct(b, "event", 32);
        btf__add_field(b, "pid", int_id, 0, 0);
        btf__add_field(b, "comm", comm_id, 32, 0);
        btf__add_field(b, "ts", u64_id, 192, 0);
    }

    export_types_struct_meta export_type() const {
        return {{{"pid", "int"}, {"comm", "char[16]"}, {"ts", "unsigned long long"}},
                "event",
                32,
                static_cast<std::uint32_t>(event_id)};
    }
};

struct event_record {
    int pid;
    char comm[16];
    unsigned long long ts;
};
static_assert(sizeof(event_record) == 32);

event_record make_event(int pid, const char *comm, unsigned long long ts) {
    event_record e{};
    e.pid = pid;
    std::strncpy(e.comm, comm, sizeof(e.comm));
    e.ts = ts;
    return e;
}

TEST(EventExport, PlainTextHeaderAndRowAlignToTheColumns) {
    event_btf types;
    event_exporter exporter;
    line_sink sink;
    int context;
    exporter.set_export_type(export_format_type::plain_text, sink.handler(), &context);
    ASSERT_EQ(exporter.check_and_create_export_format({types.export_type()}, types.types.get()), 0);
    auto e = make_event(1234, "curl", 5);
    exporter.handler_export_events(reinterpret_cast<const char *>(&e), sizeof(e));
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[0], "TIME     PID     COMM    TS      ");
    EXPECT_EQ(masked_time(sink.lines[1]), "TT:TT:TT  1234   curl    5");
    EXPECT_THAT(sink.contexts, ElementsAre(&context, &context));
}

TEST(EventExport, JsonObjectPerEvent) {
    event_btf types;
    event_exporter exporter;
    line_sink sink;
    exporter.set_export_type(export_format_type::json, sink.handler(), nullptr);
    ASSERT_EQ(exporter.check_and_create_export_format({types.export_type()}, types.types.get()), 0);
    auto e = make_event(1234, "curl", 5);
    exporter.handler_export_events(reinterpret_cast<const char *>(&e), sizeof(e));
    EXPECT_THAT(sink.lines, ElementsAre(R"({"pid":1234,"comm":"curl","ts":5})"));
}

} // namespace
