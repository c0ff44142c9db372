#include "wasm_code.hpp"

#include <functional>

namespace wasm_runtime_layer {
namespace {

constexpr uint8_t code_section = 10;

// Reads within [position, end); the first failure sticks and every later read gives zeros.
class cursor {
public:
    cursor(const uint8_t *begin, const uint8_t *end) : position(begin), end(end) {}

    bool ok() const { return good; }
    bool at_end() const { return position == end; }
    const uint8_t *here() const { return position; }

    uint8_t byte() {
        if (!good || position == end) {
            good = false;
            return 0;
        }
        return *position++;
    }
    uint8_t peek() const { return good && position != end ? *position : 0; }

    // A LEB128 of at most `bits` bits; the value is kept for unsigned reads.
    uint64_t leb(unsigned bits) {
        uint64_t value = 0;
        for (unsigned shift = 0; shift < bits; shift += 7) {
            uint8_t b = byte();
            value |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80))
                return good ? value : 0;
        }
        good = false;
        return 0;
    }
    uint32_t u32() { return static_cast<uint32_t>(leb(32)); }

    void skip(size_t count) {
        if (!good || count > static_cast<size_t>(end - position))
            good = false;
        else
            position += count;
    }

private:
    const uint8_t *position;
    const uint8_t *end;
    bool good = true;
};

// A signed 33-bit LEB: a block type, or a heap type's index or abbreviation.
void skip_s33(cursor &in) {
    in.leb(33);
}

void skip_value_type(cursor &in) {
    uint8_t b = in.byte();
    if (b == 0x63 || b == 0x64) // (ref null ht), (ref ht)
        skip_s33(in);
}

void skip_block_type(cursor &in) {
    if (in.peek() == 0x63 || in.peek() == 0x64) {
        in.byte();
        skip_s33(in);
        return;
    }
    skip_s33(in); // empty (0x40), a value type, or a type index
}

void skip_memarg(cursor &in) {
    uint32_t align = in.u32();
    if (align & 0x40) // a memory index follows (multiple memories)
        in.u32();
    in.leb(64);
}

// What the scan sees of one instruction.
struct instruction {
    bool is_end = false;
    bool is_loop = false;
    bool measures_memory = false;
};

// Reads the next instruction; false for one this reader does not know.
bool read_instruction(cursor &in, instruction &out) {
    out = instruction{};
    uint8_t opcode = in.byte();
    switch (opcode) {
    case 0x00: // unreachable
    case 0x01: // nop
    case 0x05: // else
    case 0x0a: // throw_ref
    case 0x0f: // return
    case 0x19: // catch_all
    case 0x1a: // drop
    case 0x1b: // select
    case 0xd1: // ref.is_null
    case 0xd3: // ref.eq
    case 0xd4: // ref.as_non_null
        break;
    case 0x0b:
        out.is_end = true;
        break;
    case 0x03:
        out.is_loop = true;
        skip_block_type(in);
        break;
    case 0x02: // block
    case 0x04: // if
    case 0x06: // try
        skip_block_type(in);
        break;
    case 0x07: // catch: tag
    case 0x08: // throw: tag
    case 0x09: // rethrow: label
    case 0x0c: // br
    case 0x0d: // br_if
    case 0x10: // call
    case 0x12: // return_call
    case 0x14: // call_ref: type
    case 0x15: // return_call_ref: type
    case 0x18: // delegate: label
    case 0x20: // local.get
    case 0x21: // local.set
    case 0x22: // local.tee
    case 0x23: // global.get
    case 0x24: // global.set
    case 0x25: // table.get
    case 0x26: // table.set
    case 0xd2: // ref.func
    case 0xd5: // br_on_null
    case 0xd6: // br_on_non_null
        in.u32();
        break;
    case 0x0e: { // br_table
        for (uint32_t n = in.u32(); n > 0 && in.ok(); --n)
            in.u32();
        in.u32();
        break;
    }
    case 0x11: // call_indirect: type, table
    case 0x13: // return_call_indirect
        in.u32();
        in.u32();
        break;
    case 0x1c: // select with types
        for (uint32_t n = in.u32(); n > 0 && in.ok(); --n)
            skip_value_type(in);
        break;
    case 0x1f: { // try_table: block type, then catch clauses
        skip_block_type(in);
        for (uint32_t n = in.u32(); n > 0 && in.ok(); --n) {
            uint8_t kind = in.byte();
            if (kind > 3)
                return false;
            if (kind < 2) // catch and catch_ref name a tag
                in.u32();
            in.u32();
        }
        break;
    }
    case 0x3f: // memory.size
    case 0x40: // memory.grow
        out.measures_memory = true;
        in.u32();
        break;
    case 0x41:
        in.leb(32);
        break;
    case 0x42:
        in.leb(64);
        break;
    case 0x43:
        in.skip(4);
        break;
    case 0x44:
        in.skip(8);
        break;
    case 0xd0: // ref.null: heap type
        skip_s33(in);
        break;
    case 0xfc: {
        uint32_t sub = in.u32();
        switch (sub) {
        case 8:  // memory.init: data, memory
        case 10: // memory.copy: memory, memory
        case 12: // table.init: element, table
        case 14: // table.copy: table, table
            in.u32();
            in.u32();
            break;
        case 9:  // data.drop
        case 11: // memory.fill
        case 13: // elem.drop
        case 15: // table.grow
        case 16: // table.size
        case 17: // table.fill
            in.u32();
            break;
        default:
            if (sub > 7) // 0 to 7: the saturating truncations
                return false;
        }
        break;
    }
    case 0xfd: {
        uint32_t sub = in.u32();
        if (sub <= 11 || sub == 92 || sub == 93) { // loads, stores, load zero
            skip_memarg(in);
        } else if (sub == 12 || sub == 13) { // v128.const, i8x16.shuffle
            in.skip(16);
        } else if (sub >= 21 && sub <= 34) { // extract and replace lane
            in.byte();
        } else if (sub >= 84 && sub <= 91) { // load and store lane
            skip_memarg(in);
            in.byte();
        } else if (sub > 0x113) { // past the relaxed instructions
            return false;
        }
        break;
    }
    case 0xfe: {
        uint32_t sub = in.u32();
        if (sub == 3) // atomic.fence
            in.byte();
        else if (sub <= 2 || (sub >= 0x10 && sub <= 0x4e))
            skip_memarg(in);
        else
            return false;
        break;
    }
    default:
        if (opcode >= 0x28 && opcode <= 0x3e) { // loads and stores
            skip_memarg(in);
            break;
        }
        // The numeric instructions take no immediates; anything else is unknown here.
        if (opcode < 0x45 || opcode > 0xc4)
            return false;
        break;
    }
    return in.ok();
}

// Reads one function body (without its size) to its end; false when it does not end exactly
// with the body's last byte.
bool read_body(cursor &in, const std::function<void(const instruction &)> &each) {
    for (uint32_t n = in.u32(); n > 0 && in.ok(); --n) {
        in.u32();
        skip_value_type(in);
    }
    instruction current;
    while (in.ok() && !in.at_end()) {
        if (!read_instruction(in, current))
            return false;
        each(current);
    }
    return in.ok() && current.is_end;
}

struct section {
    uint8_t id;
    const uint8_t *payload;
    const uint8_t *end;
};

std::optional<std::vector<section>> read_sections(std::span<const uint8_t> bytes) {
    if (bytes.size() < 8)
        return std::nullopt;
    std::vector<section> sections;
    cursor in(bytes.data() + 8, bytes.data() + bytes.size());
    while (in.ok() && !in.at_end()) {
        uint8_t id = in.byte();
        uint32_t size = in.u32();
        const uint8_t *payload = in.here();
        in.skip(size);
        if (!in.ok())
            return std::nullopt;
        sections.push_back({id, payload, payload + size});
    }
    return sections;
}

const section *find_section(const std::vector<section> &sections, uint8_t id) {
    for (const section &s : sections)
        if (s.id == id)
            return &s;
    return nullptr;
}

// Reads every function body of the code section; false when one cannot be read.
bool read_code(const section &code, const std::function<void(const instruction &)> &each) {
    cursor in(code.payload, code.end);
    for (uint32_t n = in.u32(); n > 0 && in.ok(); --n) {
        uint32_t size = in.u32();
        const uint8_t *body = in.here();
        in.skip(size);
        if (!in.ok())
            return false;
        cursor body_in(body, body + size);
        if (!read_body(body_in, each))
            return false;
    }
    return in.ok() && in.at_end();
}

} // namespace

code_facts scan_code(std::span<const uint8_t> bytes) {
    code_facts facts;
    std::optional<std::vector<section>> sections = read_sections(bytes);
    if (!sections)
        return facts;
    const section *code = find_section(*sections, code_section);
    if (!code) {
        facts.decoded = true;
        return facts;
    }
    code_facts seen;
    if (!read_code(*code, [&](const instruction &current) {
            seen.measures_memory = seen.measures_memory || current.measures_memory;
            seen.has_loops = seen.has_loops || current.is_loop;
        }))
        return facts;
    seen.decoded = true;
    return seen;
}

} // namespace wasm_runtime_layer
