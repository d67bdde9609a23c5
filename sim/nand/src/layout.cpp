// Codewords and pages under ECC, the project's partition table and a fresh
// image.
#include "sim_nand.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace sim_nand {

namespace {

// Offset of the marker in the last codeword, and where its user byte goes.
constexpr uint32_t kMarkerInLast = 464;
// The first byte after the parity. In a 2048-byte page the last codeword starts at 3 x 528 = 1584,
// so its offset 464 is column 2048, the bad-block marker, and the user byte that would land there
// goes here.
constexpr uint32_t kMovedByte = kEccData + kParity;  // 523

uint32_t codewords(const Geometry &g) { return g.page_size / 512; }

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

}  // namespace

uint32_t codeword_user_offset(uint32_t i, bool last) { return last && i == kMarkerInLast ? kMovedByte : i; }

// The parity is computed over the user bytes in their own order, not as they lie in raw, so the
// move of one byte is invisible to the code. The marker and the filler stay 0xFF and are not
// covered by the parity.
void codeword_encode(const uint8_t *user, bool last, uint8_t *raw) {
    memset(raw, 0xFF, kCodeword);
    for (uint32_t i = 0; i < kEccData; ++i) raw[codeword_user_offset(i, last)] = user[i];
    ecc_encode(user, raw + kEccData);
}

// Returns the number of corrected bits, or -1, after which user holds the uncorrected bytes. The
// parity is copied because ecc_decode() repairs it in place and raw must not change.
int codeword_decode(const uint8_t *raw, bool last, uint8_t *user) {
    for (uint32_t i = 0; i < kEccData; ++i) user[i] = raw[codeword_user_offset(i, last)];
    uint8_t parity[kParity];
    memcpy(parity, raw + kEccData, kParity);
    return ecc_decode(user, parity);
}

void page_encode(const Geometry &g, const uint8_t *main, const uint8_t *spare16, uint8_t *raw) {
    const uint32_t n = codewords(g);
    // For a 2048-byte page, 4 x 516 = 2064 bytes: main and 16 spare bytes laid end to end, so the
    // last codeword holds 500 main bytes and then the spare.
    std::vector<uint8_t> user(size_t(n) * kEccData);
    memcpy(user.data(), main, g.page_size);
    memcpy(user.data() + g.page_size, spare16, user.size() - g.page_size);
    memset(raw, 0xFF, g.raw_page());
    for (uint32_t c = 0; c < n; ++c) codeword_encode(user.data() + c * kEccData, c + 1 == n, raw + c * kCodeword);
}

int page_decode(const Geometry &g, const uint8_t *raw, uint8_t *main, uint8_t *spare16) {
    const uint32_t n = codewords(g);
    std::vector<uint8_t> user(size_t(n) * kEccData);
    int rc = 0;
    for (uint32_t c = 0; c < n; ++c) {
        // A codeword beyond repair does not stop the loop: the others are still corrected and
        // handed out, and the -1 covers the page as a whole.
        if (codeword_decode(raw + c * kCodeword, c + 1 == n, user.data() + c * kEccData) < 0) rc = -1;
    }
    memcpy(main, user.data(), g.page_size);
    if (spare16) memcpy(spare16, user.data() + g.page_size, user.size() - g.page_size);
    return rc;
}

const std::vector<Partition> &project_partitions() {
    // Name, first block and length in blocks. The entries follow one another without gaps (2 + 10
    // = 12, where tz starts), so resizing one moves those after it.
    static const std::vector<Partition> parts = {
        {"0:MIBIB", 0, 2},
        {"sbl", 2, 10},       // 8 usable blocks: the boot loader and its backup at 512 KB
        {"tz", 12, 6},
        {"rpm", 18, 4},
        {"tz_devcfg", 22, 2},
        {"0:EFS2", 24, 20},
        {"env", 44, 4},
        {"apps", 48, 40},
        {"apps_1", 88, 40},
        {"zvdsp", 128, 96},
        {"zvdsp_1", 224, 96},
        {"zvdsp_paging", 320, 16},
        {"zvdsp_paging_1", 336, 16},
        {"0:EFS2APPS", 352, kToEnd},
    };
    return parts;
}

const std::vector<uint32_t> &factory_bad_blocks() {
    static const std::vector<uint32_t> bad = {30, 417};
    return bad;
}

std::vector<uint8_t> table_bytes(const std::vector<Partition> &parts) {
    std::vector<uint8_t> t(kTableItemSize, 0);
    put32(&t[0], kTableMagic1);
    put32(&t[4], kTableMagic2);
    put32(&t[8], kTableVersion);
    put32(&t[12], uint32_t(parts.size()));
    uint32_t at = kTableHeader;
    for (const Partition &p : parts) {
        if (at + kTableEntry > t.size()) break;
        strncpy(reinterpret_cast<char *>(&t[at]), p.name, kTableNameLen);
        put32(&t[at + 16], p.first_block);
        put32(&t[at + 20], p.length);
        memset(&t[at + 24], 0xFF, 4);  // attributes: none (ECC over main and spare)
        at += kTableEntry;
    }
    return t;
}

namespace {

// The table in page 0 and the factory's bad-block marks, on an erased array.
void mark_fresh(Array &a) {
    const Geometry &g = a.geometry();
    std::vector<uint8_t> main(g.page_size, 0xFF), raw(g.raw_page());
    const std::vector<uint8_t> table = table_bytes(project_partitions());
    memcpy(main.data(), table.data(), std::min<size_t>(table.size(), main.size()));
    std::vector<uint8_t> spare(kUserSpare * g.page_size / 2048, 0xFF);
    page_encode(g, main.data(), spare.data(), raw.data());
    // Programming can only clear bits, so the array must be erased before this. The marker in raw
    // is 0xFF, which leaves block 0 good.
    a.program(0, 0, raw.data(), g.raw_page());
    const uint8_t zero = 0;
    for (uint32_t b : factory_bad_blocks()) {
        if (b >= g.blocks) continue;
        a.program(b * g.pages_per_block, g.page_size, &zero, 1);
        a.program(b * g.pages_per_block + 1, g.page_size, &zero, 1);
    }
}

// Every byte of the file 0xFF, in large writes: erasing it through a
// mapping faults each page of the hole in, reads it and dirties it.
bool write_erased(int fd, uint64_t bytes) {
    const std::vector<uint8_t> ones(size_t(1) << 20, 0xFF);
    for (uint64_t at = 0; at < bytes;) {
        // A write may be short, so the offset moves by what was written. An image of 69206016
        // bytes takes 66 full writes.
        const ssize_t put = pwrite(fd, ones.data(), size_t(std::min<uint64_t>(ones.size(), bytes - at)), off_t(at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write of nothing sets no errno, and the caller builds its message from it.
            if (put == 0) errno = ENOSPC;
            return false;
        }
        at += uint64_t(put);
    }
    return true;
}

}  // namespace

void make_fresh(Array &a) {
    const Geometry &g = a.geometry();
    for (uint32_t b = 0; b < g.blocks; ++b) a.erase(b);
    mark_fresh(a);
}

bool make_fresh_file(const std::string &path, const Geometry &g, std::string *error) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The calls stop at the first failure, so errno in the message belongs to that call; the
    // descriptor is closed after the message is built, as close() could change errno.
    if (fd < 0 || ftruncate(fd, off_t(g.bytes())) != 0 || !write_erased(fd, g.bytes())) {
        *error = "cannot create " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    std::unique_ptr<Array> a = Array::open_file(path, g, error);
    if (!a) return false;
    mark_fresh(*a);
    return true;
}

// The caller's table is left untouched on failure: an uncorrectable codeword, or a magic or
// version that differs.
bool read_table(const Array &a, std::vector<uint8_t> *table) {
    const Geometry &g = a.geometry();
    std::vector<uint8_t> raw(g.raw_page()), main(g.page_size), spare(kUserSpare * g.page_size / 2048);
    a.read(0, 0, raw.data(), g.raw_page());
    if (page_decode(g, raw.data(), main.data(), spare.data()) != 0) return false;
    if (get32(&main[0]) != kTableMagic1 || get32(&main[4]) != kTableMagic2 || get32(&main[8]) != kTableVersion)
        return false;
    table->assign(main.begin(), main.begin() + kTableItemSize);
    return true;
}

// A value other than 0xFF in either of the first two pages counts. A page out of range reads as
// 0xFF and so does not count as a mark.
bool marked_bad(const Array &a, uint32_t block) {
    const Geometry &g = a.geometry();
    for (uint32_t p = 0; p < 2; ++p) {
        uint8_t b = 0xFF;
        a.read(block * g.pages_per_block + p, g.page_size, &b, 1);
        if (b != 0xFF) return true;
    }
    return false;
}

}  // namespace sim_nand
