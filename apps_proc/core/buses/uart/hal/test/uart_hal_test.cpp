// The register layer: each operation's encoding, checked on a register file
// that records every write, and the FIFO reads and writes on the chip's
// UART controller.
#include "uart_hal.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "hw_io.h"
#include "sim_chip.h"
#include "sim_clk.h"
#include "sim_hw_model.h"
#include "sim_uart.h"
#include "zv_kernel_test.h"

namespace {

// A register block that keeps what is written and logs each write.
struct Recorder : SimDevice {
    std::map<uint32_t, uint32_t> regs;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    uint32_t read32(uint32_t off) override { return regs.count(off) ? regs[off] : 0; }
    void write32(uint32_t off, uint32_t v) override {
        regs[off] = v;
        writes.emplace_back(off, v);
    }
};

constexpr uint32_t kBase = 0x05000000u;   // nothing of the chip is there

template <typename F>
void with_recorder(F body) {
    zv_test::run_in_kernel([&] {
        Recorder rec;
        ASSERT_EQ(sim_hw_map_device(kBase, 0x1000, &rec), 0);
        uart_hal_handle h;
        uart_hal_init(&h, kBase, 0x078B0000u);
        body(h, rec);
        sim_hw_unmap_device(&rec);
    });
}

TEST(UartHal, DivisorWithoutACodeSetsErrorOneAndLeavesCsr) {
    with_recorder([](uart_hal_handle &h, Recorder &rec) {
        h.ops->set_divisor(&h, 24576);
        EXPECT_EQ(rec.regs[UART_REG_CSR], 0x00u);
        h.ops->set_divisor(&h, 16);
        EXPECT_EQ(rec.regs[UART_REG_CSR], 0xFFu);
        EXPECT_EQ(h.last_error, UART_HAL_OK);
        rec.writes.clear();
        h.ops->set_divisor(&h, 40);
        EXPECT_EQ(h.last_error, UART_HAL_BAD_DIVISOR);
        EXPECT_TRUE(rec.writes.empty());
        EXPECT_EQ(rec.regs[UART_REG_CSR], 0xFFu);
        // Every divisor of the table and its code.
        const std::pair<uint32_t, uint32_t> table[] = {
            {32, 0xEE},   {48, 0xDD},   {64, 0xCC},   {96, 0xBB},    {128, 0xAA}, {192, 0x99},
            {256, 0x88},  {384, 0x77},  {512, 0x66},  {768, 0x55},   {1536, 0x44}, {3072, 0x33},
            {6144, 0x22}, {12288, 0x11},
        };
        for (auto [div, code] : table) {
            h.ops->set_divisor(&h, div);
            EXPECT_EQ(rec.regs[UART_REG_CSR], code) << div;
        }
    });
}

TEST(UartHal, WatermarksAndLevelsMustBeValidMultiples) {
    with_recorder([](uart_hal_handle &h, Recorder &rec) {
        for (uint32_t bad : {0u, 6u}) {
            h.last_error = UART_HAL_OK;
            rec.writes.clear();
            h.ops->set_rx_watermark(&h, bad);
            EXPECT_EQ(h.last_error, UART_HAL_BAD_MULTIPLE) << bad;
            EXPECT_TRUE(rec.writes.empty()) << bad;
        }
        h.last_error = UART_HAL_OK;
        h.ops->set_rx_watermark(&h, 64);
        EXPECT_EQ(rec.regs[UART_REG_RFWR], 15u);
        h.ops->set_tx_watermark(&h, 16);
        EXPECT_EQ(rec.regs[UART_REG_TFWR], 4u);
        h.ops->set_tx_watermark(&h, 0);
        EXPECT_EQ(rec.regs[UART_REG_TFWR], 0u);
        h.ops->set_watermarks(&h, 16);
        EXPECT_EQ(rec.regs[UART_REG_RFWR], 4u);
        h.ops->set_rx_fifo_base(&h, 256);
        EXPECT_EQ(rec.regs[UART_REG_BADR], 64u);
        EXPECT_EQ(h.last_error, UART_HAL_OK);
        h.ops->set_rx_fifo_base(&h, 40);
        EXPECT_EQ(h.last_error, UART_HAL_BAD_MULTIPLE);
        EXPECT_EQ(rec.regs[UART_REG_BADR], 64u);
        // Ready-line level 508 bytes: 126 as 62 in bits 5..0 and 1 from bit 8,
        // beside the flow-control bits.
        rec.regs[UART_REG_MR1] = 0xC0;
        h.ops->set_rfr_level(&h, 508);
        EXPECT_EQ(rec.regs[UART_REG_MR1], 0xC0u | 62u | 1u << 8);
        // Stale time-out 32 character times: bits 4..0 0, 1 from bit 7; bits
        // 6..5 kept.
        rec.regs[UART_REG_IPR] = 0x60;
        h.ops->set_stale_timeout(&h, 32);
        EXPECT_EQ(rec.regs[UART_REG_IPR], 0x60u | 0x80u);
        h.ops->set_stale_timeout(&h, 0x47);
        EXPECT_EQ(rec.regs[UART_REG_IPR], 0x60u | 0x07u | 0x2u << 7);
    });
}

TEST(UartHal, InterruptMaskIsWrittenOnlyWhenItChanges) {
    with_recorder([](uart_hal_handle &h, Recorder &rec) {
        h.ops->int_enable(&h, UART_INT_RXSTALE | 0x40000u);   // bits above 16 dropped
        EXPECT_EQ(rec.regs[UART_REG_IMR], UART_INT_RXSTALE);
        rec.writes.clear();
        h.ops->int_enable(&h, UART_INT_RXSTALE);
        h.ops->int_disable(&h, UART_INT_TXLEV);
        EXPECT_TRUE(rec.writes.empty());
        h.ops->int_disable(&h, UART_INT_RXSTALE);
        EXPECT_EQ(rec.writes.size(), 1u);
        EXPECT_EQ(rec.regs[UART_REG_IMR], 0u);
    });
}

TEST(UartHal, FormatLoopbackAndFlowBitsLandInTheirFields) {
    with_recorder([](uart_hal_handle &h, Recorder &rec) {
        rec.regs[UART_REG_MR2] = 0x100;
        h.ops->set_char_format(&h, 8, 2, 1);   // eight data bits, one stop bit, no parity
        EXPECT_EQ(rec.regs[UART_REG_MR2], 0x100u | 0x34u);
        h.ops->set_char_format(&h, 1, 8, 4);   // five data bits, two stop bits, even
        EXPECT_EQ(rec.regs[UART_REG_MR2], 0x100u | 0x0Eu);
        h.ops->loopback(&h, 1);
        EXPECT_EQ(rec.regs[UART_REG_MR2] & 0x480u, 0x480u);
        h.ops->mr2_option(&h, 1);
        EXPECT_EQ(rec.regs[UART_REG_MR2] & 0x100u, 0u);
        h.ops->auto_rfr(&h, 1);
        h.ops->cts_control(&h, 1);
        EXPECT_EQ(rec.regs[UART_REG_MR1], 0xC0u);
        h.ops->set_rfr(&h, 1);
        EXPECT_EQ(rec.regs[UART_REG_CR], 0xD0u);
        h.ops->set_rfr(&h, 0);
        EXPECT_EQ(rec.regs[UART_REG_CR], 0xE0u);
        h.ops->rx_dma_enable(&h, 1);
        h.ops->tx_dma_enable(&h, 1);
        h.ops->dmen_bit5(&h, 1);
        EXPECT_EQ(rec.regs[UART_REG_DMEN], 0x2Cu);
        uint32_t rx = 0, tx = 0;
        h.ops->fifo_phys(&h, &rx, &tx);
        EXPECT_EQ(rx, 0x078B0140u);
        EXPECT_EQ(tx, 0x078B0100u);
    });
}

TEST(UartHal, SnapshotReadsTwentySevenRegistersInItsOrder) {
    with_recorder([](uart_hal_handle &h, Recorder &rec) {
        const uint32_t order[] = {0x00, 0x04, 0xA4, 0xAC, 0xB4, 0x18, 0x1C, 0x20, 0x24,
                                  0x34, 0xBC, 0x3C, 0x40, 0x44, 0x4C, 0x50, 0x80, 0xA0,
                                  0xB0, 0xB8, 0xC4, 0xC8, 0xCC, 0xD0, 0xD4, 0xD8, 0xDC};
        for (uint32_t off : order) rec.regs[off] = 0x1000u + off;
        uart_hal_regs r{};
        h.ops->snapshot(&h, &r);
        const auto *w = reinterpret_cast<const uint32_t *>(&r);
        for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(w[i], 0x1000u + order[i]) << i;
        // Sizes from the FIFO memory and the base.
        rec.regs[UART_REG_GEN] = 0x8;
        rec.regs[UART_REG_BADR] = 0x40;
        EXPECT_EQ(h.ops->tx_fifo_size(&h), 256u);
        EXPECT_EQ(h.ops->rx_fifo_size(&h), 768u);
    });
}

// The main UART's controller, clocked at 1,000,000 bit/s, with its ready
// line up and the host's bytes in its receive FIFO.
constexpr uint32_t kMain = 1;

void fill_receive_fifo(uart_hal_handle &h, const uint8_t *bytes, size_t n) {
    out_dword(SIM_CLK_UART_CORE(kMain) + SIM_CLK_FREQUENCY, 16000000);
    out_dword(SIM_CLK_UART_CORE(kMain) + SIM_CLK_CONTROL, SIM_CLK_ENABLE);
    h.ops->set_divisor(&h, 16);
    h.ops->rx_enable(&h, 1);
    h.ops->set_rfr(&h, 1);
    ASSERT_EQ(sim_uart_host_send(kMain, bytes, n), n);
    sim_clock_consume(SIM_TIMER_FREQ / 100);   // 10 ms
}

TEST(UartHal, FifoReadTakesWholeWordsThenThePartOfOneMoreTheLengthAsksFor) {
    zv_test::run_in_kernel([] {
        ASSERT_EQ(sim_chip_init(nullptr), 0);
        uart_hal_handle h;
        uart_hal_init(&h, SIM_UART_BASE(kMain), SIM_UART_BASE(kMain));
        uint8_t bytes[20];
        for (uint8_t i = 0; i < 20; ++i) bytes[i] = uint8_t(0x40 + i);
        fill_receive_fifo(h, bytes, sizeof bytes);   // five words
        uint8_t buf[16] = {};
        // 10 bytes with 5 words there: 8 from two words, 2 from a third.
        EXPECT_EQ(h.ops->read_fifo(&h, buf + 1, 10), 10u);   // unaligned
        EXPECT_EQ(std::vector<uint8_t>(buf + 1, buf + 11), std::vector<uint8_t>(bytes, bytes + 10));
        EXPECT_EQ(buf[11], 0u);
        // The third word's last two bytes are gone: two words remain.
        EXPECT_EQ(in_dword(SIM_UART_BASE(kMain) + UART_REG_RXFS), 2u);
        // 10 bytes with exactly 2 words there: 8 bytes.
        EXPECT_EQ(h.ops->read_fifo(&h, buf, 10), 8u);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), std::vector<uint8_t>(bytes + 12, bytes + 20));
        EXPECT_EQ(h.ops->read_fifo(&h, buf, 10), 0u);
    });
}

TEST(UartHal, FifoWritePacksTheTailIntoOneWordAndStopsAtTheBase) {
    zv_test::run_in_kernel([] {
        ASSERT_EQ(sim_chip_init(nullptr), 0);
        uart_hal_handle h;
        uart_hal_init(&h, SIM_UART_BASE(kMain), SIM_UART_BASE(kMain));
        h.ops->set_rx_fifo_base(&h, 16);                      // four words of transmit FIFO
        h.ops->tx_enable(&h, 0);
        const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
        h.ops->set_tx_count(&h, 5);
        EXPECT_EQ(h.ops->write_fifo(&h, bytes + 1, 5), 5u);   // a word and one byte packed
        EXPECT_EQ(in_dword(SIM_UART_BASE(kMain) + UART_REG_TXFS), 2u);
        EXPECT_EQ(h.ops->write_fifo(&h, bytes, 18), 8u);      // room for two words only
        EXPECT_EQ(in_dword(SIM_UART_BASE(kMain) + UART_REG_TXFS), 4u);
        EXPECT_EQ(h.ops->write_fifo(&h, bytes, 3), 0u);
    });
}

}  // namespace
