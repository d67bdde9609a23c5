// fw_env: the firmware environment in the flash image of a stopped run,
// from the layouts alone (partition table, bad-block markers, pages under
// ECC, the block of records): print it, set or delete a variable, or write
// a block file.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crc_run.h"
#include "sim_nand.h"

namespace {

// A block holds the CRC in bytes 0 to 3, a counter in byte 4 and, from byte 5, records that each
// end in a zero byte. An empty record ends the list.
constexpr uint32_t kEnvSize = 2048, kHeader = 5;
constexpr char kPartition[] = "env";
const std::vector<std::string> kDefaults = {"factory=1", "boot_select=0", "modem_select=0"};

using Block = std::vector<uint8_t>;

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

uint32_t crc32(const uint8_t *p, size_t n) { return ~crc32_reflected_run(0xFFFFFFFFu, p, n); }

// An unusable copy arrives as an empty block, so the size is tested before any byte is read. The
// CRC covers bytes 5 to 2047; the counter lies outside it.
bool valid(const Block &b) { return b.size() == kEnvSize && le32(b.data()) == crc32(&b[kHeader], kEnvSize - kHeader); }

// The records, or false when one runs past the block.
bool records(const Block &b, std::vector<std::string> *out) {
    size_t at = kHeader;
    while (at < b.size() && b[at] != 0) {
        // The search is bounded by the block, so a last record without its zero byte is found out
        // rather than read past. From offset 5, "factory=1" takes nine bytes and its zero, and the
        // next record starts at 15.
        const void *z = memchr(&b[at], 0, b.size() - at);
        if (z == nullptr) return false;
        const size_t n = static_cast<const uint8_t *>(z) - &b[at];
        out->emplace_back(reinterpret_cast<const char *>(&b[at]), n);
        at += n + 1;
    }
    return true;
}

// Lays the records out in the given order over a zeroed block, which supplies the terminators
// without writing them. On failure *b is left partly filled and must not be used.
bool build(uint8_t counter, const std::vector<std::string> &recs, Block *b, std::string *error) {
    b->assign(kEnvSize, 0);
    size_t at = kHeader;
    for (const std::string &r : recs) {
        // The 2 makes room for the record's own zero and the one that ends the list. A single
        // record can thus have 2041 bytes: 5 + 2041 + 2 = 2048.
        if (at + r.size() + 2 > kEnvSize) {
            *error = "env out of space";
            return false;
        }
        memcpy(&(*b)[at], r.data(), r.size());
        at += r.size() + 1;
    }
    (*b)[4] = counter;
    // Taken once all records are in place, and stored low byte first, as valid() reads it back.
    const uint32_t c = crc32(&(*b)[kHeader], kEnvSize - kHeader);
    for (int i = 0; i < 4; ++i) (*b)[i] = uint8_t(c >> (8 * i));
    return true;
}

struct Flash {
    std::unique_ptr<sim_nand::Array> a;
    uint32_t copy_block[2] = {0, 0};   // device blocks of the two copies: the first two good ones
};

// Finds the partition in the table of block 0, then fixes where the two copies live. Later
// functions use only copy_block and do not look at the table again.
bool open_flash(const std::string &path, Flash *f, std::string *error) {
    f->a = sim_nand::Array::open_file(path, sim_nand::Geometry(), error);
    if (f->a == nullptr) return false;
    std::vector<uint8_t> t;
    if (!sim_nand::read_table(*f->a, &t) || t.size() < sim_nand::kTableHeader) {
        *error = "no partition table in block 0";
        return false;
    }
    const uint32_t count = le32(&t[12]), device_blocks = f->a->geometry().blocks;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = sim_nand::kTableHeader + size_t(i) * sim_nand::kTableEntry;
        if (at + sim_nand::kTableEntry > t.size()) break;
        if (strncmp(reinterpret_cast<const char *>(&t[at]), kPartition, sim_nand::kTableNameLen) != 0) continue;
        const uint32_t first = le32(&t[at + 16]), length = le32(&t[at + 20]);
        const uint32_t end = length == sim_nand::kToEnd || first + length > device_blocks ? device_blocks : first + length;
        int found = 0;
        // Bad blocks are passed over, so the copies need not be neighbours or start the partition:
        // with the first block bad, they are in the second and third if those are good.
        for (uint32_t b = first; b < end && found < 2; ++b)
            if (!sim_nand::marked_bad(*f->a, b)) f->copy_block[found++] = b;
        if (found < 2) {
            *error = "the \"env\" partition has fewer than two good blocks";
            return false;
        }
        return true;
    }
    *error = "the partition table has no \"env\"";
    return false;
}

// Gives an empty block when a page is erased or does not decode, and valid() then rejects it. A
// damaged copy is thus treated like one never written.
Block read_copy(const Flash &f, int idx) {
    const sim_nand::Geometry &g = f.a->geometry();
    std::vector<uint8_t> raw(g.raw_page()), main(g.page_size), spare(sim_nand::kUserSpare);
    Block b;
    for (uint32_t p = 0; b.size() < kEnvSize && p < g.pages_per_block; ++p) {
        const uint32_t page = f.copy_block[idx] * g.pages_per_block + p;
        if (f.a->page_erased(page)) return {};
        f.a->read(page, 0, raw.data(), g.raw_page());
        if (sim_nand::page_decode(g, raw.data(), main.data(), spare.data()) != 0) return {};
        // Takes only what is still wanted, so the result ends at exactly 2048 bytes whatever the
        // page size; with pages of 2048 bytes that is one page.
        b.insert(b.end(), main.begin(), main.begin() + std::min<size_t>(g.page_size, kEnvSize - b.size()));
    }
    return b;
}

void write_copy(Flash &f, int idx, const Block &b) {
    const sim_nand::Geometry &g = f.a->geometry();
    // Destroys the copy before the new one is programmed, so callers must pass the index of the
    // copy that is not in use.
    f.a->erase(f.copy_block[idx]);
    std::vector<uint8_t> raw(g.raw_page()), main(g.page_size);
    const std::vector<uint8_t> spare(sim_nand::kUserSpare, 0xFF);
    for (uint32_t p = 0; p * g.page_size < kEnvSize; ++p) {
        // Bytes of a page beyond the environment stay 0xFF, as erased.
        std::fill(main.begin(), main.end(), 0xFF);
        const size_t n = std::min<size_t>(g.page_size, kEnvSize - p * g.page_size);
        memcpy(main.data(), &b[p * g.page_size], n);
        sim_nand::page_encode(g, main.data(), spare.data(), raw.data());
        f.a->program(f.copy_block[idx] * g.pages_per_block + p, 0, raw.data(), g.raw_page());
    }
}

// The copy the image would use: -1 when neither is valid.
int current(const Block c[2]) {
    const bool v0 = valid(c[0]), v1 = valid(c[1]);
    if (v0 && v1) {
        const uint8_t a = c[0][4], b = c[1][4];
        // The counter is one byte and wraps, so 0 counts as newer than 255. Counters 3 and 4
        // choose copy 1, 255 and 0 choose copy 1, 0 and 255 choose copy 0, and equal ones choose
        // copy 0.
        return ((a == 255 && b == 0) || (a < b && !(b == 255 && a == 0))) ? 1 : 0;
    }
    return v0 ? 0 : v1 ? 1 : -1;
}

int usage() {
    fprintf(stderr,
            "usage: fw_env print FLASH           the variables, one a line\n"
            "       fw_env set FLASH NAME [VALUE] set NAME (no VALUE: delete it)\n"
            "       fw_env image OUT [NAME=VALUE...] write one environment block (the defaults and these)\n");
    return 2;
}

}  // namespace

// "image" needs no flash and is finished first. "print" and "set" share the steps that open the
// flash, read both copies and choose the current one.
int main(int argc, char **argv) {
    // A reader or peer that went away is an error of the write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    std::string error;
    if (cmd == "image") {
        std::vector<std::string> recs = kDefaults;
        for (int i = 3; i < argc; ++i) {
            const char *eq = strchr(argv[i], '=');
            // A NAME=VALUE without "=" or with an empty name is refused before the output is
            // opened.
            if (eq == nullptr || eq == argv[i]) return usage();
            const std::string name(argv[i], size_t(eq - argv[i]));
            // Comparing with the "=" included keeps "boot" from matching "boot_select=0". Removing
            // first lets an argument replace a default or an earlier argument, and an empty value
            // just deletes.
            std::erase_if(recs, [&](const std::string &r) { return r.compare(0, name.size() + 1, name + "=") == 0; });
            if (eq[1] != '\0') recs.push_back(argv[i]);
        }
        Block b;
        if (!build(0, recs, &b, &error)) {
            fprintf(stderr, "fw_env: %s\n", error.c_str());
            return 1;
        }
        std::ofstream out(argv[2], std::ios::binary);
        out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
        return out ? 0 : 1;
    }
    if (cmd != "print" && cmd != "set") return usage();
    Flash f;
    if (!open_flash(argv[2], &f, &error)) {
        fprintf(stderr, "fw_env: %s: %s\n", argv[2], error.c_str());
        return 1;
    }
    const Block c[2] = {read_copy(f, 0), read_copy(f, 1)};
    const int idx = current(c);
    std::vector<std::string> recs;
    // A matching CRC does not prove that the records are terminated, so this is checked
    // separately, before print or set uses them.
    if (idx >= 0 && !records(c[idx], &recs)) {
        fprintf(stderr, "fw_env: env not terminated\n");
        return 1;
    }
    if (cmd == "print") {
        if (idx < 0) {
            fprintf(stderr, "fw_env: no valid env (the image writes the defaults at its next start)\n");
            return 1;
        }
        for (const std::string &r : recs) printf("%s\n", r.c_str());
        return 0;
    }
    // An "=" inside the name would move the point where name and value are split when the record
    // is read.
    if (argc < 4 || argv[3][0] == '\0' || strchr(argv[3], '=') != nullptr) return usage();
    const std::string name = argv[3], value = argc > 4 ? argv[4] : "";
    if (idx < 0) recs = kDefaults;   // as the image starts a blank environment
    // Done after the defaults are filled in, so deleting a variable from a blank environment still
    // keeps the other defaults.
    std::erase_if(recs, [&](const std::string &r) { return r.compare(0, name.size() + 1, name + "=") == 0; });
    if (!value.empty()) recs.push_back(name + "=" + value);
    Block b;
    // The cast makes 255 + 1 wrap to 0, the case current() knows as newer.
    if (!build(idx < 0 ? 0 : uint8_t(c[idx][4] + 1), recs, &b, &error)) {
        fprintf(stderr, "fw_env: %s\n", error.c_str());
        return 1;
    }
    // Writes the other copy, 0 to 1 or 1 to 0, so the one in use is not erased. Its counter, one
    // higher, makes the new copy current. A blank environment starts in copy 0.
    write_copy(f, idx < 0 ? 0 : idx ^ 1, b);
    return 0;
}
