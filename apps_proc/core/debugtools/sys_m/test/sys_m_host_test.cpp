// The external host's text commands, in process: the monitor's serial link
// opened on a port of this test's driver (device 61, the link's only
// device, is not available on this chip), texts put into the link's
// receive queue and the answers taken from the driver's transmit path.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "dsm_queue.h"
#include "sys_m_test_chip.h"
#include "sys_m_testing.h"
#include "zvmi_service_ids.h"

namespace {

using namespace sys_m_test;

constexpr sio_port_id kPort = SIO_PORT_ID(SIO_MAJOR_USB_SERIAL, 3);

// The host's end of the link: what the monitor opened and sent.
struct Host {
    std::mutex mu;
    dsm_watermark *rx = nullptr;
    std::vector<std::string> sent;
};
Host g_host;

int32_t host_open(sio_open_record *rec) {
    std::lock_guard<std::mutex> g(g_host.mu);
    g_host.rx = rec->rx_queue;
    return SIO_OPEN_OK;
}

void host_transmit(sio_stream_id, sio_port_id, dsm_item *chain) {
    std::string text(dsm_length_packet(chain), '\0');
    dsm_extract(chain, 0, text.data(), uint16_t(text.size()));
    DSM_FREE_PACKET(&chain);
    std::lock_guard<std::mutex> g(g_host.mu);
    g_host.sent.push_back(text);
}

const sio_driver_ops kOps = {.open = host_open, .transmit = host_transmit};

// The host sends bytes as one item.
void send(const std::string &bytes) {
    dsm_item *item = DSM_NEW_BUFFER_BY_SIZE(uint32_t(bytes.size()), 1);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(DSM_PUSHDOWN_TAIL_LONG(&item, bytes.data(), uint32_t(bytes.size()), nullptr), bytes.size());
    dsm_enqueue(g_host.rx, &item, __FILE__, __LINE__);
}

// The next answer (its terminator counted), "" when none came within 1 s.
std::string answer() {
    std::string got;
    wait_until(
        [&] {
            std::lock_guard<std::mutex> g(g_host.mu);
            if (g_host.sent.empty()) return false;
            got = g_host.sent.front();
            g_host.sent.erase(g_host.sent.begin());
            return true;
        },
        1000);
    return got;
}

void open_link() {
    const sio_port_registration reg = {0, kPort, 0, 1, 0, &kOps};
    ASSERT_EQ(sio_register_port(&reg), 1u);
    ASSERT_EQ(sys_m_testing_host_open(kPort), 1);
    ASSERT_NE(g_host.rx, nullptr);
}

TEST(SysMHostDeathTest, TextsAreAnsweredAndOneTooLongIsDroppedWithoutLosingTheNext) {
    EXPECT_EXIT(checked([](Monitor &) {
                    open_link();
                    struct Case {
                        std::string text;
                        std::string answer;   // without its terminator
                    };
                    const Case cases[] = {
                        {"info:version", "info:version:0:1"},
                        {std::string("info:version") + '\0', "info:version:0:1"},
                        {"please info:version", "info:version:0:1"},
                        {"ssr:what", "ssr:what:unknown"},
                        {"info", "info:unknown"},
                        {"system:what", "err:unknown"},
                        {"ssrx:what", "err:unknown"},
                        {std::string(50, 'x'), "err:unknown"},
                    };
                    for (const Case &c : cases) {
                        SCOPED_TRACE(c.text);
                        send(c.text);
                        EXPECT_EQ(answer(), c.answer + '\0');
                    }
                    // Too long for the command buffer: dropped and logged; the
                    // link goes on with the next text.
                    send(std::string(60, 'i'));
                    send("info:version");
                    EXPECT_EQ(answer(), std::string("info:version:0:1") + '\0');
                    EXPECT_EQ(answer(), "");
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(SysMHostDeathTest, TheHostGetsTheReasonAndANotificationGoesToTheModem) {
    EXPECT_EXIT(checked([](Monitor &m) {
                    open_link();
                    strcpy(sys_m_failure_reason_buffer(), "ssr:return:RDX-MPSS:gone");
                    send("ssr:retrieve:sfr");
                    EXPECT_EQ(answer(), std::string("ssr:return:RDX-MPSS:gone") + '\0');
                    send("ssr:modem:before_shutdown");
                    EXPECT_EQ(answer(), std::string("ssr:ack") + '\0');
                    EXPECT_EQ(m.modem.commands(), std::vector<uint16_t>{ZVMI_SSCTL_SUBSYS_EVENT});
                    EXPECT_EQ(rcevt_get_count_by_name("ssr:modem:before_shutdown"), 1u);
                }),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
