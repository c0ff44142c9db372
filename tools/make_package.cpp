// make_package: turns a compiled BPF object into a JSON package.
//
// The object is stored zlib-compressed and base64-encoded with its exact size; the metadata
// (maps, programs, data sections with initial values, exported structs) is read from the
// object's ELF and BTF through libbpf, so that it always matches the object. The flags are
// those of `usage` below.
#include "c_type_table.hpp"
#include "package_encoding.hpp"

#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

const char usage[] =
    R"(usage: make_package --object X.bpf.o --output X.json [flags]

  --object FILE          the compiled BPF object (with BTF)
  --output FILE          the package to write
  --obj-name NAME        name of the object (default: the object file's name up to its first '.')
  --export-struct NAME   BTF struct exported as the event layout (repeatable)
  --sample MAP=JSON      sampling record of a map, e.g. hists={"interval":1000,"type":"log2_hist"}
  --var NAME=JSON        extra members of a variable ("description", "cmdarg") (repeatable)
  --doc JSON             the "doc" object of "bpf_skel"
  --meta JSON            extra top-level members of "meta"
  --no-value NAME        leave the variable's initial "value" out (repeatable)
  --no-link PROGRAM      load the program but do not attach it, e.g. the raw_tp twin of a
                         tp_btf program (repeatable; the program's name in the object)
  -h, --help             print this text and exit
)";

struct options {
    std::string object_path;
    std::string output_path;
    std::string obj_name;
    std::vector<std::string> export_structs;
    std::map<std::string, json> samples;
    std::map<std::string, json> var_extras;
    std::set<std::string> no_value;
    std::set<std::string> no_link;
    json doc;
    json meta_extras = json::object();
};

[[noreturn]] void fail(const std::string &message) {
    throw std::runtime_error(message);
}

std::pair<std::string, json> split_assignment(const std::string &word) {
    auto eq = word.find('=');
    if (eq == std::string::npos || eq == 0)
        fail("expected NAME=JSON, got: " + word);
    return {word.substr(0, eq), json::parse(word.substr(eq + 1))};
}

// Empty when the words ask for the usage text only.
std::optional<options> parse_options(int argc, char **argv) {
    options opts;
    for (int i = 1; i < argc; i++) {
        std::string flag = argv[i];
        if (flag == "--help" || flag == "-h")
            return std::nullopt;
        if (i + 1 >= argc)
            fail("missing value for " + flag);
        std::string value = argv[++i];
        if (flag == "--object")
            opts.object_path = value;
        else if (flag == "--output")
            opts.output_path = value;
        else if (flag == "--obj-name")
            opts.obj_name = value;
        else if (flag == "--export-struct")
            opts.export_structs.push_back(value);
        else if (flag == "--sample")
            opts.samples.insert(split_assignment(value));
        else if (flag == "--var")
            opts.var_extras.insert(split_assignment(value));
        else if (flag == "--no-value")
            opts.no_value.insert(value);
        else if (flag == "--no-link")
            opts.no_link.insert(value);
        else if (flag == "--doc")
            opts.doc = json::parse(value);
        else if (flag == "--meta")
            opts.meta_extras = json::parse(value);
        else
            fail("unknown flag " + flag);
    }
    if (opts.object_path.empty() || opts.output_path.empty())
        fail("--object and --output are required");
    if (opts.obj_name.empty()) {
        auto base = opts.object_path.substr(opts.object_path.find_last_of('/') + 1);
        opts.obj_name = base.substr(0, base.find('.'));
    }
    return opts;
}

std::vector<unsigned char> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void append_printf(void *ctx, const char *format, va_list args) {
    char chunk[512];
    vsnprintf(chunk, sizeof(chunk), format, args);
    static_cast<std::string *>(ctx)->append(chunk);
}

class type_namer {
public:
    explicit type_namer(const struct btf *btf) : btf_(btf) {
        dump_ = btf_dump__new(btf, append_printf, &text_, nullptr);
        if (!dump_)
            fail("cannot create btf dumper");
    }
    ~type_namer() { btf_dump__free(dump_); }
    type_namer(const type_namer &) = delete;
    type_namer &operator=(const type_namer &) = delete;

    // The C text of a type as a declaration without a name ("unsigned int", "char[16]").
    // `indent_level` indents the members of anonymous types that the text defines.
    std::string name_of(__u32 type_id, int indent_level = 0) {
        text_.clear();
        LIBBPF_OPTS(btf_dump_emit_type_decl_opts, opts, .field_name = "",
                    .indent_level = indent_level, .strip_mods = false);
        if (btf_dump__emit_type_decl(dump_, type_id, &opts) < 0)
            fail("cannot name BTF type " + std::to_string(type_id));
        return text_;
    }

private:
    const struct btf *btf_;
    struct btf_dump *dump_ = nullptr;
    std::string text_;
};

__u32 skip_qualifiers(const struct btf *btf, __u32 id) {
    for (;;) {
        const struct btf_type *t = btf__type_by_id(btf, id);
        if (!t || !(btf_is_const(t) || btf_is_volatile(t) || btf_is_restrict(t)))
            return id;
        id = t->type;
    }
}

__u32 skip_typedefs_and_qualifiers(const struct btf *btf, __u32 id) {
    for (;;) {
        id = skip_qualifiers(btf, id);
        const struct btf_type *t = btf__type_by_id(btf, id);
        if (!t || !btf_is_typedef(t))
            return id;
        id = t->type;
    }
}

// The variable's initial value as the JSON kind its C type calls for; null when the type has
// no value form a package carries (pointers, structs).
json initial_value(const struct btf *btf, __u32 type_id, const unsigned char *bytes, size_t size) {
    __u32 id = skip_typedefs_and_qualifiers(btf, type_id);
    const struct btf_type *t = btf__type_by_id(btf, id);
    if (!t)
        return nullptr;
    if (btf_is_int(t)) {
        unsigned encoding = btf_int_encoding(t);
        if (size > 8 || t->size > size)
            return nullptr;
        unsigned long long raw = 0;
        std::memcpy(&raw, bytes, t->size);
        if (encoding & BTF_INT_BOOL)
            return raw != 0;
        if (encoding & BTF_INT_SIGNED) {
            int shift = 64 - 8 * static_cast<int>(t->size);
            return static_cast<long long>(raw << shift) >> shift;
        }
        return raw;
    }
    if (btf_is_enum(t) && t->size == 4) {
        int v;
        std::memcpy(&v, bytes, 4);
        return v;
    }
    if (btf_is_float(t)) {
        if (t->size == 4) {
            float f;
            std::memcpy(&f, bytes, 4);
            return f;
        }
        if (t->size == 8) {
            double d;
            std::memcpy(&d, bytes, 8);
            return d;
        }
        return nullptr;
    }
    if (btf_is_array(t)) {
        const struct btf_array *array = btf_array(t);
        const struct btf_type *element =
            btf__type_by_id(btf, skip_typedefs_and_qualifiers(btf, array->type));
        if (element && btf_is_int(element) && element->size == 1) {
            size_t limit = std::min<size_t>(array->nelems, size);
            size_t length = strnlen(reinterpret_cast<const char *>(bytes), limit);
            return std::string(reinterpret_cast<const char *>(bytes), length);
        }
    }
    return nullptr;
}

// A typedef chain deeper than this is taken as a broken object rather than followed further.
constexpr int max_typedef_depth = 32;

// A type's text without the qualifiers of its declaration, also inside an array (`const
// volatile char label[16]` is "char[16]"), with typedefs resolved to the deepest name on their
// chain that the runtime's type table knows: `u32` is "unsigned int", `pid_t` "int", while
// `bool` stays "bool" because its own target, `_Bool`, is unknown. A chain without a known
// name keeps the declared name.
std::string type_text(const struct btf *btf, type_namer &namer, __u32 type_id, int depth = 0) {
    if (depth > max_typedef_depth)
        fail("typedef chain of BTF type " + std::to_string(type_id) + " is too deep");
    type_id = skip_qualifiers(btf, type_id);
    const struct btf_type *t = btf__type_by_id(btf, type_id);
    if (t && btf_is_array(t)) {
        const struct btf_array *array = btf_array(t);
        const struct btf_type *element = btf__type_by_id(btf, skip_qualifiers(btf, array->type));
        if (element && btf_is_array(element))
            return namer.name_of(type_id);
        return type_text(btf, namer, array->type, depth + 1) + "[" + std::to_string(array->nelems) +
               "]";
    }
    std::string declared = namer.name_of(type_id);
    if (t && btf_is_typedef(t)) {
        std::string resolved = type_text(btf, namer, t->type, depth + 1);
        if (korvana::c_type_of(resolved) != korvana::c_type::c_unknown)
            return resolved;
    }
    return declared;
}

// A member's type as the runtime's exporter prints it when it matches a column to its
// description, typedefs and qualifiers as declared ("__u32[26]"): the column keeps the
// member's name only when the texts are equal. The exporter names each type with a dumper of
// its own, which a shared one would not match: it tells apart types of one name ("x___2").
std::string exported_type_text(const struct btf *btf, __u32 type_id) {
    return type_namer(btf).name_of(type_id, 2);
}

struct object_deleter {
    void operator()(struct bpf_object *obj) const { bpf_object__close(obj); }
};

// libbpf names a global-data map after the object with the section name appended; the
// package names it by the section itself.
std::string section_of_internal_map(const std::string &map_name) {
    for (const char *section : {".rodata", ".bss", ".data", ".kconfig"}) {
        auto pos = map_name.rfind(section);
        if (pos != std::string::npos)
            return map_name.substr(pos);
    }
    return map_name;
}

json build_package(const options &opts) {
    auto object_bytes = read_file(opts.object_path);

    LIBBPF_OPTS(bpf_object_open_opts, open_opts, .object_name = opts.obj_name.c_str());
    std::unique_ptr<struct bpf_object, object_deleter> obj(
        bpf_object__open_mem(object_bytes.data(), object_bytes.size(), &open_opts));
    if (!obj)
        fail("libbpf cannot open " + opts.object_path);
    const struct btf *btf = bpf_object__btf(obj.get());
    if (!btf)
        fail(opts.object_path + " carries no BTF");
    type_namer namer(btf);

    json maps = json::array();
    std::map<std::string, const struct bpf_map *> map_by_section;
    std::set<std::string> sampled;
    struct bpf_map *map;
    bpf_object__for_each_map(map, obj.get()) {
        std::string name = bpf_map__name(map);
        json entry;
        if (bpf_map__is_internal(map)) {
            std::string section = section_of_internal_map(name);
            map_by_section[section] = map;
            std::string ident = section.substr(1);
            for (auto &c : ident)
                if (c == '.')
                    c = '_';
            entry = {{"name", section}, {"ident", ident}, {"mmaped", true}};
        } else {
            entry = {{"name", name}, {"ident", name}};
        }
        // A global-data map goes by libbpf's name for it ("runqlat.bss") or by its section.
        for (const std::string &known_as : {name, entry["name"].get<std::string>()}) {
            if (auto sample = opts.samples.find(known_as); sample != opts.samples.end()) {
                entry["sample"] = sample->second;
                sampled.insert(known_as);
            }
        }
        maps.push_back(entry);
    }
    for (const auto &[name, sample] : opts.samples) {
        (void)sample;
        if (!sampled.count(name))
            fail("--sample names no map of the object: " + name);
    }

    json progs = json::array();
    struct bpf_program *prog;
    bpf_object__for_each_program(prog, obj.get()) {
        std::string name = bpf_program__name(prog);
        progs.push_back({{"name", name},
                         {"attach", bpf_program__section_name(prog)},
                         {"link", !opts.no_link.count(name)}});
    }
    for (const std::string &name : opts.no_link)
        if (!bpf_object__find_program_by_name(obj.get(), name.c_str()))
            fail("--no-link names no program of the object: " + name);

    json data_sections = json::array();
    std::set<std::string> listed_vars;
    for (const char *section : {".rodata", ".bss"}) {
        __s32 sec_id = btf__find_by_name_kind(btf, section, BTF_KIND_DATASEC);
        if (sec_id < 0)
            continue;
        const struct btf_type *sec = btf__type_by_id(btf, sec_id);
        const unsigned char *initial = nullptr;
        size_t initial_size = 0;
        if (auto found = map_by_section.find(section);
            found != map_by_section.end() && std::string(section) != ".bss") {
            initial = static_cast<const unsigned char *>(
                bpf_map__initial_value(const_cast<struct bpf_map *>(found->second), &initial_size));
        }
        json variables = json::array();
        const struct btf_var_secinfo *info = btf_var_secinfos(sec);
        for (unsigned i = 0; i < btf_vlen(sec); i++, info++) {
            const struct btf_type *var = btf__type_by_id(btf, info->type);
            // A skeleton generator leaves static variables out: they are the object's own.
            if (!var || !btf_is_var(var) || btf_var(var)->linkage == BTF_VAR_STATIC)
                continue;
            std::string name = btf__name_by_offset(btf, var->name_off);
            __u32 type_id = skip_qualifiers(btf, var->type);
            json entry = {{"name", name}, {"type", type_text(btf, namer, type_id)}};
            if (!opts.no_value.count(name)) {
                json value;
                if (std::string(section) == ".bss") {
                    std::vector<unsigned char> zeros(info->size, 0);
                    value = initial_value(btf, type_id, zeros.data(), zeros.size());
                } else if (initial && info->offset + info->size <= initial_size) {
                    value = initial_value(btf, type_id, initial + info->offset, info->size);
                }
                if (!value.is_null())
                    entry["value"] = value;
            }
            if (auto extra = opts.var_extras.find(name); extra != opts.var_extras.end())
                entry.update(extra->second);
            listed_vars.insert(name);
            variables.push_back(entry);
        }
        data_sections.push_back({{"name", section}, {"variables", variables}});
    }
    for (const auto &[name, extra] : opts.var_extras) {
        (void)extra;
        if (!listed_vars.count(name))
            fail("--var names no variable of .rodata or .bss: " + name);
    }

    json export_types = json::array();
    for (const auto &struct_name : opts.export_structs) {
        __s32 id = btf__find_by_name_kind(btf, struct_name.c_str(), BTF_KIND_STRUCT);
        if (id < 0)
            fail("no struct " + struct_name +
                 " in the object's BTF (is it referenced from a "
                 "global?)");
        const struct btf_type *t = btf__type_by_id(btf, id);
        json members = json::array();
        const struct btf_member *member = btf_members(t);
        for (unsigned i = 0; i < btf_vlen(t); i++, member++) {
            members.push_back({{"name", btf__name_by_offset(btf, member->name_off)},
                               {"type", exported_type_text(btf, member->type)}});
        }
        export_types.push_back(
            {{"name", struct_name}, {"size", t->size}, {"type_id", id}, {"members", members}});
    }

    json bpf_skel = {{"obj_name", opts.obj_name},
                     {"maps", maps},
                     {"progs", progs},
                     {"data_sections", data_sections}};
    if (!opts.doc.is_null())
        bpf_skel["doc"] = opts.doc;
    json meta = {{"bpf_skel", bpf_skel}, {"export_types", export_types}};
    meta.update(opts.meta_extras);

    return {
        {"bpf_object", package_encoding::base64_encode(package_encoding::compress(object_bytes))},
        {"bpf_object_size", object_bytes.size()},
        {"meta", meta}};
}

} // namespace

int main(int argc, char **argv) {
    try {
        std::optional<options> parsed = parse_options(argc, argv);
        if (!parsed) {
            std::cout << usage;
            return std::cout.flush() ? 0 : 1;
        }
        const options &opts = *parsed;
        json package = build_package(opts);
        std::string tmp = opts.output_path + ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << package.dump(2) << '\n';
            if (!out)
                fail("cannot write " + tmp);
        }
        if (std::rename(tmp.c_str(), opts.output_path.c_str()) != 0)
            fail("cannot rename " + tmp);
    } catch (const std::exception &e) {
        std::cerr << "make_package: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
