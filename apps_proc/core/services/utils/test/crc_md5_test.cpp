/*
 * Checks the CRC and MD5 routines against published values and against independent computations.
 * The CRC tables drive each routine through a lambda of one common signature, and bit-by-bit
 * reference functions cover lengths that end inside a byte. Further tests split the input to show
 * that a CRC can be carried on from an earlier result. The MD5 tests feed text through init,
 * update and final in pieces of a chosen size, then compare the hex digest with fixed strings and
 * with the output of the md5sum command.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crc.h"
#include "crc_run.h"
#include "md5.h"

namespace {

const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
// Nine bytes of eight bits: the calc routines take their length in bits, the run engines in bytes.
constexpr uint16_t kCheckBits = 72;

// Check values over "123456789" of the catalogued CRCs these routines are.
struct CrcCase {
    const char *name;
    uint32_t (*fn)(const uint8_t *, uint16_t);
    uint32_t check;
    // The result for a length of 0 bits. For the two crc32_calc rows it is the starting value
    // itself, as that routine applies no final inversion.
    uint32_t empty;
};

// The lambdas widen the 16-bit results to uint32_t and supply the starting value crc32_calc needs.
const CrcCase kCrcCases[] = {
    {"CRC-16/GENIBUS", [](const uint8_t *d, uint16_t n) -> uint32_t { return crc16_calc(d, n); },
     0xD64E, 0x0000},
    {"CRC-16/X-25",
     [](const uint8_t *d, uint16_t n) -> uint32_t { return crc16_reflected_calc(d, n); }, 0x906E,
     0x0000},
    {"CRC-30/CDMA", [](const uint8_t *d, uint16_t n) -> uint32_t { return crc30_calc(d, n); },
     0x04C34ABF, 0x00000000},
    {"CRC-32/MPEG-2",
     [](const uint8_t *d, uint16_t n) -> uint32_t { return crc32_calc(d, n, 0xFFFFFFFF); },
     0x0376E6E7, 0xFFFFFFFF},
    {"CRC-32 poly 0x04C11DB7 from 0",
     [](const uint8_t *d, uint16_t n) -> uint32_t { return crc32_calc(d, n, 0); }, 0x89A1897F, 0},
};

TEST(Crc, CheckValuesAndEmptyInput) {
    for (const auto &c : kCrcCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fn(kCheck, kCheckBits), c.check);
        // A length of 0 still goes with a real pointer, since null data is fatal even when there
        // is nothing to read.
        EXPECT_EQ(c.fn(kCheck, 0), c.empty);
    }
}

// The engines every CRC of the system runs on, one row a catalogued CRC
// (check values over "123456789" as published for each), with the initial
// value and final inversion its users give them.
struct RunCase {
    const char *name;
    uint32_t (*fn)(const uint8_t *, size_t);
    uint32_t check;
};

const RunCase kRunCases[] = {
    // The multiplexer's frame check is this run inverted.
    {"CRC-8/ROHC", [](const uint8_t *d, size_t n) -> uint32_t { return crc8_reflected_run(0xFF, d, n); }, 0xD0},
    // The flash parameter page's runs from 0x4F4E.
    {"CRC-16/UMTS", [](const uint8_t *d, size_t n) -> uint32_t { return crc16_8005_run(0x0000, d, n); }, 0xFEE8},
    {"CRC-16/GENIBUS", [](const uint8_t *d, size_t n) -> uint32_t { return uint16_t(~crc16_run(0xFFFF, d, n)); },
     0xD64E},
    // The board controller's frames: register 0xFFFF and two zero bytes
    // appended, which is this register run from 0x1D0F.
    {"CRC-16/SPI-FUJITSU", [](const uint8_t *d, size_t n) -> uint32_t { return crc16_run(0x1D0F, d, n); }, 0xE5CC},
    {"CRC-16/X-25",
     [](const uint8_t *d, size_t n) -> uint32_t { return uint16_t(~crc16_reflected_run(0xFFFF, d, n)); }, 0x906E},
    {"CRC-30/CDMA",
     [](const uint8_t *d, size_t n) -> uint32_t { return ~crc30_run(0x3FFFFFFF, d, n) & 0x3FFFFFFF; },
     0x04C34ABF},
    {"CRC-32/MPEG-2", [](const uint8_t *d, size_t n) -> uint32_t { return crc32_run(0xFFFFFFFF, d, n); },
     0x0376E6E7},
    {"CRC-32/ISO-HDLC (zlib)",
     [](const uint8_t *d, size_t n) -> uint32_t { return ~crc32_reflected_run(0xFFFFFFFF, d, n); }, 0xCBF43926},
};

TEST(CrcRun, CatalogueCheckValuesAndSplitRuns) {
    for (const auto &c : kRunCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fn(kCheck, sizeof kCheck), c.check);
    }
    // A run continues from where the last one left the register.
    for (size_t split = 0; split <= sizeof kCheck; ++split) {
        // Splits 0 and 9 leave one of the two runs empty, so an empty run must hand the register
        // back unchanged.
        SCOPED_TRACE(split);
        const size_t rest = sizeof kCheck - split;
        EXPECT_EQ(crc16_run(crc16_run(0x1D0F, kCheck, split), kCheck + split, rest), 0xE5CC);
        EXPECT_EQ(~crc32_reflected_run(crc32_reflected_run(0xFFFFFFFF, kCheck, split), kCheck + split, rest),
                  0xCBF43926u);
    }
}

// A bit-wise reference: the trailing-bit path must agree with shifting the
// same bits one at a time through the register.
uint32_t msb_reference(const uint8_t *d, uint32_t bits, uint32_t reg, uint32_t poly,
                       unsigned width) {
    const uint32_t top = 1u << (width - 1);
    // Shifting a 32-bit value by 32 is undefined, so the full width gets its mask directly.
    const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    for (uint32_t i = 0; i < bits; ++i) {
        // Takes the highest bit of each byte first: for i = 9 this is bit 6 of d[1].
        const bool bit = (d[i / 8] >> (7 - i % 8)) & 1;
        const bool msb = reg & top;
        // The polynomial goes in when the bit leaving the register differs from the data bit; the
        // mask drops what moved past the width.
        reg = ((reg << 1) ^ (msb != bit ? poly : 0)) & mask;
    }
    return reg;
}

// The mirror image of msb_reference: bits come lowest first, the register moves right, and 0x8408
// is 0x1021 with its bits reversed. Start value and final inversion are built in.
uint16_t reflected_reference(const uint8_t *d, uint32_t bits) {
    uint16_t reg = 0xFFFF;
    for (uint32_t i = 0; i < bits; ++i) {
        const bool bit = (d[i / 8] >> (i % 8)) & 1;
        const bool lsb = reg & 1;
        reg = uint16_t((reg >> 1) ^ (lsb != bit ? 0x8408 : 0));
    }
    return uint16_t(~reg);
}

TEST(Crc, PartialBytesMatchBitwiseReference) {
    const uint8_t data[] = {0xA5, 0x3C, 0xFF, 0x01, 0x80};
    // Five bytes hold 40 bits, so each count of trailing bits from 0 to 7 occurs after several
    // numbers of whole bytes.
    for (uint16_t bits = 0; bits <= 40; ++bits) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(crc16_calc(data, bits),
                  uint16_t(~msb_reference(data, bits, 0xFFFF, 0x1021, 16)));
        EXPECT_EQ(crc16_reflected_calc(data, bits), reflected_reference(data, bits));
        EXPECT_EQ(crc30_calc(data, bits),
                  ~msb_reference(data, bits, 0x3FFFFFFF, 0x2030B9C7, 30) & 0x3FFFFFFF);
        // An arbitrary start value shows that the caller's seed really enters the register.
        EXPECT_EQ(crc32_calc(data, bits, 0x12345678),
                  msb_reference(data, bits, 0x12345678, 0x04C11DB7, 32));
    }
}

TEST(Crc, StepsChainLikeOneCall) {
    for (size_t split = 0; split <= sizeof kCheck; ++split) {
        SCOPED_TRACE(split);
        const size_t rest = sizeof kCheck - split;
        // The chain starts from 0 and ends at the finished CRC, so a step takes and returns the
        // inverted register: 0 stands for a register of 0xFFFF.
        EXPECT_EQ(crc16_step(crc16_step(0, kCheck, split), kCheck + split, rest), 0xD64E);
        EXPECT_EQ(crc16_reflected_step(crc16_reflected_step(0, kCheck, split), kCheck + split,
                                       rest),
                  0x906E);
        // A calc result can be passed on to a step, because both use the same inverted form.
        EXPECT_EQ(crc16_step(crc16_calc(kCheck, uint16_t(split * 8)), kCheck + split, rest),
                  0xD64E);
        // crc30_step counts bits, unlike the 16-bit steps above, which count bytes.
        EXPECT_EQ(crc30_step(crc30_calc(kCheck, uint16_t(split * 8)), kCheck + split,
                             uint16_t(rest * 8)),
                  0x04C34ABFu);
    }
}

// EXPECT_DEATH runs each call in a child process and looks for the text in its error output. Two
// of the calls pass length 0, so the null check may not depend on the length.
TEST(CrcDeathTest, NullDataIsFatal) {
    EXPECT_DEATH(crc16_calc(nullptr, 8), "crc:");
    EXPECT_DEATH(crc16_reflected_step(0, nullptr, 0), "crc:");
    EXPECT_DEATH(crc30_calc(nullptr, 0), "crc:");
    EXPECT_DEATH(crc32_calc(nullptr, 8, 0), "crc:");
}

// The chunk must not be 0, or the loop would never advance. An empty text makes no update call at
// all, so init followed directly by final must work.
std::string md5_hex(const std::string &text, size_t chunk) {
    md5_context ctx;
    md5_init(&ctx);
    for (size_t at = 0; at < text.size(); at += chunk)
        md5_update(&ctx, reinterpret_cast<const uint8_t *>(text.data()) + at,
                   uint32_t(std::min(chunk, text.size() - at)));
    uint8_t digest[MD5_DIGEST_LEN];
    md5_final(digest, &ctx);
    char hex[33];
    // Each call writes two digits and a terminator, which the next call overwrites; the last one
    // lands in hex[32].
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// The digest as the host's md5sum computes it; empty (with the test
// failed) when the temporary file or the helper process cannot be made.
std::string md5sum(const std::string &text) {
    // A writable array, because mkstemp replaces the X characters with the name it chose.
    char path[] = "/tmp/md5_input_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "no temporary file for md5sum";
        return {};
    }
    FILE *f = fdopen(fd, "wb");
    // Until fdopen succeeds the descriptor is still ours to close; afterwards fclose closes it.
    if (f == nullptr) {
        ::close(fd);
        std::remove(path);
        ADD_FAILURE() << "cannot write the temporary file";
        return {};
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Closing flushes the buffer, so a failed write may show only here. It runs before the check
    // so that the stream is closed on either outcome.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        std::remove(path);
        ADD_FAILURE() << "cannot write the temporary file";
        return {};
    }
    const std::string cmd = std::string("md5sum ") + path + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        std::remove(path);
        ADD_FAILURE() << "cannot run md5sum";
        return {};
    }
    // One byte more than the digest and zeroed, so the 32 characters read are terminated.
    char out[33] = {};
    const size_t got = std::fread(out, 1, 32, p);
    // Comes before the check so that the child is waited for even when too little was read.
    const int status = pclose(p);
    std::remove(path);
    if (got != 32 || status != 0) {
        ADD_FAILURE() << "md5sum gave no digest (status " << status << ")";
        return {};
    }
    return out;
}

TEST(Md5, TheTestSuiteOfItsDefinitionGivesItsDigests) {
    // The seven messages and digests published with the algorithm.
    const struct {
        std::string text, digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : suite) {
        // The added 1 keeps the chunk above 0 for the empty message and puts each other message
        // into a single update.
        EXPECT_EQ(md5_hex(c.text, c.text.size() + 1), c.digest) << c.text;
        // 7 does not divide MD5's 64-byte block, so in the longer messages a piece straddles a
        // block boundary.
        EXPECT_EQ(md5_hex(c.text, 7), c.digest) << c.text;
    }
}

TEST(Md5, DigestsMatchMd5sum) {
    std::string long_text;
    for (int i = 0; i < 1000; ++i) long_text += char('a' + i % 26);
    // MD5 appends one marker byte and an 8-byte length: 55 bytes just fill one block, 56 need a
    // second, and 64 fill a block before any padding.
    const std::string texts[] = {"", "abc", "message digest", std::string(55, 'x'),
                                 std::string(56, 'y'), std::string(64, 'z'), long_text};
    for (const auto &t : texts) {
        SCOPED_TRACE(t.size());
        const std::string expected = md5sum(t);
        if (expected.empty()) return;   // failed above, with the reason
        EXPECT_EQ(md5_hex(t, t.size() + 1), expected);
        EXPECT_EQ(md5_hex(t, 7), expected);   // fed in uneven pieces
    }
}

TEST(Md5, FinalClearsContext) {
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, reinterpret_cast<const uint8_t *>("abc"), 3);
    uint8_t digest[MD5_DIGEST_LEN];
    md5_final(digest, &ctx);
    const md5_context zero{};
    // Compares the whole context as bytes, so no trace of the message or the state may remain
    // after final.
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

}  // namespace
