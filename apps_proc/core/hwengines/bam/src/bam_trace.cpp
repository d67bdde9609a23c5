// The debug-trace sink's BAM: one polled device and one BAM-to-BAM pipe.
#include "bam_internal.h"
#include "hwio.h"

namespace {

constexpr uint32_t kTraceBam = 0x06064000u;
constexpr uint32_t kTraceBamSize = 0x15000u;

struct TraceState {
    bam_handle handle;
    bam_pipe_handle pipe;
};
// A null handle means no device is registered and a null pipe means none is open. The functions
// below test these two fields before they act.
TraceState g_trace;

void trace_callback(bam_result) {}

}  // namespace

using namespace bam_drv;

extern "C" {

bam_status_type bam_trace_init(void) {
    // A repeated call keeps the existing handle, so the device is not registered twice.
    if (g_trace.handle != nullptr) return BAM_SUCCESS;
    uint32_t va = 0;
    if (hwio_map_region(kTraceBam, kTraceBamSize, 0, &va) != 0) {
        log(kLogError, "bam_trace_init: BAM not mapped");
        return BAM_FAILED;
    }
    // The interrupt field is 0, which goes with a polled device.
    const bam_config config = {kTraceBam, va, 0, 0, 16, 0, 0};
    const bam_callback cb = {trace_callback, nullptr};
    g_trace.handle = bam_init(&config, &cb);
    return g_trace.handle != nullptr ? BAM_SUCCESS : BAM_FAILED;
}

bam_status_type bam_trace_deinit(void) {
    if (g_trace.handle == nullptr) return BAM_FAILED;
    // The pipe belongs to the device, so it is closed before the device is released.
    if (g_trace.pipe != nullptr) bam_pipe_deinit(g_trace.pipe);
    const bam_status_type rc = bam_deinit(g_trace.handle, 0);
    // Both handles are cleared whatever rc says, so a later bam_trace_init registers again.
    g_trace = TraceState{};
    return rc;
}

bam_status_type bam_trace_reset(void) {
    return g_trace.handle != nullptr ? bam_reset(g_trace.handle) : BAM_FAILED;
}

bam_status_type bam_trace_pipe_init(const bam_pipe_config *config) {
    if (g_trace.handle == nullptr || config == nullptr) return BAM_FAILED;
    // Pipe index 0 is used for each open, so an earlier pipe must give it up first.
    if (g_trace.pipe != nullptr) {
        bam_pipe_deinit(g_trace.pipe);
        g_trace.pipe = nullptr;
    }
    // The caller's ring, FIFO and peer fields are kept, while options, direction, mode and
    // threshold are overridden on a copy.
    bam_pipe_config c = *config;
    c.options = 0;
    c.dir = BAM_DIR_PRODUCER;
    c.mode = BAM_MODE_BAM2BAM;
    c.evt_thresh = 4;
    g_trace.pipe = bam_pipe_init(g_trace.handle, 0, &c, nullptr);
    return g_trace.pipe != nullptr ? BAM_SUCCESS : BAM_FAILED;
}

bam_status_type bam_trace_pipe_enable(void) {
    return g_trace.pipe != nullptr ? bam_pipe_enable(g_trace.pipe) : BAM_FAILED;
}

bam_status_type bam_trace_pipe_disable(void) {
    return g_trace.pipe != nullptr ? bam_pipe_disable(g_trace.pipe) : BAM_FAILED;
}

}  // extern "C"
