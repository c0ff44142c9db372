// The generated packages carry objects that the kernel accepts, and metadata that matches
// their BTF.
#include "fixtures.hpp"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <memory>
#include <vector>

using nlohmann::json;

namespace {

// An inflated length other than the recorded bpf_object_size throws inside object_bytes, so a bad
// package fails the test before libbpf parses anything.
std::vector<unsigned char> object_of(const json &package) {
    return fixtures::object_bytes(package["bpf_object"].get<std::string>(),
                                  package["bpf_object_size"].get<size_t>());
}

struct object_closer {
    void operator()(bpf_object *obj) const { bpf_object__close(obj); }
};
using object_ptr = std::unique_ptr<bpf_object, object_closer>;

// Opening only parses the ELF and its BTF; nothing reaches the kernel until bpf_object__load. The
// null options select libbpf's defaults.
object_ptr open_object(const std::vector<unsigned char> &bytes) {
    return object_ptr(bpf_object__open_mem(bytes.data(), bytes.size(), nullptr));
}

TEST(Fixtures, EveryPackageOpensAndItsExportTypesMatchTheBtf) {
    for (const char *name :
         {"ringbuf_events", "perf_events", "hist_map", "hist_map_kv", "no_export"}) {
        // Every package runs the same assertions, so the trace is what tells which one failed.
        SCOPED_TRACE(name);
        json package = json::parse(fixtures::package(name));
        auto bytes = object_of(package);
        auto obj = open_object(bytes);
        ASSERT_TRUE(obj);
        const btf *btf = bpf_object__btf(obj.get());
        ASSERT_NE(btf, nullptr);
        // Type ids index the BTF of one object, so metadata can only be checked against the object
        // from its own package. An empty list skips the loop.
        for (const auto &export_type : package["meta"]["export_types"]) {
            const btf_type *t = btf__type_by_id(btf, export_type["type_id"].get<__u32>());
            ASSERT_NE(t, nullptr);
            // Id 0 (void) yields a non-null type, so the kind check is what rejects it; a union
            // fails here too.
            EXPECT_TRUE(btf_is_struct(t));
            EXPECT_EQ(btf__name_by_offset(btf, t->name_off), export_type["name"]);
            EXPECT_EQ(btf_vlen(t), export_type["members"].size());
        }
        for (const auto &prog : package["meta"]["bpf_skel"]["progs"])
            EXPECT_NE(bpf_object__find_program_by_name(obj.get(),
                                                       prog["name"].get<std::string>().c_str()),
                      nullptr);
    }
}

TEST(Fixtures, RingbufPackageDescribesItsVariablesWithTheirInitialValues) {
    json meta = json::parse(fixtures::package("ringbuf_events"))["meta"];
    json rodata = meta["bpf_skel"]["data_sections"][0];
    ASSERT_EQ(rodata["name"], ".rodata");
    // Indexing by name keeps the checks independent of variable order. A missing name yields a
    // null json, which fails the comparisons below.
    std::map<std::string, json> vars;
    for (const auto &v : rodata["variables"])
        vars[v["name"]] = v;
    EXPECT_EQ(vars["target_pid"]["type"], "int"); // pid_t, resolved
    EXPECT_EQ(vars["target_pid"]["value"], 0);
    EXPECT_EQ(vars["target_pid"]["description"], "process to trace");
    EXPECT_EQ(vars["min_arg"]["type"], "long long");
    EXPECT_EQ(vars["min_arg"]["value"], -1000000);
    EXPECT_EQ(vars["max_arg"]["type"], "unsigned long long");
    EXPECT_EQ(vars["small_value"]["value"], -3);
    EXPECT_EQ(vars["scaled"]["type"], "bool");
    EXPECT_EQ(vars["scaled"]["value"], false);
    EXPECT_EQ(vars["scale"]["type"], "double");
    EXPECT_DOUBLE_EQ(vars["scale"]["value"].get<double>(), 1.5);
    EXPECT_EQ(vars["ratio"]["type"], "float");
    EXPECT_EQ(vars["label"]["type"], "char[16]");
    // The value stops at the terminator: 4 characters out of the 16-byte array, without padding.
    EXPECT_EQ(vars["label"]["value"], "none");
    EXPECT_EQ(vars["label"]["cmdarg"]["short"], "l");

    json maps = meta["bpf_skel"]["maps"];
    bool has_rodata = false, has_bss = false;
    for (const auto &m : maps) {
        // Name and ident must match within the same entry, hence the && before accumulating.
        has_rodata |= m["name"] == ".rodata" && m["ident"] == "rodata";
        has_bss |= m["name"] == ".bss" && m["ident"] == "bss";
    }
    EXPECT_TRUE(has_rodata);
    EXPECT_TRUE(has_bss);
}

TEST(Fixtures, NoExportProgramLoadsAttachesAndCountsCalls) {
    json package = json::parse(fixtures::package("no_export"));
    auto bytes = object_of(package);
    auto obj = open_object(bytes);
    ASSERT_TRUE(obj);
    // Loading creates the maps and runs the verifier, so it must precede both the attach and the
    // map lookup.
    ASSERT_EQ(bpf_object__load(obj.get()), 0);
    bpf_program *prog = bpf_object__find_program_by_name(obj.get(), "handle_getpgid");
    ASSERT_NE(prog, nullptr);
    bpf_link *link = bpf_program__attach(prog);
    ASSERT_NE(link, nullptr) << "is tracefs mounted?";
    for (int i = 0; i < 5; i++)
        getpgid(0);
    bpf_map *bss = nullptr;
    bpf_map *map;
    bpf_object__for_each_map(map, obj.get()) {
        // libbpf prefixes the section name with one derived from the object, so only the suffix is
        // compared.
        if (bpf_map__is_internal(map) && std::string(bpf_map__name(map)).ends_with(".bss"))
            bss = map;
    }
    ASSERT_NE(bss, nullptr);
    int key = 0;
    unsigned long long calls = 0;
    // The section is a one-entry array map whose whole content is the value at key 0. The lookup
    // copies all of it, so .bss must fit in the 8 bytes of calls.
    ASSERT_EQ(bpf_map_lookup_elem(bpf_map__fd(bss), &key, &calls), 0);
    // Five is a lower bound; extra calls counted while attached also pass.
    EXPECT_GE(calls, 5u);
    bpf_link__destroy(link);
}

} // namespace
