// The NAND array: raw pages in memory or in a shared mapping of the image
// file.
#include "sim_nand.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace sim_nand {

namespace {

// Bits cleared (program) or set (a disturbed cell) eight bytes at a time.
template <class Op>
void combine(uint8_t *p, const uint8_t *data, uint32_t n, Op op) {
    // Both loops share i: for n = 19 the first takes bytes 0..15 in two steps and the second
    // finishes 16..18.
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The copies through memcpy are needed because p starts at an arbitrary column, where an
        // eight-byte load through a cast pointer could be misaligned.
        uint64_t a, b;
        memcpy(&a, p + i, 8);
        memcpy(&b, data + i, 8);
        a = op(a, b);
        memcpy(p + i, &a, 8);
    }
    for (; i < n; ++i) p[i] = uint8_t(op(p[i], data[i]));
}

}  // namespace

// Compared with erased bytes in large pieces: the controller checks every
// codeword it reads, and scans read erased pages by the thousand.
bool all_ones(const uint8_t *p, uint64_t n) {
    static const auto *ones = [] {
        static uint8_t b[4096];
        memset(b, 0xFF, sizeof b);
        return b;
    }();
    for (uint64_t at = 0; at < n; at += 4096)
        if (memcmp(p + at, ones, size_t(std::min<uint64_t>(4096, n - at))) != 0) return false;
    return true;
}

// written_ starts with no block marked: fresh anonymous memory holds zeros, not 0xFF, so it must
// not be read as cells before page_ptr() has filled the block.
Array::Array(const Geometry &g) : g_(g), written_(g.blocks) {
    // Address space only: pages come as blocks are first written (one
    // mapping, not an allocation and a release per block).
    void *p = mmap(nullptr, g_.bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        fprintf(stderr, "nand: cannot reserve %llu bytes for the array\n", (unsigned long long)g_.bytes());
        abort();
    }
    memory_ = static_cast<uint8_t *>(p);
}

// Takes over the mapping and the descriptor, which the destructor releases. written_ is not sized
// here, so methods must test mapped_ before they index it.
Array::Array(const Geometry &g, uint8_t *mapped, int fd) : g_(g), mapped_(mapped), fd_(fd) {}

Array::~Array() {
    if (mapped_ != nullptr) munmap(mapped_, g_.bytes());
    if (memory_ != nullptr) munmap(memory_, g_.bytes());
    if (fd_ >= 0) close(fd_);
}

std::unique_ptr<Array> Array::open_file(const std::string &path, const Geometry &g, std::string *error) {
    auto fail = [&](const std::string &why) -> std::unique_ptr<Array> {
        if (error) *error = why;
        return nullptr;
    };
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail(path + ": " + strerror(errno));
    struct stat st;
    // The size must match exactly: touching a mapped page that lies wholly past the end of a short
    // file raises SIGBUS.
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) != g.bytes()) {
        close(fd);
        return fail(path + ": " + std::to_string(uint64_t(st.st_size)) + " bytes, not the " +
                    std::to_string(g.bytes()) + " of the NAND array");
    }
    void *p = mmap(nullptr, g.bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return fail(path + ": " + strerror(errno));
    }
    return std::unique_ptr<Array>(new Array(g, static_cast<uint8_t *>(p), fd));
}

uint8_t *Array::page_ptr(uint32_t page) {
    if (page >= g_.pages()) return nullptr;
    if (mapped_ != nullptr) return mapped_ + uint64_t(page) * g_.raw_page();
    const uint32_t block = page / g_.pages_per_block;
    const size_t block_bytes = size_t(g_.pages_per_block) * g_.raw_page();
    // The whole block is filled before its flag is set, because the flag speaks for all its pages.
    // What lies there may be zeros or the cells from before an erase.
    if (!written_[block]) {
        memset(memory_ + block * block_bytes, 0xFF, block_bytes);
        written_[block] = true;
    }
    return memory_ + uint64_t(page) * g_.raw_page();
}

// Null has two meanings here: a page out of range, or a block not written since its erase. read()
// answers 0xFF for both; page_erased() tells them apart.
const uint8_t *Array::page_ptr(uint32_t page) const {
    if (page >= g_.pages()) return nullptr;
    if (mapped_ != nullptr) return mapped_ + uint64_t(page) * g_.raw_page();
    if (!written_[page / g_.pages_per_block]) return nullptr;
    return memory_ + uint64_t(page) * g_.raw_page();
}

void Array::read(uint32_t page, uint32_t column, uint8_t *out, uint32_t len) const {
    // Filled first, so whatever is not copied below reads as erased: 4 bytes from column 2110 of a
    // 2112-byte page are 2 cells and 2 bytes of 0xFF.
    memset(out, 0xFF, len);
    const uint8_t *p = page_ptr(page);
    if (p == nullptr || column >= g_.raw_page()) return;
    memcpy(out, p + column, std::min(len, g_.raw_page() - column));
}

void Array::program(uint32_t page, uint32_t column, const uint8_t *data, uint32_t len) {
    // The column is checked before it is subtracted from the page size; the unsigned difference
    // would otherwise wrap and let the write run past the page.
    if (page >= g_.pages() || column >= g_.raw_page()) return;
    combine(page_ptr(page) + column, data, std::min(len, g_.raw_page() - column),
            [](uint64_t a, uint64_t b) { return a & b; });
}

void Array::set_bits(uint32_t page, uint32_t column, const uint8_t *data, uint32_t len) {
    if (page >= g_.pages() || column >= g_.raw_page()) return;
    combine(page_ptr(page) + column, data, std::min(len, g_.raw_page() - column),
            [](uint64_t a, uint64_t b) { return a | b; });
}

void Array::erase(uint32_t block) { erase_partly(block, uint64_t(g_.pages_per_block) * g_.raw_page()); }

void Array::erase_partly(uint32_t block, uint64_t count) {
    if (block >= g_.blocks) return;
    const uint64_t block_bytes = uint64_t(g_.pages_per_block) * g_.raw_page();
    count = std::min(count, block_bytes);
    // A full erase in memory drops the flag and leaves the old bytes in place; page_ptr() refills
    // them at the next write.
    if (mapped_ == nullptr && count == block_bytes) {
        written_[block] = false;
        return;
    }
    uint8_t *p = page_ptr(block * g_.pages_per_block);
    // An erased stretch is left untouched: the file's pages stay clean.
    if (!all_ones(p, count)) memset(p, 0xFF, size_t(count));
}

bool Array::page_erased(uint32_t page) const {
    const uint8_t *p = page_ptr(page);
    // No bytes to compare: in range this is an unwritten block, hence erased; out of range the
    // answer is false.
    if (p == nullptr) return page < g_.pages();
    return all_ones(p, g_.raw_page());
}

}  // namespace sim_nand
