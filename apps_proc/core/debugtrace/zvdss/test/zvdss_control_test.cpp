// The control layer: results before start-up and without debugging, the
// hardware-event ranges, the sinks, the USB trace port's DTR.
#include <algorithm>
#include <atomic>

#include "bam.h"
#include "bam_testing.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "hw_io.h"
#include "sim_bam.h"
#include "sim_chip.h"
#include "sio.h"
#include "icbarb_testing.h"
#include "ulog_testing.h"
#include "zvdss_drivers.h"
#include "zvdss_hw.h"
#include "zvdss_test_util.h"

using namespace zvdss_test;

namespace {

// The whole line has to match, so a register write is counted only when block, offset and value
// all agree: a write of 0 to ETB +0x020 does not count towards the line that ends in 0x00000001.
int count_of(const std::vector<std::string> &log, const std::string &line) {
    return int(std::count(log.begin(), log.end(), line));
}

TEST(ZvdssControl, BeforeStartUpEveryOperationIsNotReadyButTheFunnelPaths) {
    TraceSetup s;
    // Start-up then leaves out zvdss_control() but still runs zvdss() and tracer_simple(), so the
    // calls below meet a control layer that has not started.
    s.control = false;
    with_trace(
        [] {
            uint8_t v = 0;
            uint32_t count = 0, words[32];
            // Only the results are compared; v, count and words are there to give the calls valid
            // pointers. The lock is refused like the rest, so no unlock may follow it.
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
            // The read comes after both calls, so it shows that the enable and disable pair leaves
            // the register at 0, not what it held in between.
            EXPECT_EQ(in_dword(ZVDSS_FUNNEL1_PHYS + ZVDSS_FUNNEL_CTRL), 0u);   // unchanged
        },
        s);
}

TEST(ZvdssControl, WithoutDebuggingOperationsGive5AndTheClockStaysOff) {
    // The false after the setup becomes debug_disabled = 1 in the chip's configuration. The
    // control layer itself does start, which is why the results are ZVDSS_NO_DEBUG and not
    // ZVDSS_NOT_READY.
    with_trace(
        [] {
            EXPECT_EQ(zvdss_debug_allowed(), 0);
            EXPECT_EQ(zvdss_sink_set(0), ZVDSS_NO_DEBUG);
            EXPECT_EQ(zvdss_hwevent_set_reg(0x06001020, 1), ZVDSS_NO_DEBUG);
            // This call reports the refusal as -1, not with the status code the other operations
            // return.
            EXPECT_EQ(zvdss_trace_on(), -1);
            // tracer_simple() runs at start-up whatever the debug state, so the tracer counts as
            // initialised even here.
            EXPECT_EQ(tracer_is_initialized(), 1);
        },
        TraceSetup{}, false);
}

TEST(ZvdssControl, HardwareEventRegistersOnlyInsideTheRanges) {
    with_trace([] {
        // This is the word straight after 0x0600102C, which is accepted below, so the pair pins
        // the upper end of a range: the last word inside and the first one outside.
        EXPECT_EQ(zvdss_hwevent_set_reg(0x06001030, 1), ZVDSS_UNSUPPORTED);
        EXPECT_EQ(zvdss_hwevent_set_reg(0x0606C140, 1), ZVDSS_UNSUPPORTED);
        EXPECT_EQ(zvdss_hwevent_set_reg(0x0600102C, 0x77), ZVDSS_SUCCESS);
        EXPECT_EQ(in_dword(0x0600102C), 0x77u);
        // Voting: the trace clock is on while operations run.
        npa_testing_client c{};
        ASSERT_EQ(npa_testing_find(ZVDSS_CLOCK_RESOURCE, "zvdss", &c), 0);
        EXPECT_EQ(c.state, 1u);
        EXPECT_EQ(zvdss_trace_is_on(), 1);
    });
}

TEST(ZvdssControl, TheBufferSinkRestartsWhenSetAgainAndCtiQueriesAreByteSwapped) {
    with_trace([] {
        EXPECT_EQ(zvdss_sink_set(ZVDSS_SINK_ETB), ZVDSS_SUCCESS);
        EXPECT_EQ(zvdss_sink_set(ZVDSS_SINK_ETB), ZVDSS_SUCCESS);
        const auto log = sim_trace::take_log();
        // One write of 1 for each of the two calls: setting the same buffer sink again is not
        // skipped, unlike the USB sink. with_trace empties the log before the body, so start-up
        // writes are not in the count.
        EXPECT_EQ(count_of(log, "ETB +0x020 = 0x00000001"), 2);
        EXPECT_GE(count_of(log, "ETB +0x020 = 0x00000000"), 2);
        // Preset to a value that is no expected answer, so a get that reported success without
        // storing a mode would be noticed.
        uint8_t mode = 9;
        EXPECT_EQ(zvdss_sink_get(&mode), ZVDSS_SUCCESS);
        EXPECT_EQ(mode, 0);
        // A refused sink must leave the current one in place, hence the second get, which still
        // finds 0.
        EXPECT_EQ(zvdss_sink_set(5), ZVDSS_UNSUPPORTED);
        EXPECT_EQ(zvdss_sink_get(&mode), ZVDSS_SUCCESS);
        EXPECT_EQ(mode, 0);
        // Trigger 1 is joined to channel 3. The query gives one word per trigger, so the mapping
        // shows in words[1] as bit 3, 0x00000008, which byte-swapped is 0x08000000.
        EXPECT_EQ(zvdss_cti_map("cti2", 1, 3, ZVDSS_CTI_IN), ZVDSS_SUCCESS);
        uint32_t count = 0, words[32] = {};
        EXPECT_EQ(zvdss_cti_query("cti2", ZVDSS_CTI_IN, &count, words), ZVDSS_SUCCESS);
        EXPECT_EQ(count, 8u);
        EXPECT_EQ(words[1], 0x08000000u);
        // The query counted 8 triggers, numbered 0 to 7, so 8 is the first one out of range.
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
// One record serves every test that uses the port. Each clears dtr and dtr_cb before it registers
// the port, because a callback left from an earlier test would let the ASSERT_NE on dtr_cb pass
// without a new one being installed.
UsbPort g_usb;

int32_t usb_open(sio_open_record *rec) {
    ++g_usb.opens;
    g_usb.mode = rec->stream_mode;
    return SIO_OPEN_OK;
}
// Calls done before returning, so a caller that waits for the close to finish is released at once;
// done may be null.
void usb_close(sio_stream_id, sio_port_id, sio_done_cb done) {
    ++g_usb.closes;
    if (done) done();
}
// The DTR callback takes no argument, so the line's level can be learnt only through
// SIO_IOCTL_DTE_READY_ASSERTED. The tests must therefore change g_usb.dtr first and call dtr_cb
// second.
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
        // The stream mode tells the two USB sinks apart at the port: 4 for the hardware path, 0
        // for the buffered one in the next test.
        EXPECT_EQ(g_usb.mode, 4);
        ASSERT_NE(g_usb.dtr_cb, nullptr);
        // Discards what the first set wrote, so that the empty log below speaks for the second set
        // alone.
        sim_trace::take_log();
        // Set again: nothing happens.
        EXPECT_EQ(zvdss_sink_set(ZVDSS_SINK_USB), ZVDSS_SUCCESS);
        EXPECT_EQ(g_usb.opens, 1);
        EXPECT_TRUE(sim_trace::take_log().empty());
        // DTR up starts the sink, down stops it.
        g_usb.dtr = true;
        g_usb.dtr_cb();
        // take_log also clears the log, so this counts the writes since DTR rose, and the count
        // after DTR falls starts afresh.
        EXPECT_EQ(count_of(sim_trace::take_log(), "ETB +0x020 = 0x00000001"), 1);
        EXPECT_EQ(in_dword(ZVDSS_ETR_PHYS + ZVDSS_TMC_CTL), 1u);
        g_usb.dtr = false;
        g_usb.dtr_cb();
        EXPECT_EQ(count_of(sim_trace::take_log(), "ETB +0x020 = 0x00000000"), 1);
        EXPECT_EQ(in_dword(ZVDSS_ETR_PHYS + ZVDSS_TMC_CTL), 0u);
    });
}

TEST(ZvdssControl, TheBufferedUsbSinkVotesBandwidthWhileItRunsAndTheHardwarePathNone) {
    with_trace([] {
        icbarb_testing_start();   // the votes go to the bus arbiter
        // Returns a copy of the arbiter's record as it is now, so v has to be fetched again after
        // each step that may change the vote.
        const auto votes = [] {
            icbarb_testing_client c{};
            icbarb_testing_get("/node/timetick/trace", &c);
            return c;
        };
        g_usb.opens = 0;
        g_usb.dtr = false;
        g_usb.dtr_cb = nullptr;
        const sio_port_registration reg = {0, ZVDSS_USB_TRACE_PORT, 0, 1, 0, &kUsbOps};
        ASSERT_EQ(sio_register_port(&reg), 1u);
        ASSERT_EQ(zvdss_sink_set(ZVDSS_SINK_USB_BUFFERED), ZVDSS_SUCCESS);
        EXPECT_EQ(g_usb.mode, 0);
        ASSERT_NE(g_usb.dtr_cb, nullptr);
        EXPECT_EQ(votes().requests, 0u);   // not started before DTR
        g_usb.dtr = true;
        g_usb.dtr_cb();
        icbarb_testing_client v = votes();
        EXPECT_EQ(v.requests, 1u);
        EXPECT_EQ(v.ib, 1000000u);
        EXPECT_EQ(v.ab, 1000000u);
        EXPECT_EQ(v.first_pair.master, 35u);   // the trace path
        EXPECT_EQ(v.first_pair.slave, 512u);
        // A new value (304 sub-command 5 sets it in thousands) counts from the next start.
        ASSERT_EQ(zvdss_control_lock(), ZVDSS_SUCCESS);
        // The _locked call is made between zvdss_control_lock() and zvdss_control_unlock(). Its
        // value is in thousands: 250 becomes a vote of 250000. The sink is still running on the
        // old vote of 1000000, so DTR has to fall and rise before the new one shows.
        EXPECT_EQ(zvdss_usb_bandwidth_set_locked(250), ZVDSS_SUCCESS);
        zvdss_control_unlock();
        g_usb.dtr = false;
        g_usb.dtr_cb();
        v = votes();
        // Stopping completes the request, which brings the bandwidth back to 0 without adding to
        // requests.
        EXPECT_EQ(v.completes, 1u);
        EXPECT_EQ(v.ab, 0u);
        g_usb.dtr = true;
        g_usb.dtr_cb();
        EXPECT_EQ(votes().ab, 250000u);
        // Another sink: the vote goes with the port.
        EXPECT_EQ(zvdss_sink_set(ZVDSS_SINK_ETB), ZVDSS_SUCCESS);
        v = votes();
        EXPECT_EQ(v.completes, 2u);
        EXPECT_EQ(v.ab, 0u);
        // The hardware path to USB places none.
        EXPECT_EQ(zvdss_sink_set(ZVDSS_SINK_USB), ZVDSS_SUCCESS);
        EXPECT_EQ(g_usb.mode, 4);
        // g_usb.dtr is still true from the buffered run, so this callback reports DTR up and
        // starts the hardware path. requests stays at 2, the two starts of the buffered sink.
        g_usb.dtr_cb();
        EXPECT_EQ(votes().requests, 2u);
    });
}

// The hardware path to USB: the memory controller's router feeds the trace
// BAM's producer pipe, whose peer on the USB block takes the capture.
TEST(ZvdssControl, TheUsbHardwarePathFeedsTheTraceBamPipeToItsPeer) {
    with_trace([] {
        // The BAM driver up, as start-up has it.
        ulog_testing_forget_all();
        dsr_test::Records dsr_records;
        dsr_init();
        ASSERT_EQ(bam_drv_init(), BAM_SUCCESS);
        bam_testing::ChipBuffer ring(8 * 8), fifo(4096);
        // Both pipes get the same descriptor ring and the same data buffer; only direction and
        // peer differ. This sharing is what lets bytes produced on the trace side be consumed on
        // the USB side.
        auto config = [&](uint8_t dir, uint32_t peer, uint32_t peer_pipe) {
            bam_pipe_config c{};
            c.dir = dir;
            c.mode = BAM_MODE_BAM2BAM;
            c.desc_base_va = ring.data();
            c.desc_base_pa = ring.pa();
            c.desc_size = ring.size();
            c.data_base_va = fifo.data();
            c.data_base_pa = fifo.pa();
            c.data_size = fifo.size();
            c.peer_base_pa = peer;
            c.peer_pipe_num = peer_pipe;
            return c;
        };
        // The USB side: a consumer pipe whose peripheral keeps what arrives.
        bam_testing::Recorder events;
        bam_callback cb = events.cb();
        const bam_config usb_cfg = {SIM_BAM_USB_BASE, 0, SIM_BAM_USB_IRQ, 0, 0x100, 0, 0};
        bam_handle usb = bam_init(&usb_cfg, &cb);
        ASSERT_NE(usb, nullptr);
        // The peers must name each other: this consumer, pipe 1 of the USB BAM, points at pipe 0
        // of the trace BAM, and the producer's configuration below points back at USB pipe 1.
        bam_pipe_config cc = config(BAM_DIR_CONSUMER, SIM_BAM_TRACE_BASE, 0);
        bam_pipe_handle consumer = bam_pipe_init(usb, 1, &cc, &cb);
        ASSERT_NE(consumer, nullptr);
        SimBamByteSink usb_end;
        sim_chip_bam(SIM_BAM_USB_BASE)->attach(1, &usb_end);
        // The trace side.
        bam_pipe_config pc = config(BAM_DIR_PRODUCER, SIM_BAM_USB_BASE, 1);
        bam_handle pipe = nullptr;
        uint32_t value = 0;
        EXPECT_EQ(zvdss_bam_pipe_enable(), ZVDSS_FAILED);   // no pipe yet
        EXPECT_EQ(zvdss_usb_bam_connect(nullptr, &pipe, &value), ZVDSS_FAILED);
        EXPECT_EQ(zvdss_usb_bam_connect(&pc, nullptr, &value), ZVDSS_FAILED);
        ASSERT_EQ(zvdss_usb_bam_connect(&pc, &pipe, &value), ZVDSS_SUCCESS);
        // Connecting has set the memory controller's buffer address to the shared data buffer, so
        // the capture lands where the pipes move it from.
        EXPECT_EQ(in_dword(ZVDSS_ETR_PHYS + ZVDSS_TMC_DBALO), fifo.pa());
        EXPECT_EQ(zvdss_bam_pipe_disable(), 0);
        EXPECT_EQ(zvdss_bam_pipe_enable(), 0);
        // The host opens the trace port and raises DTR: capture starts.
        g_usb.dtr = false;
        g_usb.dtr_cb = nullptr;
        const sio_port_registration reg = {0, ZVDSS_USB_TRACE_PORT, 0, 1, 0, &kUsbOps};
        ASSERT_EQ(sio_register_port(&reg), 1u);
        ASSERT_EQ(zvdss_sink_set(ZVDSS_SINK_USB), ZVDSS_SUCCESS);
        g_usb.dtr = true;
        ASSERT_NE(g_usb.dtr_cb, nullptr);
        g_usb.dtr_cb();
        ASSERT_EQ(zvdss_stm_set(1), ZVDSS_SUCCESS);
        // Entities go on before the tracer itself, so that something is already enabled when
        // tracer_set_state(1) runs.
        tracer_entity_control(TRACER_ENTITY_ALL, 1);
        tracer_set_state(1);
        tracer_client_handle c = nullptr;
        ASSERT_EQ(tracer_client_register(&c, 1, 4), 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(tracer_data_write(c, 3, 0, "over usb %d", i), 0);
        // What the USB block received decodes as the capture does.
        std::vector<std::string> lines;
        // The bytes arrive while the test waits, so it polls up to 200 times with a tick between
        // tries. Each try decodes everything received so far from the beginning, since an earlier
        // one may have seen an incomplete stream; that is also why error is not checked.
        for (int tries = 0; tries < 200 && lines.size() < 3; ++tries) {
            if (tries != 0) zvrt_thread_sleep_ticks(1);
            std::vector<uint32_t> words;
            const std::vector<uint8_t> bytes = usb_end.bytes();
            // Cuts the bytes to whole words: of 10 bytes, 10 % 4 = 2 are dropped and 8 are
            // decoded. The rest is picked up by a later try.
            ASSERT_TRUE(trace_decode::words_of(std::vector<uint8_t>(bytes.begin(), bytes.end() - bytes.size() % 4),
                                               &words));
            std::string error;
            lines.clear();
            for (const auto &r : trace_decode::decode(words, &error)) lines.push_back(trace_decode::format(r));
        }
        ASSERT_EQ(lines.size(), 3u);
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(lines[i].find("entity 1 protocol 4 context"), std::string::npos) << lines[i];
        EXPECT_NE(lines[2].find("\"over usb 2\""), std::string::npos) << lines[2];
        // Nothing went to the buffer.
        EXPECT_TRUE(sim_trace::capture().empty());
        tracer_client_unregister(&c);
        // usb_end is a local object, so it is detached from the simulated BAM before it goes out
        // of scope. The teardown then runs from pipe to BAM to driver.
        sim_chip_bam(SIM_BAM_USB_BASE)->attach(1, nullptr);
        bam_pipe_deinit(consumer);
        bam_deinit(usb, 1);
        bam_trace_deinit();
        bam_drv_deinit();
    });
}

}  // namespace
