// Patches made by the bsdiff command, applied from a raw partition into a
// file, a partition and a buffer; patches crafted field by field (their
// streams made by the bzip2 command) for the failures.
#include <gtest/gtest.h>

#include "blv_delta.h"
#include "blv_delta_test_util.h"
#include "blv_fota_test_env.h"

namespace {

using namespace blv_fota_test;
using namespace blv_delta_test;

// Both paths are reused by the tests below, so a test that cares whether the output exists must
// remove it first.
constexpr const char *kPatch = "/belvra_fw/delta_test";
constexpr const char *kOut = "/belvra_fw/delta_out";

// The patch format's integers are a magnitude, low byte first, with the sign in the top bit of the
// last byte, not two's complement: -100 becomes 0x64, six zero bytes and 0x80.
Bytes number(int64_t v) {
    Bytes b(8, 0);
    const uint64_t m = uint64_t(v < 0 ? -v : v);
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(m >> (8 * i));
    if (v < 0) b[7] |= 0x80;
    return b;
}

void append(Bytes &to, const Bytes &b) { to.insert(to.end(), b.begin(), b.end()); }

// A patch of the given triples and blocks, each stream compressed by the
// bzip2 command; control_cut drops that many bytes from the control stream.
Bytes craft(const ScratchDir &dir, const std::vector<std::array<int64_t, 3>> &triples, const Bytes &diff,
            const Bytes &extra, int64_t new_size, int64_t old_size, size_t control_cut = 0) {
    // Each triple takes 24 bytes: how many bytes to add from the difference block, how many to
    // copy from the extra block, and how far to move in the old image afterwards.
    Bytes control;
    for (const auto &t : triples)
        for (int64_t v : t) append(control, number(v));
    Bytes c = bzip2(dir, control);
    // Cut after compression but before the length is recorded, so the header still agrees with the
    // blocks and only the bzip2 stream itself is incomplete.
    c.resize(c.size() - control_cut);
    const Bytes d = bzip2(dir, diff), e = bzip2(dir, extra);
    // Eight magic bytes and four 8-byte numbers make a 40-byte header; the control, difference and
    // extra blocks follow in that order.
    Bytes p = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    append(p, number(int64_t(c.size())));
    append(p, number(int64_t(d.size())));
    append(p, number(new_size));
    append(p, number(old_size));
    append(p, c);
    append(p, d);
    append(p, e);
    return p;
}

Bytes random_bytes(size_t n, uint32_t seed) {
    // data_pages makes whole pages, so the count is rounded up and the surplus cut off.
    Bytes b = data_pages(uint32_t((n + kPage - 1) / kPage), seed);
    b.resize(n);
    return b;
}

// An apps-like image: code-like runs with a repeated structure.
Bytes apps_like(size_t n, uint32_t seed) {
    Bytes b = random_bytes(n, seed);
    // Of each three 64-byte runs the first stays random and the other two follow the index: bytes
    // 0 to 63 are random, and byte 70 becomes 10.
    for (size_t i = 0; i < n; ++i)
        if ((i / 64) % 3 != 0) b[i] = uint8_t(i / 7);
    return b;
}

// The patch of an empty old image, as bsdiff would make it (the command
// cannot map an empty file): one triple copying the whole new image from the
// extra block.
Bytes patch_from_nothing(const ScratchDir &dir, const Bytes &new_image) {
    return craft(dir, {{0, int64_t(new_image.size()), 0}}, {}, new_image, int64_t(new_image.size()), 0);
}

// Runs each pair of images through the three kinds of output, so the file, the partition and the
// buffer must all give the same bytes.
TEST(BlvBspatch, PatchesFromBsdiffRebuildTheNewImageInEveryMode) {
    ScratchDir dir;
    Bytes changed = apps_like(1 << 20, 5);
    // XOR with a non-zero value changes each of these 4096 bytes, so none matches the old image by
    // chance.
    for (size_t i = 300000; i < 304096; ++i) changed[i] ^= 0x5A;
    const struct {
        const char *name;
        Bytes old_image, new_image;
    } cases[] = {
        {"equal files", apps_like(96 * 1024, 1), apps_like(96 * 1024, 1)},
        {"1 MiB apps image, one block changed", apps_like(1 << 20, 5), changed},
        {"empty old", {}, apps_like(200 * 1024, 9)},
        {"new ten times larger", apps_like(100 * 1024, 3), apps_like(1000 * 1024, 4)},
    };
    with_chip([&](auto &) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const Bytes patch =
                c.old_image.empty() ? patch_from_nothing(dir, c.new_image) : bsdiff(dir, c.old_image, c.new_image);
            ASSERT_FALSE(patch.empty());
            put_partition("apps", c.old_image);
            put_file(kPatch, patch);
            blv_uart_pending_clear();

            ASSERT_EQ(bspatch("apps0", 0, const_cast<char *>(kOut), 0, kPatch, BSPATCH_TO_FILE), 0) << printed();
            EXPECT_TRUE(get_file(kOut) == c.new_image);

            ASSERT_EQ(bspatch("apps0", 0, const_cast<char *>("apps1"), 0, kPatch, BSPATCH_TO_PARTITION), 0)
                << printed();
            EXPECT_TRUE(get_partition("apps_1", 0, uint32_t(c.new_image.size())) == c.new_image);

            // One byte more than needed, which shows that a larger buffer is accepted; that byte
            // is dropped before the comparison.
            Bytes buf(c.new_image.size() + 1, 0);
            ASSERT_EQ(bspatch("apps0", 0, buf.data(), uint32_t(buf.size()), kPatch, BSPATCH_TO_BUFFER), 0)
                << printed();
            buf.pop_back();
            EXPECT_TRUE(buf == c.new_image);
        }
    });
}

// The position in the old image may leave it on either side. Difference bytes are then taken as
// they are, and the patch still succeeds.
TEST(BlvBspatch, OldBytesOutsideTheOldImageAddNothing) {
    ScratchDir dir;
    // The partition gets 4096 bytes while the patch declares 32. The last step goes from -84 + 16
    // = -68 to 932, where real bytes exist, so the limit under test is the declared size and not
    // the partition's.
    const Bytes old_image = random_bytes(4096, 2);
    Bytes diff = random_bytes(48, 7);
    // 16 bytes over old 0..15, then a step to -84: 16 bytes below 0; then a
    // step past the old image's 32 bytes.
    const Bytes patch = craft(dir, {{16, 0, -100}, {16, 0, 1000}, {16, 0, 0}}, diff, {}, 48, 32);
    // Only the first 16 bytes get an old byte added, modulo 256; the other 32 equal the difference
    // block.
    Bytes expected = diff;
    for (int i = 0; i < 16; ++i) expected[i] = uint8_t(diff[i] + old_image[i]);
    with_chip([&](auto &) {
        put_partition("apps", old_image);
        put_file(kPatch, patch);
        Bytes buf(48, 0);
        ASSERT_EQ(bspatch("apps0", 0, buf.data(), 48, kPatch, BSPATCH_TO_BUFFER), 0) << printed();
        EXPECT_TRUE(buf == expected);
    });
}

// Each patch breaks one rule, and the expected message tells which check caught it. All must fail
// both into a buffer and into a file.
TEST(BlvBspatch, CorruptPatchesFailWithoutWritingPastTheNewImage) {
    ScratchDir dir;
    const Bytes old_image = apps_like(64 * 1024, 1), new_image = apps_like(80 * 1024, 2);
    const Bytes good = bsdiff(dir, old_image, new_image);
    Bytes bad_magic = good;
    bad_magic[7] = '1';
    Bytes cut_extra = good;
    // The extra block is last in the patch, so cutting the end shortens that stream and leaves the
    // header's lengths as they were.
    cut_extra.resize(cut_extra.size() - 12);
    Bytes huge_lengths = good;
    // Byte 3 of the control length, which starts at offset 8. It adds 0x7F000000, over 2 billion,
    // and the number stays positive because the sign is in byte 7.
    huge_lengths[8 + 3] = 0x7F;    // a control block far longer than the patch
    const struct {
        const char *name;
        Bytes patch;
        const char *message;
    } cases[] = {
        {"magic", bad_magic, "Corrupt patch\r\n"},
        {"lengths past the patch", huge_lengths, "Corrupt patch\r\n"},
        {"add past the new size", craft(dir, {{17, 0, 0}}, random_bytes(17, 1), {}, 16, 16), "2_Corrupt patch\r\n"},
        {"copy past the new size", craft(dir, {{0, 17, 0}}, {}, random_bytes(17, 1), 16, 16), "4_Corrupt patch\r\n"},
        {"negative add", craft(dir, {{-1, 0, 0}}, {}, {}, 16, 16), "2_Corrupt patch\r\n"},
        {"old image past the partition", craft(dir, {{16, 0, 0}}, random_bytes(16, 1), {}, 16, 100 << 20),
         "Corrupt patch\r\n"},
        {"control stream cut short", craft(dir, {{8, 8, 0}}, random_bytes(8, 1), random_bytes(8, 2), 16, 16, 6),
         "Corrupt patch\r\n"},
        {"extra stream cut short", cut_extra, "Corrupt patch\r\n"},
        {"difference stream short", craft(dir, {{16, 0, 0}}, random_bytes(8, 1), {}, 16, 16), "3_Corrupt patch\r\n"},
    };
    with_chip([&](auto &) {
        put_partition("apps", old_image);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            put_file(kPatch, c.patch);
            blv_uart_pending_clear();
            // The 64 bytes behind the announced size are a guard: they must still read 0xAB after
            // each failure.
            Bytes buf(new_image.size() + 64, 0xAB);
            EXPECT_EQ(bspatch("apps0", 0, buf.data(), uint32_t(new_image.size()), kPatch, BSPATCH_TO_BUFFER), -1);
            EXPECT_NE(printed().find(c.message), std::string::npos) << printed();
            EXPECT_TRUE(std::all_of(buf.begin() + new_image.size(), buf.end(), [](uint8_t b) { return b == 0xAB; }));
            EXPECT_EQ(bspatch("apps0", 0, const_cast<char *>(kOut), 0, kPatch, BSPATCH_TO_FILE), -1);
        }
        // A first 8 bytes other than the magic: no output at all.
        put_file(kPatch, bad_magic);
        // Earlier cases may have created the output. With it removed, its absence afterwards
        // proves that the magic is checked before the file is opened.
        delta_remove(kOut);
        EXPECT_EQ(bspatch("apps0", 0, const_cast<char *>(kOut), 0, kPatch, BSPATCH_TO_FILE), -1);
        EXPECT_FALSE(file_exists(kOut));
    });
}

// The new image has 8192 bytes, so 8191 is one too few. The real buffer is larger than announced,
// which lets the test see a stray write.
TEST(BlvBspatch, ABufferTooSmallOrOfNoSizeIsRefusedUntouched) {
    ScratchDir dir;
    const Bytes old_image = apps_like(8192, 1), new_image = apps_like(8192, 2);
    const Bytes patch = bsdiff(dir, old_image, new_image);
    with_chip([&](auto &) {
        put_partition("apps", old_image);
        put_file(kPatch, patch);
        for (uint32_t size : {0u, 8191u}) {
            blv_uart_pending_clear();
            Bytes buf(16384, 0xAB);
            EXPECT_EQ(bspatch("apps0", 0, buf.data(), size, kPatch, BSPATCH_TO_BUFFER), -1);
            EXPECT_NE(printed().find("is smaller than newsize(8192)"), std::string::npos) << printed();
            EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xAB; }));
        }
        blv_uart_pending_clear();
        EXPECT_EQ(bspatch("apps0", 0, nullptr, 0, kPatch, BSPATCH_TO_BUFFER), -1);
        // 3 is not an output mode, so the call ends in the usage text.
        EXPECT_EQ(bspatch("apps0", 0, const_cast<char *>(kOut), 0, kPatch, 3), -1);
        EXPECT_NE(printed().find("usage: bspatch old_partition new_dst delta_file output_to_afs\n"), std::string::npos);
    });
}

TEST(BlvDeltaFile, OpenModesReadsAndZeroLengths) {
    with_chip([](auto &) {
        put_file("/belvra_fw/f", {1, 2, 3, 4, 5});
        blv_delta_file *f = delta_fopen("/belvra_fw/f", "rb");
        ASSERT_NE(f, nullptr);
        uint8_t b[8] = {};
        // A zero size or a zero count reads nothing and returns 0.
        EXPECT_EQ(delta_fread(b, 0, 4, f), 0);
        EXPECT_EQ(delta_fread(b, 2, 0, f), 0);
        EXPECT_EQ(delta_fseek(f, 0, 1), 0);    // the zero-length reads left the position
        // The result counts bytes, not items as the C library's fread does: two items of two bytes
        // give 4. Since b[3] is then 4, reading began at the first byte.
        EXPECT_EQ(delta_fread(b, 2, 2, f), 4);
        EXPECT_EQ(b[3], 4);
        // Eight bytes are asked for but one is left, and a short read returns what there was.
        EXPECT_EQ(delta_fread(b, 1, 8, f), 1);
        EXPECT_EQ(delta_fsize(f), 5);
        EXPECT_EQ(delta_fseek(f, 0, 7), -1);
        EXPECT_EQ(delta_fclose(f), 0);
        blv_uart_pending_clear();
        EXPECT_EQ(delta_fopen("/belvra_fw/f", "x"), nullptr);
        EXPECT_NE(printed().find("Error: no support mode: x\n"), std::string::npos);
        EXPECT_EQ(delta_fopen("/belvra_fw", "rb"), nullptr);
        EXPECT_NE(printed().find("Error: not support directory \"/belvra_fw\"\n\r"), std::string::npos);
        EXPECT_EQ(delta_fopen("/belvra_fw/none", "r"), nullptr);
        EXPECT_NE(printed().find("Error: can not open \"/belvra_fw/none\"\n\r"), std::string::npos);
        // The refused open with mode "x" must not have created, emptied or changed the file.
        EXPECT_EQ(get_file("/belvra_fw/f"), (Bytes{1, 2, 3, 4, 5}));
        EXPECT_EQ(delta_remove("/belvra_fw/f"), 0);
        EXPECT_EQ(delta_remove(nullptr), -1);
    });
}

// Takes the pool through filling, refusal, release and reuse. The order matters: the later 8 MiB
// request fits only because the 10 MiB block was given back.
TEST(BlvDeltaFile, TheFotaPoolGivesZeroedBlocksAndRefusesWhatItCannotHold) {
    with_chip([](auto &) {
        auto *a = static_cast<uint8_t *>(fota_malloc(10u << 20));    // the static modem image's buffer
        auto *b = static_cast<uint8_t *>(fota_malloc(5u << 20));     // and the paging image's
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(std::all_of(a, a + (10u << 20), [](uint8_t x) { return x == 0; }));
        EXPECT_TRUE(std::all_of(b, b + (5u << 20), [](uint8_t x) { return x == 0; }));
        // Dirties the block before it is freed, so the zero check on the next block can show that
        // memory is cleared when handed out and not just at the start.
        memset(a, 0xAB, 4096);
        blv_uart_pending_clear();
        EXPECT_EQ(fota_malloc(8u << 20), nullptr);    // more than is left
        EXPECT_NE(printed().find("Error: malloc fail\r\n"), std::string::npos);
        fota_free(a);
        auto *c = static_cast<uint8_t *>(fota_malloc(8u << 20));
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(std::all_of(c, c + 4096, [](uint8_t x) { return x == 0; }));
        fota_free(b);
        fota_free(c);
        // Freeing a null pointer has to be accepted without effect.
        fota_free(nullptr);
        // 18.5 MiB in one request is refused although each block has been returned, so this is the
        // pool's own limit and not a lack of free space.
        EXPECT_EQ(fota_malloc(0x1280000), nullptr);
    });
}

}  // namespace
