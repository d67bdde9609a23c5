// The modem data path's link: frames between the multiplexer's BAM pipes
// and the rings of the shared window.
#include "sim_dmux_link.h"

#include <pthread.h>
#include <string.h>

#include "sim_kernel.h"

using namespace sim_dmux;

namespace {
thread_local bool t_uplink_thread = false;
}  // namespace

void SimDmuxLink::attach(uint8_t *window, SimBam *bam) {
    std::lock_guard<std::mutex> g(mu_);
    window_ = window;
    bam_ = bam;
    pending_.clear();
    dropping_ = false;
    if (window == nullptr) {
        w_ = Window();
        return;
    }
    w_ = Window(window);
    const uint32_t generation = load(&w_.ctrl[kCtrlGeneration]);
    memset(window, 0, kDownRing + 8);
    store(&w_.ctrl[kCtrlGeneration], generation + 1);
    w_.up.clear();
    w_.down.clear();
    // Until the modem's side says otherwise it sleeps: the first frame rings.
    store(&w_.ctrl[kCtrlUpIdle], 1);
    store(&w_.ctrl[kCtrlMagic], kMagic);
}

void SimDmuxLink::set_notify(Notify notify, void *ctx) {
    std::lock_guard<std::mutex> g(mu_);
    notify_ = notify;
    ctx_ = ctx;
}

void SimDmuxLink::notify() {
    if (notify_ != nullptr) notify_(ctx_);
}

void SimDmuxLink::on_line() {
    SimBam *bam;
    {
        std::lock_guard<std::mutex> g(mu_);
        bam = bam_;
    }
    if (bam != nullptr) bam->kick();
}

// Virtual time waits for the thread (real time cannot). The clock's mode
// is read on the thread: a doorbell may ring where the kernel's lock is held.
void SimDmuxLink::defer_uplink() {
    {
        std::lock_guard<std::mutex> g(up_mu_);
        if (up_work_) return;
        up_work_ = true;
        up_held_ = up_virtual_.load();
        if (up_held_) sim_clock_hold();
        if (!up_thread_.joinable()) up_thread_ = std::thread([this] { uplink_thread(); });
    }
    // Woken after the lock is free, or the thread wakes only to wait for it
    // (the thread and its condition never end).
    up_cv_.notify_one();
}

void SimDmuxLink::uplink_thread() {
    t_uplink_thread = true;
    pthread_setname_np(pthread_self(), "dmux_uplink");
    for (;;) {
        bool held;
        {
            std::unique_lock<std::mutex> g(up_mu_);
            up_cv_.wait(g, [&] { return up_work_; });
            up_work_ = false;
            held = up_held_;
        }
        up_virtual_ = sim_kernel_clock_mode() == SIM_CLOCK_VIRTUAL;
        // Every descriptor queued by now, then the interrupt once; the modem
        // is rung after the pass, not under the BAM's lock, which the
        // processor's next doorbell waits for.
        on_line();
        if (up_ring_.exchange(false)) {
            Notify n;
            void *ctx;
            {
                std::lock_guard<std::mutex> g(mu_);
                n = notify_;
                ctx = ctx_;
            }
            if (n != nullptr) n(ctx);
        }
        if (held) sim_clock_release();
    }
}

uint32_t SimDmuxLink::bam_take(uint32_t pipe, const uint8_t *data, uint32_t len, bool eot) {
    if (pipe == kTxPipe && len != 0 && !t_uplink_thread) {
        defer_uplink();
        return 0;
    }
    std::lock_guard<std::mutex> g(mu_);
    if (pipe != kTxPipe || window_ == nullptr) return len;
    if (!eot) {
        // A descriptor without end of transfer: its bytes wait for the end.
        if (pending_.size() + len > kMaxFrame) dropping_ = true;
        if (!dropping_) pending_.insert(pending_.end(), data, data + len);
        return len;
    }
    if (dropping_ || pending_.size() + len > kMaxFrame) {
        add(&w_.ctrl[kCtrlUpDropped], 1);
        pending_.clear();
        dropping_ = false;
        return len;
    }
    // No room: the pipe waits until the modem has read (it rings back).
    if (!w_.up.push(pending_.data(), uint32_t(pending_.size()), data, len)) {
        raise_flag(&w_.ctrl[kCtrlUpStalled]);
        if (!w_.up.push(pending_.data(), uint32_t(pending_.size()), data, len)) return 0;
    }
    pending_.clear();
    add(&w_.ctrl[kCtrlUpFrames], 1);
    // A modem's side that is still reading takes this frame in the same pass.
    if (take_flag(&w_.ctrl[kCtrlUpIdle])) up_ring_ = true;
    return len;
}

uint32_t SimDmuxLink::bam_offer(uint32_t pipe, uint8_t *data, uint32_t len, bool *end) {
    std::lock_guard<std::mutex> g(mu_);
    *end = false;
    if (pipe != kRxPipe || window_ == nullptr) return 0;
    if (load(&w_.ctrl[kCtrlRxReady]) == 0) {
        store(&w_.ctrl[kCtrlRxReady], 1);
        notify();
    }
    uint32_t frame = 0;
    if (!w_.down.next(&frame)) return 0;
    if (frame > len) add(&w_.ctrl[kCtrlDownCut], 1);
    const uint32_t n = w_.down.pop(data, len);
    add(&w_.ctrl[kCtrlDownFrames], 1);
    // Room in the ring, for the frames the modem holds back.
    if (take_flag(&w_.ctrl[kCtrlDownWaiting])) notify();
    *end = true;
    return n;
}

void SimDmuxLink::bam_pipe_reset(uint32_t pipe) {
    std::lock_guard<std::mutex> g(mu_);
    if (window_ == nullptr) return;
    if (pipe == kTxPipe) {
        pending_.clear();
        dropping_ = false;
    }
    if (pipe == kRxPipe) store(&w_.ctrl[kCtrlRxReady], 0);
}
