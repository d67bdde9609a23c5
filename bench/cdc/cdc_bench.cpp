// Bulk throughput of an ACM instance through the simulated host: a test
// application writes with cdc_write_multiple and reads with
// cdc_read_multiple, the host reads and writes the bulk endpoints. Reported
// per transfer size as x_bound, the bytes moved per second of wall time (in
// and out together) as a ratio to the high-speed bulk bound (13 packets of
// 512 bytes per 125 us microframe): the simulated bus spends no time on a
// packet it does not NAK, so the stack's own cost is what limits it.
#include <benchmark/benchmark.h>

#include <vector>

#include "cdc_fd.h"
#include "cdc_init.h"
#include "hsu_al_ecm.h"
#include "hsu_al_ser.h"
#include "usb_stack_testing.h"

namespace {

constexpr double kBoundBytesPerSecond = 13.0 * 512.0 / 125e-6;

cdc_ctx *g_ctx;
uint32_t g_writes_done, g_reads_done;

void write_done(const int *, void *const *, const uint32_t *, uint32_t n, void *) { g_writes_done += n; }
void read_done(const int *, void *const *, const uint32_t *, uint32_t n, void *) { g_reads_done += n; }

int app_init(cdc_ctx *ctx, cdc_init_info *info, cdc_app_callbacks *cb, void **app) {
    g_ctx = ctx;
    info->if_num = 0xFF;
    info->flags = CDC_INIT_SINGLE_IFACE;
    info->max_segment = 16384;
    cb->write_multi_complete = write_done;
    cb->read_multi_complete = read_done;
    *app = nullptr;
    return 0;
}

}  // namespace

extern "C" {
int hsu_al_ser_acm_init(cdc_ctx *c, cdc_init_info *i, cdc_app_callbacks *cb, void **a) { return app_init(c, i, cb, a); }
int hsu_al_ser_obex_init(cdc_ctx *c, cdc_init_info *i, cdc_app_callbacks *cb, void **a) { return app_init(c, i, cb, a); }
int hsu_al_ecm_cdc_init_cb(cdc_ctx *c, cdc_init_info *i, cdc_app_callbacks *cb, void **a) { return app_init(c, i, cb, a); }
}

namespace {

uint8_t address(const sim_usb_host::Enumeration &e, bool in) {
    for (const auto &[addr, ep] : e.endpoints)
        if (ep.type == 2 && ((addr & 0x80) != 0) == in) return addr;
    return 0;
}

void BM_AcmBulkThroughput(benchmark::State &state) {
    const uint32_t size = uint32_t(state.range(0));
    static const core_class_inits kClassDrivers = {cdc_init_acm, cdc_init_ecm, cdc_init_obex};
    core_set_class_inits(&kClassDrivers);
    usb_test::Params p(1);
    p.entries[0] = core_fd_entry{DEVICE_TYPE_ACM, 1, nullptr};
    usb_test::run(p, [&](usb_test::Stack &st) {
        st.close_capture();
        const auto e = st.plug_and_enumerate();
        if (!e.ok) {
            state.SkipWithError("enumeration failed");
            return;
        }
        const uint8_t in = address(e, true), out = address(e, false);
        std::vector<uint8_t> data(size, 0xA5), sink(size);
        void *wbuf[1] = {data.data()};
        void *rbuf[1] = {sink.data()};
        const uint32_t sizes[1] = {size};
        uint64_t bytes = 0;
        for (auto _ : state) {
            st.locked([&] { return cdc_write_multiple(g_ctx, wbuf, sizes, 1, 0); });
            // A write below the max segment ends with a zero-length packet: ask
            // for more, as a host driver does.
            const auto got = st.host().bulk_in(in, size + 1);
            st.locked([&] { return cdc_handle_tx_completion(g_ctx); });
            st.locked([&] { return cdc_read_multiple(g_ctx, rbuf, sizes, 1, 0); });
            const auto put = st.host().bulk_out(out, data);
            if (got.data.size() != size || put.status != sim_usb_host::Status::Ok) state.SkipWithError("transfer failed");
            bytes += size;
        }
        state.counters["x_bound"] = benchmark::Counter(2.0 * double(bytes) / kBoundBytesPerSecond,
                                                       benchmark::Counter::kIsRate);
        state.SetBytesProcessed(int64_t(bytes) * 2);
    });
}
BENCHMARK(BM_AcmBulkThroughput)->Arg(512)->Arg(2048)->Arg(16384)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
