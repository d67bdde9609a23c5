// Test and benchmark support: the chip in real time on a host thread, the
// UART stack up with the serial I/O layer (in FIFO mode, or with the serial
// BAM's pipes moving the bytes), the main UART's line on a pty linked at
// <dir>/tty/uart1, and an echo client on port 0x101 that sends back whatever
// it receives. The client throttles the line with inbound flow
// control whenever its queues fill (while it is told to stop reading, or
// while the host does not read what it sends back), so that nothing is lost.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dsm.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "sim_pty.h"
#include "sim_uart_line.h"
#include "sio.h"
#include "siors232.h"
#include "uart_test_chip.h"

namespace uart_echo {

class Rig {
public:
    static constexpr uint32_t kLine = 1;   // the main UART's controller
    // The client holds the line once its queues fill three quarters of the
    // small-item pool, and lets it go on once they are down to a quarter: a
    // quarter is more than the line brings in the time a receive buffer
    // takes to fill, so the echo does not run dry while reception restarts.
    static constexpr uint32_t kPoolBytes = DSM_POOL_ITEM_COUNT * DSM_SMALL_ITEM_SIZE;
    static constexpr uint32_t kHigh = kPoolBytes / 4 * 3, kLow = kPoolBytes / 4;   // bytes queued
    static constexpr uint32_t kItemsLow = DSM_POOL_ITEM_COUNT / 4;                 // small items free
    static constexpr uint32_t kItemsHigh = DSM_POOL_ITEM_COUNT / 4 * 3;
    static constexpr uint32_t kData = 0x1;   // the client's signal: something to do

    Rig() = default;
    ~Rig() { stop(); }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    enum class Mode { fifo, transfer_engine };

    // The chip comes up; returns once the client has its stream open.
    bool start(const std::string &dir, uint16_t rate_code, Mode mode = Mode::fifo) {
        if (sim_pty_make(dir.c_str(), "uart1", &pty_) != 0) return false;
        rate_code_ = rate_code;
        thread_ = std::thread([this, mode] {
            uart_test::run(
                [this, mode] {
                    if (mode == Mode::transfer_engine)
                        uart_test::with_transfer_engine([this] { body(); });
                    else
                        body();
                },
                nullptr, SIM_CLOCK_REAL);
            done_ = true;
        });
        while (!ready_ && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ready_;
    }
    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        sim_pty_unmake(&pty_);
    }

    const std::string &link() const { return pty_.link; }
    // The client stops taking what it receives (true) or goes on (false).
    void pause(bool paused) { paused_ = paused; }
    uint64_t echoed() const { return echoed_; }
    // The line-state callback's arguments so far.
    std::vector<uint32_t> line_events() {
        std::vector<uint32_t> out;
        const uint32_t n = events_count_;
        for (uint32_t i = 0; i < n && i < kEvents; ++i) out.push_back(events_[i]);
        return out;
    }
    // The inbound-flow ioctls the client issued: 9 then 8 each time.
    uint32_t throttles() const { return throttles_; }

private:
    static constexpr uint32_t kEvents = 64;
    static inline Rig *self_ = nullptr;

    static void on_line(uint32_t state) {
        Rig *r = self_;
        const uint32_t i = r->events_count_;
        if (i < kEvents) r->events_[i] = state;
        r->events_count_ = i + 1;
    }
    static void on_queue(dsm_watermark *, void *data) {
        zvrt_signal_set(static_cast<zvrt_signal *>(data), kData);
    }
    // Each received item, in the driver's context: the line is held at once
    // when the queues or the item pool run low, before the client runs.
    static void on_receive(dsm_watermark *, void *data) {
        Rig *r = self_;
        zvrt_signal_set(static_cast<zvrt_signal *>(data), kData);
        if (r != nullptr && r->must_hold()) r->hold();
    }
    // Items, not only bytes, run out: at high rates the line's short bursts
    // come in many small items.
    bool must_hold() const {
        return dsm_wm_byte_count(rx_) + dsm_wm_byte_count(tx_) >= kHigh ||
               dsm_small_item_pool.free_count < kItemsLow;
    }
    bool may_go_on() const {
        return dsm_wm_byte_count(rx_) + dsm_wm_byte_count(tx_) <= kLow &&
               dsm_small_item_pool.free_count >= kItemsHigh;
    }
    // One inbound-flow ioctl at a time, and none waited for: the receive
    // path asks under the driver's receive lock, while an ioctl takes the
    // port lock and then the receive lock, so two at once could each hold
    // the lock the other waits for. Whoever finds the other asking leaves
    // it; the client looks again at its next pass (the receive path wakes
    // it for every item).
    bool flow_take() {
        bool idle = false;
        return flow_busy_.compare_exchange_strong(idle, true);
    }
    // Always asks, even when held already.
    void hold() {
        if (!flow_take()) return;
        if (flowing_.exchange(false)) ++throttles_;
        sio_ioctl(id_, SIO_IOCTL_INBOUND_FLOW_DISABLE, nullptr);
        flow_busy_ = false;
    }

    void body() {
        self_ = this;
        dsm_init();
        sio_driver_entry_set(SIO_DRIVER_ENTRY_UART, siors232_register_ports);
        sio_init();
        SimUartLine line;
        if (line.join(kLine, pty_.master) != 0) return;
        zvrt_signal sig;
        zvrt_signal_init_default(&sig);
        q_head rx_head{}, tx_head{};
        dsm_watermark rx{}, tx{};
        dsm_queue_init(&rx, 1 << 20, &rx_head);
        dsm_queue_init(&tx, 1 << 20, &tx_head);
        rx_ = &rx;
        tx_ = &tx;
        rx.on_each_enqueue = on_receive;
        rx.on_each_enqueue_data = &sig;
        tx.on_low = tx.on_gone_empty = on_queue;
        tx.on_low_data = tx.on_gone_empty_data = &sig;
        dsm_set_low_wm(&tx, kLow);
        sio_open_record r{};
        r.stream_mode = SIORS232_MODE_RAW;
        r.rx_queue = &rx;
        r.tx_queue = &tx;
        r.rx_bitrate = r.tx_bitrate = rate_code_;
        r.port_id = SIORS232_PORT_UART1;
        r.tx_flow = r.rx_flow = SIORS232_FLOW_HARDWARE_AUTO;
        id_ = sio_open(&r);
        if (id_ == SIO_NO_STREAM) return;
        const sio_stream_id id = id_;
        sio_ioctl_param p{};
        p.line_cb = on_line;
        sio_ioctl(id, SIO_IOCTL_UART_DTR_EVENT, &p);
        ready_ = true;
        while (!stop_) {
            uint32_t bits = 0;
            zvrt_signal_wait_timed(&sig, kData, ZVRT_SIGNAL_ATTR_CLEAR_MASK, &bits, 19200 * 20);
            if (!paused_) {
                while (dsm_item *chain = dsm_dequeue(&rx, DSM_FILE, __LINE__)) {
                    echoed_ += dsm_length_packet(chain);
                    sio_transmit(id, chain);
                }
            }
            if (must_hold()) {
                hold();
            } else if (!flowing_ && may_go_on() && flow_take()) {
                flowing_ = true;
                sio_ioctl(id, SIO_IOCTL_INBOUND_FLOW_ENABLE, nullptr);
                flow_busy_ = false;
            }
        }
        sio_close(id, nullptr);
        line.leave();
        dsm_queue_destroy(&rx, DSM_FILE, __LINE__);
        dsm_queue_destroy(&tx, DSM_FILE, __LINE__);
        zvrt_signal_destroy(&sig);
        self_ = nullptr;
    }

    SimPtyEnds pty_;
    dsm_watermark *rx_ = nullptr, *tx_ = nullptr;
    sio_stream_id id_ = SIO_NO_STREAM;
    std::atomic<bool> flowing_{true};
    uint16_t rate_code_ = 0;
    std::thread thread_;
    std::atomic<bool> ready_{false}, done_{false}, stop_{false}, paused_{false};
    std::atomic<uint64_t> echoed_{0};
    std::atomic<uint32_t> throttles_{0};
    std::atomic<bool> flow_busy_{false};   // an inbound-flow ioctl is under way
    uint32_t events_[kEvents] = {};
    std::atomic<uint32_t> events_count_{0};
};

}  // namespace uart_echo
