// Bulk throughput of the modem port 0x201 (the USB serial adaptation layer
// over the ACM function) against the ACM function's own, in the same run
// and at the same 2,048-byte writes:
// - the function alone: an application writes with cdc_write_multiple and
//   reads with cdc_read_multiple, the simulated host reads and writes the
//   bulk endpoints;
// - the port: the host writes 2,048 bytes and reads them back from a
//   loopback client on the port's stream, which transmits every received
//   packet chain again.
// BM_Port0x201Loopback reports x_acm: its bytes per second of wall time (in
// and out together) as a ratio to the function's, measured just before it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "cdc_fd.h"
#include "cdc_init.h"
#include "dsm.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_al_ser.h"
#include "hsu_conf_sel.h"
#include "hsu_log.h"
#include "kernel_boot.h"
#include "usb_stack_testing.h"
#include "zvrt_mem.h"
#include "smoke_iterations.h"

extern "C" int __real_hsu_al_ser_acm_init(cdc_ctx *ctx, cdc_init_info *info, cdc_app_callbacks *cb, void **app);

namespace {

constexpr uint32_t kWrite = 2048;
constexpr uint32_t kImageEnd = 0x81900000u;
constexpr uint8_t kSelection = 10;   // DIAG, NMEA, SER3, MODEM
constexpr uint32_t kFunctionRounds = 200;

bool g_own_function;   // the ACM instance is the benchmark's, not the layer's
cdc_ctx *g_ctx;
uint32_t g_writes_done, g_reads_done;

void write_done(const int *, void *const *, const uint32_t *, uint32_t n, void *) { g_writes_done += n; }
void read_done(const int *, void *const *, const uint32_t *, uint32_t n, void *) { g_reads_done += n; }

}  // namespace

extern "C" int __wrap_hsu_al_ser_acm_init(cdc_ctx *ctx, cdc_init_info *info, cdc_app_callbacks *cb, void **app) {
    if (!g_own_function) return __real_hsu_al_ser_acm_init(ctx, info, cb, app);
    g_ctx = ctx;
    info->if_num = 0xFF;
    info->flags = CDC_INIT_SINGLE_IFACE;
    info->max_segment = 16384;
    cb->write_multi_complete = write_done;
    cb->read_multi_complete = read_done;
    *app = nullptr;
    return 0;
}

namespace {

uint8_t address(const sim_usb_host::Enumeration &e, bool in) {
    for (const auto &[addr, ep] : e.endpoints)
        if (ep.type == 2 && ((addr & 0x80) != 0) == in) return addr;
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run_stack(bool own_function, const std::function<void(usb_test::Stack &, const sim_usb_host::Enumeration &)> &body) {
    g_own_function = own_function;
    static const core_class_inits kClassDrivers = {cdc_init_acm, cdc_init_ecm, cdc_init_obex};
    core_set_class_inits(&kClassDrivers);
    usb_test::Params p(1);
    p.entries[0] = core_fd_entry{DEVICE_TYPE_ACM, 1, nullptr};
    usb_test::run(p, [&](usb_test::Stack &st) {
        zvrt_mem_init(kImageEnd);
        // The heap's pages out of the physical pool, as start-up takes them.
        zvrt_heap_region_init();
        dsm_init();
        st.locked([] {
            hsu_conf_sel_nv_init();
            hsu_conf_sel_nv_write(HSU_NV_DEVICE_COMPOSITION, kSelection);
            hsu_conf_sel_nv_read(HSU_NV_DEVICE_COMPOSITION);
            hsu_conf_sel_choose_composition();
            hsu_al_dsm_utils_init();
            return 0;
        });
        st.close_capture();
        const auto e = st.plug_and_enumerate();
        body(st, e);
    });
}

// Bytes per second of the function alone over a fixed number of rounds.
double function_rate() {
    double rate = 0;
    run_stack(true, [&](usb_test::Stack &st, const sim_usb_host::Enumeration &e) {
        if (!e.ok || g_ctx == nullptr) return;
        const uint8_t in = address(e, true), out = address(e, false);
        std::vector<uint8_t> data(kWrite, 0xA5), sink(kWrite);
        void *wbuf[1] = {data.data()};
        void *rbuf[1] = {sink.data()};
        const uint32_t sizes[1] = {kWrite};
        uint64_t bytes = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kFunctionRounds; ++i) {
            st.locked([&] { return cdc_write_multiple(g_ctx, wbuf, sizes, 1, 0); });
            const auto got = st.host().bulk_in(in, kWrite + 1);
            st.locked([&] { return cdc_handle_tx_completion(g_ctx); });
            st.locked([&] { return cdc_read_multiple(g_ctx, rbuf, sizes, 1, 0); });
            const auto put = st.host().bulk_out(out, data);
            if (got.data.size() != kWrite || put.status != sim_usb_host::Status::Ok) return;
            bytes += 2 * kWrite;
        }
        rate = double(bytes) / seconds_since(t0);
    });
    return rate;
}

// The loopback client: every received chain goes straight back.
void loop_back(dsm_item **chain) {
    dsm_item *c = *chain;
    *chain = nullptr;
    hsu_al_ser_transmit(1, 0x201, c);
}

void BM_AcmFunction(benchmark::State &state) {
    double rate = 0;
    for (auto _ : state) rate = function_rate();
    state.counters["MBps"] = rate / 1e6;
}
BENCHMARK(BM_AcmFunction)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Port0x201Loopback(benchmark::State &state) {
    const double reference = function_rate();
    if (reference <= 0) {
        state.SkipWithError("the ACM function did not run");
        return;
    }
    run_stack(false, [&](usb_test::Stack &st, const sim_usb_host::Enumeration &e) {
        if (!e.ok) {
            state.SkipWithError("enumeration failed");
            return;
        }
        sio_open_record r{};
        r.stream_id = 1;
        r.port_id = 0x201;
        r.rx_cb = loop_back;
        if (hsu_al_ser_open(&r) != HSU_AL_SER_OPEN_OK) {
            state.SkipWithError("port 0x201 did not open");
            return;
        }
        // A terminal on the port: DTR and RTS up, so the port sends.
        st.host().control(sim_usb_host::Setup{0x21, 0x22, 3, 0, 0});
        st.host().idle_us(20000);
        const uint8_t in = address(e, true), out = address(e, false);
        const std::vector<uint8_t> data(kWrite, 0x5A);
        uint64_t bytes = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (auto _ : state) {
            if (st.host().bulk_out(out, data).status != sim_usb_host::Status::Ok) {
                state.SkipWithError("host write failed");
                break;
            }
            uint32_t back = 0;
            for (int tries = 0; back < kWrite && tries < 16; ++tries) {
                const auto got = st.host().bulk_in(in, kWrite + 1, 200000);
                if (got.status == sim_usb_host::Status::Ok) back += uint32_t(got.data.size());
            }
            if (back != kWrite) {
                state.SkipWithError("the loopback lost bytes");
                break;
            }
            bytes += 2 * kWrite;
        }
        const double rate = double(bytes) / seconds_since(t0);
        state.counters["MBps"] = rate / 1e6;
        state.counters["x_acm"] = rate / reference;
        state.SetBytesProcessed(int64_t(bytes));
        hsu_al_ser_close(1, 0x201, nullptr);
    });
}
// A fixed count: the stack starts once for the port (the adaptation layer
// takes a new ACM instance at every start of the stack in one process).
BENCHMARK(BM_Port0x201Loopback)->Iterations(zv_bench::iterations(300))->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
