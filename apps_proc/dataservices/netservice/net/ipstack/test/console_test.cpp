// Console print on the port start-up opens when "/datatx/zvcli_config"
// asks for it: a port driver of the test on the console's port takes what
// the serial layer hands it, one transmission at a time.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsm.h"
#include "ipstack.h"
#include "ipstack_testing.h"
#include "net_console.h"
#include "sio.h"
#include "zv_rtos.h"
#include "zvapi_cli.h"
#include "zvcli_testing.h"

namespace console_print_test {

constexpr sio_port_id kConsolePort = 0x0101;

std::mutex g_mu;
std::vector<std::string> g_sent;

int32_t port_open(sio_open_record *) { return SIO_OPEN_OK; }
void port_transmit(sio_stream_id, sio_port_id, dsm_item *chain) {
    std::string text(dsm_length_packet(chain), '\0');
    dsm_extract(chain, 0, text.data(), uint16_t(text.size()));
    DSM_FREE_PACKET(&chain);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_sent.push_back(text);
    }
    // a driver may let other threads run while it sends
    tx_thread_relinquish();
}
const sio_driver_ops kOps = {.open = port_open, .transmit = port_transmit};

std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<std::string> out;
    out.swap(g_sent);
    return out;
}
std::string joined(const std::vector<std::string> &pieces) {
    std::string s;
    for (const std::string &p : pieces) s += p;
    return s;
}

// The stack started with the console asked for, on the test's port.
void run_console(const std::function<void()> &body) {
    ipstack_test::Options o;
    o.files["/datatx/zvcli_config"] = "1";
    o.start = false;
    ipstack_test::run(o, [&] {
        const sio_port_registration reg = {0, kConsolePort, 0, 1, 0, &kOps};
        ASSERT_EQ(sio_register_port(&reg), 1u);
        data_quillstackinit();
        ipstack_test::wait_ms(1);
        ASSERT_NE(net_console_stream(), 0xFFFF);
        body();
    });
}

TEST(ConsolePrint, NewlinesBecomeCarriageReturnLineFeedAndALineLeftOpenIsEndedFirst) {
    run_console([] {
        EXPECT_EQ(joined(take()), "QUILLSTACKINIT done\r\n");
        EXPECT_EQ(console_printf("first\nsecond"), 12);
        EXPECT_EQ(take(), (std::vector<std::string>{"first", "\r\n", "second"}));
        console_printf("%s", "third\n");
        EXPECT_EQ(take(), (std::vector<std::string>{"\r\n", "third", "\r\n"}));
        console_printf("\n\n");
        EXPECT_EQ(take(), (std::vector<std::string>{"\r\n", "\r\n"}));
        console_send(4, "raw\n");
        EXPECT_EQ(take(), (std::vector<std::string>{"raw\n"}));
    });
}

TEST(ConsolePrint, ATextIsCutTo255Characters) {
    run_console([] {
        (void)take();
        const std::string long_text(300, 'x');
        EXPECT_EQ(console_printf("%s", long_text.c_str()), 255);
        EXPECT_EQ(joined(take()), std::string(255, 'x'));
    });
}

// Lines printed from two threads at once arrive whole, each followed by
// its own line end.
TEST(ConsolePrint, LinesFromTwoThreadsArriveWhole) {
    run_console([] {
        (void)take();
        constexpr int kLines = 200;
        struct Printer {
            TX_THREAD thread;
            uint8_t stack[8192];
            volatile bool done;
        };
        static Printer printers[2];
        for (int i = 0; i < 2; ++i) {
            Printer &p = printers[i];
            memset(static_cast<void *>(&p.thread), 0, sizeof p.thread);
            p.done = false;
            const auto body = [](uint32_t who) {
                for (int n = 0; n < kLines; ++n) {
                    console_printf("printer %u line %03d: %s\n", who, n, who == 0 ? "aaaaaaaaaaaaaaaa" : "bbbbbbbb");
                    if (n % 7 == 0) tx_thread_relinquish();
                }
                printers[who].done = true;
            };
            ASSERT_EQ(tx_thread_create(&p.thread, "printer", body, uint32_t(i), p.stack, sizeof p.stack, 100, 100,
                                       1, TX_AUTO_START),
                      0u);
        }
        for (int i = 0; i < 60000 && !(printers[0].done && printers[1].done); ++i) ipstack_test::wait_ms(1);
        ASSERT_TRUE(printers[0].done && printers[1].done);
        const std::string all = joined(take());
        int count[2] = {};
        size_t at = 0;
        while (at < all.size()) {
            const size_t end = all.find("\r\n", at);
            ASSERT_NE(end, std::string::npos);
            const std::string line = all.substr(at, end - at);
            const bool first = line.rfind("printer 0 ", 0) == 0;
            ASSERT_TRUE(first || line.rfind("printer 1 ", 0) == 0) << line;
            char expect[64];
            snprintf(expect, sizeof expect, "printer %d line %03d: %s", first ? 0 : 1, count[first ? 0 : 1],
                     first ? "aaaaaaaaaaaaaaaa" : "bbbbbbbb");
            EXPECT_EQ(line, expect);
            ++count[first ? 0 : 1];
            at = end + 2;
        }
        EXPECT_EQ(count[0], kLines);
        EXPECT_EQ(count[1], kLines);
        for (Printer &p : printers) tx_thread_delete(&p.thread);
    });
}

// ---- console applications --------------------------------------------------------------------
int32_t g_calls;
int32_t on_command(zvcli_group_handle, const zvapi_CLI_Command *cmd, void *user) {
    ++g_calls;
    return int32_t(cmd->row) + *static_cast<int32_t *>(user);
}

TEST(ConsoleApps, RegisterDispatchAndDeregister) {
    zvcli_testing_reset();
    g_calls = 0;
    const zvcli_command_group group = {"APP", 0, nullptr};
    int32_t user = 100;
    zvcli_group_handle h = nullptr;
    // nothing reaches the shell without a callback, a group or a handle
    EXPECT_EQ(zvapi_CLI_Register_App(&h, &user, &group, nullptr), -2);
    EXPECT_EQ(zvapi_CLI_Register_App(&h, &user, nullptr, on_command), -2);
    EXPECT_EQ(zvapi_CLI_Register_App(nullptr, &user, &group, on_command), -2);
    EXPECT_EQ(zvcli_testing_group_count(), 0u);
    zvcli_testing_refuse(1);
    EXPECT_EQ(zvapi_CLI_Register_App(&h, &user, &group, on_command), -1);
    zvcli_testing_refuse(0);

    ASSERT_EQ(zvapi_CLI_Register_App(&h, &user, &group, on_command), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zvcli_testing_group_count(), 1u);
    zvcli_group_handle other = nullptr;
    ASSERT_EQ(zvapi_CLI_Register_App(&other, &user, &group, on_command), 0);
    zvapi_CLI_Command cmd{3, 0, nullptr};
    EXPECT_EQ(zvapi_CLI_Dispatch_Command(h, &cmd), 103);
    EXPECT_EQ(zvapi_CLI_Dispatch_Command(h, nullptr), -2);
    EXPECT_EQ(zvapi_CLI_Dispatch_Command(nullptr, &cmd), -2);
    EXPECT_EQ(g_calls, 1);

    EXPECT_EQ(zvapi_CLI_Deregister_App(h), 0);
    EXPECT_EQ(zvapi_CLI_Dispatch_Command(h, &cmd), -7);
    EXPECT_EQ(zvapi_CLI_Deregister_App(h), -7);
    EXPECT_EQ(zvapi_CLI_Deregister_App(nullptr), -2);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(zvcli_testing_group_count(), 1u);
    EXPECT_EQ(zvapi_CLI_Dispatch_Command(other, &cmd), 103);
    EXPECT_EQ(zvapi_CLI_Deregister_App(other), 0);
    EXPECT_EQ(zvcli_testing_group_count(), 0u);
}

}  // namespace console_print_test
