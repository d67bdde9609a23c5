// USB device controller model: registers, event buffer 0, a TRB engine per
// physical endpoint, and the bus side a simulated host drives (sim_usb.h).
#pragma once

#include "sim_bam.h"
#include "sim_hw_model.h"
#include "sim_usb.h"

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <mutex>
#include <vector>

class UsbController : public sim_usb::Port {
public:
    // Simulated memory the controller reads and writes by physical address.
    struct DmaWindow {
        uint32_t base;
        uint32_t size;
        uint8_t *host;
    };

    UsbController();
    // Power-on state; lines low; the listener and memory stay.
    void reset();
    void set_memory(const DmaWindow *windows, size_t count);

    SimDevice &core_regs() { return core_; }
    SimDevice &wrapper_regs() { return wrapper_; }
    // The data-buffer manager: the peripheral end of the USB BAM's pipes 0..3,
    // and the block it kicks when there is room again.
    SimBamPeripheral &dbm() { return dbm_; }
    void set_bam(SimBam *bam);

    // Events that found no room (or no buffer), for tests.
    uint32_t events_lost() const;
    // Told every change of the cable (VBUS), after the change, without the
    // model's lock: the PMIC's detection of the connector follows it.
    using CableObserver = void (*)(void *ctx, bool plugged);
    void set_cable_observer(CableObserver fn, void *ctx);

    // sim_usb::Port
    void set_listener(sim_usb::HostListener *listener) override;
    void set_cable(bool plugged) override;
    bool cable() const override;
    bool pullup() const override;
    void bus_reset(sim_usb::Speed requested) override;
    sim_usb::Handshake setup(uint8_t address, const uint8_t packet[8]) override;
    sim_usb::Handshake out(uint8_t address, uint8_t endpoint, const void *data,
                           uint32_t length) override;
    sim_usb::InResult in(uint8_t address, uint8_t endpoint, void *buf, uint32_t cap) override;
    void suspend() override;
    void resume() override;
    sim_usb::Speed speed() const override;
    uint32_t link_state() const override;
    uint8_t address() const override;

private:
    struct Core : SimDevice {
        UsbController *c;
        uint32_t read32(uint32_t offset) override { return c->core_read(offset); }
        void write32(uint32_t offset, uint32_t value) override { c->core_write(offset, value); }
    };
    struct Wrapper : SimDevice {
        UsbController *c;
        uint32_t read32(uint32_t offset) override { return c->wrapper_read(offset); }
        void write32(uint32_t offset, uint32_t value) override { c->wrapper_write(offset, value); }
    };
    struct Dbm : SimBamPeripheral {
        UsbController *c;
        uint32_t bam_take(uint32_t pipe, const uint8_t *data, uint32_t len, bool eot) override {
            return c->dbm_take(pipe, data, len, eot);
        }
        void bam_pipe_reset(uint32_t pipe) override { c->dbm_pipe_reset(pipe); }
    };

    struct Endpoint {
        bool configured = false;
        uint8_t type = 0;
        uint16_t mps = 0;
        uint32_t cfg1 = 0;          // event enables and the rest of parameter 1
        bool stalled = false;
        bool active = false;        // a transfer is started
        uint32_t trb = 0;           // current TRB (physical)
        uint32_t done = 0;          // bytes moved in the current TRB
        bool not_ready_sent = false;
        uint32_t par[3] = {};       // DEPCMDPAR0..2
        uint32_t cmd = 0;
    };

    enum class TrbState { Ready, NotReady, Fault };
    enum class CtrlStage : uint8_t { Idle, DataIn, DataOut, StatusIn, StatusOut };

    // What a change means for the host; told after the lock is dropped.
    struct Notes {
        bool pullup_changed = false;
        bool pullup = false;
        bool remote_wakeup = false;
        bool in_ready = false;
        bool out_ready = false;
    };

    uint32_t core_read(uint32_t offset);
    void core_write(uint32_t offset, uint32_t value);
    uint32_t wrapper_read(uint32_t offset);
    void wrapper_write(uint32_t offset, uint32_t value);
    uint32_t dbm_take(uint32_t pipe, const uint8_t *data, uint32_t len, bool eot);
    void dbm_pipe_reset(uint32_t pipe);
    sim_usb::InResult in_locked(uint8_t address, uint8_t endpoint, void *buf, uint32_t cap);
    // The DBM endpoint feeding this IN endpoint's infinite transfer, or -1.
    int dbm_feeding(uint32_t ep) const;

    // All below run with mu_ held.
    void reset_locked();
    void device_soft_reset(Notes &n);
    void update_pullup(Notes &n);
    void update_lines();
    void phy_wake_if_suspended();
    void post_event(uint32_t word);
    void ep_event(uint32_t ep, uint32_t type, uint32_t status, uint32_t param);
    void dev_event(uint32_t type, uint32_t info);
    void run_command(uint32_t ep, uint32_t value, Notes &n);
    uint8_t *dma(uint32_t pa, uint32_t len);
    TrbState current_trb(Endpoint &e, uint32_t w[4]);
    void write_back(uint32_t trb, uint32_t w2, uint32_t w3);
    void complete_trb(uint32_t ep, const uint32_t w[4], bool short_packet, uint32_t status);
    void fault_transfer(uint32_t ep, const uint32_t w[4], bool trb_readable);
    void not_ready(uint32_t ep);
    uint32_t ctrl_stage_for(uint32_t ep);
    void set_dcfg(uint32_t value);
    void status_stage_done();
    void deliver_setup();
    void end_data_in_early();
    sim_usb::Handshake token_check(uint8_t address, uint32_t ep, bool *stalled);

    static void deliver(sim_usb::HostListener *l, const Notes &n);

    mutable std::mutex mu_;
    Core core_;
    Wrapper wrapper_;
    Dbm dbm_;
    SimBam *bam_ = nullptr;
    std::deque<uint8_t> dbm_fifo_[SIM_USB_DBM_EPS];
    std::vector<DmaWindow> memory_;
    sim_usb::HostListener *listener_ = nullptr;
    CableObserver cable_observer_ = nullptr;
    void *cable_observer_ctx_ = nullptr;

    std::vector<uint32_t> plain_;        // registers that only hold values
    uint32_t dcfg_ = 0, dctl_ = 0, devten_ = 0, dgcmd_ = 0, dgcmdpar_ = 0, dalepena_ = 0;
    struct EventBuffer {
        uint32_t lo = 0, hi = 0, siz = 0, count = 0;
    } evt_[SIM_USB_EVENT_BUFFERS];
    uint32_t evt_wpos_ = 0;
    uint32_t events_lost_ = 0;
    Endpoint ep_[SIM_USB_PHYS_ENDPOINTS];
    std::vector<uint32_t> wrap_;         // wrapper registers
    uint32_t pwr_evnt_ = 0;

    bool cable_ = false;
    bool pullup_ = false;
    bool connected_ = false;
    sim_usb::Speed speed_ = sim_usb::Speed::High;
    uint32_t link_ = SIM_USB_LINK_DISCONNECTED;
    CtrlStage stage_ = CtrlStage::Idle;
    // The address tokens must carry. Software writes DCFG's address while it
    // handles SET_ADDRESS; the controller takes it on only once that
    // request's status stage is over, as the status stage still goes to
    // the old address.
    uint8_t addr_ = 0;
    bool addr_pending_ = false;
    bool setup_latched_ = false;
    uint8_t setup_[8] = {};
};

// The core control block: plain registers, a self-clearing reset, and the
// PHY viewport over a 256-byte register file.
class UsbCtrlBlock : public SimDevice, public sim_usb::PhyFile {
public:
    UsbCtrlBlock();
    void reset();
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    uint8_t phy_reg(uint8_t reg) const override;
    void set_phy_reg(uint8_t reg, uint8_t value) override;
    void hold_viewport(bool held) override;

private:
    mutable std::mutex mu_;
    std::vector<uint32_t> regs_;
    uint8_t phy_[256] = {};
    bool held_ = false;
};
