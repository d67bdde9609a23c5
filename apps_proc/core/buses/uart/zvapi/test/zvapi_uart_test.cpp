// The application UART interface on its own controller (port 0 is
// controller 0), with the host at the line's end; and its module services.
#include "zvapi_uart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/zvapi_uart_internal.h"
#include "sim_bam.h"
#include "sim_chip.h"
#include "uart_test_chip.h"
#include "zvapi_call.h"
#include "zvapi_dispatch.h"
#include "zvrt_module_test.h"

namespace {

using uart_test::wait_ms;
using uart_test::wait_until;

constexpr uint32_t kLine = 0;   // port 0's controller

// One finished request as its callback reported it. The tag is copied into a string, so it can be
// compared after the callback has returned.
struct Done {
    uint32_t bytes;
    std::string data;
};
// Completions in the order their callbacks ran. with_port clears both before it opens the port,
// and the tests poll them to learn that a request is done.
std::vector<Done> g_tx, g_rx;

// The callback data is read as a NUL-terminated string, so a request accepted on a port opened
// with config() must carry such a string, valid until its callback has run.
void on_tx(uint32_t bytes, void *data) { g_tx.push_back({bytes, static_cast<const char *>(data)}); }
void on_rx(uint32_t bytes, void *data) { g_rx.push_back({bytes, static_cast<const char *>(data)}); }

// The initializer is positional, so its values must stay in the struct's field order. The
// power-off test compares the line's rate with the default given here.
zvapi_UART_Open_Config config(uint32_t rate = 921600) {
    // Eight data bits (mode 3), one stop bit (mode 1), no parity (mode 0).
    return zvapi_UART_Open_Config{rate, 0, 1, 3, 0, on_tx, on_rx};
}

// Runs body with port 0 open; with the configuration of transfer-engine
// mode its type is 2 and the serial BAM's pipes move its bytes.
template <typename F>
void with_port(F body, bool transfer_engine = false) {
    // The whole life of the port, from dispatcher set-up to close, runs inside uart_test::run. The
    // body gets the open handle and the host's end of the line.
    uart_test::run([&] {
        auto open_and_run = [&] {
            zvapi_dispatch_init();
            g_tx.clear();
            g_rx.clear();
            uart_test::Peer peer;
            // The host is on the line before the port opens, so it is there for the first byte
            // sent.
            sim_uart::attach(kLine, &peer);
            zvapi_uart_handle h = nullptr;
            const zvapi_UART_Open_Config cfg = config();
            ASSERT_EQ(zvapi_UART_Open(&h, 0, &cfg), ZVAPI_UART_OK);
            body(h, peer);
            // A fatal assertion in the body returns from the body alone, so the port is still
            // closed here.
            EXPECT_EQ(zvapi_UART_Close(h), ZVAPI_UART_OK);
            // The peer is a local of this lambda: the line must let go of its address before it is
            // destroyed.
            sim_uart::attach(kLine, nullptr);
        };
        // The open itself has to happen inside with_transfer_engine, so that the port is set up
        // under that configuration.
        if (transfer_engine)
            uart_test::with_transfer_engine(open_and_run);
        else
            open_and_run();
    });
}

// The sizes of the line's recorded transfers, at most 32 a call. Taking them also removes them, so
// a second call returns just what was started since the first.
std::vector<uint32_t> transfers() {
    uint32_t t[32];
    const size_t n = sim_uart_take_transfers(kLine, t, 32);
    return std::vector<uint32_t>(t, t + n);
}

TEST(ZvapiUart, FiveThousandBytesLeaveIn2048And2048And904WithOneDoneCallback) {
    with_port([](zvapi_uart_handle h, uart_test::Peer &peer) {
        // Discards what was recorded up to here, so that the comparison below sees this request's
        // transfers alone.
        transfers();
        std::string data(5000, '\0');
        // The byte value moves on by 7 each time and repeats after 256 bytes, so a single lost or
        // doubled byte shifts the rest and fails the comparison.
        for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 1);
        // Static, because the callback reads the tag later and an assertion may leave the body
        // while the request is still pending.
        static char tag[] = "five";
        ASSERT_EQ(zvapi_UART_Transmit(h, reinterpret_cast<const uint8_t *>(data.data()), 5000, tag),
                  ZVAPI_UART_OK);
        ASSERT_TRUE(wait_until([] { return !g_tx.empty(); }, 500));
        // Time for surplus callbacks to show up: one callback per piece would make three entries,
        // not one.
        wait_ms(20);
        ASSERT_EQ(g_tx.size(), 1u);
        EXPECT_EQ(g_tx[0].bytes, 5000u);
        EXPECT_EQ(g_tx[0].data, "five");
        EXPECT_EQ(transfers(), (std::vector<uint32_t>{2048, 2048, 904}));
        ASSERT_TRUE(wait_until([&] { return peer.got.size() == 5000; }, 500));
        EXPECT_EQ(peer.got, data);
    });
}

// With port type 2 the pieces go as the transmit pipe's descriptors, and a
// burst received lands through the receive pipe.
TEST(ZvapiUart, InTransferEngineModeFiveThousandBytesLeaveIn2048And2048And904AndABurstArrives) {
    with_port(
        [](zvapi_uart_handle h, uart_test::Peer &peer) {
            SimBam *bam = sim_chip_bam(SIM_BAM_SERIAL_BASE);
            // Empties the descriptor log before the request, so the sizes collected below are its
            // own.
            bam->clear_logs();
            std::string data(5000, '\0');
            for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 11 + 3);
            static char tag[] = "dma";
            ASSERT_EQ(zvapi_UART_Transmit(h, reinterpret_cast<const uint8_t *>(data.data()), 5000, tag),
                      ZVAPI_UART_OK);
            ASSERT_TRUE(wait_until([] { return !g_tx.empty(); }, 500));
            ASSERT_TRUE(wait_until([&] { return peer.got.size() == 5000; }, 500));
            ASSERT_EQ(g_tx.size(), 1u);
            EXPECT_EQ(g_tx[0].bytes, 5000u);
            EXPECT_EQ(peer.got, data);
            std::vector<uint32_t> pieces;
            // The log covers more than one pipe, so only the transmit pipe's descriptors are
            // counted as pieces.
            for (const SimBam::Descriptor &d : bam->descriptor_log())
                if (d.pipe == SIM_UART_BAM_TX_PIPE(kLine)) pieces.push_back(d.size);
            EXPECT_EQ(pieces, (std::vector<uint32_t>{2048, 2048, 904}));
            EXPECT_EQ(transfers(), std::vector<uint32_t>{});   // no character count written
            static char in[] = "in";
            static uint8_t buf[32];
            // The buffer holds 32 bytes and the host sends 16: the request completes with the 16
            // that came and does not wait to be filled.
            ASSERT_EQ(zvapi_UART_Receive(h, buf, sizeof buf, in), 0);
            ASSERT_EQ(uart_test::host_send_all(kLine, "through the pipe"), 16u);
            ASSERT_TRUE(wait_until([] { return !g_rx.empty(); }, 100));
            EXPECT_EQ(g_rx[0].bytes, 16u);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 16), "through the pipe");
        },
        true);
}

TEST(ZvapiUart, TransmitsGivenWhileOneIsUnderWayCompleteInOrder) {
    with_port([](zvapi_uart_handle h, uart_test::Peer &peer) {
        static char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
        // 3000 bytes need two pieces, 2048 and 952. The one-byte requests queued meanwhile must
        // not slip in between them, which the check of what follows byte 3000 shows.
        const std::string big(3000, 'x');
        ASSERT_EQ(zvapi_UART_Transmit(h, reinterpret_cast<const uint8_t *>(big.data()), 3000, a), 0);
        // Each tag serves twice, its first character as the byte sent and the whole string as the
        // callback data.
        for (char *tag : {b, c, d})
            ASSERT_EQ(zvapi_UART_Transmit(h, reinterpret_cast<const uint8_t *>(tag), 1, tag), 0);
        ASSERT_TRUE(wait_until([] { return g_tx.size() == 4; }, 500));
        std::vector<std::string> order;
        // Joins tag and byte count into one word, such as "a3000", so a single comparison covers
        // both order and sizes.
        for (const Done &d_ : g_tx) order.push_back(d_.data + std::to_string(d_.bytes));
        EXPECT_EQ(order, (std::vector<std::string>{"a3000", "b1", "c1", "d1"}));
        ASSERT_TRUE(wait_until([&] { return peer.got.size() == 3003; }, 500));
        EXPECT_EQ(peer.got.substr(3000), "bcd");
        // Null or empty buffers are refused.
        EXPECT_EQ(zvapi_UART_Transmit(h, nullptr, 1, a), -1);
        EXPECT_EQ(zvapi_UART_Transmit(h, reinterpret_cast<const uint8_t *>(a), 0, a), -1);
        EXPECT_EQ(zvapi_UART_Receive(h, nullptr, 1, a), -1);
    });
}

TEST(ZvapiUart, PowerOffIsRefusedDuringATransmissionAndAPoweredOffPortSendsNothing) {
    with_port([](zvapi_uart_handle h, uart_test::Peer &) {
        static char t[] = "t";
        const std::string big(2000, 'p');
        // At 921600 baud and ten bits a character, 2000 bytes take about 22 ms on the line, so the
        // two calls after this one find the transmission under way.
        ASSERT_EQ(zvapi_UART_Transmit(h, reinterpret_cast<const uint8_t *>(big.data()), 2000, t), 0);
        EXPECT_EQ(zvapi_UART_Power_Off(h), -1);
        // The rate cannot change under it either.
        uint32_t rate = 115200;
        EXPECT_EQ(zvapi_UART_Ioctl(h, ZVAPI_UART_IOCTL_BAUD, &rate), -1);
        ASSERT_TRUE(wait_until([] { return g_tx.size() == 1; }, 500));
        sim_uart_line_state s{};
        sim_uart_get_state(kLine, &s);
        // Still the rate from the open: the refused ioctl changed nothing on the line.
        EXPECT_EQ(s.rate, 921600u);
        EXPECT_EQ(zvapi_UART_Power_Off(h), 0);
        EXPECT_EQ(zvapi_UART_Transmit(h, reinterpret_cast<const uint8_t *>(t), 1, t), -1);
        EXPECT_EQ(zvapi_UART_Power_On(h), 0);
        EXPECT_EQ(zvapi_UART_Transmit(h, reinterpret_cast<const uint8_t *>(t), 1, t), 0);
        // Flow control: 1 and 0 only.
        uint8_t flow = 2;
        // The flow ioctl takes its argument through a pointer to one byte, the baud ioctl through
        // a pointer to a 32-bit word.
        EXPECT_EQ(zvapi_UART_Ioctl(h, ZVAPI_UART_IOCTL_FLOW, &flow), -1);
        flow = 0;
        EXPECT_EQ(zvapi_UART_Ioctl(h, ZVAPI_UART_IOCTL_FLOW, &flow), 0);
        sim_uart_get_state(kLine, &s);
        // One flow setting governs both directions: whether CTS holds back the sender, and whether
        // the ready line is driven automatically.
        EXPECT_EQ(s.cts_honoured, 0);
        EXPECT_EQ(s.ready_auto, 0);
        flow = 1;
        EXPECT_EQ(zvapi_UART_Ioctl(h, ZVAPI_UART_IOCTL_FLOW, &flow), 0);
        sim_uart_get_state(kLine, &s);
        EXPECT_EQ(s.cts_honoured, 1);
        EXPECT_EQ(s.ready_auto, 1);
        // Lets the single byte sent after the power-on finish, since a rate change is refused
        // during a transmission.
        wait_ms(10);
        rate = 115200;
        EXPECT_EQ(zvapi_UART_Ioctl(h, ZVAPI_UART_IOCTL_BAUD, &rate), 0);
        sim_uart_get_state(kLine, &s);
        EXPECT_EQ(s.rate, 115200u);
        EXPECT_EQ(zvapi_UART_Ioctl(h, 2, &rate), -1);
    });
}

TEST(ZvapiUart, ReceiveRequestsWaitForDataAndOneBurstFillsThemInTurn) {
    with_port([](zvapi_uart_handle h, uart_test::Peer &) {
        static char one[] = "one", two[] = "two";
        static uint8_t buf1[8], buf2[8];
        ASSERT_EQ(zvapi_UART_Receive(h, buf1, sizeof buf1, one), 0);
        wait_ms(50);
        EXPECT_TRUE(g_rx.empty());   // nothing came: it waits
        // Queued behind the first request. The 12 bytes then split as 8 for the first buffer,
        // which is full, and 4 for the second, which completes part filled.
        ASSERT_EQ(zvapi_UART_Receive(h, buf2, sizeof buf2, two), 0);
        ASSERT_EQ(uart_test::host_send_all(kLine, "0123456789AB"), 12u);
        ASSERT_TRUE(wait_until([] { return g_rx.size() == 2; }, 100));
        EXPECT_EQ(g_rx[0].bytes, 8u);
        EXPECT_EQ(g_rx[0].data, "one");
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf1), 8), "01234567");
        EXPECT_EQ(g_rx[1].bytes, 4u);
        EXPECT_EQ(g_rx[1].data, "two");
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf2), 4), "89AB");
    });
}

TEST(ZvapiUart, OpenRefusesPortsWithoutConfigurationAnOpenPortAndMissingCallbacks) {
    with_port([](zvapi_uart_handle h, uart_test::Peer &peer) {
        zvapi_uart_handle other = nullptr;
        const zvapi_UART_Open_Config cfg = config();
        EXPECT_EQ(zvapi_UART_Open(&other, 6, &cfg), -1);   // no properties
        // The return value cannot show this: a port id left claimed by the failed open would give
        // -1 on the next try as well.
        EXPECT_EQ(zvapi_uart::g.in_use[6], 0u);              // and the id stays free
        EXPECT_EQ(zvapi_UART_Open(&other, 6, &cfg), -1);
        EXPECT_EQ(zvapi_UART_Open(&other, 24, &cfg), -1);
        EXPECT_EQ(zvapi_UART_Open(&other, 0, &cfg), -1);   // open already
        // None of the refused opens wrote to the caller's handle.
        EXPECT_EQ(other, nullptr);
        // The open port is untouched.
        static char t[] = "t";
        ASSERT_EQ(zvapi_UART_Transmit(h, reinterpret_cast<const uint8_t *>("ok"), 2, t), 0);
        ASSERT_TRUE(wait_until([&] { return peer.got == "ok"; }, 100));
        // Port 1 without a receive callback fails, and stays free.
        zvapi_UART_Open_Config half = config();
        half.rx_cb = nullptr;
        EXPECT_EQ(zvapi_UART_Open(&other, 1, &half), -1);
        ASSERT_EQ(zvapi_UART_Open(&other, 1, &cfg), 0);
        // with_port closes only port 0, so the body must close the port it opened itself.
        EXPECT_EQ(zvapi_UART_Close(other), 0);
        EXPECT_EQ(zvapi_UART_Close(nullptr), -1);
    });
}

// A request cut short still gets its one callback, with the count of bytes that went out, and does
// not block the port for later requests.
TEST(ZvapiUart, TransferTheDriverRefusesToContinueCompletesWithTheBytesSentSoFar) {
    with_port([](zvapi_uart_handle h, uart_test::Peer &peer) {
        static char t[] = "cut";
        const std::string big(5000, 'c');
        ASSERT_EQ(zvapi_UART_Transmit(h, reinterpret_cast<const uint8_t *>(big.data()), 5000, t), 0);
        // The device goes down under the transfer: it finishes the piece it
        // took and refuses the next.
        ASSERT_EQ(DalUart_PowerSet(h->dal, DAL_UART_POWER_OFF), DAL_UART_OK);
        ASSERT_TRUE(wait_until([] { return g_tx.size() == 1; }, 100));
        // The first piece of 2048 counts. The remaining 2952 bytes are dropped and not retried
        // when power returns.
        EXPECT_EQ(g_tx[0].bytes, 2048u);
        EXPECT_EQ(peer.got.size(), 2048u);
        // The port is free for the next request.
        ASSERT_EQ(DalUart_PowerSet(h->dal, DAL_UART_POWER_FULL), DAL_UART_OK);
        ASSERT_EQ(zvapi_UART_Transmit(h, reinterpret_cast<const uint8_t *>("n"), 1, t), 0);
        ASSERT_TRUE(wait_until([] { return g_tx.size() == 2; }, 100));
    });
}

using zvrt_module_test::Module;

TEST(ZvapiUartModule, CallsWithAHandleNeverOpenedOrABufferOutsideTheModuleAreRefused) {
    with_port([](zvapi_uart_handle h, uart_test::Peer &peer) {
        Module module;
        const uint32_t buf = zvrt_module_test::kData + 0x100;
        Module::put(buf, uint32_t(0x41424344));
        // The kernel's own open handle is no module's.
        const uint32_t kernel_port_token = 0x100u | 0u;
        for (uint32_t id : {ZVAPI_UART_TRANSMIT, ZVAPI_UART_RECEIVE}) {
            EXPECT_EQ(zvapi_test::call(id, kernel_port_token, buf, {4, 0}), -1) << id;
            EXPECT_EQ(zvapi_test::call(id, 0x12345600u, buf, {4, 0}), -1) << id;
            // Kernel memory, a range past the module's end, a wrap.
            EXPECT_EQ(zvapi_test::call(id, kernel_port_token, zvrt_module_test::kKernelData, {4, 0}), -1);
            // Starts on the module's last data byte, so four bytes would run three past the end.
            EXPECT_EQ(zvapi_test::call(id, kernel_port_token, zvrt_module_test::kDataEnd - 1, {4, 0}), -1);
            // 0xFFFFFFFE + 4 is 2 in 32 bits, so a check of the sum alone would take the range for
            // one ending at a low address.
            EXPECT_EQ(zvapi_test::call(id, kernel_port_token, 0xFFFFFFFEu, {4, 0}), -1);
        }
        for (uint32_t id : {ZVAPI_UART_POWER_ON, ZVAPI_UART_POWER_OFF, ZVAPI_UART_CLOSE, ZVAPI_UART_NONE})
            EXPECT_EQ(zvapi_test::call(id, kernel_port_token), -1) << id;
        EXPECT_EQ(zvapi_test::call(ZVAPI_UART_IOCTL, kernel_port_token, 0, {buf}), -1);
        // Nothing reached the line, and the kernel's port still works.
        wait_ms(20);
        // The wait before this gives a wrongly accepted request time to reach the host.
        EXPECT_EQ(peer.got, "");
        static char t[] = "t";
        EXPECT_EQ(zvapi_UART_Transmit(h, reinterpret_cast<const uint8_t *>("k"), 1, t), 0);
        ASSERT_TRUE(wait_until([&] { return peer.got == "k"; }, 100));
    });
}

// Callback objects are made only for a started module (zvapi_uart_module_test
// has one): a caller with module memory but no module instance cannot open.
TEST(ZvapiUartModule, AnOpenFromNoStartedModuleFailsAndLeavesThePortFree) {
    // Uses uart_test::run directly, since with_port would already hold port 0, which this test
    // needs free.
    uart_test::run([] {
        zvapi_dispatch_init();
        Module module;
        const uint32_t rec = zvrt_module_test::kData + 0x200, out = zvrt_module_test::kData + 0x300;
        zvapi_uart_module_config cfg{};
        cfg.baud_rate = 115200;
        cfg.stop_bits_mode = 1;
        cfg.bits_per_char_mode = 3;
        cfg.tx_cb = zvrt_module_test::kCode + 0x10;
        cfg.rx_cb = zvrt_module_test::kCode + 0x20;
        Module::put(rec, cfg);
        // A marker in the handle's place: finding it unchanged after the call shows that a failed
        // open writes no handle.
        Module::put(out, uint32_t(0xEEEEEEEE));
        const uint32_t disp = zvrt_module_test::kCode + 0x30;
        // Record, callbacks and dispatchers all lie in the module's own memory, which leaves the
        // lack of a started module as the reason for the refusal.
        EXPECT_EQ(zvapi_test::call(ZVAPI_UART_OPEN, out, 0, {rec, disp, disp}), -1);
        EXPECT_EQ(Module::get<uint32_t>(out), 0xEEEEEEEEu);
        // A record outside the module is not read.
        EXPECT_EQ(zvapi_test::call(ZVAPI_UART_OPEN, out, 1, {zvrt_module_test::kKernelData, disp, disp}), -1);
        // The port is free for a kernel caller.
        g_tx.clear();
        zvapi_uart_handle h = nullptr;
        const zvapi_UART_Open_Config k = config();
        // Succeeds only if the failed module open gave port 0 back.
        ASSERT_EQ(zvapi_UART_Open(&h, 0, &k), 0);
        EXPECT_EQ(zvapi_UART_Close(h), 0);
    });
}

}  // namespace
