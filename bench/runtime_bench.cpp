// Package opening and load+attach of the runtime against plain zlib, a table-driven base64
// decoder and a minimal hand-written libbpf loader, measured in the same run.
#include "korvana_bpf.hpp"
#include "median_ratio.hpp"
#include "runtime_support.hpp"

#include <benchmark/benchmark.h>
#include <bpf/libbpf.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using nlohmann::json;
using runtime_support::base64_encode;
using runtime_support::compress;

namespace {

// The baseline decoder: one table lookup per character, four characters per three bytes.
std::vector<unsigned char> table_base64_decode(const std::string &text) {
    // Built once, on the first call, so later calls pay only for the lookups. Characters outside
    // the alphabet, '=' among them, map to -1 and end the decoding.
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; i++)
            t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    unsigned value = 0;
    int bits = 0;
    for (unsigned char c : text) {
        int digit = table[c];
        if (digit < 0)
            break;
        // Each character appends 6 bits, and a byte is taken from the top once 8 are waiting. For
        // "TWFu", T (19) and W (22) give 19 * 64 + 22 = 1238 with 12 bits; shifting right by the 4
        // left over gives 77, 'M'. Bits already used stay in `value`, but the cast to a byte cuts
        // them off.
        value = value << 6 | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(value >> bits));
        }
    }
    return out;
}

// About 1 MiB that compresses roughly as an object file does: tokens from a small
// vocabulary, picked pseudo-randomly.
std::vector<unsigned char> synthetic_object() {
    constexpr std::size_t size = 1 << 20;
    std::vector<unsigned char> data;
    data.reserve(size);
    // The fixed seed makes the data the same on every run, so timings can be compared between
    // runs.
    std::uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so they are dropped before
        // the remainders below are taken.
        return state >> 8;
    };
    std::vector<std::array<unsigned char, 8>> vocabulary(96);
    for (auto &token : vocabulary)
        for (auto &byte : token)
            byte = static_cast<unsigned char>(next());
    while (data.size() < size) {
        // In 3 of 8 picks a single random byte is added, otherwise an 8-byte token. The average
        // pick is then 3/8 * 1 + 5/8 * 8 = 5.375 bytes, and about 7% of the data is random bytes
        // that hardly compress.
        if (next() % 8 < 3) {
            data.push_back(static_cast<unsigned char>(next()));
            continue;
        }
        const auto &token = vocabulary[next() % vocabulary.size()];
        data.insert(data.end(), token.begin(), token.end());
    }
    // The last token can overshoot the size by up to 7 bytes, which are cut off here.
    data.resize(size);
    return data;
}

struct open_inputs {
    std::string package_text;
    std::string encoded;
    std::size_t object_size;
};

const open_inputs &large_package() {
    // Built on first use and shared by both opening benchmarks, so they work on the same package.
    // They call this before their timed loops, which keeps compressing and encoding out of the
    // results.
    static const open_inputs inputs = [] {
        auto object = synthetic_object();
        json package = json::parse(fixtures::package("ringbuf_events"));
        open_inputs in;
        in.encoded = base64_encode(compress(object));
        in.object_size = object.size();
        package["bpf_object"] = in.encoded;
        package["bpf_object_size"] = object.size();
        in.package_text = package.dump();
        std::cerr << "package: " << in.package_text.size() << " bytes, object " << in.object_size
                  << " bytes" << std::endl;
        return in;
    }();
    return inputs;
}

void open_package(benchmark::State &state) {
    const auto &in = large_package();
    for (auto _ : state) {
        // A fresh object for each iteration, so its construction and destruction are part of the
        // time.
        korvana::bpf_skeleton program;
        if (program.open_from_json_config(in.package_text) != 0)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(program.get_program_name());
    }
}

// The least that opening a package takes: one parse of its text, one decode, one inflate.
void parse_decode_and_uncompress(benchmark::State &state) {
    const auto &in = large_package();
    for (auto _ : state) {
        json package = json::parse(in.package_text);
        auto compressed =
            table_base64_decode(package.at("bpf_object").get_ref<const std::string &>());
        // uncompress() takes the capacity in `length` and replaces it with the real size; the 256
        // bytes are spare room beyond the known object size.
        std::vector<unsigned char> object(in.object_size + 256);
        uLongf length = object.size();
        if (uncompress(object.data(), &length, compressed.data(), compressed.size()) != Z_OK)
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(object.data());
    }
}

struct fixture_object {
    std::string meta_text;
    std::vector<unsigned char> bytes;
};

const fixture_object &ringbuf_object() {
    // The object is decoded once here, so both loading benchmarks start from the same raw bytes
    // and neither times the decoding.
    static const fixture_object object = [] {
        json package = json::parse(fixtures::package("ringbuf_events"));
        fixture_object out;
        out.bytes = runtime_support::object_of(package);
        out.meta_text = package["meta"].dump();
        return out;
    }();
    return object;
}

void load_and_attach(benchmark::State &state) {
    const auto &object = ringbuf_object();
    for (auto _ : state) {
        // Leaving the loop body destroys the program, so its clean-up is timed, as are the link
        // removal and close in hand_written_loader.
        korvana::bpf_skeleton program;
        if (program.open_from_json_config(object.meta_text, object.bytes) != 0 ||
            program.load_and_attach() != 0)
            state.SkipWithError("load and attach failed");
    }
}

void hand_written_loader(benchmark::State &state) {
    const auto &object = ringbuf_object();
    for (auto _ : state) {
        bpf_object *obj = bpf_object__open_mem(object.bytes.data(), object.bytes.size(), nullptr);
        if (!obj || bpf_object__load(obj) != 0) {
            state.SkipWithError("hand-written load failed");
            bpf_object__close(obj);
            continue;
        }
        std::vector<bpf_link *> links;
        bpf_program *prog;
        bpf_object__for_each_program(prog, obj) links.push_back(bpf_program__attach(prog));
        // The links go before the object they belong to, and all of them within the iteration, so
        // that no attached program is left to slow the next one.
        for (auto *link : links)
            bpf_link__destroy(link);
        bpf_object__close(obj);
    }
}

BENCHMARK(open_package)->Unit(benchmark::kMillisecond)->Repetitions(bench::repetitions);
BENCHMARK(parse_decode_and_uncompress)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(bench::repetitions);
BENCHMARK(load_and_attach)->Unit(benchmark::kMillisecond)->Repetitions(bench::repetitions);
BENCHMARK(hand_written_loader)->Unit(benchmark::kMillisecond)->Repetitions(bench::repetitions);

} // namespace

int main(int argc, char **argv) {
    bench::take_repetitions_in_turns();
    benchmark::Initialize(&argc, argv);
    bench::median_ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must equal the registered function names, since the reporter files its times under
    // them; an unknown name prints nothing. Times are kept in seconds per iteration, so 1e3 turns
    // 0.0125 into 12.5 ms. The ratios can be printed only after the run has filled the reporter.
    reporter.print_ratio("open_package", "parse_decode_and_uncompress", 1e3, "ms");
    reporter.print_ratio("load_and_attach", "hand_written_loader", 1e3, "ms");
    benchmark::Shutdown();
    return 0;
}
