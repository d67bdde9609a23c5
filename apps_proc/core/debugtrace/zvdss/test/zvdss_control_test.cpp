// The control layer: results before start-up and without debugging, the
// hardware-event ranges, the sinks, the USB trace port's DTR.
#include <algorithm>
#include <atomic>

#include "hw_io.h"
#include "sio.h"
#include "zvdss_drivers.h"
#include "zvdss_hw.h"
#include "zvdss_test_util.h"

using namespace zvdss_test;

namespace {

int count_of(const std::vector<std::string> &log, const std::string &line) {
    return int(std::count(log.begin(), log.end(), line));
}

TEST(ZvdssControl, BeforeStartUpEveryOperationIsNotReadyButTheFunnelPaths) {
    TraceSetup s;
    s.control = false;
    with_trace(
        [] {
            uint8_t v = 0;
            uint32_t count = 0, words[32];
            const int results[] = {
                zvdss_sink_set(0), zvdss_sink_get(&v), zvdss_stm_set(1), zvdss_stm_get(&v),
                zvdss_etm_set(1), zvdss_etm_get(&v), zvdss_hwevent_set(1), zvdss_hwevent_get(&v),
                zvdss_hwevent_detect_mask(1), zvdss_hwevent_trigger_mask(1),
                zvdss_hwevent_set_reg(0x06001020, 1), zvdss_cti_map("cti0", 0, 0, 1),
                zvdss_cti_unmap("cti0", 0, 0, 1), zvdss_cti_reset("all"),
                zvdss_cti_query("cti0", 1, &count, words), zvdss_cti_trigger("cti0", 0, 1),
                zvdss_funnel_port_get("port_stm", &v), zvdss_funnel_disable_all(), zvdss_gpio_config(0),
                zvdss_control_lock(),
            };
            for (int r : results) EXPECT_EQ(r, ZVDSS_NOT_READY);
            EXPECT_EQ(zvdss_funnel_port_enable("port_apps_etm"), ZVDSS_SUCCESS);
            EXPECT_EQ(zvdss_funnel_port_disable("port_apps_etm"), ZVDSS_SUCCESS);
            EXPECT_EQ(in_dword(ZVDSS_FUNNEL1_PHYS + ZVDSS_FUNNEL_CTRL), 0u);   // unchanged
        },
        s);
}

TEST(ZvdssControl, WithoutDebuggingOperationsGive5AndTheClockStaysOff) {
    with_trace(
        [] {
            EXPECT_EQ(zvdss_debug_allowed(), 0);
            EXPECT_EQ(zvdss_sink_set(0), ZVDSS_NO_DEBUG);
            EXPECT_EQ(zvdss_hwevent_set_reg(0x06001020, 1), ZVDSS_NO_DEBUG);
            EXPECT_EQ(zvdss_trace_on(), -1);
            EXPECT_EQ(tracer_is_initialized(), 1);
        },
        TraceSetup{}, false);
}

TEST(ZvdssControl, HardwareEventRegistersOnlyInsideTheRanges) {
    with_trace([] {
        EXPECT_EQ(zvdss_hwevent_set_reg(0x06001030, 1), ZVDSS_UNSUPPORTED);
        EXPECT_EQ(zvdss_hwevent_set_reg(0x0606C140, 1), ZVDSS_UNSUPPORTED);
        EXPECT_EQ(zvdss_hwevent_set_reg(0x0600102C, 0x77), ZVDSS_SUCCESS);
        EXPECT_EQ(in_dword(0x0600102C), 0x77u);
        // Voting: the trace clock is on while operations run.
        npa_pending_client c{};
        ASSERT_EQ(npa_pending_find(ZVDSS_CLOCK_RESOURCE, "zvdss", &c), 0);
        EXPECT_EQ(c.state, 1u);
        EXPECT_EQ(zvdss_trace_is_on(), 1);
    });
}

TEST(ZvdssControl, TheBufferSinkRestartsWhenSetAgainAndCtiQueriesAreByteSwapped) {
    with_trace([] {
        EXPECT_EQ(zvdss_sink_set(ZVDSS_SINK_ETB), ZVDSS_SUCCESS);
        EXPECT_EQ(zvdss_sink_set(ZVDSS_SINK_ETB), ZVDSS_SUCCESS);
        const auto log = sim_trace::take_log();
        EXPECT_EQ(count_of(log, "ETB +0x020 = 0x00000001"), 2);
        EXPECT_GE(count_of(log, "ETB +0x020 = 0x00000000"), 2);
        uint8_t mode = 9;
        EXPECT_EQ(zvdss_sink_get(&mode), ZVDSS_SUCCESS);
        EXPECT_EQ(mode, 0);
        EXPECT_EQ(zvdss_sink_set(5), ZVDSS_UNSUPPORTED);
        EXPECT_EQ(zvdss_sink_get(&mode), ZVDSS_SUCCESS);
        EXPECT_EQ(mode, 0);
        EXPECT_EQ(zvdss_cti_map("cti2", 1, 3, ZVDSS_CTI_IN), ZVDSS_SUCCESS);
        uint32_t count = 0, words[32] = {};
        EXPECT_EQ(zvdss_cti_query("cti2", ZVDSS_CTI_IN, &count, words), ZVDSS_SUCCESS);
        EXPECT_EQ(count, 8u);
        EXPECT_EQ(words[1], 0x08000000u);
        EXPECT_EQ(zvdss_cti_map("cti2", 8, 0, ZVDSS_CTI_IN), ZVDSS_FAILED);
    });
}

// ---- the USB trace port (until the USB stack: a port-532 driver of the test) ------

struct UsbPort {
    std::atomic<int> opens{0}, closes{0};
    std::atomic<bool> dtr{false};
    sio_event_cb dtr_cb = nullptr;
    uint8_t mode = 0xFF;
};
UsbPort g_usb;

int32_t usb_open(sio_open_record *rec) {
    ++g_usb.opens;
    g_usb.mode = rec->stream_mode;
    return SIO_OPEN_OK;
}
void usb_close(sio_stream_id, sio_port_id, sio_done_cb done) {
    ++g_usb.closes;
    if (done) done();
}
void usb_ioctl(sio_stream_id, sio_port_id, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
    if (cmd == SIO_IOCTL_ENABLE_DTR_EVENT) g_usb.dtr_cb = p->event_cb;
    if (cmd == SIO_IOCTL_DTE_READY_ASSERTED) *p->on_flag = g_usb.dtr;
}
const sio_driver_ops kUsbOps = {.open = usb_open, .close = usb_close, .ioctl = usb_ioctl};

TEST(ZvdssControl, TheUsbSinkOpensPort532OnceAndFollowsDtr) {
    with_trace([] {
        g_usb.opens = 0;
        g_usb.dtr = false;
        g_usb.dtr_cb = nullptr;
        const sio_port_registration reg = {0, ZVDSS_USB_TRACE_PORT, 0, 1, 0, &kUsbOps};
        ASSERT_EQ(sio_register_port(&reg), 1u);
        EXPECT_EQ(zvdss_sink_set(ZVDSS_SINK_USB), ZVDSS_SUCCESS);
        EXPECT_EQ(g_usb.opens, 1);
        EXPECT_EQ(g_usb.mode, 4);
        ASSERT_NE(g_usb.dtr_cb, nullptr);
        sim_trace::take_log();
        // Set again: nothing happens.
        EXPECT_EQ(zvdss_sink_set(ZVDSS_SINK_USB), ZVDSS_SUCCESS);
        EXPECT_EQ(g_usb.opens, 1);
        EXPECT_TRUE(sim_trace::take_log().empty());
        // DTR up starts the sink, down stops it.
        g_usb.dtr = true;
        g_usb.dtr_cb();
        EXPECT_EQ(count_of(sim_trace::take_log(), "ETB +0x020 = 0x00000001"), 1);
        EXPECT_EQ(in_dword(ZVDSS_ETR_PHYS + ZVDSS_TMC_CTL), 1u);
        g_usb.dtr = false;
        g_usb.dtr_cb();
        EXPECT_EQ(count_of(sim_trace::take_log(), "ETB +0x020 = 0x00000000"), 1);
        EXPECT_EQ(in_dword(ZVDSS_ETR_PHYS + ZVDSS_TMC_CTL), 0u);
    });
}

}  // namespace
