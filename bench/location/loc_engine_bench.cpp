// A position report of the modem's location service from the framework's
// decode of its indication to every adapter's reportLocation (the engine
// interface's conversion, the report message on the shared task and the
// fan-out to three adapters), in bursts of 64, as a ratio to the
// framework's decode of the same indications alone, measured in the same
// run ("x_decode").
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "loc_eng_service_testing.h"
#include "loc_service_msgs.h"
#include "modem_loc.h"
#include "vemo_adapter_base.h"
#include "zvmi_idl.h"

namespace {

std::atomic<uint64_t> gReports{0};

class CountingAdapter : public VemoAdapterBase {
public:
    explicit CountingAdapter(ContextBase *ctx) : VemoAdapterBase(0x1, ctx, 0, 0) {}
    void reportLocation(const LocPositionRecord &l, const PositionExtraRecord &, int32_t) override {
        benchmark::DoNotOptimize(l.latitude);
        gReports++;
    }
};

template <typename F>
double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The indication of a fix as the service sends it: after its header.
std::vector<uint8_t> positionIndication(const zvmi_idl_service_object *svc) {
    auto ind = std::make_unique<loc_position_report_ind_msg>();
    std::memset(ind.get(), 0, sizeof *ind);
    ind->sessionStatus = 0;
    ind->sessionId = 1;
    ind->latitude_valid = ind->longitude_valid = 1;
    ind->latitude = -33.5;
    ind->longitude = 151.25;
    ind->horUncCircular_valid = ind->horConfidence_valid = 1;
    ind->horUncCircular = 5.0f;
    ind->horConfidence = 68;
    ind->altitudeWrtEllipsoid_valid = 1;
    ind->altitudeWrtEllipsoid = 40.0f;
    ind->timestampUtc_valid = 1;
    ind->timestampUtc = 1765760400000ull;
    ind->gnssSvUsedList_valid = 1;
    ind->gnssSvUsedList_len = 9;
    for (uint16_t i = 0; i < 9; i++) ind->gnssSvUsedList[i] = uint16_t(i < 6 ? 2 + i : 65 + i);
    std::vector<uint8_t> wire(ZVMI_LOC_MAX_MSG_LEN);
    uint32_t n = 0;
    if (zvmi_idl_message_encode(svc, ZVMI_IDL_INDICATION, ZVMI_LOC_POSITION_REPORT_IND, ind.get(), sizeof *ind,
                                wire.data(), uint32_t(wire.size()), &n) != 0)
        return {};
    wire.resize(n);
    return wire;
}

void BM_PositionIndicationToEveryAdapter(benchmark::State &state) {
    loc_eng_testing::with_loc_service([&](zvmi_test::Env &, modem_loc::LocService &) {
        const zvmi_idl_service_object *svc =
            loc_get_service_object(ZVMI_LOC_IDL_MAJOR, ZVMI_LOC_IDL_MINOR, ZVMI_LOC_LIBRARY_VERSION);
        const std::vector<uint8_t> wire = positionIndication(svc);
        if (wire.empty()) return state.SkipWithError("encode");
        ContextBase *ctx = LocDualContext::backgroundContext("LocHalWorker", false);
        auto *api = static_cast<VemoApiV02 *>(ctx->getVemoApi());
        constexpr int kAdapters = 3;
        std::vector<std::unique_ptr<CountingAdapter>> adapters;
        for (int i = 0; i < kAdapters; i++) adapters.push_back(std::make_unique<CountingAdapter>(ctx));
        if (!zvmi_test::wait_for([&] { return api->isOpen(); }, 5000)) return state.SkipWithError("engine not open");
        auto decoded = std::make_unique<loc_position_report_ind_msg>();
        const auto decode = [&] {
            return zvmi_idl_message_decode(svc, ZVMI_IDL_INDICATION, ZVMI_LOC_POSITION_REPORT_IND, wire.data(),
                                           uint32_t(wire.size()), decoded.get(), sizeof *decoded) == 0;
        };
        // Bursts of indications, each until the last adapter has them all
        // (the wait is the kernel's sleep; the task runs meanwhile).
        constexpr uint64_t kBurst = 64;
        gReports = 0;
        uint64_t reports = 0;
        double pipeline_s = 0;
        for (auto _ : state) {
            pipeline_s += seconds([&] {
                for (uint64_t i = 0; i < kBurst; ++i) {
                    if (!decode()) state.SkipWithError("decode");
                    api->onEventIndication(ZVMI_LOC_POSITION_REPORT_IND, decoded.get());
                }
                reports += kBurst;
                if (!zvmi_test::wait_for([&] { return gReports.load() >= reports * kAdapters; }, 10000))
                    state.SkipWithError("reports lost");
            });
        }
        // Nothing left on the task when the contexts go.
        zvmi_test::wait_for([&] { return gReports.load() >= reports * kAdapters; }, 60000);
        const double decode_s = seconds([&] {
            for (uint64_t i = 0; i < reports; ++i)
                if (!decode()) state.SkipWithError("decode");
        });
        state.SetItemsProcessed(int64_t(reports));
        state.counters["x_decode"] = decode_s > 0 ? pipeline_s / decode_s : 0;
        adapters.clear();
    });
}
BENCHMARK(BM_PositionIndicationToEveryAdapter)->UseRealTime();

}  // namespace
