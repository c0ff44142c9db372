// Opening packages: base64 decoding, inflation into the declared size, the metadata, and
// every way a package can be malformed.
#include "runtime_support.hpp"

#include <gmock/gmock.h>

#include <malloc.h>

using namespace runtime_support;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

std::vector<unsigned char> bytes_of(const std::string &text) {
    return {text.begin(), text.end()};
}

// A package around the given object bytes, declared with `declared_size`.
std::string package_with(const std::vector<unsigned char> &object, std::uint64_t declared_size) {
    json package = fixture("no_export");
    package["bpf_object"] = base64_encode(compress(object));
    package["bpf_object_size"] = declared_size;
    return package.dump();
}

// Where the program stands, seen through what the operations refuse.
bool refuses_load(korvana::bpf_skeleton &program) {
    CaptureStderr();
    int result = program.load_and_attach();
    std::string err = GetCapturedStderr();
    return result == -1 && err.find("invalid program state") != std::string::npos;
}

TEST(PackageLoader, NewObjectIsInvalidAndEmpty) {
    korvana::bpf_skeleton program;
    EXPECT_EQ(program.get_program_name(), "");
    CaptureStderr();
    EXPECT_EQ(program.get_btf_data(), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "no BTF data load\n");
    EXPECT_TRUE(refuses_load(program));

    CaptureStderr();
    EXPECT_EQ(program.wait_and_poll(), -1);
    EXPECT_EQ(GetCapturedStderr(), "ebpf program is not running\n");
    program.destroy();
}

TEST(Base64, DecodesByTheAlphabetAndItsPaddingRules) {
    struct decode_case {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"QUJD", "ABC"},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"Q===", ""},
        {"QUJD\nREVG\r\n", "ABCDEF"},
        {" Q U J D ", "ABC"},
        {"QUJ\nDREVG", "ABCDEF"},
        {"Q\tUJDREVGRw==", "ABCDEFG"},
        {"QQ==QUJD", "A"},
        {"QUJ", ""},
        {"", ""},
        {"\x80\xffQUJD\xc3\xa9", "ABC"},
        {"QUJDRA", ""},
    };
    for (const auto &c : cases) {
        auto decoded = korvana::base64_decode(c.text);
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.bytes) << "text: " << c.text;
    }
}

TEST(PackageLoader, OpensAPackageWhoseBase64IsWrapped) {
    json package = fixture("ringbuf_events");
    std::string encoded = package["bpf_object"];
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); i += 76)
        wrapped += encoded.substr(i, 76) + "\n";
    package["bpf_object"] = wrapped;

    korvana::bpf_skeleton program;
    EXPECT_EQ(program.open_from_json_config(package.dump()), 0);
    EXPECT_EQ(program.get_program_name(), "ringbuf_events");
}

TEST(PackageLoader, InflatesUpTo256BytesBeyondTheDeclaredSize) {
    std::vector<unsigned char> object(4000, 'x');
    for (std::uint64_t declared : {4000u, 3744u}) {
        korvana::bpf_skeleton program;
        EXPECT_EQ(program.open_from_json_config(package_with(object, declared)), 0) << declared;
    }

    korvana::bpf_skeleton program;
    CaptureStderr();
    EXPECT_EQ(program.open_from_json_config(package_with(object, 3743)), -1);
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("failed to uncompress bpf object: -5 size 3999 bpf_object_size: 3743"));
    EXPECT_TRUE(refuses_load(program));
}

// The declared size is a claim: the program keeps what inflated (and the zeros after it), not a
// buffer of the size a package declares.
TEST(PackageLoader, KeepsWhatInflatedNotTheDeclaredSize) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#else
    // Bytes that do not compress, so that a declared 48 MiB passes the inflation ratio.
    std::vector<unsigned char> object(64 * 1024);
    std::uint32_t state = 1;
    for (unsigned char &byte : object) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(state >> 24);
    }
    const std::string package = package_with(object, 48u << 20);
    auto held = [] {
        struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    korvana::bpf_skeleton program;
    std::size_t before = held();
    ASSERT_EQ(program.open_from_json_config(package), 0);
    EXPECT_LT(held() - before, std::size_t{8} << 20);
#endif
}

TEST(PackageLoader, InflationFailuresKeepTheState) {
    std::vector<unsigned char> object = bytes_of(std::string(3000, 'a') + "tail");
    auto compressed = compress(object);
    json base = fixture("no_export");

    struct inflate_case {
        std::string name;
        std::string encoded;
        std::string message;
    } cases[] = {
        {"not base64", "!!!!",
         "failed to uncompress bpf object: -3 size 0 bpf_object_size: 3004 0"},
        {"truncated stream",
         base64_encode(std::vector<unsigned char>(compressed.begin(), compressed.end() - 6)),
         "failed to uncompress bpf object: "},
        {"not zlib", base64_encode(std::vector<unsigned char>(64, 7)),
         "failed to uncompress bpf object: -3"},
    };
    for (const auto &c : cases) {
        json package = base;
        package["bpf_object"] = c.encoded;
        package["bpf_object_size"] = object.size();

        korvana::bpf_skeleton fresh;
        CaptureStderr();
        EXPECT_EQ(fresh.open_from_json_config(package.dump()), -1) << c.name;
        EXPECT_THAT(GetCapturedStderr(), HasSubstr(c.message)) << c.name;
        EXPECT_TRUE(refuses_load(fresh)) << c.name;

        // An opened program stays opened: its wait still finds it merely not running.
        korvana::bpf_skeleton opened;
        ASSERT_EQ(opened.open_from_json_config(base.dump()), 0);
        CaptureStderr();
        EXPECT_EQ(opened.open_from_json_config(package.dump()), -1);
        GetCapturedStderr();
        EXPECT_EQ(opened.get_program_name(), "no_export");
        CaptureStderr();
        EXPECT_EQ(opened.wait_and_poll(), -1);
        EXPECT_EQ(GetCapturedStderr(), "ebpf program is not running\n") << c.name;
    }
}

TEST(PackageLoader, RefusesADeclaredSizeNoStreamCanInflateTo) {
    std::vector<unsigned char> object(2000, 'z');
    for (std::uint64_t declared :
         {std::uint64_t(1) << 40, ~std::uint64_t(0), ~std::uint64_t(0) - 255}) {
        korvana::bpf_skeleton program;
        CaptureStderr();
        EXPECT_EQ(program.open_from_json_config(package_with(object, declared)), -1);
        std::string err = GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr("bpf_object_size " + std::to_string(declared) + " is more than"))
            << declared;
    }
    // A negative size wraps modulo 2^64 and meets the same refusal.
    json package = json::parse(package_with(object, 2000));
    package["bpf_object_size"] = -1;
    korvana::bpf_skeleton program;
    CaptureStderr();
    EXPECT_EQ(program.open_from_json_config(package.dump()), -1);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("bpf_object_size 18446744073709551615 is more"));
}

TEST(PackageLoader, RefusesAnObjectAboveTheAbsoluteLimit) {
    // Zeros compress at the stream's best ratio, so only the absolute limit stops this one.
    constexpr std::size_t limit = 64 << 20;
    std::vector<unsigned char> object(limit + 1, 0);
    korvana::bpf_skeleton program;
    CaptureStderr();
    EXPECT_EQ(program.open_from_json_config(package_with(object, object.size())), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "bpf_object_size 67108865 is more than the limit of 67108864 bytes\n");
    EXPECT_TRUE(refuses_load(program));
}

TEST(PackageLoader, MalformedPackagesAreReportedAndLeaveTheProgramInvalid) {
    json good = fixture("no_export");
    auto edited = [&](const std::function<void(json &)> &edit) {
        json package = good;
        edit(package);
        return package.dump();
    };
    struct malformed_case {
        std::string name;
        std::string text;
        std::string message;
    } cases[] = {
        {"not json", "{\"bpf_object\": ", "failed to parse json [json.exception.parse_error"},
        {"trailing text", good.dump() + " x", "failed to parse json [json.exception.parse_error"},
        {"an array", "[1, 2]", "failed to parse json [json.exception.type_error"},
        {"no bpf_object", edited([](json &p) { p.erase("bpf_object"); }),
         "failed to parse json [json.exception.out_of_range"},
        {"no meta", edited([](json &p) { p.erase("meta"); }),
         "failed to parse json [json.exception.out_of_range"},
        {"no size", edited([](json &p) { p.erase("bpf_object_size"); }),
         "failed to parse json [json.exception.out_of_range"},
        {"size as text", edited([](json &p) { p["bpf_object_size"] = "5000"; }),
         "type must be number, but is string"},
        {"size as boolean", edited([](json &p) { p["bpf_object_size"] = true; }),
         "type must be number, but is boolean"},
        {"object as number", edited([](json &p) { p["bpf_object"] = 12; }),
         "type must be string, but is number"},
        {"meta not an object", edited([](json &p) { p["meta"] = 5; }),
         "failed to parse json json parse error: bpf_skel"},
        {"meta without bpf_skel", edited([](json &p) { p["meta"].erase("bpf_skel"); }),
         "error: get bpf_skel failed\nfailed to parse json json parse error: bpf_skel\n"},
        {"map without ident",
         edited([](json &p) { p["meta"]["bpf_skel"]["maps"][0].erase("ident"); }),
         "failed to parse json json parse error: ident"},
        // Deep enough to overflow the stack of anything that recurses over it.
        {"nested 100000 deep",
         "{\"deep\":" + std::string(100'000, '[') + std::string(100'000, ']') + "," +
             good.dump().substr(1),
         "failed to parse json [json.exception.parse_error.101] parse error at byte 264: nesting "
         "deeper than the limit of 256 levels"},
    };
    for (const auto &c : cases) {
        // Also after a good open: a failed read leaves the program invalid.
        for (bool opened_first : {false, true}) {
            korvana::bpf_skeleton program;
            if (opened_first) {
                ASSERT_EQ(program.open_from_json_config(good.dump()), 0);
            }
            CaptureStderr();
            EXPECT_EQ(program.open_from_json_config(c.text), -1) << c.name;
            std::string err = GetCapturedStderr();
            EXPECT_THAT(err, HasSubstr(c.message)) << c.name;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n') -
                          (err.find("error: get ") != std::string::npos ? 1 : 0),
                      1)
                << c.name << ": " << err;
            EXPECT_TRUE(refuses_load(program)) << c.name;
        }
        // A document parsed by the caller is read by the same rules; its depth is the
        // caller's to check.
        if (!json::accept(c.text) || c.name.starts_with("nested"))
            continue;
        korvana::bpf_skeleton program;
        ASSERT_EQ(program.open_from_json_document(good), 0);
        CaptureStderr();
        EXPECT_EQ(program.open_from_json_document(json::parse(c.text)), -1) << c.name;
        EXPECT_THAT(GetCapturedStderr(), HasSubstr(c.message)) << c.name;
        EXPECT_TRUE(refuses_load(program)) << c.name;
    }
}

TEST(PackageLoader, MetaAndBytesOverloadReadsTheMetaOnly) {
    json package = fixture("perf_events");
    korvana::bpf_skeleton program;
    EXPECT_EQ(program.open_from_json_config(package["meta"].dump(), bytes_of("not an object")), 0);
    EXPECT_EQ(program.get_program_name(), "perf_events");

    CaptureStderr();
    EXPECT_EQ(program.open_from_json_config("{\"bpf_skel\": {}}", bytes_of("x")), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "error: get obj_name failed\nfailed to parse json json parse error: obj_name\n");
    EXPECT_TRUE(refuses_load(program));
}

TEST(PackageLoader, OpeningAgainReplacesTheProgram) {
    korvana::bpf_skeleton program;
    ASSERT_EQ(program.open_from_json_config(fixtures::package("ringbuf_events")), 0);
    ASSERT_EQ(program.open_from_json_config(fixtures::package("no_export")), 0);
    EXPECT_EQ(program.get_program_name(), "no_export");
}

} // namespace

namespace {

TEST(PackageLoader, CraftedBtfIsRefusedBeforeLibbpfReadsIt) {
    // Each of these crashed libbpf 1.1 in the object load or in the export set-up's dumper.
    json package = fixture("ringbuf_events");
    const std::uint32_t event_id = package["meta"]["export_types"][0]["type_id"];
    struct crafted_case {
        const char *name;
        std::function<void(std::uint32_t *record)> edit; // the words of struct event's record
        std::string fault;
    } cases[] = {
        {"dangling member type", [](std::uint32_t *r) { r[4] = 0x7fffffff; },
         "refers to type 2147483647, past the last type"},
        {"name outside the strings", [](std::uint32_t *r) { r[0] = 0x7ffffff0; },
         "has the name offset 2147483632, past the"},
        {"member count past the section",
         [](std::uint32_t *r) { r[1] = (r[1] & ~0xffffu) | 0xffff; },
         "with 65535 entries reaches past the end of the type section"},
        {"struct inside itself", [&](std::uint32_t *r) { r[4] = event_id; },
         "BTF type " + std::to_string(event_id) + " contains itself"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto object = object_of(package);
        unsigned char *record = btf_record_of(object, event_id);
        std::uint32_t words[6]; // name, info, size, then the first member: name, type, offset
        std::memcpy(words, record, sizeof(words));
        std::uint32_t *word = words;
        c.edit(word);
        std::memcpy(record, words, sizeof(words));
        json crafted = package;
        crafted["bpf_object"] = base64_encode(compress(object));
        korvana::bpf_skeleton program;
        CaptureStderr();
        EXPECT_EQ(program.open_from_json_config(crafted.dump()), -1);
        std::string err = GetCapturedStderr();
        EXPECT_THAT(err, testing::StartsWith("invalid BTF in the BPF object: BTF type "));
        EXPECT_THAT(err, HasSubstr(c.fault));
        EXPECT_TRUE(refuses_load(program));
    }
}

} // namespace
