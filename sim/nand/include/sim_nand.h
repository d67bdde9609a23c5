/*
 * The module's NAND flash as the chip keeps it: the array of raw pages, the
 * 4-bit error-correcting code of the controller's codewords, and the
 * project's partition table. Shared by the controller model (sim/hw), the
 * launcher (which makes a fresh image), the boot loader in modem_sim (which
 * reads the table) and tests.
 *
 * The part: ids 0xEF 0xBA, 512 blocks of 64 pages of 2,048 + 64 bytes.
 * A raw page is 2,112 bytes; the image file ("flash.bin") is the raw array,
 * page after page, 69,206,016 bytes. Erased cells read 1: an erase sets a
 * block to 0xFF, a program only clears bits.
 *
 * Codewords: a page is four codewords of 528 raw bytes. With ECC, each
 * holds 516 bytes of user data (the last: 500 of main and 16 of spare),
 * then 7 parity bytes of a BCH code over GF(2^13) that corrects 4 bit
 * errors in the 516 + 7 bytes; the byte at raw column 2,048 (offset 464 of
 * the last codeword) is the bad-block marker and no ECC write touches it:
 * the user byte that would sit there goes to offset 523.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace sim_nand {

struct Geometry {
    uint32_t blocks = 512;
    uint32_t pages_per_block = 64;
    uint32_t page_size = 2048;
    uint32_t spare_size = 64;

    uint32_t raw_page() const { return page_size + spare_size; }
    uint32_t pages() const { return blocks * pages_per_block; }
    uint64_t bytes() const { return uint64_t(pages()) * raw_page(); }
};

constexpr uint64_t kImageBytes = 69206016;   // 512 * 64 * 2112
constexpr uint32_t kMarkerColumn = 2048;
constexpr uint32_t kCodeword = 528;          // raw bytes of a codeword
constexpr uint32_t kEccData = 516;           // user bytes under ECC (main and spare)
constexpr uint32_t kParity = 7;
constexpr uint32_t kCorrectable = 4;         // bit errors per codeword
constexpr uint32_t kUserSpare = 16;          // spare bytes left to the user

/* ---- the array ---------------------------------------------------------- */
class Array {
public:
    /* In memory, erased; blocks get memory only when first written. */
    explicit Array(const Geometry &g = Geometry());
    /* Over an image file, mapped shared: writes reach the file at once, and
     * a process that ends mid-way leaves what it wrote. Null with a reason
     * in *error when the file is missing or not exactly the array's size. */
    static std::unique_ptr<Array> open_file(const std::string &path, const Geometry &g, std::string *error);
    ~Array();
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;

    const Geometry &geometry() const { return g_; }
    /* Raw bytes of a page from a column; bytes past the page read 0xFF. */
    void read(uint32_t page, uint32_t column, uint8_t *out, uint32_t len) const;
    /* Clears the bits that are 0 in data (a program). Past the page: ignored. */
    void program(uint32_t page, uint32_t column, const uint8_t *data, uint32_t len);
    /* Sets the bits that are 1 in data (a disturbed cell, for faults). */
    void set_bits(uint32_t page, uint32_t column, const uint8_t *data, uint32_t len);
    void erase(uint32_t block);
    /* First count bytes of the block's raw pages erased (a cut erase). */
    void erase_partly(uint32_t block, uint64_t count);
    bool page_erased(uint32_t page) const;

private:
    explicit Array(const Geometry &g, uint8_t *mapped, int fd);
    uint8_t *page_ptr(uint32_t page);
    const uint8_t *page_ptr(uint32_t page) const;

    Geometry g_;
    uint8_t *mapped_ = nullptr;     // the file's mapping
    int fd_ = -1;
    // In memory: one reserved mapping, a block's bytes written only when
    // the block is first written after an erase (until then it reads erased).
    uint8_t *memory_ = nullptr;
    std::vector<bool> written_;
};

/* True when the n bytes at p all read 0xFF (erased). */
bool all_ones(const uint8_t *p, uint64_t n);

/* ---- the code ----------------------------------------------------------- */
/* Parity of 516 data bytes (52 bits, then 4 zero bits). */
void ecc_encode(const uint8_t *data, uint8_t *parity);
/* Corrects data and parity in place: the number of bits corrected (0..4),
 * or -1 when the errors are beyond the code. */
int ecc_decode(uint8_t *data, uint8_t *parity);

/* A raw codeword <-> its user bytes under ECC. last: the page's last
 * codeword, whose marker byte moves. The raw codeword keeps 0xFF where no
 * user byte or parity goes. */
void codeword_encode(const uint8_t *user, bool last, uint8_t *raw);
/* 0..4 corrected, -1 uncorrectable; user gets the (corrected) bytes. */
int codeword_decode(const uint8_t *raw, bool last, uint8_t *user);
/* Offset in the codeword of user byte i. */
uint32_t codeword_user_offset(uint32_t i, bool last);

/* A whole page under ECC: main bytes and 16 spare bytes. */
void page_encode(const Geometry &g, const uint8_t *main, const uint8_t *spare16, uint8_t *raw);
/* 0 good (corrections included), -1 uncorrectable in some codeword. */
int page_decode(const Geometry &g, const uint8_t *raw, uint8_t *main, uint8_t *spare16);

/* ---- the partition table ----------------------------------------------- */
/* The boot chain's record (shared-memory item 9): magic words, version 4,
 * entry count, then 28-byte entries {16-character name, first block,
 * length in blocks (0xFFFFFFFF: to the end), four attribute bytes}. */
constexpr uint32_t kTableMagic1 = 0x55EE73AAu, kTableMagic2 = 0xE35EBDDBu, kTableVersion = 4;
constexpr uint32_t kTableItem = 9;
constexpr uint32_t kTableItemSize = 912;
constexpr uint32_t kTableHeader = 16, kTableEntry = 28, kTableNameLen = 16;
constexpr uint32_t kToEnd = 0xFFFFFFFFu;

struct Partition {
    const char *name;
    uint32_t first_block;
    uint32_t length;      // blocks; kToEnd for the last
};
/* The project's partitions, in block order: the boot chain's ("0:MIBIB"
 * holds this table), the boot images, "0:EFS2" (the modem's file system:
 * its entry is what lets this processor serve the NAND), "env", the two
 * slots of each image, and last "0:EFS2APPS" to the end of the device. */
const std::vector<Partition> &project_partitions();
/* The record of the table (kTableItemSize bytes, unused ones 0). */
std::vector<uint8_t> table_bytes(const std::vector<Partition> &parts);
/* Blocks a fresh part leaves the factory with marked bad: one in
 * "0:EFS2", one in "0:EFS2APPS". */
const std::vector<uint32_t> &factory_bad_blocks();

/* A fresh image: erased, the table in page 0 of block 0 (written under
 * ECC), the factory bad blocks marked (marker 0x00 at column 2,048 of
 * their first two pages). */
void make_fresh(Array &a);
/* A file at path (made or truncated) holding a fresh image; false with a
 * reason in *error when it cannot be made. */
bool make_fresh_file(const std::string &path, const Geometry &g, std::string *error);
/* The table as the boot loader reads it from page 0 of block 0 (under
 * ECC); false when that page is unreadable or holds no table. */
bool read_table(const Array &a, std::vector<uint8_t> *table);
/* Whether the block's marker says bad (page 0 or 1 not 0xFF at 2,048). */
bool marked_bad(const Array &a, uint32_t block);

}  // namespace sim_nand
