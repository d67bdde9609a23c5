// The first compression layer: word codes by the table that holds them,
// raw high blocks and their overflow words, low blocks in the lines' top
// ends and the overflow area, regions that compress and decompress back to
// themselves, and the packing tool's region, which is the module's.
#include <gtest/gtest.h>

#include <random>

#include "blv_delta_test_util.h"
#include "blv_fenwa.h"
#include "blv_fenwa_codec.h"
#include "blv_fota_test_env.h"

namespace blv_fenwa1_test {

using blv_fota::fenwa1::Area;
using blv_fota::fenwa1::Bits;
using blv_fota::fenwa1::decode_high;
using blv_fota::fenwa1::decode_low;
using blv_fota::fenwa1::Encoder;
using blv_fota::fenwa1::kAreaFull;
using blv_fota::fenwa1::kBadOverflow;
using blv_fota::fenwa1::kBadPointer;
using blv_fota::fenwa1::kDictBytes;
using blv_fota::fenwa1::kOk;
using blv_fota::fenwa1::kTableWords;
using blv_fota_test::Bytes;

// For each table, the bit positions of a word that are not looked up but sent along as the
// residual: 2, 9 and 15 bits. With 2 bits of mode and 11 of index a word costs 15, 22 or 28 bits;
// a raw word costs 2 + 32 = 34.
const std::vector<uint32_t> kPositions[3] = {
    {1, 15}, {1, 2, 4, 5, 6, 7, 8, 9, 16}, {0, 1, 2, 4, 5, 7, 8, 9, 10, 15, 16, 17, 18, 19, 20}};

// entry with the residual's bits put in at table j's positions.
uint32_t spread(uint32_t entry, int j, uint32_t residual) {
    std::vector<uint32_t> bits;
    for (int i = 0; i < 32; ++i) bits.push_back((entry >> i) & 1);
    // The positions are in ascending order, so a bit once inserted is not moved by later ones;
    // another order would put the residual elsewhere. For entry 0x1234, table 0 and residual 1,
    // the 1 goes in at bit 1 and a 0 at bit 15, which gives 0x246a.
    for (size_t k = 0; k < kPositions[j].size(); ++k) bits.insert(bits.begin() + kPositions[j][k], (residual >> k) & 1);
    uint32_t w = 0;
    // Inserting makes the list longer than 32 bits; what was pushed past bit 31 is dropped. An
    // entry must therefore have its top bits clear, as many as the table has residual bits.
    for (int i = 0; i < 32; ++i) w |= bits[i] << i;
    return w;
}

void put_word(Bytes &b, size_t at, uint32_t w) {
    for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(w >> (8 * k));
}

// Reads n bits, at most 32, starting at bit at and counting from the lowest bit of each byte. The
// fields of a line do not start on byte borders, so the bits are collected one at a time.
uint32_t get_bits(const uint8_t *p, uint32_t at, uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= uint32_t((p[(at + i) / 8] >> ((at + i) % 8)) & 1) << i;
    return v;
}

// Three tables of small random entries (17 bits, so that every table can
// hold words), seeded.
Bytes tables(uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes d(kDictBytes);
    // Table 2 inserts 15 residual bits, so an entry of 17 bits is the widest that still gives a
    // 32-bit word without losing anything.
    for (uint32_t i = 0; i < 3 * kTableWords; ++i) put_word(d, 4 * i, rng() & 0x1ffff);
    return d;
}

// The three tables lie one after the other in the dictionary, kTableWords little-endian words
// each.
uint32_t entry(const Bytes &d, int j, uint32_t i) {
    const size_t at = 4 * (size_t(j) * kTableWords + i);
    return uint32_t(d[at]) | d[at + 1] << 8 | d[at + 2] << 16 | uint32_t(d[at + 3]) << 24;
}

// A word of table j (with a random residual), or one that no table holds.
struct Words {
    // Only a reference is held, so the dictionary has to outlive the Words object.
    const Bytes &dict;
    std::mt19937 rng;
    uint32_t of(int j) {
        if (j == 3) return 0x80000000u | rng();    // 32 significant bits: no table
        // Masks the random residual to the number of bits the table sends. The word built this way
        // can be held by table j, but the encoder uses an earlier table if that one holds it too.
        const uint32_t r = rng() & ((1u << kPositions[j].size()) - 1);
        return spread(entry(dict, j, rng() % kTableWords), j, r);
    }
};

// Owns the buffers the encoder works in. Members are constructed in the order they are declared,
// so scratch and words must stay before enc, which is given their addresses. high_cap counts
// overflow words of 4 bytes, one for each high block that is stored raw.
struct Coder {
    Bytes scratch, words;
    Encoder enc;
    Coder(const Bytes &dict, uint32_t pairs, uint32_t high_cap = 64)
        : scratch(Encoder::scratch_bytes(pairs)), words(4 * high_cap), enc(dict.data(), scratch.data(), pairs,
                                                                             words.data(), high_cap) {}
};

TEST(BlvFenwa1, WordsCostByTheFirstTableThatHoldsThem) {
    Bytes d = tables(1);
    // A value at index 7 and at 2047 of table 0 is coded with 2047.
    put_word(d, 4 * 7, 0x1234);
    // The same value goes in twice, and the dictionary is changed before the Coder receives it.
    put_word(d, 4 * 2047, 0x1234);
    Coder c(d, 1);
    const struct {
        const char *name;
        uint32_t word, bits, mode, index;
    } cases[] = {
        {"table 0", spread(entry(d, 0, 5), 0, 2), 15, 0, 5},
        {"table 1", spread(entry(d, 1, 100), 1, 0x1a5), 22, 1, 100},
        {"table 2", spread(entry(d, 2, 2000), 2, 0x5a5a), 28, 2, 2000},
        {"no table", 0xfedcba98, 34, 3, 0},
        {"at 7 and 2047", spread(0x1234, 0, 1), 15, 0, 2047},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Bits b;
        // The cost is returned and must agree with the number of bits actually put into b.
        EXPECT_EQ(c.enc.code_word(k.word, &b), k.bits);
        EXPECT_EQ(b.n, k.bits);
        EXPECT_EQ(b.get(0, 2), k.mode);
        // Mode 3 carries the raw word right after the mode bits, so there is no index to check.
        if (k.mode != 3) {
            EXPECT_EQ(b.get(2, 11), k.index);
        }
    }
    // The words as a high block in a line decode to themselves.
    Bytes block(64), pair(128), low(64, 0);
    // The five cases together cost 15 + 22 + 28 + 34 + 15 = 114 bits. Sixteen words are three
    // rounds and one more of 15, 357 bits, so the block stays coded.
    for (int i = 0; i < 16; ++i) put_word(block, 4 * i, cases[i % 5].word);
    // A pair is two 64-byte high blocks and one 64-byte low block, packed into two lines of 64
    // bytes.
    Bytes high = block;
    high.insert(high.end(), block.begin(), block.end());
    ASSERT_EQ(c.enc.add_pair(high.data(), low.data(), pair.data()), kOk);
    // Bit 0 of a line is the flag: 0 for a coded high block, 1 for a raw one. A coded block needs
    // no overflow word, which is why decode_high can be given an empty table here.
    EXPECT_EQ(pair[0] & 1, 0);
    uint8_t out[64];
    ASSERT_EQ(decode_high(pair.data(), d.data(), nullptr, 0, out), kOk);
    EXPECT_TRUE(Bytes(out, out + 64) == block);
}

TEST(BlvFenwa1, AHighBlockNeeding494BitsIsStoredRawAndTakesTheNextWord) {
    const Bytes d = tables(2);
    Words w{d, std::mt19937(3)};
    // 13 x 34 + 2 x 15 + 22 = 494 bits; 11 x 34 + 2 x 15 + 3 x 28 = 488.
    Bytes raw(64), coded(64), low(64);
    // Table 3 stands for raw words. A raw block takes one flag bit, a 12-bit index and 15 words of
    // 32 bits, 493 bits in all; its sixteenth word has no room in the line and goes to the
    // overflow table under that index.
    const int raw_tables[16] = {3, 3, 3, 0, 3, 3, 3, 3, 1, 3, 3, 3, 0, 3, 3, 3};
    const int coded_tables[16] = {3, 2, 3, 3, 0, 3, 3, 2, 3, 3, 0, 3, 3, 2, 3, 3};
    for (int i = 0; i < 16; ++i) {
        put_word(raw, 4 * i, w.of(raw_tables[i]));
        put_word(coded, 4 * i, w.of(coded_tables[i]));
        put_word(low, 4 * i, w.of(i % 3));
    }
    Coder c(d, 2);
    Bytes a = raw, b = coded;
    // The raw block comes first in one pair and second in the other, so both lines of a pair are
    // tested with both forms.
    a.insert(a.end(), coded.begin(), coded.end());    // pair 0: raw, coded
    b.insert(b.end(), raw.begin(), raw.end());        // pair 1: coded, raw
    Bytes section(256), area(256, 0);
    ASSERT_EQ(c.enc.add_pair(a.data(), low.data(), section.data()), kOk);
    ASSERT_EQ(c.enc.add_pair(b.data(), low.data(), section.data() + 128), kOk);
    uint32_t region1 = 0, used = 0;
    ASSERT_EQ(c.enc.finish(section.data(), area.data(), uint32_t(area.size()), &region1, &used), kOk);
    EXPECT_EQ(c.enc.high_words(), 2u);
    const struct {
        uint32_t line, flag, index;
        const Bytes *block;
    } lines[] = {{0, 1, 0, &raw}, {1, 0, 0, &coded}, {2, 0, 0, &coded}, {3, 1, 1, &raw}};
    for (const auto &l : lines) {
        SCOPED_TRACE(l.line);
        const uint8_t *line = section.data() + 64 * l.line;
        EXPECT_EQ(get_bits(line, 0, 1), l.flag);
        if (l.flag) {
            EXPECT_EQ(get_bits(line, 1, 12), l.index);
        }
        uint8_t out[64];
        // The table's length is given in bytes: two overflow words are 8.
        ASSERT_EQ(decode_high(line, d.data(), c.words.data(), 8, out), kOk);
        EXPECT_TRUE(Bytes(out, out + 64) == *l.block);
    }
    // The overflow word is the block's last word.
    EXPECT_TRUE(Bytes(c.words.begin(), c.words.begin() + 4) == Bytes(raw.begin() + 60, raw.end()));
    // Above a raw high block (493 bits) or a 488-bit code the line keeps 16
    // bits, too few for a low code: both low blocks are raw, one 64-byte unit
    // of region 1 each, both sizes 0.
    EXPECT_EQ(region1, 128u);
    // The top five bits of a line tell how much low code it carries; 0 means that none is there.
    for (uint32_t l = 0; l < 4; ++l) EXPECT_EQ(get_bits(section.data() + 64 * l, 507, 5), 0u);
    EXPECT_TRUE(Bytes(area.begin(), area.begin() + 64) == low);
    EXPECT_TRUE(Bytes(area.begin() + 64, area.begin() + 128) == low);
    for (uint32_t k = 0; k < 2; ++k) {
        uint8_t out[64];
        // An Area is the bytes, the length in use and the number of 64-byte units in region 1,
        // hence the division by 64.
        ASSERT_EQ(decode_low(section.data() + 128 * k, d.data(), Area{area.data(), used, region1 / 64}, out), kOk);
        EXPECT_TRUE(Bytes(out, out + 64) == low);
    }
    // A table index past the table is refused.
    EXPECT_EQ(decode_high(section.data(), d.data(), c.words.data(), 0, nullptr), kBadOverflow);
}

TEST(BlvFenwa1, ALowBlockThatFitsItsLinesHasNoPointer) {
    const Bytes d = tables(4);
    Words w{d, std::mt19937(5)};
    Bytes high(128), low(64);
    // Sixteen words of table 0 with the flag bit take 16 x 15 + 1 = 241 bits and leave 271 in the
    // line.
    for (int i = 0; i < 32; ++i) put_word(high, 4 * i, w.of(0));
    // Eight words of each table cost up to 8 x 15 + 8 x 22 = 296 bits, more than one line has
    // left, so the low code has to be spread over both lines of the pair.
    for (int i = 0; i < 16; ++i) put_word(low, 4 * i, w.of(i % 2));
    Coder c(d, 1);
    Bytes pair(128);
    ASSERT_EQ(c.enc.add_pair(high.data(), low.data(), pair.data()), kOk);
    // Starts from values finish must overwrite: with no overflow used has to become 0, and a null
    // area of length 0 is then acceptable.
    uint32_t region1 = 9, used = 9;
    ASSERT_EQ(c.enc.finish(pair.data(), nullptr, 0, &region1, &used), kOk);
    EXPECT_EQ(used, 0u);
    // 241 high bits leave 256 bits at the top: s = 31, pointer 0xffffff.
    for (int l = 0; l < 2; ++l) {
        EXPECT_EQ(get_bits(pair.data() + 64 * l, 507, 5), 0x1fu);
        // Each line carries 12 bits of the 24-bit pointer. All ones in both halves mean that the
        // low block has no part in the overflow area.
        EXPECT_EQ(get_bits(pair.data() + 64 * l, 495, 12), 0xfffu);
    }
    uint8_t out[64];
    ASSERT_EQ(decode_low(pair.data(), d.data(), Area{nullptr, 0, 0}, out), kOk);
    EXPECT_TRUE(Bytes(out, out + 64) == low);
    // A pointer into an empty area is refused.
    pair[127] = 0;
    EXPECT_EQ(decode_low(pair.data(), d.data(), Area{nullptr, 0, 0}, out), kBadPointer);
}

// A region of pairs: each 64-byte block mostly words of the tables, some
// with many raw words, zero words and whole zero blocks.
void structured(const Bytes &d, uint32_t seed, Bytes *high, Bytes *low) {
    Words w{d, std::mt19937(seed)};
    for (Bytes *s : {high, low})
        for (size_t at = 0; at < s->size(); at += 4) {
            // One draw r decides the kind of word: with a share of 30, values 0 to 29 give a raw
            // word, 30 to 39 a zero, the rest a table word from table r % 3.
            const uint32_t block = uint32_t(at / 64), r = w.rng() % 100;
            // Every seventh block is mostly raw words and is likely to overflow, every third has a
            // medium share, and the others mostly fit. Blocks 5, 16, 27 and so on become all zero.
            const uint32_t raw_share = block % 7 == 0 ? 70 : block % 3 == 0 ? 30 : 8;
            put_word(*s, at, block % 11 == 5 ? 0 : r < raw_share ? w.of(3) : r < raw_share + 10 ? 0 : w.of(int(r % 3)));
        }
}

TEST(BlvFenwa1, RegionsCompressAndDecompressToThemselves) {
    const Bytes d = tables(6);
    std::mt19937 rng(7);
    const uint32_t pairs = 400;
    Bytes rh(pairs * 128), rl(pairs * 64), sh(pairs * 128), sl(pairs * 64);
    for (uint8_t &b : rh) b = uint8_t(rng());
    for (uint8_t &b : rl) b = uint8_t(rng());
    structured(d, 8, &sh, &sl);
    for (auto [high, low] : {std::pair{&rh, &rl}, std::pair{&sh, &sl}}) {
        // 4096 overflow words are as many as the 12-bit index of a raw high block can name, and
        // more than the 800 high blocks here could need.
        Coder c(d, pairs, 4096);
        // The area has 64 bytes for each pair, which is enough to store every low block raw.
        Bytes section(pairs * 128), area(pairs * 64);
        for (uint32_t k = 0; k < pairs; ++k)
            ASSERT_EQ(c.enc.add_pair(high->data() + 128 * k, low->data() + 64 * k, section.data() + 128 * k), kOk);
        uint32_t region1 = 0, used = 0;
        // Low blocks that do not fit their lines are placed in the area only here, so finish must
        // follow the last add_pair and comes before any decode_low.
        ASSERT_EQ(c.enc.finish(section.data(), area.data(), uint32_t(area.size()), &region1, &used), kOk);
        Bytes back_high(high->size()), back_low(low->size());
        for (uint32_t i = 0; i < 2 * pairs; ++i)
            ASSERT_EQ(decode_high(section.data() + 64 * i, d.data(), c.words.data(), 4 * c.enc.high_words(),
                                  back_high.data() + 64 * i),
                      kOk);
        for (uint32_t k = 0; k < pairs; ++k)
            ASSERT_EQ(decode_low(section.data() + 128 * k, d.data(), Area{area.data(), used, region1 / 64},
                                 back_low.data() + 64 * k),
                      kOk);
        EXPECT_TRUE(back_high == *high);
        EXPECT_TRUE(back_low == *low);
        // An area smaller than the chunks is refused.
        if (used > 0) {
            // The first coder has already finished, so the pairs are added again to a new one. An
            // area just one byte shorter than what was used must then be refused.
            Coder again(d, pairs, 4096);
            for (uint32_t k = 0; k < pairs; ++k)
                ASSERT_EQ(again.enc.add_pair(high->data() + 128 * k, low->data() + 64 * k, section.data() + 128 * k),
                          kOk);
            EXPECT_EQ(again.enc.finish(section.data(), area.data(), used - 1, &region1, &used), kAreaFull);
        }
    }
}

// The packing tool's encoder, written from the layout on its own, and the
// module's: the tool's region decompresses in the module into the streams
// it was made from, the module compresses them again into the tool's bytes,
// and the tool decodes what the module wrote.
TEST(BlvFenwa1, TheToolsRegionIsTheModulesAndEachDecodesTheOther) {
    blv_delta_test::ScratchDir dir;
    const Bytes d = tables(9);
    // 300 pairs are needed for the high stream, while the low stream ends within block 280. The
    // last pairs therefore carry padding, and the true lengths have to come from the meta record.
    Bytes high(300 * 128 - 40), low(280 * 64 - 8);    // streams that end inside a block
    structured(d, 10, &high, &low);
    blv_delta_test::spit(dir / "dict", d);
    blv_delta_test::spit(dir / "high", high);
    blv_delta_test::spit(dir / "low", low);
    constexpr uint32_t kAt = 0x40000;
    const std::string cmd = std::string(FW_PACK) + " fenwa1 --dict " + (dir / "dict") + " --at " +
                            std::to_string(kAt) + " --meta " + (dir / "meta") + " " + (dir / "high") + " " +
                            (dir / "low") + " " + (dir / "region") + " >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    const Bytes region = blv_delta_test::slurp(dir / "region");
    Bytes meta = blv_delta_test::slurp(dir / "meta");
    ASSERT_EQ(meta.size(), BLV_FENWA_META_SIZE);
    blv_fenwa_meta m;
    memcpy(&m, meta.data(), sizeof m);
    // Positions in the meta record count from the start of the slot, not of the region, so the
    // tool has to be told where the region will lie.
    ASSERT_EQ(m.pairs_pos, kAt);
    ASSERT_EQ(m.high_size, high.size());
    // The last section ends the region. The sum is made in 64 bits so that it cannot wrap around.
    ASSERT_EQ(uint64_t(m.last_pos) + m.last_len - kAt, region.size());

    blv_fota_test::with_chip([&](auto &) {
        using namespace blv_fota_test;
        // What lies before the region is filled with 0x5a, so reading at a wrong offset does not
        // find harmless zeros.
        Bytes slot(kAt + region.size(), 0x5a);
        memcpy(&slot[kAt], region.data(), region.size());
        put_partition("zvdsp", slot);
        // Old and new meta are the same bytes under types 17 and 18, because the same streams are
        // to be compressed into the same layout again.
        put_file("/belvra_fw/delta_modem_old_meta", blv_fota_test::record_part(meta, 17));
        put_file("/belvra_fw/delta_modem_new_meta", blv_fota_test::record_part(meta, 18));
        blv_fenwa_file_init();
        ASSERT_EQ(fenwafota("decompress", "/belvra_fw/delta_modem_old_meta", "modem0", "modem1"), 0) << printed();
        // The decompressed streams have fixed places in the other slot: high at 0, low at
        // 0x600000, the dictionary at 0xa00000. These are the same limits the modem patch checks
        // its component sizes against.
        EXPECT_TRUE(get_partition("zvdsp_1", 0, uint32_t(high.size())) == high);
        EXPECT_TRUE(get_partition("zvdsp_1", 0x600000, uint32_t(low.size())) == low);
        EXPECT_TRUE(get_partition("zvdsp_1", 0xa00000, kDictBytes) == d);
        const struct {
            uint32_t id;
            const char *name;
            const Bytes *bytes;
        } comps[] = {{0, "old_high.bin", &high}, {1, "old_low.bin", &low}, {2, "old_dict.bin", &d}};
        for (const auto &c : comps) {
            const blv_fenwa_file *f = blv_fenwa_file_get(c.id);
            EXPECT_STREQ(f->name, c.name);
            EXPECT_STREQ(f->location, "modem1");
            EXPECT_EQ(f->size, c.bytes->size());
            EXPECT_TRUE(Bytes(f->md5, f->md5 + 16) == md5_of(*c.bytes));
        }
        // Compressing takes the streams from those places and writes the region at 0 of the same
        // slot, not at kAt, so the high stream is overwritten by the result.
        ASSERT_EQ(fenwafota("compress", "/belvra_fw/delta_modem_new_meta", "modem1", "modem1"), 0) << printed();
        const Bytes mine = get_partition("zvdsp_1", 0, uint32_t(region.size()));
        ASSERT_EQ(mine.size(), region.size());
        EXPECT_TRUE(mine == region);
        const blv_fenwa_file *f3 = blv_fenwa_file_get(3);
        EXPECT_STREQ(f3->name, "fenwa1comp.bin");
        EXPECT_EQ(f3->size, region.size());
        EXPECT_TRUE(Bytes(f3->md5, f3->md5 + 16) == md5_of(region));
        // The region is saved while the chip still exists; the tool decodes it after the lambda
        // has returned.
        blv_delta_test::spit(dir / "mine", mine);
    });
    const std::string back = std::string(FW_PACK) + " fenwa1-decode " + (dir / "meta") + " " + (dir / "mine") + " " +
                             (dir / "high2") + " " + (dir / "low2");
    ASSERT_EQ(system(back.c_str()), 0) << back;
    EXPECT_TRUE(blv_delta_test::slurp(dir / "high2") == high);
    EXPECT_TRUE(blv_delta_test::slurp(dir / "low2") == low);
}

TEST(BlvFenwa1, BadMetaRecordsAndRegionsFailCleanly) {
    const Bytes d = tables(11);
    Bytes high(64 * 128), low(64 * 64);
    structured(d, 12, &high, &low);
    blv_fota_test::with_chip([&](auto &) {
        using namespace blv_fota_test;
        blv_fenwa_meta m{};
        // A pair takes 128 bytes, so a length of 100 must be refused both by decompress and by
        // compress, each with its own message.
        m.pairs_pos = 0, m.pairs_len = 100;    // not whole pairs
        m.dict_pos = 0x1000, m.dict_len = kDictBytes;
        m.last_pos = 0x8000, m.last_len = 64;
        m.high_size = 64;
        Bytes meta(sizeof m);
        memcpy(meta.data(), &m, sizeof m);
        put_file("/belvra_fw/delta_modem_old_meta", blv_fota_test::record_part(meta, 17));
        put_file("/belvra_fw/delta_modem_new_meta", blv_fota_test::record_part(meta, 18));
        blv_fenwa_file_init();
        EXPECT_EQ(fenwafota("decompress", "/belvra_fw/delta_modem_old_meta", "modem0", "modem1"), -1);
        EXPECT_NE(printed().find("fenwa1 meta record is not valid"), std::string::npos) << printed();
        EXPECT_EQ(fenwafota("compress", "/belvra_fw/delta_modem_new_meta", "modem1", "modem1"), -1);
        EXPECT_NE(printed().find("Failed to initialize FENWA compressor...\r\n"), std::string::npos) << printed();
        // A section past the region's end.
        m.pairs_len = 128, m.dict_pos = 0x7ff0;
        memcpy(meta.data(), &m, sizeof m);
        put_file("/belvra_fw/delta_modem_new_meta", blv_fota_test::record_part(meta, 18));
        // The same message was printed just before, so the output is dropped first; otherwise the
        // search would find the old one.
        blv_uart_pending_clear();
        EXPECT_EQ(fenwafota("compress", "/belvra_fw/delta_modem_new_meta", "modem1", "modem1"), -1);
        EXPECT_NE(printed().find("Failed to initialize FENWA compressor...\r\n"), std::string::npos) << printed();
        // A low overflow area too small for the chunks: nothing written.
        put_partition("zvdsp_1", Bytes(0x1000, 0x77));
        blv_fenwa_file_set(0, "new_high.bin", "modem1", nullptr, 0, 0);
        m = blv_fenwa_meta{};
        m.pairs_pos = 0, m.pairs_len = 64 * 128;
        // The low overflow regions have no room at all, while 4096 bytes of high overflow hold
        // 1024 words for 128 high blocks. The low area is thus the only thing that can run out.
        m.ovf1_pos = m.ovf2_pos = m.pairs_len, m.ovf1_len = m.ovf2_len = 0;
        m.high_ovf_pos = m.pairs_len, m.high_ovf_len = 4096;
        m.dict_pos = 0x4000, m.dict_len = kDictBytes;
        m.last_pos = m.dict_pos + kDictBytes, m.last_len = 0;
        memcpy(meta.data(), &m, sizeof m);
        put_file("/belvra_fw/delta_modem_new_meta", blv_fota_test::record_part(meta, 18));
        Bytes scratch(0xa00000 + kDictBytes, 0);
        // Sets up the slot by hand the way decompressing would leave it, with both streams and the
        // dictionary at their fixed places.
        memcpy(scratch.data(), high.data(), high.size());
        memcpy(&scratch[0x600000], low.data(), low.size());
        memcpy(&scratch[0xa00000], d.data(), d.size());
        put_partition("zvdsp_1", scratch);
        // The stream lengths are entered in the file table, under ids 0 and 1; the meta record
        // built above leaves its high_size and low_size at 0.
        blv_fenwa_file_set(0, nullptr, nullptr, nullptr, 0, uint32_t(high.size()));
        blv_fenwa_file_set(1, nullptr, nullptr, nullptr, 0, uint32_t(low.size()));
        blv_uart_pending_clear();
        EXPECT_EQ(fenwafota("compress", "/belvra_fw/delta_modem_new_meta", "modem1", "modem1"), -1);
        EXPECT_NE(printed().find("fenwa1 compress error 5"), std::string::npos) << printed();
        // A result would be written from offset 0, right over the high stream, so finding that
        // stream intact shows that the failure came before the first write.
        EXPECT_TRUE(get_partition("zvdsp_1", 0, uint32_t(high.size())) == high);
    });
}

TEST(BlvFenwa1, AnotherActionPrintsTheUsage) {
    blv_fota_test::with_chip([](auto &) {
        // As with the second layer, an unknown action returns -1 and is named in the output,
        // followed by the usage line.
        EXPECT_EQ(fenwafota("squeeze", "/belvra_fw/delta_modem_old_meta", "modem0", "modem1"), -1);
        EXPECT_NE(blv_fota_test::printed().find("fenwa1 unsupport action: squeeze\r\n"), std::string::npos);
        EXPECT_NE(blv_fota_test::printed().find(
                      "usage: fenwafota (compress | decompress) metafile inputfile outputfile\r\n"),
                  std::string::npos);
    });
}

}  // namespace blv_fenwa1_test
