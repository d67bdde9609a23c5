// The NAND's error-correcting code, codeword layout, array and fresh image.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "sim_nand.h"
#include "zv_temp_dir.h"

using namespace sim_nand;

namespace {

std::vector<uint8_t> data_of(uint32_t seed) {
    std::vector<uint8_t> d(kEccData);
    std::mt19937 rng(seed);
    for (uint8_t &b : d) b = uint8_t(rng());
    return d;
}

// The parity of a vector by long division in python3, written from the
// code's definition (the generator as the product of the minimal
// polynomials of alpha, alpha^3, alpha^5, alpha^7 over GF(2^13)), not from
// this implementation.
std::string python_parity(const std::vector<uint8_t> &data) {
    std::string hex;
    for (uint8_t b : data) {
        char s[3];
        snprintf(s, sizeof s, "%02x", b);
        hex += s;
    }
    // The data becomes one big integer with 52 zero bits below it. Each turn of the last loop
    // lines the 53-bit generator up with the top set bit and clears it, until at most 52 bits are
    // left. The result is printed shifted left by 4, as 14 digits, the layout ecc_encode() gives
    // its 7 bytes.
    const std::string script =
        "import sys\n"
        "m=13;prim=0x201B;n=(1<<m)-1\n"
        "exp=[0]*(2*n);x=1\n"
        "for i in range(n):\n"
        "    exp[i]=exp[i+n]=x;x<<=1\n"
        "    if x>>m: x^=prim\n"
        "log={exp[i]:i for i in range(n)}\n"
        "def gmul(a,b): return 0 if a==0 or b==0 else exp[log[a]+log[b]]\n"
        "g=1\n"
        "for r in (1,3,5,7):\n"
        "    p=[1]\n"
        "    c=r\n"
        "    for j in range(m):\n"
        "        q=[0]*(len(p)+1)\n"
        "        for i,a in enumerate(p):\n"
        "            q[i+1]^=a; q[i]^=gmul(a,exp[c])\n"
        "        p=q;c=(c*2)%n\n"
        "    mp=sum(1<<i for i,a in enumerate(p) if a)\n"
        "    r2=0\n"
        "    for i in range(mp.bit_length()):\n"
        "        if mp>>i&1: r2^=g<<i\n"
        "    g=r2\n"
        "d=bytes.fromhex(sys.argv[1]);v=int.from_bytes(d,'big')<<52\n"
        "while v.bit_length()>52: v^=g<<(v.bit_length()-53)\n"
        "print('%014x'%(v<<4))\n";
    char path[] = "/tmp/zv_bch_XXXXXX";
    int fd = mkstemp(path);
    // An empty result cannot equal the 14 digits of a real parity, so a missing interpreter or a
    // failed file makes the test fail, not pass.
    if (fd < 0) return "";
    if (write(fd, script.data(), script.size()) != ssize_t(script.size())) return "";
    close(fd);
    const std::string cmd = "/usr/bin/python3 " + std::string(path) + " " + hex;
    std::string out;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[64];
        while (fgets(buf, sizeof buf, f)) out += buf;
        pclose(f);
    }
    unlink(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string hex_of(const uint8_t *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Flips the given bit positions of data (0..4127) and parity (4128..4179).
void flip(std::vector<uint8_t> &data, uint8_t *parity, const std::set<uint32_t> &bits) {
    // The set holds distinct positions, so no flip undoes another and its size is the number of
    // errors.
    for (uint32_t b : bits) {
        if (b < kEccData * 8) data[b / 8] ^= uint8_t(0x80u >> (b % 8));
        else {
            // Position 4128 is the top bit of parity[0]; position 4179 gives p = 51, the 0x10 bit
            // of parity[6]. The four unused low bits of that byte are not touched.
            const uint32_t p = b - kEccData * 8;  // 0..51 from the top of the parity
            parity[p / 8] ^= uint8_t(0x80u >> (p % 8));
        }
    }
}

TEST(NandEcc, ParityMatchesAnIndependentPythonDivision) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        const std::vector<uint8_t> d = data_of(seed);
        uint8_t parity[kParity];
        ecc_encode(d.data(), parity);
        EXPECT_EQ(hex_of(parity, kParity), python_parity(d)) << seed;
    }
    // Zero data leaves the division's register at zero, so a nonzero starting value or a final
    // inversion would show up here.
    std::vector<uint8_t> zeros(kEccData, 0);
    uint8_t parity[kParity];
    ecc_encode(zeros.data(), parity);
    EXPECT_EQ(hex_of(parity, kParity), "00000000000000");
}

TEST(NandEcc, UpToFourFlippedBitsAnywhereAreCorrectedAndFiveAreNot) {
    std::mt19937 rng(2024);
    for (uint32_t trial = 0; trial < 300; ++trial) {
        const std::vector<uint8_t> good = data_of(1000 + trial);
        uint8_t good_parity[kParity];
        ecc_encode(good.data(), good_parity);
        // Trial 0 makes one error, trial 4 makes five: 60 trials for each count from 1 to 5.
        const uint32_t errors = 1 + trial % 5;
        std::set<uint32_t> bits;
        while (bits.size() < errors) bits.insert(rng() % (kEccData * 8 + 52));
        std::vector<uint8_t> d = good;
        uint8_t parity[kParity];
        memcpy(parity, good_parity, kParity);
        flip(d, parity, bits);
        const int rc = ecc_decode(d.data(), parity);
        if (errors <= kCorrectable) {
            ASSERT_EQ(rc, int(errors)) << "trial " << trial;
            ASSERT_EQ(d, good) << "trial " << trial;
            ASSERT_EQ(memcmp(parity, good_parity, kParity), 0) << "trial " << trial;
        } else {
            // Five errors are past what the code guarantees to detect: such a word can lie within
            // four flips of another codeword. The fixed seeds keep the trials, and so this
            // outcome, the same from run to run.
            ASSERT_EQ(rc, -1) << "trial " << trial;
        }
    }
}

TEST(NandEcc, TheLastCodewordLeavesTheMarkerByteAlone) {
    std::vector<uint8_t> user = data_of(7);
    std::vector<uint8_t> raw(kCodeword);
    codeword_encode(user.data(), true, raw.data());
    EXPECT_EQ(raw[464], 0xFF);
    EXPECT_EQ(raw[523], user[464]);
    EXPECT_EQ(raw[524], 0xFF);
    std::vector<uint8_t> back(kEccData);
    raw[464] = 0x00;  // a bad-block mark does not disturb the data
    // The result is 0, not 1: the marker lies outside the bytes the parity covers, so the mark
    // does not use up one of the four corrections.
    EXPECT_EQ(codeword_decode(raw.data(), true, back.data()), 0);
    EXPECT_EQ(back, user);
    codeword_encode(user.data(), false, raw.data());
    EXPECT_EQ(raw[464], user[464]);
}

TEST(NandEcc, APageRoundTripsWithMainAndSixteenSpareBytes) {
    const Geometry g;
    std::vector<uint8_t> main(2048), spare(16), raw(2112), main2(2048), spare2(16);
    for (uint32_t i = 0; i < 2048; ++i) main[i] = uint8_t(i * 13);
    for (uint32_t i = 0; i < 16; ++i) spare[i] = uint8_t(0xA0 + i);
    page_encode(g, main.data(), spare.data(), raw.data());
    EXPECT_EQ(raw[kMarkerColumn], 0xFF);
    // 3 x 516 + 500 main bytes, then the spare bytes, in the codewords.
    EXPECT_EQ(raw[528 * 3 + 499], main[2047]);
    // User byte 500 of the last codeword is the first past the main data. The one moved byte is
    // user byte 464: main[3 x 516 + 464 = 2012] is stored at column 3 x 528 + 523 = 2107.
    EXPECT_EQ(raw[528 * 3 + 500], spare[0]);
    EXPECT_EQ(page_decode(g, raw.data(), main2.data(), spare2.data()), 0);
    EXPECT_EQ(main2, main);
    EXPECT_EQ(spare2, spare);
}

TEST(NandArray, EraseSetsOnesAndAProgramOnlyClearsBits) {
    Array a;
    uint8_t b = 0;
    // Nothing has been written yet, so this takes the path without a stored block; b starts at 0
    // to show that read() fills it.
    a.read(70, 5, &b, 1);
    EXPECT_EQ(b, 0xFF);
    const uint8_t v1 = 0xF0, v2 = 0x3C;
    a.program(70, 5, &v1, 1);
    a.program(70, 5, &v2, 1);
    a.read(70, 5, &b, 1);
    EXPECT_EQ(b, 0x30);
    EXPECT_FALSE(a.page_erased(70));
    // With 64 pages to a block, page 70 lies in block 1. The array keeps the old 0x30 in memory
    // and drops the block's flag, so the read below must go by the flag.
    a.erase(1);
    a.read(70, 5, &b, 1);
    EXPECT_EQ(b, 0xFF);
    EXPECT_TRUE(a.page_erased(70));
    uint8_t past[4];
    // Columns 2110 and 2111 exist; past[2] is the first byte beyond the page's 2112.
    a.read(70, 2110, past, 4);
    EXPECT_EQ(past[2], 0xFF);
}

// Programs and disturbed cells of many bytes at any column, up to and
// past the page's end: each byte as if written alone.
TEST(NandArray, LongProgramsAndDisturbancesAtAnyColumnTouchOnlyTheirBytes) {
    Array a;
    const uint32_t raw = Geometry().raw_page();
    std::vector<uint8_t> expect(raw, 0xFF), data(40), got(raw);
    // Column 3 overlaps what column 0 programmed, and raw - 40 overlaps raw - 21, so old and new
    // data must combine. Of 40 bytes at raw - 21 the first 21 fit; at raw - 40 they end exactly at
    // the page's end.
    for (uint32_t column : {0u, 3u, 1000u, raw - 21u, raw - 40u}) {
        SCOPED_TRACE(column);
        for (uint32_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x5A ^ (i * 37 + column));
        a.program(9, column, data.data(), uint32_t(data.size()));
        for (uint32_t i = 0; i < data.size() && column + i < raw; ++i) expect[column + i] &= data[i];
        a.read(9, 0, got.data(), raw);
        EXPECT_EQ(got, expect);
    }
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = uint8_t(1u << (i % 8));
    // 19 bytes are two steps of eight and a tail of three; data holds 40, so a write that ran on
    // would show.
    a.set_bits(9, 5, data.data(), 19);
    for (uint32_t i = 0; i < 19; ++i) expect[5 + i] |= data[i];
    a.read(9, 0, got.data(), raw);
    EXPECT_EQ(got, expect);
}

// The file a new chip starts from holds the same bytes as the image made
// in memory.
TEST(NandImage, AFreshImageFileHoldsTheFreshImage) {
    const ZvTempDir dir("zv_nand");
    const std::string path = dir.path() + "/flash.bin";
    std::string error;
    ASSERT_TRUE(make_fresh_file(path, Geometry(), &error)) << error;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), kImageBytes);
    auto file = Array::open_file(path, Geometry(), &error);
    ASSERT_NE(file, nullptr) << error;
    // Two routes to the same image: the file is filled by plain writes and then marked through a
    // mapping, this one is erased and marked in memory.
    Array memory;
    make_fresh(memory);
    const uint32_t raw = Geometry().raw_page();
    std::vector<uint8_t> f(raw), m(raw);
    for (uint32_t page = 0; page < Geometry().pages(); ++page) {
        file->read(page, 0, f.data(), raw);
        memory.read(page, 0, m.data(), raw);
        ASSERT_EQ(f, m) << "page " << page;
    }
}

TEST(NandImage, AFreshImageCarriesTheTableAndTheFactoryBadBlocks) {
    Array a;
    make_fresh(a);
    std::vector<uint8_t> table;
    ASSERT_TRUE(read_table(a, &table));
    EXPECT_EQ(table.size(), kTableItemSize);
    EXPECT_EQ(table, table_bytes(project_partitions()));
    const uint32_t count = table[12] | table[13] << 8;
    ASSERT_EQ(count, project_partitions().size());
    const uint8_t *last = &table[kTableHeader + kTableEntry * (count - 1)];
    EXPECT_STREQ(reinterpret_cast<const char *>(last), "0:EFS2APPS");
    EXPECT_EQ(last[20] | last[21] << 8 | last[22] << 16 | uint32_t(last[23]) << 24, kToEnd);
    std::vector<uint32_t> bad;
    // The scan takes in the whole chip, so a good block wrongly marked fails the comparison too,
    // block 0 with its table included.
    for (uint32_t blk = 0; blk < 512; ++blk) {
        if (marked_bad(a, blk)) bad.push_back(blk);
    }
    EXPECT_EQ(bad, factory_bad_blocks());
    // One in "0:EFS2APPS".
    EXPECT_GE(bad[1], last[16] | last[17] << 8);
}

TEST(NandImage, AnImageFileOfAnotherSizeIsRefused) {
    const ZvTempDir dir("zv_nand");
    const std::string path = dir.path() + "/flash.bin";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
    std::string error;
    EXPECT_EQ(Array::open_file(path, Geometry(), &error), nullptr);
    // 512 blocks x 64 pages x 2112 bytes, the size the message must name.
    EXPECT_NE(error.find("69206016"), std::string::npos) << error;
    // Growing the file fills it with zeros. open_file() checks the size and not the contents, so
    // the file is accepted without a table.
    ASSERT_EQ(truncate(path.c_str(), off_t(kImageBytes)), 0);
    auto a = Array::open_file(path, Geometry(), &error);
    ASSERT_NE(a, nullptr) << error;
    const uint8_t v = 0x12;
    a->program(3, 0, &v, 1);
    // The first array unmaps and closes before the file is opened again, so the byte read below
    // comes from the file and not from an object still alive.
    a.reset();
    a = Array::open_file(path, Geometry(), &error);
    uint8_t b = 0;
    a->read(3, 0, &b, 1);
    EXPECT_EQ(b, 0x00);  // a file of zeros, programmed: stays what the file held ANDed
}

}  // namespace
