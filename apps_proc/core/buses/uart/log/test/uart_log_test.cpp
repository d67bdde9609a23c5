// The UART trace ring: record layout, padding, wrap-around and sequence
// numbers, checked byte by byte in the ring.
#include "uart_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dalsys_test_chip.h"
#include "uart_log_testing.h"

namespace {

uint32_t word_at(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t offset_now() {
    uint32_t off = 0;
    uart_log_ring(&off);
    return off;
}

void run(void (*body)()) {
    uart_log_forget();
    dalsys_test::run(body);
    uart_log_forget();
}

TEST(UartLog, DataRecordOfFiveBytesWithTwoArgumentsTakes36BytesEndingInThreeFFs) {
    run([] {
        const uint32_t start = offset_now() == UART_LOG_SIZE ? 0 : offset_now();
        uart_log_record *r = uart_log_data_2(UART_LOG_MDD, 1234, "hello", 5, 0xA1B2C3D4u, 5);
        ASSERT_NE(r, nullptr);
        const uint8_t *ring = uart_log_ring(nullptr);
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(r), ring + start);
        EXPECT_EQ(offset_now(), start + 36);
        const uint8_t *p = ring + start;
        EXPECT_EQ(word_at(p), UART_LOG_TAG_DATA);
        EXPECT_EQ(word_at(p + 4), 1u | 1234u << 16);           // module, line
        EXPECT_EQ(p[17], 2u);                                  // arguments
        EXPECT_EQ(uint32_t(p[18] | p[19] << 8), 5u);           // data length
        EXPECT_EQ(word_at(p + 20), 0xA1B2C3D4u);
        EXPECT_EQ(word_at(p + 24), 5u);
        EXPECT_EQ(std::memcmp(p + 28, "hello", 5), 0);
        EXPECT_EQ(p[33], 0xFF);
        EXPECT_EQ(p[34], 0xFF);
        EXPECT_EQ(p[35], 0xFF);
        // A text record: the text without its terminator, tagged as text.
        r = uart_log_str_1(UART_LOG_ZVAPI, 7, "abcd", 9);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->tag, UART_LOG_TAG_TEXT);
        EXPECT_EQ(r->data_length, 4u);
        EXPECT_EQ(offset_now(), start + 36 + 28);
        // An argument record of three words.
        r = uart_log_3(UART_LOG_MDD_IOCTL, 8, 1, 2, 3);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->data_length, 0u);
        EXPECT_EQ(r->args, 3u);
        EXPECT_EQ(offset_now(), start + 36 + 28 + 32);
    });
}

TEST(UartLog, RecordThatDoesNotFitWrapsToTheStartLeavingTheTailAsItWas) {
    run([] {
        // Fill up to 10 bytes before the end with 20-byte records, then
        // a 12-byte-data record of 32 bytes to reach 4086.
        ASSERT_NE(uart_log_0(UART_LOG_MDD, 1), nullptr);
        while (offset_now() + 20 <= UART_LOG_SIZE - 30) uart_log_0(UART_LOG_MDD, 2);
        ASSERT_NE(uart_log_1(UART_LOG_MDD, 3, 0), nullptr);
        while (offset_now() < UART_LOG_SIZE - 12) uart_log_0(UART_LOG_MDD, 4);
        ASSERT_EQ(offset_now(), UART_LOG_SIZE - 12);
        // 12 bytes left: a 20-byte record does not fit.
        const uint8_t *ring = uart_log_ring(nullptr);
        std::vector<uint8_t> tail(ring + UART_LOG_SIZE - 12, ring + UART_LOG_SIZE);
        uart_log_record *r = uart_log_0(UART_LOG_MDD, 5);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(r), ring);
        EXPECT_EQ(offset_now(), 20u);
        EXPECT_EQ(std::vector<uint8_t>(ring + UART_LOG_SIZE - 12, ring + UART_LOG_SIZE), tail);
        // A record larger than the ring is not written.
        static uint8_t big[UART_LOG_SIZE];
        EXPECT_EQ(uart_log_data_0(UART_LOG_MDD, 6, big, sizeof big), nullptr);
        EXPECT_EQ(offset_now(), 20u);
    });
}

TEST(UartLog, RecordsWithOneTimeStampCountUpAndANewTimeStampStartsAtZero) {
    run([] {
        uart_log_record *a = uart_log_0(UART_LOG_MDD, 1);
        uart_log_record *b = uart_log_0(UART_LOG_MDD, 2);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->time_lo, b->time_lo);
        EXPECT_EQ(b->sequence, a->sequence + 1);
        sim_clock_consume(192);   // 10 us later
        uart_log_record *c = uart_log_0(UART_LOG_MDD, 3);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->sequence, 0u);
        EXPECT_EQ(uint64_t(c->time_hi) << 32 | c->time_lo,
                  (uint64_t(a->time_hi) << 32 | a->time_lo) + 192);
    });
}

}  // namespace
