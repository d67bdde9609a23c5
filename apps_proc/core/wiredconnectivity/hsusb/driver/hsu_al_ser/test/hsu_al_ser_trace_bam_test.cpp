// The trace port in BAM mode on the chip's controller with the real OBEX
// function driver, the USB BAM and its state machine, the trace control
// layer and the simulated host: the open hands the port to the hardware,
// and what the trace sink puts into the trace BAM's pipe reaches the host
// on the trace function's bulk IN without the processor.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "bam.h"
#include "cdc_init.h"
#include "chipinfo.h"
#include "dsm.h"
#include "efs_pending_testing.h"
#include "hsu_al_bam.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_al_ser.h"
#include "hsu_bam_sm.h"
#include "hsu_bus_mode.h"
#include "hsu_conf_sel.h"
#include "hsu_log.h"
#include "memory_map_testing.h"
#include "sim_bam.h"
#include "sim_chip.h"
#include "sydb.h"
#include "usb_stack_testing.h"
#include "zvdss_control.h"
#include "zvdss_testing.h"
#include "zvrt_mem.h"

namespace {


constexpr uint32_t kImageEnd = 0x81900000u;
// DIAG, TRACE, MODEM, NET1: the trace function is interface 1, bulk IN only.
constexpr uint8_t kSelection = 69;
constexpr uint8_t kIfTrace = 1;

uint8_t bulk_in_of(const sim_usb_host::Enumeration &e, uint8_t iface) {
    int current = -1;
    const std::vector<uint8_t> &c = e.config;
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == 4) current = c[at + 2];
        if (c[at + 1] == 5 && current == iface && (c[at + 3] & 3) == 2 && (c[at + 2] & 0x80)) return c[at + 2];
    }
    return 0;
}

// The platform's bus modes as the state machine's listener hears them.
void bus_mode(uint32_t mode) {
    for (const auto &l : hsu_os_test::fakes().bus_listeners) l.cb(mode, l.data);
}

dsm_item *chain_of(const char *text) {
    dsm_item *it = DSM_NEW_BUFFER(&dsm_large_item_pool);
    if (it == nullptr) return nullptr;
    std::memcpy(it->data_ptr, text, std::strlen(text));
    it->used = uint16_t(std::strlen(text));
    return it;
}

// The trace port opened in BAM mode, the host enumerated and the flow
// enabled; body gets the stack, the trace function's bulk IN and the trace
// BAM, whose pipe 0 it feeds. The trace side starts once per process: each
// test runs in a process of its own (as ctest runs them).
void with_trace_port(const std::function<void(usb_test::Stack &, uint8_t, SimBam *)> &body) {
    static const core_class_inits kClassDrivers = {cdc_init_acm, cdc_init_ecm, cdc_init_obex};
    core_set_class_inits(&kClassDrivers);
    const hsu_composition_row *row = hsu_conf_sel_comp_utils_row_by_sel(kSelection);
    ASSERT_NE(row, nullptr);
    usb_test::Params p(1);
    p.entries[0] = core_fd_entry{DEVICE_TYPE_OBEX, row->counts[HSU_COUNT_SERIAL], nullptr};
    usb_test::run(p, [&](usb_test::Stack &s) {
        kernel_boot_test::memory_map_up(kImageEnd);
        dsm_init();
        // The trace side as start-up has it, and the BAM driver.
        product_buffer_init();
        zvdss_testing_reset();
        zvdss();
        zvdss_control();
        ASSERT_EQ(bam_drv_init(), BAM_SUCCESS);
        s.locked([&] {
            efs_pending_reset();
            hsu_conf_sel_nv_init();
            hsu_conf_sel_nv_write(HSU_NV_DEVICE_COMPOSITION, kSelection);
            hsu_conf_sel_nv_read(HSU_NV_DEVICE_COMPOSITION);
            hsu_conf_sel_choose_composition();
            hsu_al_dsm_utils_init();
            hsu_log_create(HSU_LOG_DATA);
            hsu_log_create(HSU_LOG_BAM);
            hsu_al_bam_init();
            hsu_bam_sm_init();
            return 0;
        });
        // The port opened in BAM mode.
        hsu_al_ser_open_ext ext{&dsm_large_item_pool, 1};
        sio_open_record r{};
        r.stream_id = 3;
        r.port_id = 0x214;
        r.open_param = &ext;
        ASSERT_EQ(hsu_al_ser_open(&r), HSU_AL_SER_OPEN_OK);
        EXPECT_EQ(hsu_al_bam_connection_count(), 0u);   // nothing before the host configures
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        const uint8_t in = bulk_in_of(e, kIfTrace);
        ASSERT_NE(in, 0);
        // Configured: the pipes connected and the endless transfer started;
        // the state machine enables the pipes as the host comes and
        // configures.
        EXPECT_EQ(hsu_al_bam_connection_count(), 1u);
        s.locked([] {
            bus_mode(HSU_BUS_MODE_CONNECTED);
            bus_mode(HSU_BUS_MODE_CONFIGURED);
            return 0;
        });
        EXPECT_EQ(hsu_bam_sm_state(), HSU_BAM_SM_FLOW_ENABLED_STATE);
        EXPECT_EQ(hsu_al_bam_dl_enabled(), 1);
        SimBam *trace = sim_chip_bam(SIM_BAM_TRACE_BASE);
        ASSERT_NE(trace, nullptr);
        body(s, in, trace);
        hsu_al_ser_close(3, 0x214, nullptr);
    });
}

TEST(HsuAlSerTraceBam, BytesPutIntoTheTraceSinkReachTheHostOnTheTraceFunctionsBulkIn) {
    with_trace_port([](usb_test::Stack &s, uint8_t in, SimBam *trace) {
        // Chains written in BAM mode are freed, not sent.
        const uint32_t free_before = dsm_large_item_pool.free_count;
        dsm_item *c = chain_of("not sent");
        ASSERT_NE(c, nullptr);
        hsu_al_ser_transmit(3, 0x214, c);
        EXPECT_EQ(dsm_large_item_pool.free_count, free_before);
        static SimBamByteSource sink;
        trace->attach(0, &sink);
        std::vector<uint8_t> sent(5000);
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 13 + i / 256);
        sink.push(sent);
        trace->kick();
        EXPECT_EQ(s.host().bulk_in_until(in, sent.size(), 512, 20000, 200, [trace] { trace->kick(); }), sent);
        trace->attach(0, nullptr);
    });
}

// The host reads nothing on the trace function for seconds while the sink
// has far more than the data-buffer manager holds: once the host reads
// again, every byte comes, in order.
TEST(HsuAlSerTraceBam, TheTraceFunctionSendsAgainOnceTheHostReadsAfterALongHoldOff) {
    with_trace_port([](usb_test::Stack &s, uint8_t in, SimBam *trace) {
        static SimBamByteSource sink;
        trace->attach(0, &sink);
        std::vector<uint8_t> sent(64 * 1024);
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i % 251);
        sink.push(std::vector<uint8_t>(sent.begin(), sent.begin() + 4096));
        trace->kick();
        std::vector<uint8_t> got = s.host().bulk_in_until(in, 4096, 512, 20000, 200, [trace] { trace->kick(); });
        ASSERT_EQ(got.size(), 4096u);
        sink.push(std::vector<uint8_t>(sent.begin() + 4096, sent.end()));
        trace->kick();
        s.host().idle_us(5000000);
        const std::vector<uint8_t> rest =
            s.host().bulk_in_until(in, sent.size() - got.size(), 512, 20000, 2000, [trace] { trace->kick(); });
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
        trace->attach(0, nullptr);
    });
}

}  // namespace
