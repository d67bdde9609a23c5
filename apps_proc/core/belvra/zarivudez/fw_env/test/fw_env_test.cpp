// The firmware environment over the "env" partition of the NAND model:
// blocks crafted and checked with an independent CRC-32 (python's zlib),
// the choice between the copies, sets that write or do not, and a block
// that is full.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <unistd.h>
#include <string>
#include <vector>

#include "blv_uart_testing.h"
#include "flash_testing.h"
#include "ftl_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "md5.h"
#include "zvapi_ftl.h"

namespace {

using Block = std::vector<uint8_t>;

// CRC-32 of bytes 5.. of each block by python's zlib, the test's own
// reference, in one run (a process started from inside a chip is slow).
std::vector<uint32_t> zlib_crcs(const std::vector<Block> &blocks) {
    // The blocks go into one temporary file end to end, and the script prints one decimal CRC for
    // each FW_ENV_SIZE stretch of it.
    char path[] = "/tmp/fw_env_test_XXXXXX";
    const int fd = mkstemp(path);
    std::vector<uint32_t> out;
    // A failure here or in the steps below yields too few results, which callers notice by
    // comparing the count with the number of blocks.
    if (fd < 0) return out;
    for (const Block &b : blocks)
        if (write(fd, b.data(), b.size()) != ssize_t(b.size())) break;
    close(fd);
    // The slice skips the stored CRC and the counter: for the second block it covers file offsets
    // 2053 to 4095.
    const std::string cmd = std::string("python3 -c 'import sys,zlib; d=open(sys.argv[1],\"rb\").read(); "
                                        "[print(zlib.crc32(d[i+5:i+") + std::to_string(FW_ENV_SIZE) +
                            "])) for i in range(0,len(d)," + std::to_string(FW_ENV_SIZE) + ")]' " + path;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        unsigned long v;
        while (std::fscanf(p, "%lu", &v) == 1) out.push_back(uint32_t(v));
        pclose(p);
    }
    unlink(path);
    return out;
}

uint32_t stored_crc(const Block &b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

// Each block's stored CRC is the one zlib computes.
void expect_zlib_crcs(const std::vector<Block> &blocks) {
    // The count is asserted first, so that a script that did not run fails the test instead of
    // being indexed past its end.
    const std::vector<uint32_t> want = zlib_crcs(blocks);
    ASSERT_EQ(want.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(stored_crc(blocks[i]), want[i]) << "block " << i;
}

// Leaves the CRC at zero for craft to fill in. The zero fill supplies each record's terminator and
// the list end; the records must fit, as nothing checks their length.
Block records_block(uint8_t counter, const std::vector<std::string> &records) {
    Block b(FW_ENV_SIZE, 0);
    size_t at = FW_ENV_HEADER;
    for (const std::string &r : records) {
        std::memcpy(&b[at], r.data(), r.size());
        at += r.size() + 1;
    }
    b[4] = counter;
    return b;
}

// Blocks with their CRCs from zlib (one flipped bit where good is false).
std::vector<Block> craft(const std::vector<std::pair<Block, bool>> &wanted) {
    std::vector<Block> blocks;
    for (const auto &w : wanted) blocks.push_back(w.first);
    const std::vector<uint32_t> crcs = zlib_crcs(blocks);
    EXPECT_EQ(crcs.size(), blocks.size());
    for (size_t i = 0; i < blocks.size() && i < crcs.size(); ++i) {
        // Flipping the lowest bit of the right CRC makes a copy that reads completely but fails
        // the core's validity check.
        const uint32_t crc = crcs[i] ^ (wanted[i].second ? 0 : 1);
        for (int k = 0; k < 4; ++k) blocks[i][k] = uint8_t(crc >> (8 * k));
    }
    return blocks;
}

// Assumes the model's geometry: one page holds a whole FW_ENV_SIZE block and an erase block has 64
// pages, so copy 1 starts at page 64. The erase must come before the write.
void put_copy(int idx, const Block &b) {
    zvapi_FTL_handle h = nullptr;
    ASSERT_EQ(zvapi_FTL_Open(&h, FW_ENV_PARTITION), ZVAPI_FTL_OK);
    ASSERT_EQ(zvapi_FTL_Erase_block(h, uint32_t(idx), 1), ZVAPI_FTL_OK);
    ASSERT_EQ(zvapi_FTL_Write_lpa(h, uint32_t(idx) * 64, 1, b.data()), ZVAPI_FTL_OK);
    zvapi_FTL_Close(&h);
}

// Reads the flash directly, past the core's block in memory, so a test sees what was really
// written. It uses EXPECT because a fatal ASSERT needs a function returning void.
Block copy_of(int idx) {
    Block b(FW_ENV_SIZE, 0);
    zvapi_FTL_handle h = nullptr;
    EXPECT_EQ(zvapi_FTL_Open(&h, FW_ENV_PARTITION), ZVAPI_FTL_OK);
    EXPECT_EQ(zvapi_FTL_Read_lpa(h, uint32_t(idx) * 64, 1, b.data()), ZVAPI_FTL_OK);
    zvapi_FTL_Close(&h);
    return b;
}

// Walks the list without the core's own Walk, so a mistake there is not repeated in the expected
// result.
std::vector<std::string> records_of(const Block &b) {
    std::vector<std::string> out;
    size_t at = FW_ENV_HEADER;
    while (at < b.size() && b[at] != 0) {
        const std::string r(reinterpret_cast<const char *>(&b[at]));
        out.push_back(r);
        at += r.size() + 1;
    }
    return out;
}

// Values are cut to 63 characters; the conversion to std::string copies the text before v goes out
// of scope.
std::string get(const char *name) {
    char v[64];
    return fw_getenv(name, v, sizeof v);
}

// Runs f inside the flash fixture with the console text cleared first. A failed ASSERT returns
// from f alone, so the environment and the flash layer are still forgotten and the next test
// starts fresh.
template <typename F>
void on_chip(F &&f) {
    blv_uart_pending_clear();
    flash_testing::run({}, [&](flash_testing::Fixture &) {
        f();
        fw_env_testing_forget();
        ftl_testing::forget();
    });
}

TEST(FwEnv, BothCopiesErasedGiveTheDefaultsInCopyZero) {
    // Copies are gathered on the chip and checked after it has ended, because the check starts a
    // process.
    std::vector<Block> written;
    on_chip([&] {
        ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
        EXPECT_NE(std::string(blv_uart_pending_text()).find("Warning: no valid env\n"), std::string::npos);
        EXPECT_EQ(get("factory"), "1");
        EXPECT_EQ(get("boot_select"), "0");
        EXPECT_EQ(fw_env_current_index(), 0);
        const Block c0 = copy_of(0);
        written.push_back(c0);
        EXPECT_EQ(c0[4], 0);
        EXPECT_EQ(records_of(c0), (std::vector<std::string>{"factory=1", "boot_select=0", "modem_select=0"}));
        // Copy 1 was not touched.
        const Block c1 = copy_of(1);
        EXPECT_EQ(c1, Block(FW_ENV_SIZE, 0xFF));
    });
    expect_zlib_crcs(written);
}

// The cases cover the wrap in both directions, an ordinary step up and down, a tie, and a higher
// counter on a copy with a wrong CRC: with 9 broken and 1 good, the good copy must win.
TEST(FwEnv, TheNewerValidCopyIsChosen) {
    struct Case {
        uint8_t c0, c1;
        bool good0, good1;
        const char *want;
    } const cases[] = {
        {255, 0, true, true, "one"},  {0, 255, true, true, "zero"}, {3, 4, true, true, "one"},
        {4, 3, true, true, "zero"},   {7, 7, true, true, "zero"},   {9, 1, false, true, "one"},
        {1, 9, true, false, "zero"},
    };
    std::vector<std::pair<Block, bool>> wanted;
    for (const Case &c : cases) {
        // boot_select and modem_select are absent, so fw_env_init sets them in two further writes;
        // "which" is carried along from the chosen copy and still names it.
        wanted.push_back({records_block(c.c0, {"factory=0", "which=zero"}), c.good0});
        wanted.push_back({records_block(c.c1, {"factory=0", "which=one"}), c.good1});
    }
    const std::vector<Block> blocks = craft(wanted);
    ASSERT_EQ(blocks.size(), 2 * std::size(cases));
    on_chip([&] {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case &c = cases[i];
            // Without this, a warning from an earlier case would still be in the text searched
            // below.
            blv_uart_pending_clear();
            put_copy(0, blocks[2 * i]);
            put_copy(1, blocks[2 * i + 1]);
            ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
            EXPECT_EQ(get("which"), c.want) << int(c.c0) << " " << int(c.c1);
            EXPECT_EQ(std::string(blv_uart_pending_text()).find("Warning"), std::string::npos);
        }
    });
}

TEST(FwEnv, SetsWriteTheOtherCopyOnlyWhenSomethingChanges) {
    // All three variables that fw_env_init looks for are present, so the start writes nothing and
    // the test begins at copy 0 with counter 10. The other records are number samples: "0x10"
    // reads as 16, "010" as 8, and "abc" falls back to the default.
    const std::vector<Block> start =
        craft({{records_block(10, {"factory=0", "boot_select=0", "modem_select=0", "n=0x10", "bad=abc", "o=010"}), true}});
    ASSERT_EQ(start.size(), 1u);
    std::vector<Block> written;
    on_chip([&] {
        put_copy(0, start[0]);
        ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
        EXPECT_EQ(fw_getenv_int("n", 7), 16);
        EXPECT_EQ(fw_getenv_int("bad", 7), 7);
        EXPECT_EQ(fw_getenv_int("o", 7), 8);
        EXPECT_EQ(fw_getenv_int("missing", -1), -1);
        EXPECT_EQ(fw_getenv_uint("n", 0), 16u);

        ASSERT_EQ(fw_setenv("x", "5"), 0);
        EXPECT_EQ(fw_env_current_index(), 1);
        const Block first = copy_of(1);
        // One above the starting 10, in the copy that was not in use.
        EXPECT_EQ(first[4], 11);
        written.push_back(first);
        ASSERT_EQ(fw_setenv("x", "5"), 0);   // the same value: no write
        EXPECT_EQ(fw_env_current_index(), 1);
        EXPECT_EQ(copy_of(1), first);
        EXPECT_EQ(copy_of(0)[4], 10);

        ASSERT_EQ(fw_setenv_int("x", 6), 0);   // replaced, at the end of the list
        EXPECT_EQ(records_of(copy_of(0)).back(), "x=6");
        // Both deletions write: counter 12 went to copy 0 with x=6, so this one puts 13 in copy 1
        // and removing n puts 14 in copy 0.
        ASSERT_EQ(fw_setenv("x", ""), 0);
        EXPECT_EQ(get("x"), "");
        ASSERT_EQ(fw_setenv("n", nullptr), 0);
        const Block last = copy_of(fw_env_current_index());
        EXPECT_EQ(records_of(last), (std::vector<std::string>{"factory=0", "boot_select=0", "modem_select=0", "bad=abc", "o=010"}));
        EXPECT_EQ(fw_setenv("a=b", "1"), -1);   // a name with '=' would read back as another
        EXPECT_EQ(fw_setenv("", "1"), -1);
        char small[4];
        EXPECT_STREQ(fw_getenv("bad", small, sizeof small), "abc");
        // Room for two characters and the terminator, so "abc" is cut to "ab".
        char tiny[3];
        EXPECT_STREQ(fw_getenv("bad", tiny, sizeof tiny), "ab");
        written.push_back(last);
    });
    expect_zlib_crcs(written);
}

TEST(FwEnv, ASetThatDoesNotFitKeepsEveryEarlierRecord) {
    on_chip([] {
        ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
        // The defaults end at offset 5 + 39 = 44, and each record of a one-letter name and 600
        // characters takes 603 bytes, so three of them bring the list end to 1853 of 2048.
        const std::string big(600, 'v');
        ASSERT_EQ(fw_setenv("a", big.c_str()), 0);
        ASSERT_EQ(fw_setenv("b", big.c_str()), 0);
        ASSERT_EQ(fw_setenv("c", big.c_str()), 0);
        const int index = fw_env_current_index();
        const Block before = copy_of(index);
        blv_uart_pending_clear();
        // Even with the old b left out, the list reaches 1250, and 1 + 1200 + 3 more bytes make
        // 2454. The set fails after the work block was partly built, which is why the old b is
        // read again below.
        EXPECT_EQ(fw_setenv("b", (big + big).c_str()), -1);
        EXPECT_NE(std::string(blv_uart_pending_text()).find("Error: env out of space\n"), std::string::npos);
        char v[700];
        EXPECT_EQ(std::string(fw_getenv("b", v, sizeof v)), big);   // the old record stays
        EXPECT_EQ(get("factory"), "1");
        EXPECT_EQ(fw_env_current_index(), index);
        EXPECT_EQ(copy_of(index), before);
        // The next set that fits keeps everything.
        ASSERT_EQ(fw_setenv("d", "1"), 0);
        EXPECT_EQ(std::string(fw_getenv("b", v, sizeof v)), big);
        EXPECT_EQ(std::string(fw_getenv("c", v, sizeof v)), big);
    });
}

// The defaults take counter 0 in copy 0, then the three sets write 1 to copy 1, 2 to copy 0 and 3
// to copy 1. The reset after the restart continues with 4 in copy 0.
TEST(FwEnv, AfterASetAndARestartTheHigherCounterWins) {
    std::vector<Block> written;
    on_chip([&] {
        ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
        ASSERT_EQ(fw_setenv("x", "1"), 0);
        ASSERT_EQ(fw_setenv("x", "2"), 0);
        ASSERT_EQ(fw_setenv("x", "3"), 0);
        // Drops the block in memory, so the next start has to choose from what the flash holds.
        fw_env_core_deinit();
        const Block c0 = copy_of(0), c1 = copy_of(1);
        written = {c0, c1};
        EXPECT_EQ(c0[4], 2);
        EXPECT_EQ(c1[4], 3);
        ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
        EXPECT_EQ(fw_env_current_index(), 1);
        EXPECT_EQ(get("x"), "3");
        // Reset: the defaults, written as the other copy.
        ASSERT_EQ(fw_resetenv(), 0);
        EXPECT_EQ(get("x"), "");
        EXPECT_EQ(records_of(copy_of(0)), (std::vector<std::string>{"factory=1", "boot_select=0", "modem_select=0"}));
        EXPECT_EQ(copy_of(0)[4], 4);
    });
    expect_zlib_crcs(written);
}

// A copy in the form builds before this environment wrote: one page,
// "ZVENV1", a sequence number, an MD5 word, the records from byte 16.
Block older_copy(uint32_t sequence, const std::vector<std::string> &records, bool good = true) {
    // The zero fill also provides the last two bytes of the eight-byte magic, the record
    // terminators and the list end.
    Block b(FW_ENV_SIZE, 0);
    std::memcpy(b.data(), "ZVENV1", 6);
    size_t at = 16;
    for (const std::string &r : records) {
        std::memcpy(&b[at], r.data(), r.size());
        at += r.size() + 1;
    }
    // The sequence has to be in place before the digest is taken, since the digest covers it
    // together with the records.
    for (int k = 0; k < 4; ++k) b[8 + k] = uint8_t(sequence >> (8 * k));
    md5_context c;
    uint8_t d[16];
    md5_init(&c);
    md5_update(&c, &b[8], 4);
    md5_update(&c, &b[16], FW_ENV_SIZE - 16);
    md5_final(d, &c);
    // Only the first four digest bytes are stored; a bad copy gets the lowest bit flipped in each
    // of them.
    for (int k = 0; k < 4; ++k) b[12 + k] = uint8_t(d[k] ^ (good ? 0 : 1));
    return b;
}

TEST(FwEnv, AnEnvironmentOfTheEarlierFormIsTakenOverOnce) {
    std::vector<Block> written;
    on_chip([&] {
        // The newer older copy (block 1) is the one taken.
        const Block newest = older_copy(7, {"boot_select=1", "image_upgrading=llos", "llos_version=2-1-x"});
        // Sequence 7 beats 6, so block 1 is the source and the converted copy goes into block 0,
        // leaving the source intact during that write.
        put_copy(0, older_copy(6, {"boot_select=0", "image_upgrading=llos"}));
        put_copy(1, newest);
        ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
        EXPECT_NE(std::string(blv_uart_pending_text()).find("converted the environment"), std::string::npos);
        // The conversion runs before the core reads the copies, so the core already finds a valid
        // one and does not fall back to the defaults.
        EXPECT_EQ(std::string(blv_uart_pending_text()).find("Warning: no valid env"), std::string::npos);
        EXPECT_EQ(get("boot_select"), "1");
        EXPECT_EQ(get("image_upgrading"), "llos");
        EXPECT_EQ(get("llos_version"), "2-1-x");
        // What the start sets where it finds nothing.
        EXPECT_EQ(get("factory"), "1");
        EXPECT_EQ(get("modem_select"), "0");

        // A cut while the converted copy was written (into block 0, the
        // older copy still in block 1): converted again at the next start.
        fw_env_core_deinit();
        put_copy(0, Block(FW_ENV_SIZE, 0xFF));
        // Has to be put back: after the first start, setting factory wrote copy 1 and setting
        // modem_select wrote copy 0, so the older copy was gone from block 1.
        put_copy(1, newest);
        blv_uart_pending_clear();
        ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
        EXPECT_NE(std::string(blv_uart_pending_text()).find("converted the environment"), std::string::npos);
        EXPECT_EQ(get("llos_version"), "2-1-x");
        EXPECT_EQ(get("boot_select"), "1");
        written.push_back(copy_of(fw_env_current_index()));

        // Once converted, a restart reads it as it is.
        fw_env_core_deinit();
        blv_uart_pending_clear();
        ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
        // A copy with a valid CRC is now present, and that alone rules out another conversion.
        EXPECT_EQ(std::string(blv_uart_pending_text()).find("converted"), std::string::npos);
        EXPECT_EQ(get("boot_select"), "1");
        ASSERT_EQ(fw_setenv("image_upgrading", ""), 0);
        EXPECT_EQ(get("boot_select"), "1");
        written.push_back(copy_of(fw_env_current_index()));
    });
    expect_zlib_crcs(written);
}

// The first case fails on the digest. The other two carry a right digest and fail in the record
// walk: "junk" has no '=' and "=1" has nothing before it.
TEST(FwEnv, ABrokenCopyOfTheEarlierFormGivesTheDefaults) {
    const struct {
        const char *what;
        Block block;
    } cases[] = {
        {"digest", older_copy(3, {"boot_select=1"}, false)},
        {"record without '='", older_copy(3, {"boot_select=1", "junk"})},
        {"empty name", older_copy(3, {"=1"})},
    };
    on_chip([&] {
        for (const auto &c : cases) {
            fw_env_core_deinit();
            blv_uart_pending_clear();
            put_copy(0, c.block);
            // The second copy is erased, so there is nothing else to convert or choose. Two cases
            // hold boot_select=1, and reading "0" shows that nothing was taken from them.
            put_copy(1, Block(FW_ENV_SIZE, 0xFF));
            ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
            EXPECT_NE(std::string(blv_uart_pending_text()).find("Warning: no valid env"), std::string::npos) << c.what;
            EXPECT_EQ(get("boot_select"), "0") << c.what;
        }
    });
}

// A print callback that is present but silent, so that the core gets past its check for one and
// reaches the size check.
int quiet(const char *, ...) { return 0; }

TEST(FwEnv, NotReadyCallsFailAndSay) {
    blv_uart_pending_clear();
    fw_env_core_deinit();
    // Filled beforehand to show that fw_getenv empties the output even when the environment is not
    // ready.
    char v[8] = "junk";
    EXPECT_STREQ(fw_getenv("factory", v, sizeof v), "");
    EXPECT_EQ(fw_setenv("a", "1"), -1);
    EXPECT_EQ(fw_resetenv(), -1);
    fw_env_ops bad{};
    // Below FW_ENV_MIN_SIZE, which is 256, so the start fails before the callbacks missing from
    // bad are looked at.
    bad.env_size = 100;
    bad.print = quiet;
    EXPECT_EQ(fw_env_core_init(&bad), -1);
    EXPECT_EQ(fw_env_current_index(), -1);
    // The failed start leaves the core pointing at bad, a local variable; this clears the pointer
    // before bad goes out of scope.
    fw_env_core_deinit();
}

}  // namespace
