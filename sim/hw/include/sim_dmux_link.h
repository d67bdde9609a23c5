/*
 * The peripheral end of the modem data path's BAM pipes (block
 * SIM_BAM_MUX_BASE): pipe 4 (consumer) takes uplink frames, one per
 * transmit descriptor, into the uplink ring; pipe 5 (producer) fills each
 * receive descriptor with the next downlink frame of the downlink ring. The
 * rings lie in the shared file's window (sim_dmux_ring.h); the modem's side
 * of the multiplexer is at their other end.
 *
 * The link rings the modem through a notifier (the chip: the interrupt
 * bus; an in-process test: its own far side), and is rung back with
 * on_line, which runs the block again.
 *
 * Pipe 4's descriptors are taken on the link's own thread, as a DMA engine
 * moves them beside the processor: a doorbell the processor rings wakes
 * that thread and returns, so a sender queues several frames before their
 * completion interrupt, and the driver's deferred routine takes them all at
 * once. The virtual clock is held while a doorbell waits for the thread.
 */
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sim_bam.h"
#include "sim_dmux_ring.h"

class SimDmuxLink : public SimBamPeripheral {
public:
    static constexpr uint32_t kTxPipe = 4, kRxPipe = 5;
    using Notify = void (*)(void *ctx);

    // window: SIM_SHM_FILE_DMUX_SIZE bytes; bam: the block whose pipes it
    // ends. Clears the rings and the control words.
    void attach(uint8_t *window, SimBam *bam);
    void set_notify(Notify notify, void *ctx);
    // The modem rang: downlink frames or room for uplink ones.
    void on_line();
    uint8_t *window() const { return window_; }

    uint32_t bam_take(uint32_t pipe, const uint8_t *data, uint32_t len, bool eot) override;
    uint32_t bam_offer(uint32_t pipe, uint8_t *data, uint32_t len, bool *end) override;
    void bam_pipe_reset(uint32_t pipe) override;

private:
    void notify();
    // Pipe 4's work for the link's thread (which holds the clock till then).
    void defer_uplink();
    void uplink_thread();
    std::mutex mu_;
    uint8_t *window_ = nullptr;
    sim_dmux::Window w_;
    SimBam *bam_ = nullptr;
    Notify notify_ = nullptr;
    void *ctx_ = nullptr;
    std::vector<uint8_t> pending_;   // bytes of the descriptor being taken
    bool dropping_ = false;
    std::mutex up_mu_;
    std::condition_variable up_cv_;
    bool up_work_ = false;           // under up_mu_
    bool up_held_ = false;           // under up_mu_: the virtual clock is held for it
    std::atomic<bool> up_virtual_{true};   // the clock's mode as the thread last read it
    std::atomic<bool> up_ring_{false};     // the modem sleeps: ring it after the pass
    std::thread up_thread_;          // started at the first doorbell; never ends
};

/* The chip's link (null before sim_chip_init). */
SimDmuxLink *sim_chip_dmux_link();
