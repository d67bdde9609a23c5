// The second compression layer: block codes by the costs of their words,
// slots that never cross a line, free lists and trailer, and regions that
// compress and decompress back to themselves.
#include <gtest/gtest.h>

#include <random>

#include "blv_fenwa.h"
#include "blv_fenwa2_codec.h"
#include "blv_delta_test_util.h"
#include "blv_fota_test_env.h"

namespace {

using namespace blv_fota::fenwa2;
using blv_fota_test::Bytes;

// Words the coder can name by a short code instead of storing them. Encoder and decoder must be
// given the same four, or seed codes decode to other words.
constexpr uint32_t kSeed[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};

// Lays the words out as little-endian bytes by shifting, so the blocks are the same whatever the
// host's byte order.
Bytes words(const std::vector<uint32_t> &w) {
    Bytes b(w.size() * 4);
    for (size_t i = 0; i < w.size(); ++i)
        for (int k = 0; k < 4; ++k) b[4 * i + k] = uint8_t(w[i] >> (8 * k));
    return b;
}

// Counts bits from the lowest bit of byte 0 and returns one more than the index of the highest set
// bit, or 0 when no bit is set. A code may end in zero bits, so the result is a lower bound of its
// length, not the length itself.
uint32_t highest_bit(const uint8_t *p, uint32_t n) {
    for (uint32_t i = n * 8; i-- > 0;)
        if ((p[i / 8] >> (i % 8)) & 1) return i + 1;
    return 0;
}

TEST(BlvFenwa2, BlockCodesCostWhatTheirWordsNeed) {
    std::vector<uint32_t> different(16);
    // Multiplying by an odd number keeps bits 10 to 23 different for all 16 values of i, so no two
    // words share their upper 22 bits. Sixteen raw words would cost 16 x 34 = 544 bits, more than
    // the 512 of a line, so the block is stored as it is in 64 bytes.
    for (uint32_t i = 0; i < 16; ++i) different[i] = (i + 1) << 24 | (i * 7919u) << 10;
    std::vector<uint32_t> near(16, 0xABCD1234);
    for (uint32_t i = 0; i < 16; ++i) near[i] = 0xABCD1000 | i;    // same upper 22 bits
    // The costs add up word by word: a word seen for the first time takes 34 bits, an exact repeat
    // 4, a word sharing the upper 22 bits 14, a seed word 4. So one word 16 times is 34 + 15 x 4 =
    // 94 bits and fits 16 bytes, and the near words take 244 bits and fit 32 bytes.
    const struct {
        const char *name;
        Bytes block;
        uint32_t size, bits;    // bits: the code's length (0: not checked)
    } cases[] = {
        {"16 zero words", Bytes(64, 0), 0, 0},
        {"one non-zero word 16 times", words(std::vector<uint32_t>(16, 0xCAFEF00D)), 16, 94},
        {"upper bits all different", words(different), 64, 0},
        {"a seed word 16 times", words(std::vector<uint32_t>(16, kSeed[2])), 16, 64},
        {"low bits differ", words(near), 32, 34 + 15 * 14},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t code[64];
        // A value no block can have, so the size 0 of the zero block has to be written by the
        // encoder.
        uint32_t size = 99;
        fenwa2_block_encode(c.block.data(), kSeed, code, &size);
        EXPECT_EQ(size, c.size);
        if (c.bits != 0) {
            // All 64 bytes are searched although code is not initialised and the slot may be only
            // 16 bytes, so the encoder must also clear what lies behind the code. The lower bound
            // leaves 32 bits of slack for a last word that ends in zeros.
            EXPECT_LE(highest_bit(code, 64), c.bits);
            EXPECT_GT(highest_bit(code, 64), c.bits - 32);
        }
        // Size 64 means no coding at all: the slot holds the block's own bytes.
        if (size == 64) {
            EXPECT_TRUE(Bytes(code, code + 64) == c.block);
        }
        // A zero block takes no slot, so there is no code to decode; the index marks it with
        // kZeroBlock instead.
        if (size == 0) continue;
        uint8_t back[64];
        ASSERT_EQ(fenwa2_block_decode(code, size, kSeed, back), 0);
        EXPECT_TRUE(Bytes(back, back + 64) == c.block);
    }
}

// The block decoder's results are told apart here: 1 for a code that does not match its slot, 2
// for a size other than 16, 32, 48 or 64, 3 for a slot that holds a block of zeros.
TEST(BlvFenwa2, TheDecoderRefusesBadCodes) {
    uint8_t out[64];
    const uint8_t zeros[64] = {};
    // Sixteen "zero word" codes fill 32 bits of a 16-byte slot: a stored
    // block of zeros, which the encoder never makes.
    EXPECT_EQ(fenwa2_block_decode(zeros, 16, kSeed, out), 3);
    EXPECT_EQ(fenwa2_block_decode(zeros, 64, kSeed, out), 3);
    EXPECT_EQ(fenwa2_block_decode(zeros, 24, kSeed, out), 2);
    EXPECT_EQ(fenwa2_block_decode(zeros, 80, kSeed, out), 2);
    // Raw words that run past the slot.
    uint8_t ones[64];
    memset(ones, 0xff, sizeof ones);
    // Each raw word takes 34 bits. Three of them end at bit 102 of the 128, and the fourth would
    // end at 136.
    EXPECT_EQ(fenwa2_block_decode(ones, 16, kSeed, out), 1);
    // A short code in a 48-byte slot: it does not fill its size.
    uint8_t code[64];
    uint32_t size = 0;
    fenwa2_block_encode(words(std::vector<uint32_t>(16, 0xCAFEF00D)).data(), kSeed, code, &size);
    ASSERT_EQ(size, 16u);
    // The code is 94 bits long and the slot has 384, so a smaller slot would have held it. A slot
    // too big for its code gets the same error as one too small.
    EXPECT_EQ(fenwa2_block_decode(code, 48, kSeed, out), 1);
}

// An index entry has 24 bits: the low 22 are the slot's position in units of 16 bytes, the top 2
// its size in the same units less one. So 1 | 1 << 22 is a 32-byte slot at byte 16. It would end
// at 48, inside its line, and is still refused, which shows that the start within the line counts,
// not only the end.
TEST(BlvFenwa2, IndexEntriesAreCheckedAgainstTheLineAndTheArea) {
    Bytes data(128, 0);
    uint8_t code[64];
    uint32_t size = 0;
    fenwa2_block_encode(words(std::vector<uint32_t>(16, 0xCAFEF00D)).data(), kSeed, code, &size);
    // Only bytes 0 to 15 hold a good code. The rest of the area stays zero, which is why the entry
    // at position 4, byte 64, leads to a bad block.
    memcpy(data.data(), code, 16);
    const struct {
        uint32_t entry;
        int error;
    } cases[] = {
        {0 | 0u << 22, kOk},
        {1 | 1u << 22, kCrossesLine},    // 32 bytes at 16
        {3 | 1u << 22, kCrossesLine},    // 32 bytes at 48
        {1 | 2u << 22, kCrossesLine},    // 48 bytes at 16
        {8 | 0u << 22, kOutsideArea},    // past the 128-byte area
        {4 | 0u << 22, kBadBlock},       // zeros
        {kZeroBlock, kOk},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        // Entries are stored in three bytes, lowest first.
        const uint8_t index[3] = {uint8_t(c.entry), uint8_t(c.entry >> 8), uint8_t(c.entry >> 16)};
        uint8_t out[64];
        EXPECT_EQ(decode_blocks(kSeed, data.data(), 128, index, 3, 0, 1, out), c.error);
    }
    const uint8_t index[3] = {0, 0, 0};
    uint8_t out[64];
    // Three index bytes describe block 0 only, so asking for block 1 must fail before any entry is
    // read for it.
    EXPECT_EQ(decode_blocks(kSeed, data.data(), 128, index, 3, 1, 1, out), kBlockRange);
}

TEST(BlvFenwa2, AListOf23PositionsFillsOneLine) {
    Params p{};
    memcpy(p.seed, kSeed, sizeof p.seed);
    // Class 3 is the 64-byte slots. Their 23 positions at 22 bits each take 506 bits, and 6 unused
    // bits fill the 64-byte line.
    p.slots[3] = 23;
    p.caps[3] = 23;
    p.size = 64;
    Bytes data(data_area_size(p)), index(3), lists(lists_size(p)), trailer(64);
    ASSERT_EQ(lists.size(), 64u);
    Encoder e(p, data.data(), index.data(), lists.data(), trailer.data());
    // A zero block uses no slot, so all 23 slots are still free when finish writes the free list.
    ASSERT_EQ(e.add(Bytes(64, 0).data()), kOk);
    ASSERT_EQ(e.finish(), kOk);
    EXPECT_EQ(Bytes(index), (Bytes{0xff, 0xff, 0xff}));
    // Positions 0, 4, ... 88 at 22 bits each; the last 6 bits zero.
    for (uint32_t j = 0; j < 23; ++j) {
        uint32_t v = 0;
        // Positions are packed lowest bit first and run across byte borders, so they are put
        // together bit by bit. A 64-byte slot spans four 16-byte units, hence the steps of 4.
        for (uint32_t b = 0; b < 22; ++b) v |= uint32_t((lists[(22 * j + b) / 8] >> ((22 * j + b) % 8)) & 1) << b;
        EXPECT_EQ(v, 4 * j);
    }
    EXPECT_EQ(lists[63] >> 2, 0);
    auto word = [&](size_t at) { return uint32_t(trailer[at]) | trailer[at + 1] << 8 | trailer[at + 2] << 16 | trailer[at + 3] << 24; };
    EXPECT_EQ(word(24), 72u + 48);
    EXPECT_EQ(word(28), 1u << 6);
    EXPECT_EQ(word(32), 256u);
    EXPECT_EQ(word(36), kSeed[0]);
}

TEST(BlvFenwa2, RegionsCompressAndDecompressToThemselves) {
    std::mt19937 rng(12345);
    const uint32_t blocks = 600;
    Bytes random_region(blocks * 64), structured(blocks * 64, 0);
    for (uint8_t &b : random_region) b = uint8_t(rng());
    for (uint32_t i = 0; i < blocks * 16; ++i) {
        // Gives words of three kinds: zeros, values close to 0x40001000 that share their upper
        // bits, and a value that stays the same throughout a block. Together they use the short
        // codes that random bytes hardly ever reach.
        const uint32_t w = (i % 5 == 0) ? 0 : (i % 3 == 0 ? 0x40001000u + i % 7 : 0x12340000u | (i / 16) << 12);
        for (int k = 0; k < 4; ++k) structured[4 * i + k] = uint8_t(w >> (8 * k));
    }
    for (uint32_t i = 100 * 64; i < 140 * 64; ++i) structured[i] = 0;    // whole zero blocks
    for (const Bytes *region : {&random_region, &structured}) {
        Params p{};
        memcpy(p.seed, kSeed, sizeof p.seed);
        // Each class has room for all 600 blocks, so no class can run out whichever sizes the
        // encoder picks. The cap of 1200 holds the free list of class 0 even if not one of its
        // 1200 slots is used.
        p.slots[0] = 2 * blocks, p.slots[1] = blocks, p.slots[2] = blocks, p.slots[3] = blocks;
        for (uint32_t &c : p.caps) c = 2 * blocks;
        p.size = blocks * 64;
        Bytes data(data_area_size(p)), index(blocks * 3, 0xff), lists(lists_size(p)), trailer(64);
        Encoder e(p, data.data(), index.data(), lists.data(), trailer.data());
        // Blocks are added in order, one call each, and finish comes once after the last.
        for (uint32_t b = 0; b < blocks; ++b) ASSERT_EQ(e.add(region->data() + 64 * b), kOk);
        ASSERT_EQ(e.finish(), kOk);
        Bytes back(region->size());
        // Decoding needs the seeds, the data area and the index; the free lists and the trailer
        // are not passed.
        ASSERT_EQ(decode_blocks(kSeed, data.data(), uint32_t(data.size()), index.data(), uint32_t(index.size()), 0,
                                blocks, back.data()),
                  kOk);
        EXPECT_TRUE(back == *region);
    }
}

// The packing tool's encoder, written from the layout on its own: its region
// is the module's byte for byte, and the module's decoder reads it back.
TEST(BlvFenwa2, TheToolsRegionIsTheModulesAndDecodes) {
    blv_delta_test::ScratchDir dir;
    std::mt19937 rng(777);
    const uint32_t blocks = 300;
    Bytes region(blocks * 64, 0);
    for (uint32_t i = 0; i < blocks * 16; ++i) {
        const uint32_t kind = (i / 16) % 4;
        // Blocks take turns at four kinds, 75 of each: random words, zeros, words sharing their
        // upper 22 bits, and seed words. They go to 64-byte slots, no slot, 32-byte slots and
        // 16-byte slots, so several classes and the zero mark all occur in one region.
        const uint32_t w = kind == 0 ? uint32_t(rng()) : kind == 1 ? 0 : kind == 2 ? 0x7700u << 16 | (rng() & 0x3ff) : kSeed[i % 4];
        for (int k = 0; k < 4; ++k) region[4 * i + k] = uint8_t(w >> (8 * k));
    }
    blv_delta_test::spit(dir / "region", region);
    // Seeds, slots and caps are spelled out for the tool and must stay equal to kSeed and the
    // slots array below, or the two regions cannot match.
    const std::string cmd = std::string(FW_PACK) + " fenwa2 --seeds 0x11111111,0x22222222,0x33333333,0x44444444" +
                            " --slots 400,200,150,120 --caps 400,200,150,120 " + (dir / "region") + " " +
                            (dir / "out") + " >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    const Bytes tool = blv_delta_test::slurp(dir / "out");

    Params p{};
    memcpy(p.seed, kSeed, sizeof p.seed);
    const uint32_t slots[4] = {400, 200, 150, 120};
    memcpy(p.slots, slots, sizeof slots);
    memcpy(p.caps, slots, sizeof slots);
    p.size = blocks * 64;
    Bytes data(data_area_size(p)), index(blocks * 3, 0xff), lists(lists_size(p)), trailer(64);
    Encoder e(p, data.data(), index.data(), lists.data(), trailer.data());
    for (uint32_t b = 0; b < blocks; ++b) ASSERT_EQ(e.add(region.data() + 64 * b), kOk);
    ASSERT_EQ(e.finish(), kOk);
    Bytes mine = data;
    // The region is data area, index, free lists and trailer, without gaps. The decode below
    // relies on it when it takes the index from right behind the data.
    for (const Bytes *b : {&index, &lists, &trailer}) mine.insert(mine.end(), b->begin(), b->end());
    ASSERT_EQ(tool.size(), mine.size());
    EXPECT_TRUE(tool == mine);

    Bytes back(region.size());
    ASSERT_EQ(decode_blocks(kSeed, tool.data(), uint32_t(data.size()), tool.data() + data.size(), blocks * 3, 0, blocks,
                            back.data()),
              kOk);
    EXPECT_TRUE(back == region);
}

// A region in the running modem slot decompressed into the other slot's
// scratch area and compressed again there from the same parameters: the
// compressed bytes are the ones it started from.
TEST(BlvFenwa2, ARegionDecompressedAndCompressedAgainIsTheSame) {
    const uint32_t blocks = 256;
    Params p{};
    memcpy(p.seed, kSeed, sizeof p.seed);
    // Of the 256 blocks 86 are random and need a 64-byte slot each, which the 120 of class 3
    // cover.
    const uint32_t slots[4] = {300, 150, 100, 120};
    memcpy(p.slots, slots, sizeof slots);
    memcpy(p.caps, slots, sizeof slots);
    p.size = blocks * 64;
    std::mt19937 rng(99);
    Bytes region(p.size, 0);
    for (uint32_t i = 0; i < p.size / 4; ++i) {
        const uint32_t w = (i / 16) % 3 == 0 ? uint32_t(rng()) : (i / 16) % 3 == 1 ? 0 : 0x5500000u | (i & 0x3ff);
        for (int k = 0; k < 4; ++k) region[4 * i + k] = uint8_t(w >> (8 * k));
    }
    Bytes data(data_area_size(p)), index(blocks * 3, 0xff), lists(lists_size(p)), trailer(64);
    Encoder e(p, data.data(), index.data(), lists.data(), trailer.data());
    for (uint32_t b = 0; b < blocks; ++b) ASSERT_EQ(e.add(region.data() + 64 * b), kOk);
    ASSERT_EQ(e.finish(), kOk);
    Bytes compressed = data;
    for (const Bytes *b : {&index, &lists, &trailer}) compressed.insert(compressed.end(), b->begin(), b->end());

    blv_fenwa_meta m{};
    m.f2_data_pos = 0x680000;
    m.f2_data_len = uint32_t(data.size());
    // The index must start where the data ends, because the compressed bytes are laid into the
    // slot as one run.
    m.f2_index_pos = m.f2_data_pos + m.f2_data_len;
    m.f2_index_len = uint32_t(index.size());
    m.f2_size = p.size;
    memcpy(m.f2_seed, kSeed, sizeof kSeed);
    memcpy(m.f2_slots, slots, sizeof slots);
    memcpy(m.f2_list_cap, slots, sizeof slots);
    // The meta record is padded to a whole page before it becomes the payload of an image.
    Bytes meta_page(blv_fota_test::kPage, 0);
    memcpy(meta_page.data(), &m, sizeof m);
    blv_fota_test::Header mh;
    mh.type = 17;
    const Bytes old_meta = blv_fota_test::image(meta_page, mh);
    mh.type = 18;
    const Bytes new_meta = blv_fota_test::image(meta_page, mh);
    blv_fota_test::with_chip([&](auto &) {
        using namespace blv_fota_test;
        // The region sits in the running slot at the same offset, 0x680000, at which the result is
        // expected in the other slot.
        Bytes slot(m.f2_data_pos + compressed.size(), 0);
        memcpy(&slot[m.f2_data_pos], compressed.data(), compressed.size());
        put_partition("zvdsp", slot);
        put_file("/belvra_fw/delta_modem_old_meta", old_meta);
        put_file("/belvra_fw/delta_modem_new_meta", new_meta);
        // Both actions record their output in the file table, so it has to be set up first: entry
        // 4 gets the decompressed region, entry 5 the compressed one.
        blv_fenwa_file_init();
        ASSERT_EQ(fenwa2fota("decompress", "/belvra_fw/delta_modem_old_meta", "modem0", "modem1"), 0) << printed();
        EXPECT_TRUE(get_partition("zvdsp_1", 0x680000, p.size) == region);
        const blv_fenwa_file *f4 = blv_fenwa_file_get(4);
        EXPECT_STREQ(f4->name, "old_fenwa2uncomp.bin");
        EXPECT_EQ(f4->size, p.size);
        EXPECT_TRUE(Bytes(f4->md5, f4->md5 + 16) == md5_of(region));
        // Input and output are both modem1 and both start at 0x680000, so the compressed bytes
        // replace the very region they are made from.
        ASSERT_EQ(fenwa2fota("compress", "/belvra_fw/delta_modem_new_meta", "modem1", "modem1"), 0) << printed();
        EXPECT_TRUE(get_partition("zvdsp_1", 0x680000, uint32_t(compressed.size())) == compressed);
        const blv_fenwa_file *f5 = blv_fenwa_file_get(5);
        EXPECT_STREQ(f5->name, "fenwa2comp.bin");
        EXPECT_EQ(f5->size, compressed.size());
        // A meta record whose index is shorter than the region's blocks.
        m.f2_index_len = 3;
        memcpy(meta_page.data(), &m, sizeof m);
        // The type was left at 18 for the new meta; the old meta file needs 17 again. Three index
        // bytes are one entry, while 256 blocks need 768 bytes.
        mh.type = 17;
        put_file("/belvra_fw/delta_modem_old_meta", image(meta_page, mh));
        blv_uart_pending_clear();
        EXPECT_EQ(fenwa2fota("decompress", "/belvra_fw/delta_modem_old_meta", "modem0", "modem1"), -1);
        EXPECT_NE(printed().find("Error initializing before decompression"), std::string::npos) << printed();
    });
}

TEST(BlvFenwa2, AnotherActionPrintsTheUsage) {
    blv_fota_test::with_chip([](auto &) {
        // No meta file has been put, and the message names the action, so the action itself is
        // what gets refused.
        EXPECT_EQ(fenwa2fota("squeeze", "/belvra_fw/delta_modem_old_meta", "modem0", "modem1"), -1);
        EXPECT_NE(blv_fota_test::printed().find("fenwa2 unsupport action: squeeze\r\n"), std::string::npos);
        EXPECT_NE(blv_fota_test::printed().find(
                      "usage: fenwa2fota (compress | decompress) metafile inputfile outputfile\r\n"),
                  std::string::npos);
        EXPECT_EQ(fenwafota("squeeze", "/belvra_fw/delta_modem_old_meta", "modem0", "modem1"), -1);
    });
}

}  // namespace
