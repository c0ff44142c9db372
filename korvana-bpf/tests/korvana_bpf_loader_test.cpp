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
    // The fixture supplies valid metadata, and only the object and its size are replaced. The size
    // is passed on as given, so it may disagree with the real one.
    json package = fixture("no_export");
    package["bpf_object"] = base64_encode(compress(object));
    package["bpf_object_size"] = declared_size;
    return package.dump();
}

// Where the program stands, seen through what the operations refuse.
bool refuses_load(korvana::bpf_skeleton &program) {
    // This makes a real load call, so on an opened program it would go on to load it; use it where
    // a refusal is expected. It also starts its own capture, and googletest allows one at a time,
    // so the caller must have ended its own.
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
    // Destroying a program that was never opened has to be harmless, as does the destructor that
    // follows.
    program.destroy();
}

TEST(Base64, DecodesByTheAlphabetAndItsPaddingRules) {
    // Four characters carry 24 bits: QUJD is 16, 20, 9, 3, which regroup into the bytes of ABC.
    // With "==" the first two characters hold one byte, and their four spare bits are dropped.
    // Characters outside the alphabet are skipped even inside a group, and decoding stops after
    // padding. An incomplete last group empties the whole result, so QUJDRA gives nothing although
    // its first group is good.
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
    // substr cuts the last piece at the end of the text. The newlines are escaped by dump() and
    // restored by the parser, so the decoder really meets them.
    for (std::size_t i = 0; i < encoded.size(); i += 76)
        wrapped += encoded.substr(i, 76) + "\n";
    package["bpf_object"] = wrapped;

    korvana::bpf_skeleton program;
    EXPECT_EQ(program.open_from_json_config(package.dump()), 0);
    EXPECT_EQ(program.get_program_name(), "ringbuf_events");
}

TEST(PackageLoader, InflatesUpTo256BytesBeyondTheDeclaredSize) {
    // These bytes are no ELF file, and opening accepts them all the same: the cases here are about
    // sizes alone.
    std::vector<unsigned char> object(4000, 'x');
    // 3744 + 256 is exactly 4000, the smallest declared size that still leaves room for the
    // object.
    for (std::uint64_t declared : {4000u, 3744u}) {
        korvana::bpf_skeleton program;
        EXPECT_EQ(program.open_from_json_config(package_with(object, declared)), 0) << declared;
    }

    korvana::bpf_skeleton program;
    CaptureStderr();
    // One byte less leaves room for 3743 + 256 = 3999 bytes. zlib then reports -5, its buffer
    // error, with 3999 bytes already written.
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
    // A fixed seed keeps the bytes the same on each run. Unsigned arithmetic wraps modulo 2^32, as
    // the generator needs.
    std::uint32_t state = 1;
    for (unsigned char &byte : object) {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat quickly: the
        // lowest byte has a period of at most 256, and would compress well.
        byte = static_cast<unsigned char>(state >> 24);
    }
    // 48 MiB from 64 KiB is a ratio of 768, below the roughly 1032 that deflate can reach, and the
    // size is also under the absolute limit of 64 MiB.
    const std::string package = package_with(object, 48u << 20);
    // Counts the bytes in use in the heap and those in blocks mapped on their own. Large buffers
    // usually get their own mapping, so the first figure alone could miss the one this test looks
    // for.
    auto held = [] {
        struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    korvana::bpf_skeleton program;
    // Measured after the package text is built, so that the text is not counted as memory the
    // program keeps.
    std::size_t before = held();
    ASSERT_EQ(program.open_from_json_config(package), 0);
    // 8 MiB leaves ample room for the 64 KiB object and the metadata, while a kept buffer of 48
    // MiB would go far over it.
    EXPECT_LT(held() - before, std::size_t{8} << 20);
#endif
}

TEST(PackageLoader, InflationFailuresKeepTheState) {
    // 3000 letters and "tail" make the 3004 bytes that the first expected message quotes.
    std::vector<unsigned char> object = bytes_of(std::string(3000, 'a') + "tail");
    auto compressed = compress(object);
    json base = fixture("no_export");

    // "!!!!" has no character of the alphabet, so it decodes to nothing and inflation reports -3
    // with size 0. Cutting six bytes removes the four-byte checksum and the last two bytes of
    // compressed data. The 64 bytes of 7 fail at the zlib header, whose first two bytes must form
    // a multiple of 31: 0x0707 is 1799, which leaves 1.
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
        // A failed inflation leaves an opened program as it was, name included. A failed read of
        // the JSON is different: it makes the program invalid, as the malformed packages below
        // show.
        EXPECT_EQ(opened.open_from_json_config(package.dump()), -1);
        // Ends the capture so that the next one can start; the message was already checked on the
        // fresh program.
        GetCapturedStderr();
        EXPECT_EQ(opened.get_program_name(), "no_export");
        CaptureStderr();
        EXPECT_EQ(opened.wait_and_poll(), -1);
        EXPECT_EQ(GetCapturedStderr(), "ebpf program is not running\n") << c.name;
    }
}

TEST(PackageLoader, RefusesADeclaredSizeNoStreamCanInflateTo) {
    std::vector<unsigned char> object(2000, 'z');
    // The last two sizes would wrap if the 256 spare bytes were added before the check: 2^64 - 256
    // + 256 is 0 in 64 bits, and 2^64 - 1 + 256 is 255. Either would pass for a small buffer, so
    // the declared size has to be compared first.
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
    // One byte above the limit, the smallest object that must be refused.
    std::vector<unsigned char> object(limit + 1, 0);
    korvana::bpf_skeleton program;
    CaptureStderr();
    EXPECT_EQ(program.open_from_json_config(package_with(object, object.size())), -1);
    // Compared as a whole, so that no inflation message may follow: the size is refused before any
    // inflating.
    EXPECT_EQ(GetCapturedStderr(),
              "bpf_object_size 67108865 is more than the limit of 67108864 bytes\n");
    EXPECT_TRUE(refuses_load(program));
}

TEST(PackageLoader, MalformedPackagesAreReportedAndLeaveTheProgramInvalid) {
    json good = fixture("no_export");
    // Works on a copy of the good package, so each edited case differs from a valid one by a
    // single change.
    auto edited = [&](const std::function<void(json &)> &edit) {
        json package = good;
        edit(package);
        return package.dump();
    };
    // The cases go from text that is no JSON, through missing or mistyped fields, to faults inside
    // the metadata. In the nested case {"deep": takes 8 bytes and opens level 1, so the 256th
    // bracket, at byte 264, opens level 257, the first one past the limit.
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
            // Each failure gives one line, plus a second one where a missing field is first
            // reported as "error: get ". For the package without bpf_skel that is two newlines
            // less one.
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
        // Opened first, so the refusal at the end shows that a bad document also takes a good
        // program back to invalid.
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
    // The bytes are no object file and the open still succeeds, so a fault in them would not show
    // at this point.
    EXPECT_EQ(program.open_from_json_config(package["meta"].dump(), bytes_of("not an object")), 0);
    EXPECT_EQ(program.get_program_name(), "perf_events");

    CaptureStderr();
    // The same program, opened a moment ago, gets metadata without obj_name and ends up invalid.
    EXPECT_EQ(program.open_from_json_config("{\"bpf_skel\": {}}", bytes_of("x")), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "error: get obj_name failed\nfailed to parse json json parse error: obj_name\n");
    EXPECT_TRUE(refuses_load(program));
}

TEST(PackageLoader, OpeningAgainReplacesTheProgram) {
    korvana::bpf_skeleton program;
    ASSERT_EQ(program.open_from_json_config(fixtures::package("ringbuf_events")), 0);
    // No destroy is needed between the two opens; the second takes over the first one's name.
    ASSERT_EQ(program.open_from_json_config(fixtures::package("no_export")), 0);
    EXPECT_EQ(program.get_program_name(), "no_export");
}

} // namespace

namespace {

// A fixture package's object with its BTF records rewritten in place; the ids are those of the
// BTF as it was before the edits.
struct crafted_btf {
    // The members are initialised in this order, and object is unpacked from package, so package
    // must stay first.
    json package;
    std::vector<unsigned char> object;
    std::unique_ptr<struct btf, void (*)(struct btf *)> types{nullptr, btf__free};

    // btf__new works on its own copy of the section, so types goes on describing the BTF as it was
    // while the edits change the bytes in object.
    explicit crafted_btf(const char *name) : package(fixture(name)), object(object_of(package)) {
        auto [offset, size] = btf_section_of(object);
        types.reset(btf__new(object.data() + offset, size));
        if (!types)
            throw std::runtime_error("cannot read the .BTF of " + std::string(name));
    }

    std::uint32_t id(const char *name) const {
        int found = btf__find_by_name_kind(types.get(), name, BTF_KIND_STRUCT);
        // libbpf returns a negative error when the name is not found, and id 0 is void, so a
        // struct found by name has a positive id.
        if (found <= 0)
            throw std::runtime_error(std::string("no struct ") + name);
        return static_cast<std::uint32_t>(found);
    }
    std::uint32_t first_of_kind(int kind) const {
        // Starts at 1 because id 0 is void, which has no record in the section. The count includes
        // void, so the last type is still reached.
        for (std::uint32_t i = 1; i < btf__type_cnt(types.get()); i++)
            if (btf_kind(btf__type_by_id(types.get(), i)) == kind)
                return i;
        throw std::runtime_error("no type of kind " + std::to_string(kind));
    }
    std::uint32_t member_index(std::uint32_t struct_id, const char *name) const {
        const struct btf_type *t = btf__type_by_id(types.get(), struct_id);
        // Looks at the struct's direct members only and returns the position, which callers turn
        // into a word index: member i has its name at 3 + 3i, its type at 4 + 3i and its offset at
        // 5 + 3i.
        for (std::uint32_t i = 0; i < btf_vlen(t); i++)
            if (std::string(btf__name_by_offset(types.get(), btf_members(t)[i].name_off)) == name)
                return i;
        throw std::runtime_error(std::string("no member ") + name);
    }
    // The words of a struct's record: name, info, size, then name, type and offset of each
    // member.
    void edit(std::uint32_t struct_id, const std::function<void(std::uint32_t *words)> &change) {
        // The member count comes from the BTF as parsed, so it stays right even if an earlier edit
        // changed the count in the record. A struct of two members has 3 + 3 * 2 = 9 words.
        std::vector<std::uint32_t> words(3 + 3 * btf_vlen(btf__type_by_id(types.get(), struct_id)));
        unsigned char *record = btf_record_of(object, struct_id);
        // Copied out and back because the record lies in a byte buffer, where its address need not
        // suit 32-bit access.
        std::memcpy(words.data(), record, words.size() * 4);
        change(words.data());
        std::memcpy(record, words.data(), words.size() * 4);
    }

    std::string text() {
        package["bpf_object"] = base64_encode(compress(object));
        // The declared size is left alone: edits overwrite words in place, so the object keeps its
        // length.
        return package.dump();
    }
};

TEST(PackageLoader, CraftedBtfIsRefusedBeforeLibbpfReadsIt) {
    // Each of these crashed libbpf 1.1 in the object load or in the export set-up's dumper.
    // A case edits a package's BTF and gives the fault the check names.
    struct crafted_case {
        const char *name;
        const char *package;
        std::function<std::string(crafted_btf &)> craft;
    } cases[] = {
        {"dangling member type", "ringbuf_events",
         [](crafted_btf &b) {
             // Word 4 is the type of the first member, here set to an id that no type has;
             // 0x7fffffff is the 2147483647 in the message.
             b.edit(b.id("event"), [](std::uint32_t *r) { r[4] = 0x7fffffff; });
             return "refers to type 2147483647, past the last type";
         }},
        {"name outside the strings", "ringbuf_events",
         [](crafted_btf &b) {
             // Word 0 is the offset of the struct's name in the string section.
             b.edit(b.id("event"), [](std::uint32_t *r) { r[0] = 0x7ffffff0; });
             return "has the name offset 2147483632, past the";
         }},
        {"member count past the section", "ringbuf_events",
         [](crafted_btf &b) {
             // The low 16 bits of the info word hold the member count. The mask keeps the upper
             // bits, so the record still is a struct, now claiming 65535 members of 12 bytes each.
             b.edit(b.id("event"), [](std::uint32_t *r) { r[1] = (r[1] & ~0xffffu) | 0xffff; });
             return "with 65535 entries reaches past the end of the type section";
         }},
        {"struct inside itself", "ringbuf_events",
         [](crafted_btf &b) {
             std::uint32_t event = b.id("event");
             // The first member now is the struct itself, by value and not through a pointer, so
             // working out its size or alignment would never end.
             b.edit(event, [event](std::uint32_t *r) { r[4] = event; });
             return "BTF type " + std::to_string(event) + " contains itself";
         }},
        // The dumper pads up to a member, and a struct's tail, by an alignment it divides by;
        // libbpf takes 0 for a type that has none. One case per export channel.
        {"ring buffer event with a void member", "ringbuf_events",
         [](crafted_btf &b) {
             std::uint32_t event = b.id("event");
             // Type 0 is void. The id is in range, so a check for dangling ids alone would let it
             // pass.
             b.edit(event, [](std::uint32_t *r) { r[4] = 0; });
             return "BTF struct " + std::to_string(event) +
                    " member 0 is of type 0, which has no alignment";
         }},
        {"perf event with a function prototype member", "perf_events",
         [](crafted_btf &b) {
             std::uint32_t event = b.id("perf_event_t");
             // A function prototype is a real type with its own record, but it has no size or
             // alignment, so this fault is not limited to id 0.
             std::uint32_t prototype = b.first_of_kind(BTF_KIND_FUNC_PROTO);
             b.edit(event, [prototype](std::uint32_t *r) { r[4] = prototype; });
             return "BTF struct " + std::to_string(event) + " member 0 is of type " +
                    std::to_string(prototype) + ", which has no alignment";
         }},
        // The sampled value's column is then named by the inline definition of an anonymous
        // struct whose last member is void: its tail was padded by an alignment of 0 (SIGFPE).
        {"sampled value with an anonymous struct of a void member", "hist_map_kv",
         [](crafted_btf &b) {
             std::uint32_t entry = b.id("trace_entry");
             std::uint32_t pid = b.member_index(entry, "pid");
             b.edit(entry, [pid](std::uint32_t *r) {
                 // A name offset of 0 makes the struct anonymous.
                 r[0] = 0;
                 // The type word of the member pid: for the member at index 2 it would be word 3 +
                 // 6 + 1 = 10.
                 r[3 + 3 * pid + 1] = 0;
             });
             // The first member of hist now has the anonymous struct as its type, which brings
             // that struct into the sampled value.
             b.edit(b.id("hist"), [entry](std::uint32_t *r) { r[4] = entry; });
             return "BTF struct " + std::to_string(entry) + " member " + std::to_string(pid) +
                    " is of type 0, which has no alignment";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        crafted_btf crafted(c.package);
        // Has to run before text(), which packs the object as it stands. The expected fault is
        // built here because it quotes ids found in the fixture.
        std::string fault = c.craft(crafted);
        korvana::bpf_skeleton program;
        CaptureStderr();
        EXPECT_EQ(program.open_from_json_config(crafted.text()), -1);
        std::string err = GetCapturedStderr();
        // The message comes from the open, so the object is refused before anything tries to load
        // it or to set up an export.
        EXPECT_THAT(err, testing::StartsWith("invalid BTF in the BPF object: BTF "));
        EXPECT_THAT(err, HasSubstr(fault));
        EXPECT_TRUE(refuses_load(program));
    }
}

} // namespace
