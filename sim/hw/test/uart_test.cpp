// The UART controller model on its own: characters at the programmed rate
// and format, the FIFOs and their encodings, the stale event, the ready line
// with and without flow control, the host's CTS and break, a host that stops
// reading, a receiver woken by the first character, and the FIFO windows
// served by the serial BAM's pipes.
#include "hw_io.h"
#include "sim_bam.h"
#include "sim_chip.h"
#include "sim_clk.h"
#include "sim_tlmm.h"
#include "sim_uart.h"

#include "irq_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr uint32_t kMain = 1;      // the line with flow control, pin 1
constexpr uint32_t kConsole = 2;   // no flow control, pin 21
constexpr uint64_t kMs = SIM_TIMER_FREQ / 1000;

uint32_t uart_reg(uint32_t n, uint32_t off) { return in_dword(SIM_UART_BASE(n) + off); }
void set(uint32_t n, uint32_t off, uint32_t v) { out_dword(SIM_UART_BASE(n) + off, v); }

// The host at a line's end: keeps what it is sent, takes at most `limit`.
struct Peer : sim_uart::Host {
    std::string got;
    size_t limit = SIZE_MAX;
    int changes = 0;
    size_t take(const uint8_t *data, size_t length) override {
        const size_t n = std::min(length, limit - std::min(limit, got.size()));
        got.append(reinterpret_cast<const char *>(data), n);
        return n;
    }
    void changed() override { ++changes; }
};

// Core clock at hz, CSR code, 8N1, both directions on.
void start_line(uint32_t n, uint32_t hz, uint32_t csr) {
    out_dword(SIM_CLK_UART_CORE(n) + SIM_CLK_FREQUENCY, hz);
    out_dword(SIM_CLK_UART_CORE(n) + SIM_CLK_CONTROL, SIM_CLK_ENABLE);
    set(n, SIM_UART_CSR, csr);
    set(n, SIM_UART_MR2, 0x34);
    set(n, SIM_UART_CR, 0x5);
}

// Time passes as if the processor were busy: alarms on the way fire.
void wait_ms(uint64_t ms) { sim_clock_consume(ms * kMs); }
void until_tx_empty(uint32_t n) {
    while ((uart_reg(n, SIM_UART_SR) & SIM_UART_SR_TXEMT) == 0) sim_clock_consume(kMs / 100);
}

// Words of a TXFS / RXFS value.
uint32_t words(uint32_t fs) { return (fs & 0x7Fu) + (fs >> 14) * 128; }

TEST(UartModel, TransmitsAtTheProgrammedRateAndSetsTransmitReadyOnceAllCharactersAreIn) {
    irqtest::run([] {
        irqtest::setup_chip();
        Peer peer;
        sim_uart::attach(kMain, &peer);
        start_line(kMain, 7372800, 0xCC);   // 7.3728 MHz / 64 = 115,200 bit/s
        set(kMain, SIM_UART_NCFT, 10);
        const uint64_t t0 = sim_clock_now();
        set(kMain, SIM_UART_TF, 0x33323130);
        set(kMain, SIM_UART_TF, 0x37363534);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_TX_READY, 0u);
        set(kMain, SIM_UART_TF, 0xAAAA3938);   // two characters of this word are the transfer's
        EXPECT_NE(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_TX_READY, 0u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_SR) & SIM_UART_SR_TXEMT, 0u);
        // Ten characters of ten bits at 115,200 bit/s: 868 us.
        until_tx_empty(kMain);
        const uint64_t took = sim_clock_now() - t0;
        EXPECT_EQ(peer.got, "0123456789");
        EXPECT_GE(took, 868 * kMs / 1000);
        EXPECT_LT(took, 868 * kMs / 1000 + kMs / 50);
        set(kMain, SIM_UART_CR, 0x300);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_TX_READY, 0u);
        sim_uart_line_state st{};
        ASSERT_EQ(sim_uart_get_state(kMain, &st), 0);
        EXPECT_EQ(st.rate, 115200u);
        EXPECT_EQ(st.data_bits, 8u);
        EXPECT_EQ(st.parity, 'N');
        EXPECT_EQ(st.stop_16ths, 16u);
        EXPECT_EQ(st.tx_chars, 10u);
        sim_uart::attach(kMain, nullptr);
    });
}

TEST(UartModel, CharacterFormatSetsTheCharacterTime) {
    irqtest::run([] {
        irqtest::setup_chip();
        Peer peer;
        sim_uart::attach(kMain, &peer);
        // 1,000 characters at 9,600 bit/s: 8N1 is 10 bits each (1.0417 s);
        // 8E2 is 12 bits (1.25 s).
        for (auto [mr2, expect_ms] : {std::pair<uint32_t, uint64_t>{0x34, 1042}, {0x3E, 1250}}) {
            start_line(kMain, 7372800, 0x55);   // / 768
            set(kMain, SIM_UART_MR2, mr2);
            set(kMain, SIM_UART_BADR, 0x100);     // the whole memory for transmit
            peer.got.clear();
            set(kMain, SIM_UART_NCFT, 1000);
            const uint64_t t0 = sim_clock_now();
            for (int i = 0; i < 250; ++i) set(kMain, SIM_UART_TF, 0x41414141);
            until_tx_empty(kMain);
            const uint64_t ms = (sim_clock_now() - t0) / kMs;
            EXPECT_EQ(peer.got.size(), 1000u);
            EXPECT_GE(ms + 1, expect_ms) << std::hex << mr2;
            EXPECT_LE(ms, expect_ms) << std::hex << mr2;
        }
        sim_uart::attach(kMain, nullptr);
    });
}

TEST(UartModel, StaleEventLatchesTheCountAndPushesThePartialWord) {
    irqtest::run([] {
        irqtest::setup_chip();
        start_line(kMain, 7372800, 0xCC);
        set(kMain, SIM_UART_IPR, 1u << 7);   // 32 character times: 32 >> 5 from bit 7
        // The host may send: this line's host waits for the ready line.
        EXPECT_EQ(sim_uart_host_room(kMain), 0u);
        set(kMain, SIM_UART_CR, 0xD0);
        set(kMain, SIM_UART_DMRX, 2048);
        set(kMain, SIM_UART_CR, 0x500);
        const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o', '!'};
        ASSERT_EQ(sim_uart_host_send(kMain, hello, sizeof hello), sizeof hello);
        wait_ms(1);
        // Mid-way: one whole word is in the FIFO, the rest is being packed.
        EXPECT_EQ(words(uart_reg(kMain, SIM_UART_RXFS)), 1u);
        EXPECT_NE(uart_reg(kMain, SIM_UART_DMRX), 0u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_RXSTALE, 0u);
        // 6 characters and 32 idle character times: 3.3 ms.
        wait_ms(4);
        EXPECT_NE(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_RXSTALE, 0u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_SNAP), 6u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_DMRX), 0u);   // the transfer ended
        EXPECT_EQ(words(uart_reg(kMain, SIM_UART_RXFS)), 2u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_RF), 0x6C6C6568u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_RF) & 0xFFFFu, 0x216Fu);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_SR) & SIM_UART_SR_RXRDY, 0u);
        set(kMain, SIM_UART_CR, 0x80);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_RXSTALE, 0u);
    });
}

// A host that has more to send but runs late: the line is not idle, so no
// stale event cuts the transfer; once the rest comes and the host has no
// more, the stale event ends the transfer with all of it.
TEST(UartModel, NoStaleEventWhileTheHostStillHoldsCharacters) {
    struct LatePeer : Peer {
        bool more = true;
        bool holds() override { return more; }
    };
    irqtest::run([] {
        irqtest::setup_chip();
        LatePeer peer;
        sim_uart::attach(kMain, &peer);
        start_line(kMain, 7372800, 0xCC);
        set(kMain, SIM_UART_IPR, 1u << 7);
        set(kMain, SIM_UART_CR, 0xD0);
        set(kMain, SIM_UART_DMRX, 2048);
        set(kMain, SIM_UART_CR, 0x500);
        const uint8_t first[] = {'a', 'b', 'c', 'd', 'e', 'f'};
        ASSERT_EQ(sim_uart_host_send(kMain, first, sizeof first), sizeof first);
        wait_ms(20);   // far past 32 idle character times
        EXPECT_EQ(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_RXSTALE, 0u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_DMRX), 6u);   // the transfer goes on
        const uint8_t rest[] = {'g', 'h'};
        ASSERT_EQ(sim_uart_host_send(kMain, rest, sizeof rest), sizeof rest);
        peer.more = false;
        wait_ms(5);
        EXPECT_NE(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_RXSTALE, 0u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_SNAP), 8u);
        sim_uart::attach(kMain, nullptr);
    });
}

TEST(UartModel, ATransferEndsAtItsLengthAndTheCharactersAfterItStartTheNext) {
    irqtest::run([] {
        irqtest::setup_chip();
        start_line(kMain, 7372800, 0xCC);
        set(kMain, SIM_UART_IPR, 1u << 7);
        set(kMain, SIM_UART_CR, 0xD0);
        set(kMain, SIM_UART_DMRX, 8);
        set(kMain, SIM_UART_CR, 0x500);
        const uint8_t ten[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
        ASSERT_EQ(sim_uart_host_send(kMain, ten, sizeof ten), sizeof ten);
        wait_ms(5);
        // The transfer ended with its eighth character: no stale event for
        // it; the last two wait, packed, for the next transfer.
        EXPECT_EQ(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_RXSTALE, 0u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_DMRX), 0u);
        EXPECT_EQ(words(uart_reg(kMain, SIM_UART_RXFS)), 2u);
        set(kMain, SIM_UART_DMRX, 2048);
        // It counts what the receiver holds, and the line's idle time from
        // its start.
        EXPECT_EQ(uart_reg(kMain, SIM_UART_DMRX), 10u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_RXSTALE, 0u);
        wait_ms(5);
        EXPECT_NE(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_RXSTALE, 0u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_SNAP), 10u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_RF), 0x33323130u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_RF), 0x37363534u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_RF) & 0xFFFFu, 0x3938u);
    });
}

TEST(UartModel, FifoStatesCountWordsInTwoFieldsAndSizesFollowTheBase) {
    irqtest::run([] {
        irqtest::setup_chip();
        EXPECT_EQ(uart_reg(kMain, SIM_UART_GEN) & 0xFu, 8u);   // 256 words of FIFO memory
        set(kMain, SIM_UART_BADR, 16);                    // transmit 16 words, receive 240
        start_line(kMain, 16000000, 0xFF);                // 1,000,000 bit/s
        set(kMain, SIM_UART_RFWR, 199);                   // level set above 199 words
        set(kMain, SIM_UART_MR1, 0);                       // ready line by command ...
        set(kMain, SIM_UART_CR, 0xD0);                     // ... up
        std::string data(800, 'x');
        size_t sent = 0;
        while (sent < data.size()) {
            sent += sim_uart_host_send(kMain, reinterpret_cast<const uint8_t *>(data.data()) + sent,
                                       data.size() - sent);
            wait_ms(1);
        }
        wait_ms(2);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_RXFS), 0x4000u | (200u - 128u));   // 200 words
        EXPECT_NE(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_RXLEV, 0u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_SR) & SIM_UART_SR_RXFULL, 0u);
        // Transmit: 16 words fit; a 17th is lost.
        set(kMain, SIM_UART_CR, 0x8);   // transmitter off: the FIFO keeps them
        for (int i = 0; i < 17; ++i) set(kMain, SIM_UART_TF, 0);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_TXFS), 16u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_SR) & SIM_UART_SR_TXRDY, 0u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_TXLEV, 0u);
        set(kMain, SIM_UART_TFWR, 16);
        EXPECT_NE(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_TXLEV, 0u);
    });
}

TEST(UartModel, AutomaticReadyLineHoldsAFlowControlledHostAndALineWithoutOverruns) {
    irqtest::run([] {
        irqtest::setup_chip();
        for (uint32_t n : {kMain, kConsole}) start_line(n, 64000000, 0xFF);   // 4,000,000 bit/s
        // Ready line automatic, down once 508 bytes (127 words) are held.
        for (uint32_t n : {kMain, kConsole}) set(n, SIM_UART_MR1, 0x80 | (126 & 0x3F) | (126 >> 6) << 8);
        std::string data(4096, 'y');
        size_t sent[3] = {};
        for (int round = 0; round < 50; ++round) {
            for (uint32_t n : {kMain, kConsole}) {
                sent[n] += sim_uart_host_send(
                    n, reinterpret_cast<const uint8_t *>(data.data()) + sent[n], data.size() - sent[n]);
            }
            wait_ms(1);
        }
        sim_uart_line_state main{}, console{};
        sim_uart_get_state(kMain, &main);
        sim_uart_get_state(kConsole, &console);
        // The flow-controlled host stopped when the ready line went down: it
        // holds the rest, nothing was lost.
        EXPECT_EQ(main.ready, 0);
        EXPECT_EQ(sim_uart_host_room(kMain), 0u);
        EXPECT_EQ(main.overruns, 0u);
        EXPECT_EQ(words(uart_reg(kMain, SIM_UART_RXFS)), 127u);
        EXPECT_LT(sent[kMain], data.size());
        EXPECT_EQ(uart_reg(kMain, SIM_UART_SR) & SIM_UART_SR_OVERRUN, 0u);
        // The console's host never heard of the ready line: the FIFO filled
        // and the characters after it were lost.
        EXPECT_EQ(sent[kConsole], data.size());
        EXPECT_EQ(words(uart_reg(kConsole, SIM_UART_RXFS)), 128u);
        EXPECT_GT(console.overruns, 0u);
        EXPECT_NE(uart_reg(kConsole, SIM_UART_SR) & SIM_UART_SR_OVERRUN, 0u);
        set(kConsole, SIM_UART_CR, 0x30);   // reset error status
        EXPECT_EQ(uart_reg(kConsole, SIM_UART_SR) & SIM_UART_SR_OVERRUN, 0u);
        // Reading words out brings the ready line back; the host goes on.
        for (int i = 0; i < 64; ++i) uart_reg(kMain, SIM_UART_RF);
        EXPECT_GT(sim_uart_host_room(kMain), 0u);
    });
}

TEST(UartModel, TransmitterWaitsForTheHostsReadyLineAndForAHostThatStoppedReading) {
    irqtest::run([] {
        irqtest::setup_chip();
        Peer peer;
        sim_uart::attach(kMain, &peer);
        start_line(kMain, 7372800, 0xCC);
        set(kMain, SIM_UART_MR1, SIM_UART_MR1_CTS_CTL);
        sim_uart_host_cts(kMain, 0);
        EXPECT_NE(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_CTS_HIGH, 0u);
        set(kMain, SIM_UART_NCFT, 8);
        set(kMain, SIM_UART_TF, 0x64636261);
        set(kMain, SIM_UART_TF, 0x68676665);
        wait_ms(5);
        EXPECT_EQ(peer.got, "");
        sim_uart_host_cts(kMain, 1);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_CTS_HIGH, 0u);
        wait_ms(5);
        EXPECT_EQ(peer.got, "abcdefgh");
        // A host that takes only three: the rest waits on the line.
        peer.got.clear();
        peer.limit = 3;
        set(kMain, SIM_UART_NCFT, 8);
        set(kMain, SIM_UART_TF, 0x64636261);
        set(kMain, SIM_UART_TF, 0x68676665);
        wait_ms(20);
        EXPECT_EQ(peer.got, "abc");
        EXPECT_EQ(uart_reg(kMain, SIM_UART_SR) & SIM_UART_SR_TXEMT, 0u);
        peer.limit = SIZE_MAX;
        sim_uart::output_ready(kMain);
        wait_ms(5);
        EXPECT_EQ(peer.got, "abcdefgh");
        EXPECT_NE(uart_reg(kMain, SIM_UART_SR) & SIM_UART_SR_TXEMT, 0u);
        sim_uart::attach(kMain, nullptr);
    });
}

TEST(UartModel, HostBreakShowsInStatusInterruptsAndTheReceivePin) {
    irqtest::run([] {
        irqtest::setup_chip();
        sim_tlmm_pin pin{};
        ASSERT_EQ(sim_tlmm_get_pin(21, &pin), 0);
        EXPECT_EQ(pin.level, 1);   // the idle line
        set(kConsole, SIM_UART_IMR, SIM_UART_INT_BREAK_START);
        sim_uart_host_break(kConsole, 1);
        EXPECT_NE(uart_reg(kConsole, SIM_UART_SR) & SIM_UART_SR_RX_BREAK, 0u);
        EXPECT_EQ(uart_reg(kConsole, SIM_UART_ISR) & 0x600u, 0x600u);
        EXPECT_EQ(uart_reg(kConsole, SIM_UART_MISR), SIM_UART_INT_BREAK_START);
        ASSERT_EQ(sim_tlmm_get_pin(21, &pin), 0);
        EXPECT_EQ(pin.level, 0);
        set(kConsole, SIM_UART_CR, 0x820);   // break-start status reset
        set(kConsole, SIM_UART_CR, 0x40);    // break-change reset
        EXPECT_EQ(uart_reg(kConsole, SIM_UART_ISR) & 0x600u, 0u);
        sim_uart_host_break(kConsole, 0);
        EXPECT_EQ(uart_reg(kConsole, SIM_UART_SR) & SIM_UART_SR_RX_BREAK, 0u);
        EXPECT_EQ(uart_reg(kConsole, SIM_UART_ISR) & 0x600u, SIM_UART_INT_BREAK_CHANGE);
        ASSERT_EQ(sim_tlmm_get_pin(21, &pin), 0);
        EXPECT_EQ(pin.level, 1);
    });
}

TEST(UartModel, FirstCharacterForAnUnclockedReceiverPullsThePinAndWaits) {
    irqtest::run([] {
        irqtest::setup_chip();
        // Falling-edge detection on the main line's receive pin, status only.
        out_dword(SIM_TLMM_PIN(1) + SIM_TLMM_INTR_CFG,
                  SIM_TLMM_INTR_RAW_STATUS | 2u << SIM_TLMM_INTR_DET_SHIFT | SIM_TLMM_INTR_POL_HIGH);
        start_line(kMain, 7372800, 0xCC);
        set(kMain, SIM_UART_CR, 0xD0);                                         // ready line up
        out_dword(SIM_CLK_UART_CORE(kMain) + SIM_CLK_CONTROL, 0);              // asleep
        const uint8_t wake[] = {'a', 't'};
        ASSERT_EQ(sim_uart_host_send(kMain, wake, 2), 2u);
        EXPECT_EQ(in_dword(SIM_TLMM_PIN(1) + SIM_TLMM_INTR_STATUS), 1u);
        out_dword(SIM_TLMM_PIN(1) + SIM_TLMM_INTR_STATUS, 0);
        wait_ms(5);
        EXPECT_EQ(words(uart_reg(kMain, SIM_UART_RXFS)), 0u);
        EXPECT_EQ(in_dword(SIM_TLMM_PIN(1) + SIM_TLMM_INTR_STATUS), 0u);   // one pulse only
        // The clock comes back: the characters that waited arrive.
        set(kMain, SIM_UART_IPR, 4);
        set(kMain, SIM_UART_DMRX, 2048);
        set(kMain, SIM_UART_CR, 0x500);
        out_dword(SIM_CLK_UART_CORE(kMain) + SIM_CLK_CONTROL, SIM_CLK_ENABLE);
        wait_ms(5);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_SNAP), 2u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_RF) & 0xFFFFu, 0x7461u);
    });
}

TEST(UartModel, LoopbackSendsTheTransmitterToTheReceiver) {
    // The controller's own loopback, and the board's wire from the transmit
    // pin to the receive pin.
    for (const bool wired : {false, true}) {
        irqtest::run([wired] {
            irqtest::setup_chip();
            Peer peer;
            sim_uart::attach(kMain, &peer);
            ASSERT_EQ(sim_uart_wire_loop(kMain, wired ? 1 : 0), 0);
            start_line(kMain, 7372800, 0xCC);
            set(kMain, SIM_UART_MR2, 0x34 | (wired ? 0 : SIM_UART_MR2_LOOPBACK));
            set(kMain, SIM_UART_CR, 0xD0);
            set(kMain, SIM_UART_NCFT, 4);
            set(kMain, SIM_UART_TF, 0x44434241);
            wait_ms(2);
            EXPECT_EQ(peer.got, "") << wired;
            EXPECT_EQ(uart_reg(kMain, SIM_UART_RF), 0x44434241u) << wired;
            sim_uart_wire_loop(kMain, 0);
            sim_uart::attach(kMain, nullptr);
        });
    }
    EXPECT_EQ(sim_uart_wire_loop(SIM_UART_CONTROLLERS, 1), -1);
}

TEST(UartModel, InterruptLineFollowsTheMaskedStatus) {
    irqtest::run([] {
        irqtest::setup_chip();
        static int calls;
        calls = 0;
        irqtest::attach(SIM_UART_IRQ(kMain), [](uint32_t) {
            ++calls;
            set(kMain, SIM_UART_IMR, 0);   // as a handler masks what it saw
        });
        start_line(kMain, 7372800, 0xCC);
        set(kMain, SIM_UART_TFWR, 4);
        EXPECT_EQ(calls, 0);
        set(kMain, SIM_UART_IMR, SIM_UART_INT_TXLEV);   // the empty FIFO is at its level
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_MISR), 0u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_TXLEV, SIM_UART_INT_TXLEV);
    });
}


// The serial BAM driven through its registers, with rings and buffers in
// the chip's memory.
struct Engine {
    static constexpr uint32_t kMem = SIM_DDR_BASE + 0x01000000u;
    static constexpr uint32_t kRing = 0x80;   // 16 descriptors
    uint32_t next[32] = {};

    static uint32_t pipe_reg(uint32_t p, uint32_t r) { return SIM_BAM_SERIAL_BASE + sim_bam::kPipeBase + p * sim_bam::kPipeStride + r; }
    static uint32_t ring(uint32_t p) { return kMem + p * 0x100; }
    static uint32_t buffer(uint32_t n) { return kMem + 0x10000 + n * 0x1000; }
    static uint8_t *at(uint32_t pa) { return static_cast<uint8_t *>(sim_phys_to_virt(pa)); }

    Engine() { out_dword(SIM_BAM_SERIAL_BASE + sim_bam::kCtrl, 0x2); }
    void open(uint32_t p, bool producer) {
        out_dword(pipe_reg(p, sim_bam::kPipeDescFifo), ring(p));
        out_dword(pipe_reg(p, sim_bam::kPipeFifoSizes), kRing);
        out_dword(pipe_reg(p, sim_bam::kPipeCtrl), sim_bam::kPipeEnable | sim_bam::kPipeSystemMode |
                                                       (producer ? sim_bam::kPipeProducer : 0u));
    }
    // Queues a descriptor; returns its slot's offset in the ring.
    uint32_t queue(uint32_t p, uint32_t pa, uint32_t size, uint32_t flags) {
        const uint32_t slot = next[p];
        uint8_t *d = at(ring(p) + slot);
        const uint32_t w0 = pa, w1 = size | flags;
        std::memcpy(d, &w0, 4);
        std::memcpy(d + 4, &w1, 4);
        next[p] = (slot + 8) % kRing;
        out_dword(pipe_reg(p, sim_bam::kPipeEvent), next[p]);
        return slot;
    }
    static uint32_t processed(uint32_t p) { return in_dword(pipe_reg(p, sim_bam::kPipeSwOffset)); }
    static uint32_t word1(uint32_t p, uint32_t slot) {
        uint32_t w1 = 0;
        std::memcpy(&w1, at(ring(p) + slot + 4), 4);
        return w1;
    }
};

TEST(UartModel, TheEnginesBytesFillTheTransmitFifoAndReceiveDescriptorsEndWhereTransfersEnd) {
    irqtest::run([] {
        irqtest::setup_chip();
        Peer peer;
        sim_uart::attach(kMain, &peer);
        start_line(kMain, 7372800, 0xCC);
        set(kMain, SIM_UART_BADR, 8);          // a transmit FIFO of 32 bytes
        set(kMain, SIM_UART_IPR, 1u << 7);     // stale after 32 character times
        set(kMain, SIM_UART_CR, 0xD0);         // the host may send
        set(kMain, SIM_UART_DMEN, SIM_UART_DMEN_TX | SIM_UART_DMEN_RX);
        set(kMain, SIM_UART_RCTL, 1);
        Engine e;
        const uint32_t tx = SIM_UART_BAM_TX_PIPE(kMain), rx = SIM_UART_BAM_RX_PIPE(kMain);
        e.open(tx, false);
        e.open(rx, true);

        // 100 bytes, three times the FIFO, as the engine's transfer: they
        // leave in order; transmit-ready comes with the last of them in.
        std::string out(100, '\0');
        for (size_t i = 0; i < out.size(); ++i) out[i] = char('A' + i % 26);
        std::memcpy(Engine::at(Engine::buffer(0)), out.data(), out.size());
        set(kMain, SIM_UART_CR, 0x860);
        e.queue(tx, Engine::buffer(0), 100, sim_bam::kDescEot | sim_bam::kDescInterrupt);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_TX_READY, 0u);
        until_tx_empty(kMain);
        EXPECT_EQ(peer.got, out);
        EXPECT_EQ(Engine::processed(tx), 8u);
        EXPECT_NE(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_TX_READY, 0u);
        EXPECT_EQ(uart_reg(kMain, SIM_UART_NCFT), 0u);

        // Receive transfers of DMRX's length, each ending a descriptor early
        // at its stale event; the next starts by itself.
        set(kMain, SIM_UART_DMRX, 2048);
        set(kMain, SIM_UART_CR, 0x500);
        set(kMain, SIM_UART_CR, 0x850);
        const uint32_t d0 = e.queue(rx, Engine::buffer(1), 2048, sim_bam::kDescInterrupt);
        const uint32_t d1 = e.queue(rx, Engine::buffer(2), 2048, sim_bam::kDescInterrupt);
        const std::string first = "hello, engine", second = "0123456789";
        ASSERT_EQ(sim_uart_host_send(kMain, reinterpret_cast<const uint8_t *>(first.data()), first.size()),
                  first.size());
        wait_ms(5);
        EXPECT_EQ(Engine::processed(rx), d1);
        EXPECT_EQ(Engine::word1(rx, d0), first.size() | sim_bam::kDescEot | sim_bam::kDescInterrupt);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(Engine::at(Engine::buffer(1))), first.size()), first);
        ASSERT_EQ(sim_uart_host_send(kMain, reinterpret_cast<const uint8_t *>(second.data()), second.size()),
                  second.size());
        wait_ms(5);
        EXPECT_EQ(Engine::processed(rx), (d1 + 8) % Engine::kRing);
        EXPECT_EQ(Engine::word1(rx, d1), second.size() | sim_bam::kDescEot | sim_bam::kDescInterrupt);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(Engine::at(Engine::buffer(2))), second.size()), second);
        // Nothing was left for the processor's window.
        EXPECT_EQ(words(uart_reg(kMain, SIM_UART_RXFS)), 0u);
        sim_uart::attach(kMain, nullptr);
    });
}

// With the FIFO sizes and watermarks the device driver sets for the engine
// (a transmit FIFO of eight words, watermarks of four), the engine refills
// the transmit FIFO in bursts as it drains and empties the receive FIFO in
// bursts as it fills: a descriptor many FIFOs long leaves in its line time,
// with no gap, and every byte arrives in order both ways.
TEST(UartModel, TheEnginesBurstsKeepTheLineBusyAndLoseNoByte) {
    irqtest::run([] {
        irqtest::setup_chip();
        Peer peer;
        sim_uart::attach(kMain, &peer);
        start_line(kMain, 7372800, 0xFF);      // 7.3728 MHz / 16 = 460,800 bit/s
        set(kMain, SIM_UART_BADR, 8);
        set(kMain, SIM_UART_TFWR, 4);
        set(kMain, SIM_UART_RFWR, 3);
        set(kMain, SIM_UART_IPR, 1u << 7);
        set(kMain, SIM_UART_CR, 0xD0);
        set(kMain, SIM_UART_DMEN, SIM_UART_DMEN_TX | SIM_UART_DMEN_RX);
        set(kMain, SIM_UART_RCTL, 1);
        Engine e;
        const uint32_t tx = SIM_UART_BAM_TX_PIPE(kMain), rx = SIM_UART_BAM_RX_PIPE(kMain);
        e.open(tx, false);
        e.open(rx, true);

        // 1001 bytes: a last word short of four.
        std::string out(1001, '\0');
        for (size_t i = 0; i < out.size(); ++i) out[i] = char(i * 7 + i / 251);
        std::memcpy(Engine::at(Engine::buffer(0)), out.data(), out.size());
        set(kMain, SIM_UART_CR, 0x860);
        const uint64_t t0 = sim_clock_now();
        e.queue(tx, Engine::buffer(0), uint32_t(out.size()), sim_bam::kDescEot | sim_bam::kDescInterrupt);
        until_tx_empty(kMain);
        const uint64_t took = sim_clock_now() - t0;
        EXPECT_EQ(peer.got, out);
        EXPECT_NE(uart_reg(kMain, SIM_UART_ISR) & SIM_UART_INT_TX_READY, 0u);
        // 1001 characters of ten bits at 460,800 bit/s: 21.72 ms, and the
        // poll's step at most on top.
        const uint64_t line = uint64_t(out.size()) * 10 * SIM_TIMER_FREQ / 460800;
        EXPECT_GE(took, line);
        EXPECT_LT(took, line + kMs / 50);

        // 250 bytes in (the most the line holds waiting): one descriptor,
        // ended by the stale event, with all of them.
        set(kMain, SIM_UART_DMRX, 2048);
        set(kMain, SIM_UART_CR, 0x500);
        set(kMain, SIM_UART_CR, 0x850);
        const uint32_t d0 = e.queue(rx, Engine::buffer(1), 2048, sim_bam::kDescInterrupt);
        const std::string in = out.substr(3, 250);
        ASSERT_EQ(sim_uart_host_send(kMain, reinterpret_cast<const uint8_t *>(in.data()), in.size()), in.size());
        wait_ms(10);
        EXPECT_EQ(Engine::word1(rx, d0), in.size() | sim_bam::kDescEot | sim_bam::kDescInterrupt);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(Engine::at(Engine::buffer(1))), in.size()), in);
        EXPECT_EQ(words(uart_reg(kMain, SIM_UART_RXFS)), 0u);
        sim_uart_line_state st{};
        ASSERT_EQ(sim_uart_get_state(kMain, &st), 0);
        EXPECT_EQ(st.dropped, 0u);
        EXPECT_EQ(st.overruns, 0u);
        EXPECT_EQ(st.tx_chars, out.size());
        EXPECT_EQ(st.rx_chars, in.size());
        sim_uart::attach(kMain, nullptr);
    });
}

}  // namespace
