// Image transfers into files and raw partitions on a chip with the
// project's partitions on the NAND model, the file system up and a fresh
// firmware environment. The host's bytes come into debug UART 1's receive
// ring as the line delivers them, from a writer that waits while the ring
// is full; the device's answers are what the channel was given to send.
#include "blv_uart_xfer.h"
#include "blv_uart_xfer_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blv_board_testing.h"
#include "blv_ffile.h"
#include "blv_uart.h"
#include "blv_uart_testing.h"
#include "byteorder.h"
#include "efs.h"
#include "efs_task_testing.h"
#include "fs_device_testing.h"
#include "ftl_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "sim_nand_ctrl.h"
#include "zv_rtos.h"

namespace {

using Bytes = std::string;

// Repeatable test data: the same seed gives the same bytes, and each test or image takes a seed of
// its own, so data written to the wrong target would not compare equal. The bytes come from bits
// 16 to 23 of the generator's state, because the low bits of such a generator repeat after a short
// period.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (char &v : b) {
        x = x * 1103515245u + 12345u;
        v = char(x >> 16);
    }
    return b;
}

// Only the size field on the line is big-endian; the numbers inside a joint header are
// little-endian and go through le32_put.
Bytes be32(uint32_t v) { return Bytes{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The host's side of a transfer up to the data.
Bytes header(uint32_t size, const Bytes &name) {
    // The greeting, size, name length and name go out in one run without waiting for each "OK".
    // The name's length must fit one byte.
    return "Connected" + be32(size) + Bytes(1, char(name.size())) + name;
}

// Builds a header from (type, length) pairs. Starting from zeros matters: the magic is 14
// characters and bytes 14 and 15 must stay zero for the check to accept it. The count is at offset
// 88, and entry i has its type at 92 + 8 * i and its length four bytes later, so a seventeenth
// entry (offset 220) still fits in the 2,048 bytes.
Bytes joint_header(uint32_t version, const std::vector<std::pair<uint32_t, uint32_t>> &images) {
    std::string h(BLV_JOINT_HEADER_SIZE, '\0');
    memcpy(h.data(), "#BELVRA JOINT#", 14);
    le32_put(reinterpret_cast<uint8_t *>(h.data()) + 16, version);
    le32_put(reinterpret_cast<uint8_t *>(h.data()) + 88, uint32_t(images.size()));
    for (size_t i = 0; i < images.size(); ++i) {
        le32_put(reinterpret_cast<uint8_t *>(h.data()) + 92 + 8 * i, images[i].first);
        le32_put(reinterpret_cast<uint8_t *>(h.data()) + 96 + 8 * i, images[i].second);
    }
    return h;
}

// The answers and the result of one transfer of host bytes.
std::pair<std::string, int> transfer(const Bytes &host, uint32_t timeout_ms = 1000) {
    // Drops the answers of an earlier transfer, so the text returned below holds this one's alone.
    blv_uart_pending_clear();
    // The receiver must run before the host types: it begins by flushing the ring, which would
    // throw away bytes typed earlier. The same flush removes what a refused transfer left unread.
    EXPECT_TRUE(blv_uart_xfer_testing::start(timeout_ms));
    blv_uart_pending_type(host.data(), uint32_t(host.size()));
    const int result = blv_uart_xfer_testing::finish();
    return {blv_uart_pending_text(), result};
}

// Runs a test body on a fresh chip. A failed ASSERT in the body returns from the body only, so the
// NAND check and the clean-up after it still run. The clean-up drops state kept outside the
// fixture, which would otherwise reach the next test.
template <typename F>
void with_chip(F body) {
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &f) {
        ASSERT_TRUE(efs_task_testing::start());
        efs_mkdir("/belvra_cfg", 0755);
        // "llos" is stored in this directory, and the receiver creates the file but not the
        // directory.
        efs_mkdir("/belvra_fw", 0755);
        blv_uart_pending_forget();
        ASSERT_EQ(fw_env_init(), 0);
        body(f);
        EXPECT_EQ(f.nand->reprograms(), 0u);
        fw_env_testing_forget();
        blv_board_testing_reboot();
        ftl_testing::forget();
        blv_uart_pending_forget();
    });
}

// A missing file gives the text "(none)", which lets a test tell it from an empty one.
Bytes file(const char *path) {
    efs_stat_info st{};
    if (efs_stat(path, &st) != 0) return "(none)";
    Bytes s(st.st_size, '\0');
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    for (size_t at = 0; at < s.size();) {   // a read returns at most 32 KiB
        const int32_t n = efs_read(fd, s.data() + at, uint32_t(s.size() - at));
        // An error or an early end stops the loop; the result keeps its full size, with zeros
        // where nothing was read.
        if (n <= 0) break;
        at += size_t(n);
    }
    efs_close(fd);
    return s;
}

// Reads the first n bytes only, so what lies beyond the image in the partition is not compared.
Bytes partition(const char *name, size_t n) {
    FFILE *f = ffopen(name, "r");
    EXPECT_NE(f, nullptr);
    Bytes out(n, '\0');
    EXPECT_EQ(ffread(out.data(), 1, n, f), n);
    ffclose(f);
    return out;
}

// -1 means the variable was never set, as distinct from a recorded 0.
int env_size() { return fw_getenv_int("uart_receive_file_size", -1); }

// 100,000 bytes are 24 pieces of 4,096 and a last one of 1,696, so both full and partial pieces
// are covered. The five "OK"s answer the greeting, size, name length, name and data.
TEST(BlvUartXfer, AFileOfAHundredThousandBytesArrivesWhole) {
    with_chip([](fs_device_testing::Fixture &) {
        const Bytes data = pattern(100000, 1);
        const auto [answers, result] = transfer(header(uint32_t(data.size()), "image.bin") + data);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(answers, "OKOKOKOKOK");
        EXPECT_TRUE(file("/image.bin") == data);
        EXPECT_EQ(env_size(), 100000);
        EXPECT_EQ(blv_uart_rx_available(), 0u);
    });
}

TEST(BlvUartXfer, AppsGoesToTheInactiveSlotAndLlosToItsFile) {
    with_chip([](fs_device_testing::Fixture &) {
        const Bytes data = pattern(70000, 2);
        auto r = transfer(header(uint32_t(data.size()), "apps") + data);
        EXPECT_EQ(r.second, 0) << r.first;
        EXPECT_TRUE(partition("apps_1", data.size()) == data) << "booted from set 0: the other slot";
        // The partition's record holds the length of the image, not the partition's size.
        EXPECT_EQ(blv_ftl_partition_record_get("apps_1"), 70000);
        r = transfer(header(5, "llos") + "LLOS!");
        EXPECT_EQ(r.second, 0);
        EXPECT_EQ(file("/belvra_fw/llos"), "LLOS!");
    });
}

TEST(BlvUartXfer, AJointImageFillsTheInactiveModemSlots) {
    with_chip([](fs_device_testing::Fixture &) {
        const Bytes modem = pattern(9000, 3), paging = pattern(3000, 4);
        // The entries' order is the order of the data after the header: 9,000 bytes of type 2,
        // then 3,000 of type 15. Header and images add up to 14,048, which must equal the size
        // announced.
        const Bytes h = joint_header(1, {{2, 9000}, {15, 3000}});
        const auto r = transfer(header(uint32_t(h.size() + 12000), "modem") + h + modem + paging);
        EXPECT_EQ(r.second, 0) << r.first;
        EXPECT_EQ(r.first, "OKOKOKOKOK");
        EXPECT_TRUE(partition("zvdsp_1", modem.size()) == modem);
        EXPECT_TRUE(partition("zvdsp_paging_1", paging.size()) == paging);
        // The joint header counts as received although it is not stored in a partition.
        EXPECT_EQ(env_size(), int(h.size() + 12000));
    });
}

TEST(BlvUartXfer, AShortTransferAnswersSMAndRecordsWhatArrived) {
    with_chip([](fs_device_testing::Fixture &) {
        // One byte less than announced. The receiver asks for 1,000 bytes at once, times out, then
        // takes the 999 waiting in the ring, writes them and answers "SM".
        const Bytes data = pattern(999, 5);
        const uint32_t before = tx_time_get();
        const auto r = transfer(header(1000, "short.bin") + data, 1000);
        EXPECT_EQ(r.second, -1);
        EXPECT_EQ(r.first, "OKOKOKOKSM");
        EXPECT_EQ(env_size(), 999);
        // 100 ticks of 10 ms are the 1,000 ms time-out.
        EXPECT_GE(tx_time_get() - before, 100u) << "it waited out the time-out";
        EXPECT_TRUE(file("/short.bin") == data);
    });
}

TEST(BlvUartXfer, RefusedHeadersAnswerSMAndWriteNothing) {
    struct Case {
        const char *what;
        Bytes host;
        const char *answers;
    };
    // Apart from "no images", these headers each have one entry or more, and no image bytes are
    // sent after them: the refusal has to come from the header alone.
    const Bytes v2 = joint_header(2, {{2, 10}});
    const Bytes v1_bad_type = joint_header(1, {{7, 10}});
    const Bytes v1_no_images = joint_header(1, {});
    // The size sent with this header is 2,048 + 17, the true sum, so the sum is not what is wrong;
    // the count is checked before the entries and 17 is over the limit of 16.
    const Bytes v1_seventeen = joint_header(1, std::vector<std::pair<uint32_t, uint32_t>>(17, {2, 1}));
    const Bytes v1_twice = joint_header(1, {{2, 5}, {2, 5}});
    const Bytes v1_sum = joint_header(1, {{2, 10}});
    // 0xFFFFF800 plus the header's 2,048 is exactly 2^32, which would be 0 in 32 bits; the
    // receiver adds the lengths in 64 bits.
    const Bytes v1_huge = joint_header(1, {{2, 0xFFFFF800u}});
    Bytes bad_magic = joint_header(1, {{2, 10}});
    // Byte 14 is the first of the two zero bytes after the text, so this shows that all 16 bytes
    // are compared.
    bad_magic[14] = 'x';
    // The number of "OK"s tells which step refused: none for the greeting, two for the name
    // length, three for the name or its room, four for the joint header.
    const Case cases[] = {
        {"greeting", "Connecteb", "SM"},
        {"name length 0", "Connected" + be32(1) + Bytes(1, '\0'), "OKOKSM"},
        {"name past its field", "Connected" + be32(1) + Bytes(1, char(65)) + Bytes(65, 'a'), "OKOKSM"},
        {"slash", header(1, "a/b") + "x", "OKOKOKSM"},
        {"absolute", header(1, "/belvra_cfg/x") + "x", "OKOKOKSM"},
        {"dot dot", header(1, "..") + "x", "OKOKOKSM"},
        {"nul in name", header(1, Bytes("ab\0c", 4)) + "x", "OKOKOKSM"},
        {"past the partition", header(0xFFFFFFFFu, "app1"), "OKOKOKSM"},
        {"past the free space", header(0x7FFFFFFFu, "big.bin"), "OKOKOKSM"},
        {"modem shorter than its header", header(100, "modem"), "OKOKOKSM"},
        {"version 2", header(uint32_t(v2.size() + 10), "modem") + v2, "OKOKOKOKSM"},
        {"bad magic", header(uint32_t(bad_magic.size() + 10), "modem") + bad_magic, "OKOKOKOKSM"},
        {"image type", header(uint32_t(v1_bad_type.size() + 10), "modem") + v1_bad_type, "OKOKOKOKSM"},
        {"no images", header(uint32_t(v1_no_images.size()), "modem") + v1_no_images, "OKOKOKOKSM"},
        {"seventeen images", header(uint32_t(v1_seventeen.size() + 17), "modem") + v1_seventeen, "OKOKOKOKSM"},
        {"one slot twice", header(uint32_t(v1_twice.size() + 10), "modem") + v1_twice, "OKOKOKOKSM"},
        {"lengths not the size", header(uint32_t(v1_sum.size() + 11), "modem") + v1_sum, "OKOKOKOKSM"},
        {"wrapping length", header(uint32_t(v1_huge.size()), "modem") + v1_huge, "OKOKOKOKSM"},
    };
    with_chip([&](fs_device_testing::Fixture &f) {
        // Taken once before all cases, so a write made by any of them shows in the comparison at
        // the end.
        const uint32_t programs = f.nand->programs();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            const auto r = transfer(c.host, 200);
            EXPECT_EQ(r.second, -1);
            EXPECT_EQ(r.first, c.answers);
            // The receiver resets the variable only when it is not already 0, and an unset one
            // reads as 0 there, so it stays unset.
            EXPECT_EQ(env_size(), -1) << "nothing received";
        }
        EXPECT_EQ(file("/a"), "(none)");
        // The name is allowed, but the room is checked before the file is opened, so not even an
        // empty file appears.
        EXPECT_EQ(file("/big.bin"), "(none)");
        EXPECT_EQ(f.nand->programs(), programs) << "no partition written";
    });
}

// A refused name after a transfer that arrived: the size recorded is what
// the refused one received (nothing), not the earlier transfer's.
TEST(BlvUartXfer, ARefusedNameAfterATransferRecordsNothingReceived) {
    with_chip([](fs_device_testing::Fixture &) {
        const Bytes data = pattern(5000, 6);
        auto r = transfer(header(uint32_t(data.size()), "first.bin") + data);
        ASSERT_EQ(r.second, 0) << r.first;
        ASSERT_EQ(env_size(), 5000);
        r = transfer(header(10, "a/b") + "0123456789", 200);
        EXPECT_EQ(r.second, -1);
        EXPECT_EQ(r.first, "OKOKOKSM");
        // 0 and not -1: the earlier transfer had set the variable to 5,000, and the new greeting
        // reset it before the name was refused.
        EXPECT_EQ(env_size(), 0);
    });
}

// Needs no chip, as the check reads only the header's memory. It does not look at the image count,
// so a header without images passes here and is refused later by the transfer.
TEST(BlvUartXfer, TheJointHeaderCheckWantsTheMagicAndVersionOne) {
    EXPECT_EQ(blv_uart_joint_header_check(reinterpret_cast<const uint8_t *>(joint_header(1, {}).data())), 0);
    EXPECT_EQ(blv_uart_joint_header_check(reinterpret_cast<const uint8_t *>(joint_header(2, {}).data())), -1);
    EXPECT_EQ(blv_uart_joint_header_check(nullptr), -1);
}

}  // namespace
