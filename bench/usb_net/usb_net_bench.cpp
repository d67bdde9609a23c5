// Frames of 1,514 bytes both ways between the simulated host and a test IP
// link on the standard-ECM network function: the host sends one and reads
// one per iteration, the IP link gives each received buffer back at once and
// sends each downlink frame from its own buffer. Reported as x_bound, the
// bytes moved per second of wall time (both directions together) as a
// ratio to the high-speed bulk bound for that size: a 1,514-byte transfer
// takes 3 packets, at most 13 packets per 125 us microframe.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdc_init.h"
#include "dsm.h"
#include "efs_pending_testing.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_al_ecm.h"
#include "hsu_conf_sel.h"
#include "hw_io.h"
#include "memory_map_testing.h"
#include "usb_stack_testing.h"
#include "zvrt_mem.h"

namespace {

constexpr uint32_t kFrame = 1514;
constexpr double kPacketsPerFrame = 3.0;
constexpr double kBoundBytesPerSecond = 13.0 / kPacketsPerFrame * kFrame / 125e-6;
constexpr uint32_t kImageEnd = 0x81900000u;
constexpr uint8_t kStdEcmSelection = 15;

hsu_al_ecm_return_buffer_fn g_give_back;
hsu_al_ecm_transmit_fn g_transmit;
uint64_t g_received, g_freed;

void ip_rx(void *frame, uint32_t) {
    ++g_received;
    g_give_back(frame);
}
void ip_tx_free(void *) { ++g_freed; }

int ecm_init(core_ctx *core) {
    efs_pending_reset();
    hsu_conf_sel_nv_init();
    hsu_conf_sel_nv_write(HSU_NV_DEVICE_COMPOSITION, kStdEcmSelection);
    hsu_conf_sel_nv_read(HSU_NV_DEVICE_COMPOSITION);
    hsu_conf_sel_choose_composition();
    return cdc_init_ecm(core);
}

void BM_EcmFramesBothWays(benchmark::State &state) {
    static const core_class_inits kClassDrivers = {cdc_init_acm, ecm_init, cdc_init_obex};
    core_set_class_inits(&kClassDrivers);
    usb_test::Params p(1);
    p.entries[0] = core_fd_entry{DEVICE_TYPE_ECM, 1, nullptr};
    usb_test::run(p, [&](usb_test::Stack &st) {
        st.close_capture();
        static dsm_watermark tx_queue;
        static q_head tx_head;
        st.locked([] {
            kernel_boot_test::memory_map_up(kImageEnd);
            dsm_init();
            hsu_al_dsm_utils_init();
            dsm_queue_init(&tx_queue, 1u << 20, &tx_head);
            return 0;
        });
        hsu_al_ecm_usb_iVovar_cb_reg(ip_rx, &g_give_back, &g_transmit, ip_tx_free);
        sio_open_record r{};
        r.stream_id = 5;
        const sio_stream_id stream = r.stream_id;
        r.stream_mode = HSU_AL_ECM_STREAM_MODE;
        r.tx_queue = &tx_queue;
        r.rx_cb = [](dsm_item **chain) { DSM_FREE_PACKET(chain); };
        r.rx_bitrate = r.tx_bitrate = SIO_RATE_FROM_PORT;
        r.port_id = 0x318;
        if (const int rc = hsu_al_ecm_control_open(&r); rc != HSU_AL_ECM_OPEN_OK) {
            state.SkipWithError(("control open failed: " + std::to_string(rc)).c_str());
            return;
        }
        const auto e = st.plug_and_enumerate();
        if (!e.ok || st.host().control(sim_usb_host::Setup{0x01, 11, 1, 1, 0}).status != sim_usb_host::Status::Ok) {
            state.SkipWithError("enumeration failed");
            return;
        }
        uint8_t in = 0, out = 0;
        for (const auto &[addr, ep] : e.endpoints)
            if (ep.type == 2) ((addr & 0x80) ? in : out) = addr;
        std::vector<uint8_t> frame(kFrame, 0x5A);
        auto *dl = static_cast<uint8_t *>(sim_phys_to_virt(usb_test::kTestBuffers));
        std::memcpy(dl, frame.data(), kFrame);
        uint64_t bytes = 0;
        for (auto _ : state) {
            const auto put = st.host().bulk_out(out, frame);
            g_transmit(dl, dl, kFrame);
            const auto got = st.host().bulk_in(in, 2048);
            if (put.status != sim_usb_host::Status::Ok || got.data.size() != kFrame) {
                state.SkipWithError("transfer failed");
                break;
            }
            bytes += 2 * kFrame;
        }
        st.host().idle_us(60000);
        // The link's ports close: the next run of the benchmark opens them again.
        hsu_al_ecm_control_close(stream, 0x318, nullptr);
        hsu_al_ecm_close_data(stream, 0x318, nullptr);
        state.counters["x_bound"] = benchmark::Counter(double(bytes) / kBoundBytesPerSecond, benchmark::Counter::kIsRate);
        state.counters["received"] = double(g_received);
        state.SetBytesProcessed(int64_t(bytes));
    });
}
BENCHMARK(BM_EcmFramesBothWays)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
