// The multiplexer's two pipes on the modem data path's BAM: pipe 4 carries
// frames to the modem, pipe 5 fills the receive buffers. Any error the BAM
// reports is fatal; completions go to the core.
#include "bam.h"
#include "bam_dmux_i.h"
#include "err.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace bam_dmux_impl {
namespace {

constexpr uint32_t kBamBase = 0x04044000u, kBamIrq = 61, kBamIrqMask = 6, kSumThreshold = 4096;
// kMaxTransfers becomes each pipe's max, the limit on transfers handed over and not yet completed.
// With 15 outstanding iface_transfer still accepts one, at 16 it refuses.
constexpr uint32_t kPipeOptions = 0x39, kEventThreshold = 16, kRingSize = 2048, kMaxTransfers = 16;

struct PipeRec {
    bam_pipe_handle handle;
    bam_pipe_config config;
    bam_callback callback;
    zvrt::LazyMutex mu;
    uint32_t dir;
    uint32_t num;
    uint32_t max;
    // Raised by iface_transfer and lowered by pipe_event, both under mu; enabling or disabling the
    // pipe sets it back to 0.
    uint32_t outstanding;
    bool enabled;
};

struct Iface {
    bam_handle dev;
    PipeRec pipes[2];
};
Iface g_iface;

void device_error(bam_result r) {
    log_info("BAM device error event=%d status=0x%X", int(r.event), r.data.error.status);
    ERR_FATAL(r.event, r.data.error.status, r.data.error.address);
}

// EOT and DESC_DONE both reach the core as event 1 and ERROR as 7, the two values the core acts
// on; other events pass through unchanged.
void pipe_event(bam_result r) {
    auto *p = static_cast<PipeRec *>(r.cb_data);
    const uint32_t size = r.data.xfer.flags_size & 0xFFFFu;
    auto *desc = static_cast<bam_dmux_bufdesc *>(r.data.xfer.xfer_user_data);
    uint32_t event = r.event;
    if (event == BAM_EVENT_EOT || event == BAM_EVENT_DESC_DONE) {
        // This lock ends with the block, before the core is called. The core takes its own lock
        // first and then this one through iface_transfer, so holding it across the call would
        // reverse that order and could deadlock.
        zvrt::MutexGuard lock(p->mu.get());
        if (p->outstanding == 0 || p->outstanding > p->max) ERR_FATAL(p->num, p->outstanding, 0);
        --p->outstanding;
        event = 1;
    } else if (event == BAM_EVENT_ERROR) {
        event = 7;
    }
    if (p == &g_iface.pipes[kTxPipe]) core_tx_complete(event, r.data.xfer.desc_pa, size, desc);
    else core_rx_complete(event, r.data.xfer.desc_pa, size, desc);
}

// Done once per pipe: later enables keep the same ring and handle. The record itself is the
// callback's data, which is how pipe_event finds its pipe, so it must stay at a fixed address.
void pipe_up(PipeRec &p, uint32_t num, uint32_t dir) {
    p.num = num;
    p.dir = dir;
    p.max = kMaxTransfers;
    uint32_t pa = 0;
    void *ring = os_uncached_alloc(kRingSize, &pa);
    p.config = bam_pipe_config{};
    p.config.options = kPipeOptions;
    p.config.dir = uint8_t(dir);
    p.config.mode = BAM_MODE_SYSTEM;
    p.config.desc_base_va = ring;
    p.config.desc_base_pa = pa;
    p.config.desc_size = kRingSize;
    p.config.evt_thresh = kEventThreshold;
    p.callback = bam_callback{pipe_event, &p};
    p.handle = bam_pipe_init(g_iface.dev, num, &p.config, &p.callback);
    if (p.handle == nullptr) ERR_FATAL(num, 0, 0);
    if (bam_pipe_setirqmode(p.handle, 1, kPipeOptions) != BAM_SUCCESS) ERR_FATAL(num, 0, 0);
}

void pipe_enable(PipeRec &p) {
    zvrt::MutexGuard lock(p.mu.get());
    if (bam_pipe_enable(p.handle) != BAM_SUCCESS) ERR_FATAL(p.num, 0, 0);
    p.outstanding = 0;
    p.enabled = true;
}

}  // namespace

// Only the first call registers the device and sets up the pipes; later calls reset the device
// through the kept handle. Both ways end with the two pipes enabled and their counts at 0.
void iface_enable(bool first) {
    if (first) {
        const bam_config cfg = {kBamBase, 0, kBamIrq, kBamIrqMask, kSumThreshold, 0, 0};
        const bam_callback cb = {device_error, nullptr};
        g_iface.dev = bam_init(&cfg, &cb);
        if (g_iface.dev == nullptr) ERR_FATAL(kBamBase, 0, 0);
        pipe_up(g_iface.pipes[kTxPipe], 4, BAM_DIR_CONSUMER);
        pipe_up(g_iface.pipes[kRxPipe], 5, BAM_DIR_PRODUCER);
    } else if (bam_reset(g_iface.dev) != BAM_SUCCESS) {
        ERR_FATAL(kBamBase, 1, 0);
    }
    for (PipeRec &p : g_iface.pipes) pipe_enable(p);
}

void iface_disable() {
    for (PipeRec &p : g_iface.pipes) {
        zvrt::MutexGuard lock(p.mu.get());
        if (!p.enabled) continue;
        if (bam_pipe_disable(p.handle) != BAM_SUCCESS) ERR_FATAL(p.num, 0, 0);
        p.enabled = false;
        // What was in flight is forgotten here; the core puts those frames back on its own lists.
        p.outstanding = 0;
    }
    if (bam_reset(g_iface.dev) != BAM_SUCCESS) ERR_FATAL(kBamBase, 2, 0);
}

// Returns 1 both for a disabled pipe and for a full one, and the buffer then stays with the
// caller. A failure of the BAM call itself is fatal.
int iface_transfer(Pipe pipe, uint32_t pa, uint32_t size, bam_dmux_bufdesc *desc) {
    PipeRec &p = g_iface.pipes[pipe];
    zvrt::MutexGuard lock(p.mu.get());
    if (!p.enabled) {
        log_dbg("Transfer on a disabled pipe %d.", int(p.num));
        return 1;
    }
    if (p.outstanding >= p.max) return 1;
    ++p.outstanding;
    if (bam_pipe_transfer(p.handle, pa, size, kTxFlags, desc) != BAM_SUCCESS) ERR_FATAL(p.num, pa, size);
    return 0;
}

void iface_forget() {
    for (PipeRec &p : g_iface.pipes) {
        // The pipes are given up before the device they were opened on.
        if (p.handle != nullptr) bam_pipe_deinit(p.handle);
        if (p.mu.ready) zvrt_mutex_destroy(&p.mu.mutex);
    }
    if (g_iface.dev != nullptr) bam_deinit(g_iface.dev, 0);
    g_iface = Iface{};
}

}  // namespace bam_dmux_impl
