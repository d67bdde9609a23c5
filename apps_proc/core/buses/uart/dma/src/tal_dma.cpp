// The UART's transfer layer: the BAM device and the UART's receive and
// transmit pipes, one descriptor outstanding on each.
#include <atomic>
#include <new>

#include "bam.h"
#include "uart_dma.h"
#include "uart_os.h"

namespace {

constexpr uint32_t kRingSize = 128;              // 16 descriptors
constexpr uint32_t kBamErrorIrqs = 0x6;          // the device-level errors
constexpr uint32_t kBamThreshold = 0x8000;
// Of the events asked for here, only EOT ends a transfer successfully in pipe_event().
constexpr uint32_t kPipeOptions = BAM_O_ERROR | BAM_O_EOT;
constexpr uint32_t kRxFlags = BAM_IOVEC_FLAG_INT;
// A transmit descriptor carries the EOT flag itself, because the EOT event is what completes it.
constexpr uint32_t kTxFlags = BAM_IOVEC_FLAG_INT | BAM_IOVEC_FLAG_EOT;

// Completions come from the BAM driver's interrupt or deferred context:
// whoever claims the done flag (completion or cancel) reports the
// descriptor, and only it.
struct Pipe {
    uint8_t dir = 0;                     // BAM_DIR_PRODUCER receives, BAM_DIR_CONSUMER sends
    uint32_t num = 0;
    uart_os_mem *ring = nullptr;
    // Set by a failed transfer or a failed restart in cancel(); transfer() refuses while it is
    // set, and only a newly opened object starts with it clear.
    std::atomic<uint8_t> error{0};       // sticky
    std::atomic<uint8_t> done{1};        // 1: nothing outstanding to report
    bam_pipe_handle handle = nullptr;
    // The caller's descriptor, not a copy: it must stay valid until its done field is set.
    uart_dma_desc *current = nullptr;
    const char *name = "";
    uart_dma_callback cb = nullptr;
    void *ctx = nullptr;

    // Flips done from 0 to 1 atomically. When an event and a cancel race, one gets true and the
    // other false, so a descriptor is reported once.
    bool claim() {
        uint8_t outstanding = 0;
        return done.compare_exchange_strong(outstanding, 1);
    }
};

}  // namespace

// The BAM callbacks hold pointers to this object and to the pipes inside it, so it must stay at
// one address until they are deinitialised.
struct tal_dma_ctx {
    dal_device_id device = 0;
    bam_handle bam = nullptr;
    uint32_t bam_base = 0, bam_irq = 0;
    Pipe rx, tx;
};

namespace {

// Completes the pipe's descriptor once: a second completion (a late event
// after a cancel, or a cancel after the event) finds nothing to report.
void complete(Pipe &p, uint32_t bytes, bool error) {
    // Claim before touching current: the loser of the race may find it already null.
    if (!p.claim()) return;
    uart_dma_desc *d = p.current;
    p.current = nullptr;
    if (error) p.error = 1;
    d->transferred = error ? 0 : bytes;
    d->error = p.error;
    d->done = 1;
    // Runs last, when the descriptor holds its outcome: an EOT after 1500 bytes leaves transferred
    // 1500, error 0 and done 1.
    if (p.cb != nullptr) p.cb(p.ctx);
}

void pipe_event(bam_result r) {
    auto *p = static_cast<Pipe *>(r.cb_data);
    switch (r.event) {
    case BAM_EVENT_EOT:
        complete(*p, r.data.xfer.accum_size, false);
        break;
    case BAM_EVENT_DESC_DONE:
        break;
    default:
        uart_os_log(0, "tal_dma: %s pipe event %d", p->name, r.event);
        complete(*p, 0, true);
        break;
    }
}

// A device-level error ends both pipes' transfers with an error.
void device_event(bam_result r) {
    auto *t = static_cast<tal_dma_ctx *>(r.cb_data);
    uart_os_log(0, "tal_dma: device event %d", r.event);
    complete(t->rx, 0, true);
    complete(t->tx, 0, true);
}

void pipe_deinit(Pipe &p) {
    // The pipe goes down before its ring is released, since the BAM works from descriptors in that
    // memory.
    if (p.handle != nullptr) bam_pipe_deinit(p.handle);
    p.handle = nullptr;
    uart_os_mem_release(p.ring);
    p.ring = nullptr;
}

// A failure returns with the pipe half built; tal_dma_open() then leaves the clean-up to
// tal_dma_close().
bool pipe_init(tal_dma_ctx *t, Pipe &p, uint8_t dir, const char *prop, const char *name) {
    p.dir = dir;
    p.name = name;
    if (uart_os_get_property(t->device, prop, &p.num) != 0) return false;
    p.ring = uart_os_mem_alloc(kRingSize);
    if (p.ring == nullptr) return false;
    bam_pipe_config c{};
    c.options = kPipeOptions;
    c.dir = dir;
    c.mode = BAM_MODE_SYSTEM;
    c.desc_base_va = p.ring->virt;
    c.desc_base_pa = p.ring->phys;
    c.desc_size = kRingSize;
    const bam_callback cb{pipe_event, &p};
    p.handle = bam_pipe_init(t->bam, p.num, &c, &cb);
    return p.handle != nullptr;
}

// Takes one transfer at a time: a second would overwrite current while the first is outstanding.
// The DMA layer ensures this by starting only from IDLE.
int32_t transfer(Pipe &p, uart_dma_desc *d, uint32_t flags) {
    if (d == nullptr || d->length > UART_DMA_MAX_LENGTH) return -1;
    if (p.error || bam_pipe_getfreecount(p.handle) == 0) return -1;
    d->done = 0;
    d->error = 0;
    d->transferred = 0;
    // current is set before done drops to 0, and both before the BAM gets the descriptor, because
    // the completion may arrive before bam_pipe_transfer() returns.
    p.current = d;
    p.done = 0;
    if (bam_pipe_transfer(p.handle, d->phys, d->length, flags, d) != BAM_SUCCESS) {
        // Claiming the descriptor back stops a later event from reporting it; the caller learns of
        // the refusal from the return value alone.
        if (p.claim()) p.current = nullptr;
        return -1;
    }
    return 0;
}

int32_t cancel(Pipe &p) {
    if (!p.claim()) return 0;   // nothing outstanding, or already reported
    uart_dma_desc *d = p.current;
    p.current = nullptr;
    d->done = 1;
    d->transferred = 0;
    // Disabling and re-enabling the pipe drops the queued descriptor and readies the pipe for the
    // next. If either step fails, the error sticks and later transfers are refused.
    const bool ok = bam_pipe_disable(p.handle) == BAM_SUCCESS && bam_pipe_enable(p.handle) == BAM_SUCCESS;
    if (!ok) p.error = 1;
    d->error = p.error;
    // Runs in the canceller's own context, before cancel() returns, so the caller must not hold a
    // lock the callback needs.
    if (p.cb != nullptr) p.cb(p.ctx);
    return ok ? 0 : -1;
}

}  // namespace

extern "C" {

int32_t tal_dma_open(const tal_dma_config *config, tal_dma_handle *out) {
    if (config == nullptr || out == nullptr) return -1;
    *out = nullptr;
    void *mem = uart_os_malloc(sizeof(tal_dma_ctx));
    if (mem == nullptr) return -1;
    // Placement new gives the atomics and default members their initial values in raw memory; the
    // destructor is therefore called by hand before each free.
    auto *t = new (mem) tal_dma_ctx{};
    t->device = config->device;
    t->rx.cb = config->rx_done;
    t->tx.cb = config->tx_done;
    t->rx.ctx = t->tx.ctx = config->ctx;
    if (uart_os_get_property(t->device, "BamBase", &t->bam_base) != 0 ||
        uart_os_get_property(t->device, "BamIrq", &t->bam_irq) != 0) {
        t->~tal_dma_ctx();
        uart_os_free(t);
        return -1;
    }
    const bam_config bc{t->bam_base, 0, t->bam_irq, kBamErrorIrqs, kBamThreshold, 0, 0};
    const bam_callback cb{device_event, t};
    t->bam = bam_init(&bc, &cb);
    // Evaluation stops at the first failure, and tal_dma_close() undoes just the parts that came
    // up.
    if (t->bam == nullptr || !pipe_init(t, t->rx, BAM_DIR_PRODUCER, "BamRxPipe", "RX") ||
        !pipe_init(t, t->tx, BAM_DIR_CONSUMER, "BamTxPipe", "TX")) {
        tal_dma_close(t);
        return -1;
    }
    *out = t;
    return 0;
}

// Pipes go down before the BAM device they belong to. Closing does not itself complete an
// outstanding descriptor, so cancel first if the driver must hear of it.
void tal_dma_close(tal_dma_handle h) {
    if (h == nullptr) return;
    pipe_deinit(h->rx);
    pipe_deinit(h->tx);
    if (h->bam != nullptr) bam_deinit(h->bam, 0);
    h->~tal_dma_ctx();
    uart_os_free(h);
}

int32_t tal_dma_rx_transfer(tal_dma_handle h, uart_dma_desc *desc) {
    return h == nullptr ? -1 : transfer(h->rx, desc, kRxFlags);
}

int32_t tal_dma_tx_transfer(tal_dma_handle h, uart_dma_desc *desc) {
    return h == nullptr ? -1 : transfer(h->tx, desc, kTxFlags);
}

int32_t tal_dma_rx_cancel(tal_dma_handle h) { return h == nullptr ? -1 : cancel(h->rx); }

int32_t tal_dma_tx_cancel(tal_dma_handle h) { return h == nullptr ? -1 : cancel(h->tx); }

}  // extern "C"
