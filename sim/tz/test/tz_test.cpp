// The secure world from the processor's side: raw monitor calls over the
// chip's physical memory, as the firmware issues them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "hw_io.h"
#include "sim_chip.h"
#include "sim_cpu.h"
#include "sim_tz.h"
#include "tz_cbor.h"
#include "zv_temp_dir.h"

namespace {

// Drives the simulated secure world by putting a call number and its arguments in six registers,
// making the monitor call, and checking the registers and physical memory it leaves behind. Tests
// on the Tz fixture start the secure world afresh without a run directory, then change its
// behaviour through Settings and read its records of calls, probes and registers. The storage
// tests start it on a temporary run directory and finish with another start that lets go of that
// directory. The CBOR test makes no monitor call and hands byte strings straight to the decoder.
constexpr uint32_t kBuf = SIM_DDR_BASE + 0x100000;   // scratch in DDR

struct Regs {
    uint32_t r[6];
};

// The call number goes in r0 and normally an argument descriptor in r1, whose low four bits count
// the arguments: 0x22 means two. The array is passed in place, so the returned copy holds the
// answers, not the inputs.
Regs call(uint32_t r0, uint32_t r1 = 0, uint32_t r2 = 0, uint32_t r3 = 0, uint32_t r4 = 0,
          uint32_t r5 = 0) {
    Regs x{{r0, r1, r2, r3, r4, r5}};
    sim_cpu_smc(x.r);
    return x;
}

uint8_t *host(uint32_t pa) { return static_cast<uint8_t *>(sim_phys_to_virt(pa)); }

class Tz : public testing::Test {
protected:
    // Tests below expect exact totals, such as four probes or one recorded call, so each one
    // depends on this start leaving no calls or settings from the test before.
    void SetUp() override { ASSERT_EQ(sim_tz::start(nullptr), 0); }
};

TEST_F(Tz, TheProbeAnswersForTheRegisterConventionAndNotForTheOtherOnes) {
    EXPECT_EQ(call(0x82000601, 1, 0x82000601).r[1], 1u);
    // The same question about a call number without bit 31, the standard form of a call; the probe
    // itself is still made in the fast form.
    EXPECT_EQ(call(0x82000601, 1, 0x02000A01).r[1], 1u);
    EXPECT_EQ(call(0x82000601, 1, 0x02000777).r[1], 0u);   // no such call
    // Bit 30 marks the 64-bit convention: 0xC2000601 is 0x82000601 with that bit added. The
    // refused call still counts as a probe in the total of four below.
    EXPECT_EQ(call(0xC2000601, 1, 0xC2000601).r[0], 0xFFFFFFFFu);   // no 64-bit registers
    EXPECT_EQ(sim_tz::probes(), 4u);
    sim_tz::Settings s;
    s.convention = sim_tz::Convention::buffer_only;
    sim_tz::set_settings(s);
    const Regs r = call(0x82000601, 1, 0x82000601);
    EXPECT_EQ(r.r[0], 0xFFFFFFFFu);
    // r1 went in as 1, so a zero here shows that the refusal overwrites the register and does not
    // just leave it alone.
    EXPECT_EQ(r.r[1], 0u);
}

TEST_F(Tz, TheDownloadModeRegisterIsTheOnlySecureRegister) {
    EXPECT_EQ(call(0x02000502, 2, sim_tz::kDloadRegister, 0x10).r[0], 0u);
    EXPECT_EQ(sim_tz::dload_register(), 0x10u);
    const Regs r = call(0x82000501, 1, sim_tz::kDloadRegister);
    EXPECT_EQ(r.r[0], 0u);
    EXPECT_EQ(r.r[1], 0x10u);
    // The watchdog address belongs to a real register of the chip, yet the secure write must still
    // turn it down.
    EXPECT_EQ(call(0x02000502, 2, SIM_WDOG_BASE + SIM_WDOG_ENABLE, 1).r[0], 0xFFFFFFFFu);
    // This form has no argument descriptor: r1 is the address itself and r2 the value. Writing 0
    // over the 0x10 left from above makes the change visible.
    EXPECT_EQ(call(0x01402222, sim_tz::kDloadRegister, 0).r[0], 0u);   // legacy fast write
    EXPECT_EQ(sim_tz::dload_register(), 0u);
    EXPECT_TRUE(sim_tz::describe().find("download-mode register 0x00000000") != std::string::npos);
}

TEST_F(Tz, RandomBytesLandInPhysicalMemoryAndNowhereElse) {
    std::memset(host(kBuf), 0, 64);
    EXPECT_EQ(call(0x02000A01, 0x22, kBuf + 8, 32).r[0], 0u);
    const uint8_t *p = host(kBuf);
    // The 32 bytes start at offset 8 and end before 40, so offsets 0 to 7 and the last 24 of the
    // 64 must stay zero.
    EXPECT_EQ(std::count(p, p + 8, 0), 8);
    EXPECT_EQ(std::count(p + 40, p + 64, 0), 24);
    // Random bytes may be zero now and then, so a few are tolerated; eight or more among 32 would
    // be wildly unlikely from a working generator.
    EXPECT_LT(std::count(p + 8, p + 40, 0), 8);
    // Outside memory, too long, or a failing generator: refused.
    EXPECT_NE(call(0x02000A01, 0x22, 0x10, 32).r[0], 0u);
    // The start lies in memory but only 4 bytes remain there, so the other 28 would run past the
    // end.
    EXPECT_NE(call(0x02000A01, 0x22, SIM_DDR_BASE + SIM_DDR_SIZE - 4, 32).r[0], 0u);
    sim_tz::Settings s;
    s.failing_generator = true;
    sim_tz::set_settings(s);
    EXPECT_EQ(call(0x82000A01, 0x22, kBuf, 8).r[0], 0xFFFFFFFFu);
}

TEST_F(Tz, BufferBasedCommandsAreReadFromTheirLayout) {
    // {total, request offset, response-header offset, command}, a 4-byte
    // request, the response header.
    uint8_t *b = host(kBuf);
    // Eight words make 32 bytes. The request is the word at 16, ending where the response header
    // starts at 20. The command word holds the service from bit 10 up and the command below it.
    // The response header is {length 12, data offset 12, complete 0}, which leaves no room for
    // data.
    const uint32_t cmd[8] = {32, 16, 20, 254u << 10 | 3u, 1, 12, 12, 0};
    std::memcpy(b, cmd, sizeof cmd);
    EXPECT_EQ(call(1, 0, kBuf).r[0], 0u);
    uint32_t complete = 0;
    // Offset 28 is the third word of the response header at 20; it was sent as 0, so the 1 must
    // come from the secure world.
    std::memcpy(&complete, b + 28, 4);
    EXPECT_EQ(complete, 1u);
    const std::vector<sim_tz::Call> calls = sim_tz::calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].buffer_based);
    EXPECT_EQ(calls[0].service, 254u);
    EXPECT_EQ(calls[0].command, 3u);
    EXPECT_EQ(calls[0].request, (std::vector<uint8_t>{1, 0, 0, 0}));
    // A header that runs past its buffer, and an unknown command, fail.
    const uint32_t bad[4] = {8, 16, 20, 254u << 10 | 3u};
    // Only the first four words change. The total of 8 is smaller than these 16 bytes and than
    // both offsets, so the command must fail on its layout.
    std::memcpy(b, bad, sizeof bad);
    EXPECT_NE(call(1, 0, kBuf).r[0], 0u);
    // Both offsets are 16, which describes an empty request. The layout holds together, so the
    // failure comes from service 99.
    const uint32_t unknown[7] = {28, 16, 16, 99u << 10 | 1u, 12, 12, 0};
    std::memcpy(b, unknown, sizeof unknown);
    EXPECT_EQ(call(1, 0, kBuf).r[0], 0xFFFFFFFFu);
}

TEST_F(Tz, ExtraArgumentsAreReadFromTheirRegion) {
    uint8_t *b = host(kBuf);
    const uint32_t extra[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0x81280020};
    std::memcpy(b, extra, sizeof extra);
    // Six arguments: 0..2 in registers, 3..5 in the region.
    EXPECT_EQ(call(0x82000111, 6, 4, 0xFFFFFFFF, 0xFFFFFFFF, kBuf).r[0], 0u);
    const std::vector<sim_tz::Call> calls = sim_tz::calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].extra_region, kBuf);
    // Argument 5 is the third word of the region, since the region begins at argument 3: 5 - 3 =
    // 2.
    EXPECT_EQ(calls[0].args[5], 0x81280020u);
    // A region outside memory is refused.
    EXPECT_NE(call(0x82000111, 6, 4, 0, 0, 0x20).r[0], 0u);
}

TEST_F(Tz, BusyAnswersAndRefusalsComeFromTheSettings) {
    sim_tz::Settings s;
    s.busy_answers = 2;
    s.refused_call = 0x02000501;
    s.refused_status = -3;
    sim_tz::set_settings(s);
    EXPECT_EQ(int32_t(call(0x02000502, 2, sim_tz::kDloadRegister, 0).r[0]), -12);
    EXPECT_EQ(int32_t(call(0x82000502, 2, sim_tz::kDloadRegister, 0).r[0]), 0);   // fast: never busy
    // The fast call in between did not use up a busy answer, so this is the second of the two and
    // the next standard call goes through.
    EXPECT_EQ(int32_t(call(0x02000502, 2, sim_tz::kDloadRegister, 0).r[0]), -12);
    EXPECT_EQ(int32_t(call(0x02000502, 2, sim_tz::kDloadRegister, 0).r[0]), 0);
    // The busy answers are spent by now; otherwise this would give -12 instead of the configured
    // status.
    EXPECT_EQ(int32_t(call(0x02000501, 1, sim_tz::kDloadRegister).r[0]), -3);
}

TEST_F(Tz, UnknownCallsFailCleanly) {
    // The descriptor 0xF would claim fifteen arguments, but an unknown number must still give the
    // plain all-ones answer.
    for (uint32_t id : {0x02000000u, 0x0200FFFFu, 0x3F000000u, 0x12345678u, 0xFFFFFFFFu})
        EXPECT_EQ(call(id, 0xF, 1, 2, 3, 4).r[0], 0xFFFFFFFFu) << std::hex << id;
    // More than ten arguments.
    EXPECT_NE(call(0x02000A01, 0xB, kBuf, 8, 0, kBuf).r[0], 0u);
}

TEST_F(Tz, TheSecureEnvironmentAnswersInBothConventionsAndWritesItsLogOnlyIntoARegisteredRing) {
    // The version: feature 10 only.
    Regs r = call(0x02000603, 1, 10);
    EXPECT_EQ(r.r[0], 0u);
    EXPECT_EQ(r.r[1], 0x01401000u);
    EXPECT_NE(call(0x02000603, 1, 11).r[0], 0u);
    // Buffer-based: service 6 command 3 {10} answers the version in 4
    // bytes, service 252 command 1 {command, arguments} in 12.
    uint8_t *b = host(kBuf);
    // The response header at 20 has length 16, which is 12 for itself and 4 for data, and data
    // offset 12. The version therefore lands at 20 + 12 = 32.
    const uint32_t version[9] = {36, 16, 20, 6u << 10 | 3u, 10, 16, 12, 0, 0};
    std::memcpy(b, version, sizeof version);
    EXPECT_EQ(call(1, 0, kBuf).r[0], 0u);
    uint32_t got = 0;
    std::memcpy(&got, b + 32, 4);
    EXPECT_EQ(got, 0x01401000u);
    // The request is two words at 16, and the header at 24 puts its 12 bytes of data at 36. The
    // three sevens fill that place beforehand, so an answer that is never written shows up.
    const uint32_t unknown[12] = {48, 16, 24, 252u << 10 | 1u, 99, 0, 24, 12, 0, 7, 7, 7};
    std::memcpy(b, unknown, sizeof unknown);
    EXPECT_EQ(call(1, 0, kBuf).r[0], 0u);
    uint32_t answer[3];
    std::memcpy(answer, b + 36, sizeof answer);
    // The monitor call itself succeeds with 0; the failure of the inner command is reported only
    // in the answer data.
    EXPECT_EQ(answer[0], 0xFFFFFFFFu);   // no command 99
    // A log line before any ring goes nowhere; the ring gets later ones
    // after its header {wraps, offset}, which counts them.
    const uint32_t ring = kBuf + 0x1000;
    std::memset(host(ring), 0, 4100);
    sim_tz::log_line("before");
    EXPECT_EQ(call(0x32000106, 2, ring, 4096).r[1], 0xFFFFFFFFu);   // not the ring's size
    r = call(0x32000106, 2, ring, 4100);
    EXPECT_EQ(r.r[0], 0u);
    EXPECT_EQ(r.r[1], 0u);
    const std::string first = "secure world log: ring of 4096 characters\n";
    // Text starts right after the 4-byte header. Finding this line first also proves that "before"
    // was not kept and replayed.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(host(ring)) + 4, first.size()), first);
    sim_tz::log_line("x=%d", 5);
    uint16_t head[2];
    std::memcpy(head, host(ring), 4);
    EXPECT_EQ(head[0], 0u);
    // The line becomes "x=5" plus a newline, 4 characters, so the offset goes from 42 to 46.
    EXPECT_EQ(head[1], first.size() + 4);
    // Exactly one ring's worth of text: the offset goes from 46 all the way round to 46 again, and
    // only the wrap count shows that anything was written.
    sim_tz::log_text(std::string(4096, 'w'));
    std::memcpy(head, host(ring), 4);
    EXPECT_EQ(head[0], 1u);
    EXPECT_EQ(head[1], first.size() + 4);
}

TEST(TzStorage, TheRunDirectoryGetsAPrivateFolder) {
    const ZvTempDir temp("zv_tz_test");
    const std::string &dir = temp.path();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(sim_tz::start(dir.c_str()), 0);
    struct stat st{};
    ASSERT_EQ(stat((dir + "/secure").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(sim_tz::start(nullptr), 0);
}

// A firmware image's signature over its digest, both made by the openssl
// command: verified by the trusted key only; a changed digest, another
// key's signature, no trusted key and a length or address out of range
// each answered as such.
TEST(TzStorage, AFirmwareSignatureIsCheckedAgainstTheTrustedKey) {
    const ZvTempDir temp("zv_tz_fw_sig");
    const std::string &dir = temp.path();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(sim_tz::start(dir.c_str()), 0);
    // The trusted key goes into the secure folder, which exists only because of the start above,
    // so the order matters.
    const std::string msg = dir + "/message", pub = dir + "/secure/image_key.pem";
    FILE *f = fopen(msg.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("data pages and the header page before the signature", f);
    fclose(f);
    auto sh = [](const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); };
    for (const char *k : {"/trusted.pem", "/other.pem"})
        ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + dir + k), 0);
    ASSERT_EQ(sh("openssl pkey -in " + dir + "/trusted.pem -pubout -out " + pub), 0);
    ASSERT_EQ(sh("openssl dgst -sha256 -binary -out " + dir + "/digest " + msg), 0);
    // This command hashes the message itself before signing, so the signature matches the separate
    // 32-byte digest file made above.
    for (const char *k : {"trusted", "other"})
        ASSERT_EQ(sh("openssl dgst -sha256 -sign " + dir + "/" + k + ".pem -out " + dir + "/" + k + ".sig " + msg), 0);
    // Copies at most 128 bytes into physical memory and returns the count; a file that cannot be
    // opened gives 0, which the checks on the lengths catch.
    auto load = [&](const std::string &path, uint32_t pa) {
        FILE *in = fopen(path.c_str(), "rb");
        const size_t n = in ? fread(host(pa), 1, 128, in) : 0;
        if (in) fclose(in);
        return uint32_t(n);
    };
    ASSERT_EQ(load(dir + "/digest", kBuf), 32u);
    // The signatures sit at 64 and 256, beyond the 32-byte digest and more than 128 bytes apart,
    // so the loads cannot overlap.
    const uint32_t sig = kBuf + 64, other = kBuf + 256;
    const uint32_t sig_len = load(dir + "/trusted.sig", sig), other_len = load(dir + "/other.sig", other);
    ASSERT_GT(sig_len, 0u);
    // r0 says whether the check could be carried out and r1 gives the verdict: 0 for a match, 1
    // for a mismatch, 2 when no verdict could be reached.
    Regs x = call(0x02000210, 3, kBuf, sig, sig_len);
    EXPECT_EQ(x.r[0], 0u);
    EXPECT_EQ(x.r[1], 0u);
    x = call(0x02000210, 3, kBuf, other, other_len);
    EXPECT_EQ(x.r[0], 0u);
    EXPECT_EQ(x.r[1], 1u);
    host(kBuf)[5] ^= 1;
    EXPECT_EQ(call(0x02000210, 3, kBuf, sig, sig_len).r[1], 1u);
    // Flipping the same bit again restores the digest, so the refusals that follow come from the
    // length or the address alone.
    host(kBuf)[5] ^= 1;
    EXPECT_NE(call(0x02000210, 3, kBuf, sig, 0).r[0], 0u);
    // A DER signature on P-256 takes at most 72 bytes, so 73 is the first length out of range.
    EXPECT_NE(call(0x02000210, 3, kBuf, sig, 73).r[0], 0u);
    EXPECT_NE(call(0x02000210, 3, 0x10, sig, sig_len).r[0], 0u);
    // The key goes away without a restart, and the next check must notice it.
    ASSERT_EQ(unlink(pub.c_str()), 0);
    x = call(0x02000210, 3, kBuf, sig, sig_len);
    EXPECT_EQ(x.r[0], 0u);
    EXPECT_EQ(x.r[1], 2u);
    ASSERT_EQ(sim_tz::start(nullptr), 0);
}

TEST(TzCbor, TheReaderTakesOnlyDefiniteShortestWellFormedItems) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
    };
    // Several refused inputs are valid CBOR in general, such as the text key, null and the tag;
    // this reader accepts a narrower set. The last case nests five arrays.
    const Case cases[] = {
        {{0xA2, 0x01, 0x19, 0x50, 0x0D, 0x06, 0x1B, 0, 0, 1, 0x8C, 0xA4, 0x6C, 0x3E, 0x00}, true},   // {1: 20493, 6: ms}
        {{0xA1, 0x01, 0x20}, true},               // {1: -1}
        {{0x83, 0x01, 0x42, 0xAA, 0xBB, 0xF5}, true},   // [1, h'aabb', true]
        {{0xA1, 0x01, 0x18, 0x05}, false},        // 5 not in its shortest form
        {{0xA1, 0x01, 0x19, 0x00, 0x20}, false},  // 32 in two bytes
        {{0xBF, 0x01, 0x02, 0xFF}, false},        // indefinite map
        {{0x5F, 0x41, 0x00, 0xFF}, false},        // indefinite byte string
        {{0xA2, 0x01, 0x02, 0x01, 0x03}, false},  // a repeated key
        {{0xA1, 0x61, 0x61, 0x01}, false},        // a text key
        {{0xA1, 0x01}, false},                    // cut short
        {{0x01, 0x02}, false},                    // something after the item
        {{0x42, 0x01}, false},                    // byte string longer than the input
        {{0xF6}, false},                          // null
        {{0xC1, 0x01}, false},                    // a tag
        {{0x81, 0x81, 0x81, 0x81, 0x81, 0x01}, false},   // too deep
    };
    for (const Case &c : cases) {
        const auto item = sim_tz::cbor_decode(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(item.has_value(), c.ok) << testing::PrintToString(c.bytes);
    }
    const auto cred = sim_tz::cbor_decode(cases[0].bytes.data(), cases[0].bytes.size());
    ASSERT_TRUE(cred);
    ASSERT_NE(cred->at(6), nullptr);
    // The bytes 19 50 0D carry 0x500D, which is 20493. Key 6 uses the eight-byte form, and a key
    // that is absent gives a null pointer.
    EXPECT_EQ(cred->at(1)->integer, 20493);
    EXPECT_EQ(cred->at(6)->integer, 0x18CA46C3E00ll);
    EXPECT_EQ(cred->at(7), nullptr);
}

}  // namespace
