/*
 * Turns the crash-dump tables in the chip's physical memory into records, and the records into
 * text. read_tables starts at the cookie, reads the root table and then the tables it points at,
 * with every access going through read. A bad table address or count does not end in an error
 * return: it adds a line to the shared problems list, and what was read before it is kept. format
 * works from the records alone.
 */
#include "sim_dump_tables.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hw_io.h"

namespace sim_dump {

namespace {

constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kEntrySize = 48;
// The 4-byte id and 32-byte name come first, so the type sits at 4 + 32 = 36.
constexpr uint32_t kEntryTypeOffset = 36;
constexpr uint32_t kEntryAddressOffset = 40;
constexpr uint32_t kDescriptorWords = 14;

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Output longer than 159 characters is cut, so unbounded strings are appended directly instead.
__attribute__((format(printf, 1, 2))) std::string text(const char *fmt, ...) {
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

using ull = unsigned long long;

// Gives nullopt only when the header is unreadable; an unreadable entry ends the list but keeps
// the entries before it.
std::optional<Table> read_table(uint32_t pa, std::vector<std::string> &problems) {
    uint8_t head[kHeaderSize];
    if (!read(pa, head, sizeof head)) {
        problems.push_back(text("table at 0x%08x lies outside memory", pa));
        return std::nullopt;
    }
    Table t{pa, le32(head), le32(head + 4), {}};
    uint32_t n = t.count;
    if (n > kMaxEntries) {
        problems.push_back(
            text("table at 0x%08x counts 0x%x entries, read 0x%x", pa, t.count, kMaxEntries));
        n = kMaxEntries;
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t raw[kEntrySize];
        // Computed in 64 bits so that a table near the top of the address space cannot wrap round
        // to low addresses.
        const uint64_t at = uint64_t(pa) + kHeaderSize + uint64_t(i) * kEntrySize;
        if (at > 0xFFFFFFFFu || !read(uint32_t(at), raw, sizeof raw)) {
            problems.push_back(text("entry %u of the table at 0x%08x lies outside memory", i, pa));
            break;
        }
        Entry e{le32(raw), le32(raw + kEntryTypeOffset),
                uint64_t(le32(raw + kEntryAddressOffset)) |
                    uint64_t(le32(raw + kEntryAddressOffset + 4)) << 32,
                {}};
        // An unreadable descriptor is no problem line: the entry stays, with an empty descriptor
        // that format_table skips.
        if (e.type == kTypeRegion && e.address <= 0xFFFFFFFFu) {
            uint8_t words[kDescriptorWords * 4];
            if (read(uint32_t(e.address), words, sizeof words))
                for (uint32_t w = 0; w < kDescriptorWords; ++w)
                    e.descriptor.push_back(le32(words + 4 * w));
        }
        t.entries.push_back(std::move(e));
    }
    return t;
}

void format_table(std::string &out, const char *what, const Table &t) {
    out += text("%s at 0x%08x: version 0x%08x count 0x%x\n", what, t.address, t.version, t.count);
    for (const Entry &e : t.entries) {
        out += text("  entry id 0x%08x type 0x%x address 0x%016llx\n", e.id, e.type,
                    ull(e.address));
        if (e.descriptor.size() == kDescriptorWords)
            out += text("    descriptor word 10 0x%08x word 12 0x%08x\n", e.descriptor[10],
                        e.descriptor[12]);
    }
}

}  // namespace

bool read(uint32_t pa, void *out, uint32_t len) {
    if (len == 0) return true;
    // A range may end exactly at 4 GiB; beyond that, pa + len - 1 below would wrap.
    if (uint64_t(pa) + len > 0x100000000ull) return false;
    auto *first = static_cast<const uint8_t *>(sim_phys_to_virt(pa));
    auto *last = static_cast<const uint8_t *>(sim_phys_to_virt(pa + len - 1));
    // Both ends in one memory region.
    if (first == nullptr || last != first + (len - 1)) return false;
    std::memcpy(out, first, len);
    return true;
}

std::optional<uint32_t> read_word(uint32_t pa) {
    uint8_t b[4];
    if (!read(pa, b, sizeof b)) return std::nullopt;
    return le32(b);
}

Tables read_tables(uint32_t cookie_pa) {
    Tables t{};
    std::optional<uint32_t> cookie = read_word(cookie_pa);
    if (!cookie) {
        t.problems.push_back(text("the cookie at 0x%08x lies outside memory", cookie_pa));
        return t;
    }
    t.cookie = *cookie;
    // Neither value is an address, so the root stays empty and no problem is noted.
    if (t.cookie == 0 || t.cookie == kCookieMagic) return t;
    t.root = read_table(t.cookie, t.problems);
    if (!t.root) return t;
    // Only the root's entries are followed, so tables that point at each other cannot cause an
    // endless walk: at most 1 + 32 tables are read.
    for (const Entry &e : t.root->entries) {
        if (e.type != kTypeTable) continue;
        if (e.address > 0xFFFFFFFFu) {
            t.problems.push_back(text("table address 0x%016llx is beyond 32 bits", ull(e.address)));
            continue;
        }
        if (std::optional<Table> sub = read_table(uint32_t(e.address), t.problems))
            t.tables.push_back(std::move(*sub));
    }
    return t;
}

std::string format(const Tables &t) {
    std::string out = text("cookie 0x%08x", t.cookie);
    if (t.cookie == kCookieMagic) out += " (\"SYDB\": no tables yet)";
    if (t.cookie == 0) out += " (no tables)";
    out += "\n";
    if (t.root) format_table(out, "root table", *t.root);
    for (const Table &sub : t.tables) format_table(out, "table", sub);
    for (const std::string &p : t.problems) out += "problem: " + p + "\n";
    return out;
}

}  // namespace sim_dump
