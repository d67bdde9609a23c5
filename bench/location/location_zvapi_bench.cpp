// A single shot of an in-image client from zvapi_Loc_Get_Single_Shot_V2 to
// its singleShotCb (through the client table, the location API and the
// position adapter to the modem's location service in process and back),
// as a ratio to the same request made on the position adapter's command
// directly by a client of its own, measured in the same run ("x_adapter").
// The service answers each session at once: the benchmark steps it as soon
// as the session runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "flp_location_adapter.h"
#include "gpx_track.h"
#include "loc_eng_service_testing.h"
#include "location_api_internal.h"
#include "modem_loc.h"
#include "zvapi_location.h"
#include "smoke_iterations.h"

namespace {

std::atomic<uint64_t> gInterfaceFixes{0};
std::atomic<uint64_t> gAdapterFixes{0};

template <typename F>
double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One request: sent, the service's session answered at once, the fix back.
// The body runs on a kernel thread: it waits with the kernel's sleep, which
// virtual time passes over at once when nothing else can run.
template <typename Request>
bool one_fix(modem_loc::LocService &loc, std::atomic<uint64_t> &fixes, Request request) {
    const uint64_t before = fixes.load();
    if (!request()) return false;
    if (!zvmi_test::wait_for([&] { return loc.session().running; }, 5000)) return false;
    loc.step();
    return zvmi_test::wait_for([&] { return fixes.load() != before; }, 5000);
}

void BM_SingleShotThroughTheInterface(benchmark::State &state) {
    loc_eng_testing::with_loc_service([&](zvmi_test::Env &, modem_loc::LocService &loc) {
        std::vector<gpx_track::Point> track;
        std::string why;
        const char *gpx =
            "<gpx version=\"1.1\" creator=\"bench\" xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>"
            "<trkpt lat=\"47.5\" lon=\"8.25\"><ele>410</ele><time>2026-12-15T03:00:00Z</time></trkpt>"
            "<trkpt lat=\"47.501\" lon=\"8.25\"><ele>411</ele><time>2026-12-15T03:00:01Z</time></trkpt>"
            "</trkseg></trk></gpx>";
        if (!gpx_track::parse(gpx, &track, &why)) return state.SkipWithError("track");
        loc.set_track(track);

        zvapi_Loc_Callbacks_t cb{};
        cb.size = sizeof cb;
        cb.capabilitiesCb = [](uint32_t) {};
        cb.responseCb = [](uint32_t, uint32_t) {};
        cb.collectiveResponseCb = [](size_t, uint32_t *, uint32_t *) {};
        cb.singleShotCb = [](zvapi_Location_t, uint32_t) { gInterfaceFixes++; };
        zvapi_Loc_Client_Id id = 0;
        alignas(4) static uint8_t buffer[512];
        if (zvapi_Loc_Init(&id, &cb) != 0 || zvapi_Loc_Set_User_Buffer(id, buffer, sizeof buffer) != 0)
            return state.SkipWithError("client");
        FlpLocationAdapter *flp = location_api_internal::flpAdapter();
        if (flp == nullptr) return state.SkipWithError("no position adapter");

        // The adapter's own client: a record of this program's in place of
        // a location API object.
        static uint8_t direct;
        LocationAPI *const self = reinterpret_cast<LocationAPI *>(&direct);
        LocationCallbacks own{};
        own.size = sizeof own;
        own.singleShotCb = [](LocationAPI *, const Location &, int32_t) { gAdapterFixes++; };
        flp->addClientCommand(self, own);

        zvapi_Single_Shot_Request_t request{};
        request.size = sizeof request;
        request.timeout = 10000;
        const SingleShotOptions options{16, 0, request.timeout, request.powerLevel, request.accuracyLevel};
        uint64_t trips = 0;
        double interface_s = 0;
        for (auto _ : state) {
            interface_s += seconds([&] {
                uint32_t session = 0;
                if (!one_fix(loc, gInterfaceFixes,
                             [&] { return zvapi_Loc_Get_Single_Shot_V2(id, &request, &session) == 0; }))
                    state.SkipWithError("single shot through the interface");
            });
            ++trips;
        }
        const double adapter_s = seconds([&] {
            for (uint64_t i = 0; i < trips; ++i)
                if (!one_fix(loc, gAdapterFixes, [&] { return flp->getSingleShotCommand(self, options) != 0; }))
                    return state.SkipWithError("single shot on the adapter");
        });
        state.SetItemsProcessed(int64_t(trips));
        state.counters["x_adapter"] = adapter_s > 0 ? interface_s / adapter_s : 0;
        flp->removeClientCommand(self);
        zvapi_Loc_Deinit(id);
    });
}
BENCHMARK(BM_SingleShotThroughTheInterface)->UseRealTime()->Iterations(zv_bench::iterations(200));

}  // namespace
