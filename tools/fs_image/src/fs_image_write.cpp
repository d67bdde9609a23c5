// Writing a factory image raw into "0:EFS2APPS" of a flash image, from the
// layouts of the image header, the partition table and the NAND's pages.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "fs_image.h"

namespace fs_image {

namespace {

// The first two words of an image, at offsets 0 and 4. The other header words used here are pages
// per block at 12, page size at 16 and the partition's blocks at 20.
constexpr uint32_t kMagic1 = 0x34856787u, kMagic2 = 0x92347759u;
constexpr uint32_t kHeaderBytes = 512;
constexpr char kPartition[] = "0:EFS2APPS";

// Assembled byte by byte, so neither alignment nor the host's byte order matters: 40 00 00 00
// gives 64.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The parameters turn each number into the unsigned long that %lu expects. Arguments the format
// does not use are ignored, and text beyond 255 characters is cut.
std::string fmt(const char *f, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0) {
    char buf[256];
    snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

}  // namespace

bool partition_of(const sim_nand::Array &a, uint32_t *first_block, uint32_t *blocks, std::string *message) {
    std::vector<uint8_t> t;
    if (!sim_nand::read_table(a, &t) || t.size() < sim_nand::kTableHeader) {
        *message = "no partition table in block 0 of the flash image";
        return false;
    }
    const uint32_t count = le32(&t[12]);
    const uint32_t device_blocks = a.geometry().blocks;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = sim_nand::kTableHeader + size_t(i) * sim_nand::kTableEntry;
        // count is read from the table itself, so each entry is checked against the bytes really
        // there before it is touched.
        if (at + sim_nand::kTableEntry > t.size()) break;
        // The comparison stops at the width of the name field, so a name that fills it needs no
        // terminator.
        if (strncmp(reinterpret_cast<const char *>(&t[at]), kPartition, sim_nand::kTableNameLen) != 0) continue;
        const uint32_t first = le32(&t[at + 16]), length = le32(&t[at + 20]);
        // An entry that starts beyond the device is reported like a missing one, and the outputs
        // stay unset.
        if (first >= device_blocks) break;
        *first_block = first;
        *blocks = length == sim_nand::kToEnd || first + length > device_blocks ? device_blocks - first : length;
        return true;
    }
    *message = std::string("the partition table of the flash image has no \"") + kPartition + "\"";
    return false;
}

// Every check comes before the first program call, which is what lets a return of -1 promise an
// unchanged array.
int write(const std::vector<uint8_t> &image, sim_nand::Array &a, std::string *message) {
    const sim_nand::Geometry &g = a.geometry();
    // The size is tested first, as the header reads here and below rely on it. It also rules out
    // an empty image.
    if (image.size() < kHeaderBytes || le32(&image[0]) != kMagic1 || le32(&image[4]) != kMagic2) {
        *message = "not a factory image (no image header)";
        return -1;
    }
    const uint32_t page = le32(&image[16]), ppb = le32(&image[12]);
    if (page != g.page_size || ppb != g.pages_per_block) {
        *message = fmt("the image is for pages of %lu bytes, %lu to a block; the flash has %lu-byte pages", page, ppb,
                       g.page_size) + fmt(", %lu to a block", g.pages_per_block);
        return -1;
    }
    if (image.size() % page != 0) {
        *message = fmt("the image's size (%lu bytes) is not a whole number of %lu-byte pages", image.size(), page);
        return -1;
    }
    uint32_t first = 0, blocks = 0;
    if (!partition_of(a, &first, &blocks, message)) return -1;
    const uint32_t pages = uint32_t(image.size() / page);
    const uint32_t image_blocks = le32(&image[20]);
    // The sizes must be equal; a larger partition is refused as well as a smaller one.
    if (image_blocks != blocks) {
        *message = fmt("the image is for a partition of %lu blocks; \"0:EFS2APPS\" has %lu", image_blocks, blocks);
        return -1;
    }
    // Every good block must be erased, and the good pages enough.
    uint32_t good_pages = 0;
    for (uint32_t b = first; b < first + blocks; ++b) {
        // Bad blocks need not be erased and add no room. With 160 blocks of 64 pages and one of
        // them bad, 159 * 64 = 10176 pages remain.
        if (sim_nand::marked_bad(a, b)) continue;
        good_pages += ppb;
        for (uint32_t p = b * ppb; p < (b + 1) * ppb; ++p)
            if (!a.page_erased(p)) {
                *message = fmt("\"0:EFS2APPS\" is not erased (block %lu of the partition, page %lu): nothing written",
                               b - first, p - b * ppb);
                return -1;
            }
    }
    // This also bounds the loop that writes: with enough good pages, its search for the next good
    // block ends inside the partition.
    if (pages > good_pages) {
        *message = fmt("the image (%lu pages) is larger than \"0:EFS2APPS\" (%lu good pages): nothing written", pages,
                       good_pages);
        return -1;
    }
    std::vector<uint8_t> raw(g.raw_page());
    // Programming can only clear bits, so 0xFF leaves the user's spare bytes as erased.
    const std::vector<uint8_t> spare(sim_nand::kUserSpare, 0xFF);
    uint32_t b = first, in_block = 0;
    for (uint32_t i = 0; i < pages; ++i) {
        // Looked at only when a page is waiting for a new block, so the search never runs on after
        // the last page. The while passes over several bad blocks in a row.
        if (in_block == 0)
            while (sim_nand::marked_bad(a, b)) ++b;
        sim_nand::page_encode(g, &image[size_t(i) * page], spare.data(), raw.data());
        a.program(b * ppb + in_block, 0, raw.data(), g.raw_page());
        // After a full block b already points one past it, which the closing message takes back:
        // 64 pages from block 352 leave b at 353 and are reported as 352..352.
        if (++in_block == ppb) {
            in_block = 0;
            ++b;
        }
    }
    *message = fmt("%lu pages written into \"0:EFS2APPS\" (blocks %lu..%lu of the flash)", pages, first, b - (in_block == 0));
    return 0;
}

int write_file(const std::string &image_path, const std::string &flash_path, std::string *message) {
    std::ifstream in(image_path, std::ios::binary);
    if (!in) {
        *message = "cannot read " + image_path;
        return -1;
    }
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    std::unique_ptr<sim_nand::Array> a = sim_nand::Array::open_file(flash_path, sim_nand::Geometry(), &error);
    if (a == nullptr) {
        *message = flash_path + ": " + error;
        return -1;
    }
    return write(image, *a, message);
}

}  // namespace fs_image
