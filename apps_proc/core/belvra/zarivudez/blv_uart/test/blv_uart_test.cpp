// Debug UART 1 over port 0 of the application UART interface on the chip's
// UART model, with the test at the host's end of the line, in virtual time.
#include "blv_uart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "blv_print.h"
#include "blv_uart_testing.h"
#include "sim_uart.h"
#include "uart_test_chip.h"
#include "zv_rtos.h"
#include "zvapi_dispatch.h"
#include "zvapi_uart.h"

namespace {

using uart_test::wait_ms;
using uart_test::wait_until;

constexpr uint32_t kLine = 0;   // port 0's controller

// One message handed to the module's side. The tick is taken on arrival, so that the gathering
// test can measure how long the channel held the bytes after the last burst.
struct Post {
    uint32_t tick;
    std::string bytes;
};
std::vector<Post> g_posts;

// The channel knows a port only as a void pointer. These adapters cast it to the driver's handle
// and copy the settings field by field, so the driver calls the channel's own tx and rx callbacks
// directly.
int32_t port_open(void **h, uint32_t port, const blv_uart_port_config *c) {
    const zvapi_UART_Open_Config cfg{c->baud_rate, c->parity_mode, c->stop_bits_mode, c->bits_per_char_mode,
                                     c->loopback, c->tx_cb, c->rx_cb};
    return zvapi_UART_Open(reinterpret_cast<zvapi_uart_handle *>(h), port, &cfg);
}
int32_t port_close(void *h) { return zvapi_UART_Close(static_cast<zvapi_uart_handle>(h)); }
int32_t port_receive(void *h, uint8_t *b, uint32_t n, void *d) {
    return zvapi_UART_Receive(static_cast<zvapi_uart_handle>(h), b, n, d);
}
int32_t port_transmit(void *h, const uint8_t *b, uint32_t n, void *d) {
    return zvapi_UART_Transmit(static_cast<zvapi_uart_handle>(h), b, n, d);
}
int32_t port_on(void *h) { return zvapi_UART_Power_On(static_cast<zvapi_uart_handle>(h)); }
int32_t port_off(void *h) { return zvapi_UART_Power_Off(static_cast<zvapi_uart_handle>(h)); }
// The ioctl takes the rate by address. The address is that of this function's parameter, so it is
// valid only until the call returns.
int32_t port_rate(void *h, uint32_t rate) {
    return zvapi_UART_Ioctl(static_cast<zvapi_uart_handle>(h), ZVAPI_UART_IOCTL_BAUD, &rate);
}
// Copies the bytes into a string, so the record does not depend on the channel's buffer once this
// returns.
void post(const uint8_t *d, uint32_t n) { g_posts.push_back({tx_time_get(), std::string(reinterpret_cast<const char *>(d), n)}); }

// Runs body on a fresh kernel with a started channel and a peer at the host's end. The debug
// prints own the port until the body changes the owner. A failed ASSERT inside body returns from
// body alone, so the stop and the checks of the line's counters below still run.
template <typename F>
void with_channel(F body) {
    uart_test::run([&] {
        zvapi_dispatch_init();
        g_posts.clear();
        // State left from an earlier kernel has to go before the start, since a second start is
        // refused with -1, as the assertion below shows.
        blv_uart_pending_forget();
        uart_test::Peer peer;
        sim_uart::attach(kLine, &peer);
        const blv_uart_platform platform{port_open, port_close, port_receive, port_transmit,
                                         port_on,   port_off,   port_rate,    post, nullptr};
        // The platform must be in place before the start, because the channel reaches its port
        // through these functions.
        blv_uart_platform_set(&platform);
        ASSERT_EQ(blv_uart_start(), 0);
        ASSERT_EQ(blv_uart_start(), -1) << "started once";
        body(peer);
        // The channel is stopped before the counters are read, so they cover its whole run. Every
        // test therefore also checks that the line dropped and overran nothing.
        blv_uart_pending_stop();
        sim_uart_line_state st{};
        ASSERT_EQ(sim_uart_get_state(kLine, &st), 0);
        EXPECT_EQ(st.dropped, 0u);
        EXPECT_EQ(st.overruns, 0u);
        // The peer is a local of this lambda, so the model must let go of it before it leaves
        // scope.
        sim_uart::attach(kLine, nullptr);
        blv_uart_pending_forget();
    });
}

std::string pattern(size_t n) { return uart_test::pattern(n, 12345); }

TEST(BlvUart, PrintsLeaveOnTheLineUnlessTheModuleOwnsThePort) {
    with_channel([](uart_test::Peer &peer) {
        // The write is retried because it returns 0 until the port is ready. The exact match on
        // the next line also shows that the refused tries left nothing behind to be sent.
        ASSERT_TRUE(wait_until([] { return blv_uart_tx("hello\r\n", 7) == 7; }, 1000));
        ASSERT_TRUE(wait_until([&] { return peer.got == "hello\r\n"; }, 1000));
        ASSERT_EQ(blv_uart_owner_set(1), 0);
        EXPECT_EQ(blv_uart_tx("hidden", 6), 0);
        EXPECT_EQ(blv_printf("hidden %d", 2), 0);
        ASSERT_EQ(blv_uart_owner_set(0), 0);
        // An unknown owner is refused and the present one stays: the print that follows still goes
        // out.
        EXPECT_EQ(blv_uart_owner_set(2), -1);
        EXPECT_EQ(blv_printf("%s", "again"), 5);
        ASSERT_TRUE(wait_until([&] { return peer.got == "hello\r\nagain"; }, 1000));
        // A write longer than one transmit buffer leaves whole and in order.
        const std::string big = pattern(10000);
        EXPECT_EQ(blv_uart_tx_direct(big.data(), uint32_t(big.size())), int(big.size()));
        // The 12 bytes already received are the 7 of the first write and the 5 of "again", so the
        // large write is compared from offset 12.
        ASSERT_TRUE(wait_until([&] { return peer.got.size() == 12 + big.size(); }, 5000));
        EXPECT_TRUE(peer.got.substr(12) == big);
    });
}

TEST(BlvUart, AHostThatDoesNotReadHoldsOneTransmissionAndNoWriterBehindIt) {
    with_channel([](uart_test::Peer &peer) {
        ASSERT_TRUE(wait_until([] { return blv_uart_tx("a", 1) == 1; }, 1000));
        ASSERT_TRUE(wait_until([&] { return peer.got == "a"; }, 1000));
        // The peer already holds one byte, so the limit is reached at once.
        peer.limit = 1;   // takes nothing more
        const std::string big = pattern(4000);   // more than the controller holds
        uint32_t before = tx_time_get();
        // The write gives up after 100 ticks of 10 ms and returns 0, yet its bytes stay with the
        // port and arrive later. A result of 0 therefore does not mean that nothing will be sent.
        EXPECT_EQ(blv_uart_tx(big.data(), uint32_t(big.size())), 0);
        EXPECT_GE(tx_time_get() - before, 100u) << "a second for the transmission";
        before = tx_time_get();
        // With a transmission still outstanding, the 50 writes are refused without a wait of their
        // own: together they may take one tick at most.
        for (int i = 0; i < 50; ++i) EXPECT_EQ(blv_uart_tx("lost", 4), 0);
        EXPECT_LE(tx_time_get() - before, 1u) << "nobody waits behind it";
        peer.limit = SIZE_MAX;
        // Raising the limit is not enough by itself; the model has to be told that the peer takes
        // output again.
        sim_uart::output_ready(kLine);
        ASSERT_TRUE(wait_until([&] { return peer.got.size() == 1 + big.size(); }, 2000));
        // The exact match shows that the stuck write arrived once and whole, and that none of the
        // refused "lost" writes was queued behind it.
        EXPECT_TRUE(peer.got == "a" + big);
        ASSERT_TRUE(wait_until([] { return blv_uart_tx("b", 1) == 1; }, 1000));
        ASSERT_TRUE(wait_until([&] { return peer.got == "a" + big + "b"; }, 1000));
    });
}

TEST(BlvUart, AFloodIntoAnUnreadRingArrivesWholeOnceTheReaderReads) {
    with_channel([](uart_test::Peer &) {
        const std::string data = pattern(100000);
        size_t sent = 0;
        // Nobody reads: the ring fills and the line holds the host back.
        for (uint32_t t = 0; t < 3000 && sent < data.size(); ++t) {
            // The model may accept fewer bytes than offered, so sent advances by what it took and
            // the next round offers the rest.
            sent += sim_uart_host_send(kLine, reinterpret_cast<const uint8_t *>(data.data()) + sent,
                                       data.size() - sent);
            wait_ms(1);
        }
        ASSERT_LT(sent, data.size()) << "the line held the host back";
        // This is the full ring. The bytes accepted beyond it wait below the ring and must come
        // through once reading starts.
        EXPECT_EQ(blv_uart_pending_unread(), 12288u);
        std::string got;
        char buf[1000];
        // Counts the 1 ms waits in a row without data and restarts when some arrives. A stalled
        // line thus ends the loop after 5000 waits, and the comparison at the end fails instead of
        // the test hanging.
        uint32_t idle = 0;
        while (got.size() < data.size() && idle < 5000) {
            if (sent < data.size())
                sent += sim_uart_host_send(kLine, reinterpret_cast<const uint8_t *>(data.data()) + sent,
                                           data.size() - sent);
            const uint32_t avail = blv_uart_pending_unread();
            if (avail == 0) {
                wait_ms(1);
                ++idle;
                continue;
            }
            idle = 0;
            // Asks for no more than is already there, so the read need not wait: 12288 unread
            // gives 1000, and 288 unread gives 288.
            const uint32_t want = avail < sizeof buf ? avail : uint32_t(sizeof buf);
            const int n = blv_uart_rx(buf, want, 2000);
            ASSERT_EQ(n, int(want)) << "at " << got.size();
            got.append(buf, size_t(n));
        }
        EXPECT_TRUE(got == data);
    });
}

TEST(BlvUart, AShortReadTimesOutAndLeavesWhatArrived) {
    with_channel([](uart_test::Peer &) {
        ASSERT_EQ(uart_test::host_send_all(kLine, "abc"), 3u);
        ASSERT_TRUE(wait_until([] { return blv_uart_pending_unread() == 3; }, 1000));
        char buf[5];
        const uint32_t before = tx_time_get();
        // Five bytes are asked for and three are there, so the read waits its full 1000 ms, which
        // is 100 ticks, and fails. It must not consume the three bytes, which the next read gets
        // whole.
        EXPECT_EQ(blv_uart_rx(buf, 5, 1000), -1);
        const uint32_t waited = tx_time_get() - before;
        EXPECT_GE(waited, 100u);
        EXPECT_LE(waited, 110u);
        EXPECT_EQ(blv_uart_pending_unread(), 3u);
        EXPECT_EQ(blv_uart_rx(buf, 3, 1000), 3);
        EXPECT_EQ(std::string(buf, 3), "abc");
        ASSERT_EQ(uart_test::host_send_all(kLine, "xyz"), 3u);
        ASSERT_TRUE(wait_until([] { return blv_uart_pending_unread() == 3; }, 1000));
        EXPECT_EQ(blv_uart_rx_flush(), 0);
        EXPECT_EQ(blv_uart_pending_unread(), 0u);
    });
}

// A console thread blocked on the line while an image transfer holds the
// ring: every byte of the transfer goes to the holder, none to the console,
// which reads again once the ring is given back.
TX_THREAD g_reader;
uint8_t g_reader_stack[8192];
std::string g_reader_got;
void reader_entry(uint32_t) {
    // The thread ends as soon as a read gives anything but one byte. That it still collects
    // "after" at the end of the test shows that being shut out by the holder did not make its read
    // fail.
    char c = 0;
    while (blv_uart_rx(&c, 1, 0) == 1) g_reader_got += c;
}

TEST(BlvUart, AHeldRingFeedsOnlyItsHolderAndTheOtherReaderResumesAfter) {
    with_channel([](uart_test::Peer &) {
        g_reader_got.clear();
        std::memset(&g_reader, 0, sizeof g_reader);
        ASSERT_EQ(tx_thread_create(&g_reader, "reader", reader_entry, 0, g_reader_stack, sizeof g_reader_stack, 100,
                                   100, TX_NO_TIME_SLICE, TX_AUTO_START),
                  uint32_t(TX_SUCCESS));
        ASSERT_EQ(uart_test::host_send_all(kLine, "before"), 6u);
        // Once these bytes are in, the reader is back in its next read, so the claim below meets a
        // thread that is already waiting.
        ASSERT_TRUE(wait_until([] { return g_reader_got == "before"; }, 1000)) << g_reader_got;

        ASSERT_EQ(blv_uart_rx_claim(), 0);
        const std::string data = pattern(30000);
        std::string got;
        size_t sent = 0;
        char buf[512];
        while (got.size() < data.size()) {
            if (sent < data.size())
                sent += sim_uart_host_send(kLine, reinterpret_cast<const uint8_t *>(data.data()) + sent,
                                           data.size() - sent);
            const uint32_t want = std::min<uint32_t>(uint32_t(sizeof buf), uint32_t(data.size() - got.size()));
            // Reads what is there but at least one byte, so an empty ring makes the call wait up
            // to 2 s instead of asking for nothing. With 100 bytes left and 300 unread it asks for
            // 100; with none unread it asks for 1.
            const int n = blv_uart_rx(buf, std::min<uint32_t>(want, std::max<uint32_t>(1, blv_uart_pending_unread())), 2000);
            ASSERT_GT(n, 0) << "at " << got.size();
            got.append(buf, size_t(n));
        }
        EXPECT_TRUE(got == data);
        EXPECT_EQ(g_reader_got, "before");
        blv_uart_rx_release();

        ASSERT_EQ(uart_test::host_send_all(kLine, "after"), 5u);
        ASSERT_TRUE(wait_until([] { return g_reader_got == "beforeafter"; }, 1000)) << g_reader_got;
        // The reader is still blocked in its read, and ThreadX deletes only a thread that has
        // completed or been terminated, so the terminate has to come first.
        tx_thread_terminate(&g_reader);
        tx_thread_delete(&g_reader);
    });
}

TEST(BlvUart, TheModulesBurstsGatherUntilTheTimeOut) {
    with_channel([](uart_test::Peer &) {
        ASSERT_EQ(blv_uart_owner_set(1), 0);
        ASSERT_EQ(at_UartConfigRxAccumulate(100, 64), 0);
        // The call reports success although it changes nothing. The timing and threshold checks
        // below rely on 100 ms and 64 bytes still being in force.
        EXPECT_EQ(at_UartConfigRxAccumulate(101, 129), 0) << "larger values keep the old ones";
        ASSERT_EQ(uart_test::host_send_all(kLine, "0123456789"), 10u);
        // The pause is shorter than the 100 ms time-out, so the second burst joins the first in
        // one message of 20 bytes.
        wait_ms(10);
        ASSERT_EQ(uart_test::host_send_all(kLine, "abcdefghij"), 10u);
        const uint32_t second = tx_time_get();
        ASSERT_TRUE(wait_until([] { return !g_posts.empty(); }, 1000));
        // Waits well past another time-out, so that a second message, if there were one, would be
        // counted.
        wait_ms(200);
        ASSERT_EQ(g_posts.size(), 1u);
        EXPECT_EQ(g_posts[0].bytes, "0123456789abcdefghij");
        // The time-out runs from the last bytes received: 100 ms is 10 ticks, and the bounds of 9
        // and 13 leave room for tick rounding and the time on the line.
        const uint32_t after = g_posts[0].tick - second;   // ticks of 10 ms
        EXPECT_GE(after, 9u);
        EXPECT_LE(after, 13u);
        EXPECT_EQ(blv_uart_pending_unread(), 0u) << "nothing went to the ring";

        // Past the threshold a message leaves at once.
        g_posts.clear();
        const std::string big = pattern(70);
        ASSERT_EQ(uart_test::host_send_all(kLine, big), 70u);
        ASSERT_TRUE(wait_until([] { return !g_posts.empty(); }, 1000));
        wait_ms(200);
        std::string all;
        // The 70 bytes may come as more than one message, so the pieces are joined and only
        // content and order are checked.
        for (const Post &p : g_posts) all += p.bytes;
        EXPECT_TRUE(all == big);
    });
}

TEST(BlvUart, AReconfigurationReopensThePortWithTheNewSettings) {
    with_channel([](uart_test::Peer &peer) {
        // A first byte accepted shows that the port is open before it is reconfigured.
        ASSERT_TRUE(wait_until([] { return blv_uart_tx("x", 1) == 1; }, 1000));
        EXPECT_EQ(blv_uart_reconfig(57600, 2, 2), 0);
        sim_uart_line_state st{};
        ASSERT_EQ(sim_uart_get_state(kLine, &st), 0);
        EXPECT_EQ(st.parity, 'E');
        EXPECT_EQ(blv_uart_set_baudrate(230400), 0);
        EXPECT_EQ(blv_uart_tx("yz", 2), 2);
        ASSERT_TRUE(wait_until([&] { return peer.got == "xyz"; }, 1000));
        // Selecting the UART again puts the line back to no parity, undoing the even parity set
        // above.
        EXPECT_EQ(at_SelectUART(0), 0);
        ASSERT_EQ(sim_uart_get_state(kLine, &st), 0);
        EXPECT_EQ(st.parity, 'N');
        EXPECT_EQ(blv_uart_suspend(), 0);
        // A second suspend succeeds without effect, and a single resume is enough to send again.
        EXPECT_EQ(blv_uart_suspend(), 0);
        EXPECT_EQ(blv_uart_resume(), 0);
        EXPECT_EQ(blv_uart_tx("!", 1), 1);
        ASSERT_TRUE(wait_until([&] { return peer.got == "xyz!"; }, 1000));
    });
}

}  // namespace
