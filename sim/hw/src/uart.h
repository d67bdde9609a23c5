// UART controller model: registers, FIFOs, the line at its programmed rate
// and format, and the host's end of the line (layout in sim_uart.h).
#pragma once

#include "sim_bam.h"
#include "sim_hw_model.h"
#include "sim_kernel.h"
#include "sim_uart.h"

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <deque>
#include <mutex>

class ClockControl;

class Uart : public SimDevice, public SimBamPeripheral {
public:
    Uart(uint32_t index, const ClockControl *clocks);
    ~Uart() override;
    // Power-on state: registers, FIFOs, the line idle and the interrupt low.
    // The host at the line's end stays, as does what it holds on the line.
    void reset();

    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // The host's end.
    size_t host_send(const uint8_t *data, size_t length);
    size_t host_room();
    void host_break(bool on);
    void host_cts(bool up);
    // A wire on the board from the line's transmit pin to its receive pin:
    // sent characters come back in, and the host sees none. Stays across
    // resets.
    void wire_loop(bool on);
    void attach(sim_uart::Host *host);
    void output_ready();
    void get_state(sim_uart_line_state *out);
    size_t take_transfers(uint32_t *out, size_t max);
    // The core clock changed (on, off, rate).
    void clock_changed();

    // The serial BAM's pipes that serve the FIFO windows in transfer-engine
    // mode (the chip attaches this model behind them).
    void connect_bam(SimBam *bam, uint32_t tx_pipe, uint32_t rx_pipe);
    uint32_t bam_take(uint32_t pipe, const uint8_t *data, uint32_t len, bool eot) override;
    uint32_t bam_offer(uint32_t pipe, uint8_t *data, uint32_t len, bool *end) override;
    void bam_pipe_reset(uint32_t pipe) override;

private:
    // One direction's run of back-to-back characters: character k of the run
    // ends at epoch + k character times.
    struct Run {
        bool active = false;
        uint64_t epoch = 0;
        uint64_t done = 0;
    };
    struct TxWord {
        uint8_t bytes[4];
        uint8_t count;
    };
    struct RxWord {
        uint32_t value;
        uint8_t count;
    };

    static constexpr size_t kInbound = 256;   // the host's characters on their way
    static constexpr size_t kOutbound = 64;   // sent, not yet taken by the host

    // With mu_ held.
    void step(uint64_t now);
    void step_tx(uint64_t now);
    void step_rx(uint64_t now);
    void check_stale(uint64_t now);
    void deliver();
    void update_outputs();
    uint64_t next_event(uint64_t now) const;
    void schedule(uint64_t now);   // arms or cancels the alarm for next_event
    void command(uint32_t value);
    void push_tx_word(uint32_t value);
    uint32_t pop_rx_word();
    void receive_char(uint8_t c, uint64_t at);
    void flush_packer();
    void end_transfer(uint64_t at);
    void push_engine_word();
    bool take_kick();
    void reset_locked();

    // The line's timing, from the clock, CSR and MR2.
    uint32_t rate() const;                 // bit/s; 0 when the line cannot run
    uint32_t bits_16ths() const;           // one character
    uint64_t char_end(const Run &r, uint64_t k) const;
    uint64_t chars_by(const Run &r, uint64_t now) const;
    uint64_t batch() const;                // characters moved per alarm at most

    uint32_t tx_capacity() const;          // words
    uint32_t rx_capacity() const;
    uint32_t rx_bytes() const;             // in the FIFO, whole words
    bool ready_line() const;
    bool tx_may_run() const;
    bool tx_awaits_engine(uint64_t now) const;
    uint32_t engine_request_level() const;   // FIFO words at which the engine is asked for more
    bool rx_may_run() const;
    bool receiver_running() const;
    bool host_may_send() const;
    size_t host_room_locked() const;
    bool tx_engine() const { return bam_ != nullptr && (dmen_ & SIM_UART_DMEN_TX) != 0; }
    bool rx_engine() const { return bam_ != nullptr && (dmen_ & SIM_UART_DMEN_RX) != 0; }
    uint32_t isr() const;
    uint32_t sr() const;

    static void fire(sim_alarm *alarm, void *ctx);

    // The model's lock for a call from outside; once it is released the
    // engine runs if it has something new to move (never under the lock:
    // the engine calls the model back with its own lock held).
    class Locked {
    public:
        explicit Locked(Uart *u) : u_(u) {
            u_->mu_.lock();
            u_->rate_known_ = false;   // the clock may have changed since
        }
        ~Locked() {
            const bool kick = u_->take_kick();
            SimBam *bam = u_->bam_;
            u_->mu_.unlock();
            if (kick) bam->kick();
        }
        Locked(const Locked &) = delete;
        Locked &operator=(const Locked &) = delete;

    private:
        Uart *u_;
    };

    const uint32_t index_;
    const sim_uart_line_info *const line_;
    const ClockControl *const clocks_;
    std::mutex mu_;
    sim_alarm alarm_{};
    uint64_t alarm_at_ = 0;                // 0: not armed
    sim_uart::Host *host_ = nullptr;

    // Registers kept as written.
    uint32_t mr1_ = 0, mr2_ = 0, ipr_ = 0, tfwr_ = 0, rfwr_ = 0, hcr_ = 0, dmen_ = 0;
    uint32_t ncft_ = 0, badr_ = 0, sim_ = 0, csr_ = 0, imr_ = 0, irda_ = 0, snap_ = 0;
    uint32_t cctl_ = 0, bcr_ = 0, rctl_ = 0, ddbg_ = 0, general_ = 0;
    std::array<uint32_t, (SIM_UART_CXM_LAST - SIM_UART_CXM_FIRST) / 4 + 1> cxm_{};

    // Latched status.
    uint32_t isr_latched_ = 0;
    bool overrun_ = false, break_seen_ = false;
    bool rx_en_ = false, tx_en_ = false;
    bool rfr_manual_ = false;              // commands 0xD0 / 0xE0
    bool break_out_ = false;
    bool wired_loop_ = false;              // the board's transmit-to-receive wire

    // Transmit.
    std::deque<TxWord> tx_fifo_;
    uint32_t tx_left_ = 0;                 // characters of the transfer still to come
    std::deque<uint8_t> outbound_;
    bool host_full_ = false;               // the host took less than offered
    Run tx_;

    // Receive.
    std::deque<RxWord> rx_fifo_;
    RxWord packer_{0, 0};
    std::deque<uint8_t> inbound_;
    Run rx_;
    bool transfer_ = false;                // DMRX written, no stale since
    uint32_t transfer_count_ = 0;
    uint32_t transfer_length_ = 0;         // DMRX as written
    bool stale_armed_ = false;
    uint64_t stale_recheck_ = 0;           // a host behind: look again then
    uint64_t stale_hold_from_ = 0;         // since when the event is held back (0: not)
    uint64_t last_rx_ = 0;                 // when the last character ended (or the transfer began)
    bool wake_pulsed_ = false;

    // The host's side.
    bool break_in_ = false;
    bool cts_up_ = true;

    // What the outputs show now.
    bool irq_high_ = false;
    bool pin_low_ = false;
    bool told_no_room_ = true;
    // The line's rate, asked of the clocks once per call from outside (a
    // FIFO read or write steps the line several times).
    mutable uint32_t rate_ = 0;
    mutable bool rate_known_ = false;
    bool flush_out_ = false;               // the alarm's step: all due characters go to the host

    // The transfer engine's side.
    SimBam *bam_ = nullptr;
    uint32_t tx_pipe_ = 0, rx_pipe_ = 0;
    bool kick_ = false;                    // the engine has something new to move
    bool tx_engine_count_ = false;         // command 0x860: the transfer is the engine's
    TxWord tx_pack_{{0, 0, 0, 0}, 0};      // the engine's bytes short of a word
    bool tx_engine_waits_ = false;         // the engine offered more than fitted
    uint32_t tx_engine_left_ = 0;          // of its descriptor, when it waits
    bool tx_refill_ = false;               // told of room since: its run brings more
    bool rx_engine_ends_ = false;          // command 0x850: transfer ends end descriptors
    uint64_t rx_pushed_ = 0;               // bytes into the receive FIFO so far
    uint64_t rx_taken_ = 0;                // bytes out of it so far
    uint32_t rx_front_taken_ = 0;          // of the front word, by the engine
    std::deque<uint64_t> rx_ends_;         // where transfers ended, in rx_pushed_ terms

    uint64_t rx_chars_ = 0, tx_chars_ = 0, overruns_ = 0, dropped_ = 0;
    std::deque<uint32_t> transfers_;   // NCFT values written, the last kTransfers
    static constexpr size_t kTransfers = 32;
};
