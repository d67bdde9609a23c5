// The vendor-specific network function over the real BAM multiplexer: the
// USB stack with the simulated host on one side, the multiplexer's pipes,
// their link and the modem's side of the multiplexer (in this process) on
// the other. Frames of the host's bulk OUT reach the modem on channel 8 with
// their mux header; the modem's frames on channel 8 leave on bulk IN.
#include "hsu_al_ecm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bam.h"
#include "bam_dmux.h"
#include "bam_dmux_test_chip.h"
#include "cdc_init.h"
#include "dmux_far.h"
#include "dsm.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "efs_pending_testing.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_conf_sel.h"
#include "hsu_log.h"
#include "hw_io.h"
#include "memory_map_testing.h"
#include "modem_smem.h"
#include "sim_chip.h"
#include "sim_dmux_link.h"
#include "sim_kernel.h"
#include "sim_shm.h"
#include "smem.h"
#include "smem_test_chip.h"
#include "smem_testing.h"
#include "smsm.h"
#include "smsm_testing.h"
#include "usb_stack_testing.h"

namespace {

using sim_usb_host::Status;
using Bytes = std::vector<uint8_t>;
using modem_dmux::DmuxFar;

constexpr uint32_t kImageEnd = 0x81900000u;
constexpr uint8_t kRmnetSelection = 69;   // DIAG, TRACE, MODEM, NET1 (vendor-specific)

uint8_t g_selection;
int ecm_init(core_ctx *core) {
    efs_pending_reset();
    hsu_conf_sel_nv_init();
    hsu_conf_sel_nv_write(HSU_NV_DEVICE_COMPOSITION, g_selection);
    hsu_conf_sel_nv_read(HSU_NV_DEVICE_COMPOSITION);
    hsu_conf_sel_choose_composition();
    return cdc_init_ecm(core);
}

void ctrl_rx(dsm_item **chain) { DSM_FREE_PACKET(chain); }

dsm_watermark g_tx_queue{};
q_head g_tx_head{};
constexpr sio_stream_id kStream = 5;

int32_t control_open() {
    sio_open_record r{};
    r.stream_id = kStream;
    r.stream_mode = HSU_AL_ECM_STREAM_MODE;
    r.tx_queue = &g_tx_queue;
    r.rx_cb = ctrl_rx;
    r.rx_bitrate = r.tx_bitrate = SIO_RATE_FROM_PORT;
    r.port_id = 0x318;
    return hsu_al_ecm_control_open(&r);
}

// An IP packet behind the mux header of context `context`: what a host of
// the vendor-specific function sends.
Bytes muxed(uint8_t context, const Bytes &packet) {
    const uint32_t pad = (4 - packet.size() % 4) % 4;
    Bytes b = {uint8_t(pad), uint8_t(context + 1), uint8_t((packet.size() + pad) >> 8), uint8_t(packet.size() + pad)};
    b.insert(b.end(), packet.begin(), packet.end());
    b.resize(b.size() + pad, 0);
    return b;
}

Bytes packet(size_t n, uint8_t seed) {
    Bytes p(n);
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(seed + i * 13);
    p[0] = 0x45;
    return p;
}

struct Eps {
    uint8_t bulk_in = 0, bulk_out = 0;
};
Eps endpoints_of(const sim_usb_host::Enumeration &e) {
    Eps eps;
    for (const auto &[addr, ep] : e.endpoints) {
        if (ep.type == 2 && (addr & 0x80)) eps.bulk_in = addr;
        else if (ep.type == 2) eps.bulk_out = addr;
    }
    return eps;
}

TEST(HsuAlEcmDmux, TheVendorSpecificFunctionCarriesFramesOverChannel8) {
    g_selection = kRmnetSelection;
    static const core_class_inits kClassDrivers = {cdc_init_acm, ecm_init, cdc_init_obex};
    core_set_class_inits(&kClassDrivers);
    usb_test::Params p(1);
    p.entries[0] = core_fd_entry{DEVICE_TYPE_ECM, 1, nullptr};
    usb_test::run(p, [&](usb_test::Stack &s) {
        // The modem's side of shared memory, SMSM, the BAM driver and the
        // multiplexer with its modem side in this process.
        const dsr_test::Records dsr_records;
        s.locked([&] {
            kernel_boot_test::memory_map_up(kImageEnd);
            dsm_init();
            hsu_al_dsm_utils_init();
            hsu_log_create(HSU_LOG_DATA);
            dsm_queue_init(&g_tx_queue, 1u << 20, &g_tx_head);
            return 0;
        });
        dsr_init();
        smem_test::reset_state();
        smsm_test::reset();
        modem_mproc::Shared shared;
        shared.smem = static_cast<uint8_t *>(sim_phys_to_virt(SIM_SMEM_BASE));
        shared.size = SIM_SMEM_SIZE;
        shared.mutex = sim_chip_tcsr_mutex_words();
        modem_mproc::ModemMproc modem(shared, smem_test::raise_to_image, nullptr);
        modem.boot();
        smem_init();
        smsm_init();
        ASSERT_EQ(bam_drv_init(), BAM_SUCCESS);
        SimDmuxLink *link = sim_chip_dmux_link();
        DmuxFar::Hooks hooks;
        hooks.ring_image = [link] { link->on_line(); };
        hooks.hold = [] { sim_clock_hold(); };
        hooks.release = [] { sim_clock_release(); };
        {
            DmuxFar far(modem, link->window(), hooks);
            smem_test::EagerModem<DmuxFar> eager(&modem, &far);
            link->set_notify(
                [](void *ctx) {
                    sim_clock_hold();
                    static_cast<DmuxFar *>(ctx)->wake(true);
                },
                &far);
            modem.set_watchers(
                [](void *ctx, uint32_t o, uint32_t n) { static_cast<DmuxFar *>(ctx)->on_apps_smsm(o, n); }, nullptr,
                &far);
            far.record_frames(true);
            far.start();
            bam_dmux();
            ASSERT_TRUE(smem_test::wait_until([&] { return far.modem_state(8) == modem_dmux::State::kOpen; }, 2000));

            // The control port's open opens channel 8: the function is open,
            // not half open.
            ASSERT_EQ(control_open(), HSU_AL_ECM_OPEN_OK);
            EXPECT_EQ(hsu_al_ecm_state(), 3);
            ASSERT_TRUE(smem_test::wait_until([&] { return far.apps_state(8) == modem_dmux::State::kOpen; }, 2000));
            const sim_usb_host::Enumeration e = s.plug_and_enumerate();
            ASSERT_TRUE(e.ok);
            const Eps eps = endpoints_of(e);
            far.frames();

            // Uplink: the host's frame reaches the modem on channel 8.
            const Bytes up = muxed(0, packet(61, 1));
            ASSERT_EQ(s.host().bulk_out(eps.bulk_out, up).status, Status::Ok);
            std::vector<modem_dmux::Frame> frames;
            ASSERT_TRUE(smem_test::wait_until(
                [&] {
                    for (auto &f : far.frames()) frames.push_back(f);
                    return !frames.empty();
                },
                2000));
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].ch, 8);
            EXPECT_EQ(frames[0].cmd, 0);
            EXPECT_EQ(frames[0].payload, up);
            EXPECT_EQ(Bytes(frames[0].payload.begin(), frames[0].payload.begin() + 4), (Bytes{3, 1, 0, 64}));
            EXPECT_EQ(far.routed(0), 1u);

            // Downlink: the modem's frame on channel 8 leaves on bulk IN.
            const Bytes down = packet(101, 2);
            ASSERT_TRUE(far.send_packet(0, down.data(), uint32_t(down.size()), 8));
            const auto r = s.host().bulk_in(eps.bulk_in, 2048, 200000);
            ASSERT_EQ(r.status, Status::Ok);
            EXPECT_EQ(r.data, muxed(0, down));
            EXPECT_EQ(far.dropped(), 0u);

            // Many more than the five transmit records, one at a time: each
            // sent frame's record comes back, so none is dropped.
            for (uint8_t k = 0; k < 40; ++k) {
                const Bytes next = packet(101 + k, uint8_t(3 + k));
                ASSERT_TRUE(far.send_packet(0, next.data(), uint32_t(next.size()), 8)) << int(k);
                const auto got = s.host().bulk_in(eps.bulk_in, 2048, 200000);
                ASSERT_EQ(got.status, Status::Ok) << int(k);
                ASSERT_EQ(got.data, muxed(0, next)) << int(k);
            }
            EXPECT_EQ(far.dropped(), 0u);

            // Bursts of as many frames as there are transmit records, each
            // sent right after the host read the last: the records of frames
            // the host took come back at once, not when the completion
            // timer runs, so none is dropped.
            for (uint8_t burst = 0; burst < 4; ++burst) {
                std::vector<Bytes> sent;
                for (uint8_t k = 0; k < 5; ++k) {
                    sent.push_back(packet(201 + k, uint8_t(burst * 5 + k)));
                    ASSERT_TRUE(far.send_packet(0, sent.back().data(), uint32_t(sent.back().size()), 8));
                }
                for (size_t k = 0; k < sent.size(); ++k) {
                    const auto got = s.host().bulk_in(eps.bulk_in, 2048, 2000000);
                    hsu_al_ecm_stats st{};
                    hsu_al_ecm_get_stats(&st);
                    ASSERT_EQ(got.status, Status::Ok) << int(burst) << " " << k << " dropped " << st.dropped
                                                      << " tx " << st.tx_packets << " max " << st.tx_pending_max;
                    ASSERT_EQ(got.data, muxed(0, sent[k])) << int(burst) << " " << k;
                }
            }
            EXPECT_EQ(far.dropped(), 0u);

            hsu_al_ecm_control_close(kStream, 0x318, nullptr);
            link->set_notify(nullptr, nullptr);
            modem.set_watchers(nullptr, nullptr, nullptr);
            far.stop();
        }
        bam_dmux_test::reset();
        bam_drv_deinit();
        smsm_test::reset();
        smem_test::reset_state();
    });
}

}  // namespace
