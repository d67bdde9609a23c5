// The control endpoint's round trip: GET_DESCRIPTOR(device) from the
// simulated host, set-up to status, through the controller model, the
// controller driver's stage machine and the device core. Reported as
// high-speed microframes (125 us) of simulated bus time, the least a real
// bus takes being one; the wall time is the simulation's cost.
#include <benchmark/benchmark.h>

#include "usb_stack_testing.h"

namespace {

constexpr double kMicroframeCounts = 19200000.0 * 125e-6;

void BM_GetDeviceDescriptorRoundTrip(benchmark::State &state) {
    usb_test::function(0) = usb_test::Function{};
    usb_test::function(0).spec = {{CORE_XFER_BULK, true, 0}, {CORE_XFER_BULK, false, 0}};
    usb_test::run(1, [&](usb_test::Stack &st) {
        st.close_capture();
        if (!st.plug_and_enumerate().ok) {
            state.SkipWithError("enumeration failed");
            return;
        }
        uint64_t counts = 0, n = 0;
        for (auto _ : state) {
            const uint64_t start = st.host().now();
            const sim_usb_host::Transfer t = st.host().control(usb_test::get_descriptor(1, 0, 18));
            counts += st.host().now() - start;
            ++n;
            if (t.data.size() != 18) state.SkipWithError("short reply");
        }
        state.counters["microframes"] = n != 0 ? double(counts) / double(n) / kMicroframeCounts : 0.0;
    });
}
BENCHMARK(BM_GetDeviceDescriptorRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
