// Models of the debug-trace blocks (sim_trace.h); the chip maps them.
#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim_bam.h"
#include "sim_hw_model.h"

namespace sim_trace {

void log_line(std::string line);

// A 4 KB register page with the common registers: lock, claim tags,
// authentication status. Writes while locked are logged and ignored.
class TraceBlock : public SimDevice {
public:
    explicit TraceBlock(std::string name) : name_(std::move(name)) {}
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset();
    uint32_t reg(uint32_t offset);
    void set_reg(uint32_t offset, uint32_t value);
    const std::string &name() const { return name_; }

protected:
    // Called after a write was stored, outside the block's lock.
    virtual void written(uint32_t, uint32_t) {}
    // A register whose read has a meaning of its own: true with *value.
    virtual bool special_read(uint32_t, uint32_t *) { return false; }
    virtual void reset_more() {}

private:
    std::string name_;
    std::mutex mu_;
    uint32_t regs_[0x1000 / 4] = {};
    uint32_t claims_ = 0;
    bool locked_ = true;
};

class Funnel : public TraceBlock {
public:
    using TraceBlock::TraceBlock;
    bool port_on(uint32_t port) { return (reg(0) >> port) & 1u; }
};

class Cti : public TraceBlock {
public:
    using TraceBlock::TraceBlock;

protected:
    void written(uint32_t offset, uint32_t value) override;
};

// The memory controller: the on-chip buffer (ETB) and the router (ETR).
// With the router sending to USB (its mode 3 and the trace control block's
// route on) it is the producer behind pipe 0 of the trace BAM: the packets'
// bytes go there, oldest first.
class Tmc : public SimBamPeripheral {
public:
    Tmc();
    TraceBlock &etb() { return etb_; }
    TraceBlock &etr() { return etr_; }
    void reset();
    // The trace control block (its USB route) and the BAM the router feeds.
    void connect_usb(TraceBlock *ctrl, SimBam *bam);
    void accept(const std::vector<uint32_t> &packet);
    std::vector<uint32_t> capture();
    uint64_t packets() const { return packets_; }

    uint32_t bam_offer(uint32_t pipe, uint8_t *data, uint32_t len, bool *end) override;
    // The router only sends: a consumer pipe in front of it stalls.
    uint32_t bam_take(uint32_t, const uint8_t *, uint32_t, bool) override { return 0; }
    void bam_pipe_reset(uint32_t pipe) override;

private:
    class Part : public TraceBlock {
    public:
        Part(std::string name, Tmc *tmc, bool router) : TraceBlock(std::move(name)), tmc_(tmc), router_(router) {}

    protected:
        void written(uint32_t offset, uint32_t value) override { tmc_->written(router_, offset, value); }
        bool special_read(uint32_t offset, uint32_t *value) override {
            return tmc_->special_read(router_, offset, value);
        }

    private:
        Tmc *tmc_;
        bool router_;
    };
    void written(bool router, uint32_t offset, uint32_t value);
    void accept_locked(const std::vector<uint32_t> &packet, bool &kick_usb, SimBam *&bam);
    bool special_read(bool router, uint32_t offset, uint32_t *value);
    std::vector<uint32_t> router_words_locked();

    Part etb_{"ETB", this, false};
    Part etr_{"ETR", this, true};
    std::mutex mu_;
    // The buffer: whole packets, the newest 32 KB.
    std::deque<uint32_t> buffer_;
    std::deque<uint32_t> buffer_sizes_;
    bool buffer_wrapped_ = false;
    // The router's ring: base and words as captured when it was enabled.
    uint32_t ring_base_ = 0, ring_words_ = 0;
    uint64_t ring_written_ = 0;
    std::deque<uint64_t> ring_starts_;
    bool etb_on_ = false, etr_on_ = false, stopped_ = false;
    // Read-out of the buffer or the ring.
    std::vector<uint32_t> reading_;
    size_t read_pos_ = 0;
    bool read_valid_ = false;
    uint64_t packets_ = 0;
    // Towards the USB block: bytes the BAM has not taken yet.
    TraceBlock *ctrl_ = nullptr;
    SimBam *bam_ = nullptr;
    std::deque<uint8_t> usb_;
};

class Stm : public TraceBlock {
public:
    Stm() : TraceBlock("STM") {}
};

// The stimulus ports: every write becomes a packet when the STM is on, the
// port enabled and the funnel path open.
class StimulusPorts : public SimDevice {
public:
    StimulusPorts(Stm *stm, Funnel *f0, Funnel *f2, Tmc *tmc) : stm_(stm), f0_(f0), f2_(f2), tmc_(tmc) {}
    uint32_t read32(uint32_t) override { return 0; }
    void write32(uint32_t offset, uint32_t value) override { write_lanes(offset, value, 0xFFFFFFFFu); }
    void write_lanes(uint32_t offset, uint32_t value, uint32_t lanes) override;

private:
    Stm *stm_;
    Funnel *f0_, *f2_;
    Tmc *tmc_;
};

void set_debug_enabled_flag(bool on);

}  // namespace sim_trace
