// USB device controller model. The driver programs it through registers and
// TRB rings in simulated memory; a simulated host moves packets through the
// bus side. Everything the controller does is decided here under one lock;
// the host is told of pull-up and remote wake-up changes after the lock is
// dropped.
#include "usb_ctrl.h"

#include "sim_chip.h"

#include <string.h>

#include <algorithm>
#include <bit>

using sim_usb::Handshake;
using sim_usb::InResult;
using sim_usb::Speed;

namespace {

// Four little-endian 32-bit words. A ring advances by this much per TRB, and current_trb refuses
// an address that is not a multiple of it.
constexpr uint32_t kTrbBytes = 16;
// current_trb looks at hops 0 to 4, so four links followed by a real TRB still work and a fifth
// link in a row is a fault.
constexpr uint32_t kLinkHops = 4;   // more links in a row than this is a broken ring
// Indexed by endpoint event type 0 to 3: the bit in cfg1 that lets the event through. Type 0 has
// no bit, so ep_event drops it.
constexpr uint32_t kEpConfigEnable[] = {0, SIM_USB_EPCFG1_XFER_COMPLETE,
                                        SIM_USB_EPCFG1_XFER_IN_PROGRESS,
                                        SIM_USB_EPCFG1_XFER_NOT_READY};

uint32_t trb_type(const uint32_t w[4]) {
    return (w[3] & SIM_USB_TRB_CTRL_MASK) >> SIM_USB_TRB_CTRL_SHIFT;
}

// The top byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not
// fit the int it is promoted to.
uint32_t load_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

void store_le32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// A TRB's control word, which hands the TRB over between the driver and the
// controller, as the bus sees it: one aligned 32-bit access, ordered with the
// accesses of the data it hands over. The host is little-endian, as the
// controller's memory is.
static_assert(std::endian::native == std::endian::little);
// Whatever the driver wrote before it released this word is visible to reads made after this one.
// The pointer must be 4-byte aligned for the atomic access.
uint32_t trb_word_acquire(const uint8_t *p) {
    return __atomic_load_n(reinterpret_cast<const uint32_t *>(p), __ATOMIC_ACQUIRE);
}
// Data and status words stored before this call are visible to a driver that sees the new control
// word, so call it after every other store to the TRB.
void trb_word_release(uint8_t *p, uint32_t v) {
    __atomic_store_n(reinterpret_cast<uint32_t *>(p), v, __ATOMIC_RELEASE);
}

}  // namespace

// One 32-bit slot per register offset, hence the sizes divided by four. The three member objects
// get a pointer back to this controller, so it must stay at one address.
UsbController::UsbController() : plain_(SIM_USB_SIZE / 4), wrap_(SIM_USB_WRAPPER_SIZE / 4) {
    core_.c = this;
    wrapper_.c = this;
    dbm_.c = this;
}

// The full power-on state, cable out included. The listener is not told of a pull-up that falls
// here. update_lines comes last, when the event count and the power status are zero, so both
// interrupt lines fall.
void UsbController::reset() {
    std::lock_guard<std::mutex> g(mu_);
    reset_locked();
    cable_ = false;
    pullup_ = false;
    update_lines();
}

// Needs mu_ held. It leaves the cable, the pull-up, the memory windows, the listener and the BAM
// as they are, and it does not touch the interrupt lines, so the caller follows it with
// update_lines.
void UsbController::reset_locked() {
    for (auto &f : dbm_fifo_) f.clear();
    std::fill(plain_.begin(), plain_.end(), 0u);
    std::fill(wrap_.begin(), wrap_.end(), 0u);
    dcfg_ = dctl_ = devten_ = dgcmd_ = dgcmdpar_ = dalepena_ = 0;
    for (EventBuffer &b : evt_) b = EventBuffer{};
    evt_wpos_ = 0;
    events_lost_ = 0;
    for (Endpoint &e : ep_) e = Endpoint{};
    pwr_evnt_ = 0;
    connected_ = false;
    speed_ = Speed::High;
    link_ = SIM_USB_LINK_DISCONNECTED;
    stage_ = CtrlStage::Idle;
    addr_ = 0;
    addr_pending_ = false;
    setup_latched_ = false;
}

// The window list is copied, but the host memory it points to stays the caller's and must outlive
// its use here.
void UsbController::set_memory(const DmaWindow *windows, size_t count) {
    std::lock_guard<std::mutex> g(mu_);
    memory_.assign(windows, windows + count);
}

// Counts events that found no slot in the buffer. A device soft reset keeps the count; a full
// reset clears it.
uint32_t UsbController::events_lost() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_lost_;
}

// Call this with mu_ released: a listener that calls back into the controller would otherwise
// block on the same mutex. The notes were gathered under the lock, and a pull-up change is told
// before the readiness hints.
void UsbController::deliver(sim_usb::HostListener *l, const Notes &n) {
    if (l == nullptr) return;
    if (n.pullup_changed) l->pullup_changed(n.pullup);
    if (n.remote_wakeup) l->remote_wakeup();
    if (n.in_ready) l->in_ready();
    if (n.out_ready) l->out_ready();
}

// ---- lines and events -------------------------------------------------------

void UsbController::update_lines() {
    // Both interrupts are levels worked out afresh from the state, so this must follow each change
    // to buffer 0's count or mask bit and to pwr_evnt_. The core line stays high until the driver
    // has acknowledged all bytes or masks it.
    const EventBuffer &b = evt_[0];
    sim_irq_set_level(SIM_USB_IRQ_CORE, b.count != 0 && !(b.siz & SIM_USB_GEVNTSIZ_INT_MASK));
    sim_irq_set_level(SIM_USB_IRQ_POWER_EVENT, pwr_evnt_ != 0);
}

// Bus activity while the PHY is allowed to suspend and the link sleeps wakes
// the PHY's asynchronous interrupt, which is how a low-power core hears it.
void UsbController::phy_wake_if_suspended() {
    // The test reads link_, so callers run this before they move the link out of the suspended
    // state; afterwards it would see no sleep and give no pulse.
    if (link_ == SIM_USB_LINK_SUSPENDED && (plain_[SIM_USB_GUSB2PHYCFG / 4] & SIM_USB_GUSB2PHYCFG_SUSPEND_PHY))
        sim_irq_pulse(SIM_USB_IRQ_PHY_WAKE);
}

// Buffer 0 is a ring: evt_wpos_ is where the next event goes, count is how many bytes the driver
// has yet to acknowledge. With a size of 16, four events fill it and a fifth is lost; once the
// driver writes 4 to the count register, the next event goes to offset 0.
void UsbController::post_event(uint32_t word) {
    EventBuffer &b = evt_[0];
    const uint32_t size = b.siz & SIM_USB_GEVNTSIZ_SIZE_MASK;
    // No slot when the size is below one event, when the ring is full, or when the address lies
    // outside simulated memory. Each of these counts as a lost event.
    uint8_t *slot = size >= 4 && b.count + 4 <= size ? dma(b.lo + evt_wpos_, 4) : nullptr;
    if (slot == nullptr) {
        ++events_lost_;
        return;
    }
    store_le32(slot, word);
    // Wraps at the size rounded down to whole events: with a size of 18 the position after 12 is
    // 0, which matches the full check, as 16 + 4 exceeds 18.
    evt_wpos_ = (evt_wpos_ + 4) % (size & ~3u);
    b.count += 4;
    update_lines();
}

// Bit 0 stays clear to mark an endpoint event; dev_event sets it. Endpoint 1 with type 1, status 0
// and no parameter gives 0x42.
void UsbController::ep_event(uint32_t ep, uint32_t type, uint32_t status, uint32_t param) {
    // Types from 4 up are posted without asking the endpoint's configuration.
    if (type < 4 && !(ep_[ep].cfg1 & kEpConfigEnable[type])) return;
    post_event((ep << 1) | (type << 6) | ((status & 0xFu) << 12) | (param << 16));
}

// The type is also the bit number in devten_, and a disabled event is dropped without counting as
// lost. Type 1 with info 3 gives 0x30101.
void UsbController::dev_event(uint32_t type, uint32_t info) {
    if (!(devten_ & (1u << type))) return;
    post_event(1u | (type << 8) | ((info & 0xFu) << 16));
}

// ---- registers --------------------------------------------------------------

uint32_t UsbController::core_read(uint32_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    // Each event buffer takes 16 bytes of register space, so the quotient picks the buffer and the
    // remainder the register.
    if (offset >= SIM_USB_GEVNTADRLO(0) && offset < SIM_USB_GEVNTADRLO(SIM_USB_EVENT_BUFFERS)) {
        const EventBuffer &b = evt_[(offset - SIM_USB_GEVNTADRLO(0)) / 16];
        switch (offset % 16) {
        case 0: return b.lo;
        case 4: return b.hi;
        case 8: return b.siz;
        default: return b.count;
        }
    }
    // The parameters lie in falling order, par[2] first and par[0] third, with the command
    // register after them.
    if (offset >= SIM_USB_DEPCMDPAR2(0) && offset < SIM_USB_DEPCMDPAR2(SIM_USB_PHYS_ENDPOINTS)) {
        const Endpoint &e = ep_[(offset - SIM_USB_DEPCMDPAR2(0)) / 16];
        switch (offset % 16) {
        case 0: return e.par[2];
        case 4: return e.par[1];
        case 8: return e.par[0];
        default: return e.cmd;
        }
    }
    switch (offset) {
    case SIM_USB_GCOREID: return SIM_USB_CORE_ID;
    case SIM_USB_GHWPARAMS3: return SIM_USB_PHYS_ENDPOINTS << 12 | SIM_USB_IN_ENDPOINTS << 18;
    case SIM_USB_DCFG: return dcfg_;
    case SIM_USB_DCTL: return dctl_;
    case SIM_USB_DEVTEN: return devten_;
    // Put together from the live speed and link state, which is why a write to it is ignored.
    case SIM_USB_DSTS: return uint32_t(speed_) | link_ << SIM_USB_DSTS_LINK_SHIFT;
    case SIM_USB_DGCMDPAR: return dgcmdpar_;
    case SIM_USB_DGCMD: return dgcmd_;
    case SIM_USB_DALEPENA: return dalepena_;
    // Registers without behaviour read back what was last written, or zero after a reset. The
    // offset must lie within SIM_USB_SIZE, the extent of plain_.
    default: return plain_[offset / 4];
    }
}

void UsbController::core_write(uint32_t offset, uint32_t value) {
    // Filled in while the lock is held and handed to deliver after the inner block has released
    // it. The listener pointer is copied under the lock for the same reason.
    Notes n;
    sim_usb::HostListener *l;
    {
        std::lock_guard<std::mutex> g(mu_);
        l = listener_;
        if (offset >= SIM_USB_GEVNTADRLO(0) && offset < SIM_USB_GEVNTADRLO(SIM_USB_EVENT_BUFFERS)) {
            const uint32_t index = (offset - SIM_USB_GEVNTADRLO(0)) / 16;
            EventBuffer &b = evt_[index];
            switch (offset % 16) {
            case 0:
                // Events go to buffer 0 alone, so the write position belongs to it. Writing the
                // same address again leaves the position where it was.
                if (index == 0 && value != b.lo) evt_wpos_ = 0;
                b.lo = value;
                break;
            case 4: b.hi = value; break;
            case 8:
                // Masking and unmasking keep the position; a new size restarts it.
                if (index == 0 && (value ^ b.siz) & SIM_USB_GEVNTSIZ_SIZE_MASK) evt_wpos_ = 0;
                b.siz = value;
                break;
            // The driver writes the number of bytes it has handled, which is taken off the count.
            // With 12 pending, writing 8 leaves 4; a value above the count leaves 0 instead of
            // wrapping.
            default: b.count -= std::min(value, b.count); break;
            }
            update_lines();
        } else if (offset >= SIM_USB_DEPCMDPAR2(0) &&
                   offset < SIM_USB_DEPCMDPAR2(SIM_USB_PHYS_ENDPOINTS)) {
            const uint32_t ep = (offset - SIM_USB_DEPCMDPAR2(0)) / 16;
            Endpoint &e = ep_[ep];
            switch (offset % 16) {
            case 0: e.par[2] = value; break;
            case 4: e.par[1] = value; break;
            case 8: e.par[0] = value; break;
            default:
                // A word without the active bit is merely stored and starts nothing.
                if (value & SIM_USB_CMD_ACTIVE) run_command(ep, value, n);
                else e.cmd = value;
                break;
            }
        } else {
            switch (offset) {
            case SIM_USB_GCOREID:
            case SIM_USB_GHWPARAMS3:
            case SIM_USB_DSTS: break;   // read-only
            case SIM_USB_DCFG: set_dcfg(value); break;
            case SIM_USB_DCTL: {
                // The other bits of this write are dropped. dctl_ is zero afterwards, so a driver
                // polling the reset bit finds it clear at once.
                if (value & SIM_USB_DCTL_SOFT_RESET) {
                    device_soft_reset(n);
                    break;
                }
                const uint32_t old = dctl_;
                dctl_ = value;
                const uint32_t req = (value & SIM_USB_DCTL_LINK_REQ_MASK) >> SIM_USB_DCTL_LINK_REQ_SHIFT;
                // A remote wake-up takes two steps: the link waits in the resuming state here, and
                // the host's call to resume turns it on. A request in any other link state has no
                // effect beyond the stored value.
                if (req == SIM_USB_LINK_REQ_RECOVERY && link_ == SIM_USB_LINK_SUSPENDED && connected_) {
                    link_ = SIM_USB_LINK_RESUMING;
                    n.remote_wakeup = true;
                }
                if ((old ^ value) & SIM_USB_DCTL_RUN_STOP) update_pullup(n);
                break;
            }
            case SIM_USB_DEVTEN: devten_ = value; break;
            case SIM_USB_DGCMDPAR: dgcmdpar_ = value; break;
            // The command is not acted on. The active bit and bits 12 to 15 are cleared, so the
            // driver reads it as finished.
            case SIM_USB_DGCMD: dgcmd_ = value & ~(SIM_USB_CMD_ACTIVE | 0xF000u); break;
            case SIM_USB_DALEPENA: dalepena_ = value; break;
            case SIM_USB_GUSB2PHYCFG: {
                // The PHY allowed to suspend while the link already sleeps
                // goes to L2 now, as it would have at the suspend.
                const uint32_t old = plain_[offset / 4];
                plain_[offset / 4] = value;
                // value & ~old picks a bit going from 0 to 1, so rewriting the register with the
                // bit already set does not raise L2 again after the driver has cleared it.
                if (link_ == SIM_USB_LINK_SUSPENDED && connected_ &&
                    (value & ~old & SIM_USB_GUSB2PHYCFG_SUSPEND_PHY) != 0) {
                    pwr_evnt_ |= SIM_USB_WRAP_PWR_EVNT_L2;
                    update_lines();
                }
                break;
            }
            default: plain_[offset / 4] = value; break;
            }
        }
    }
    deliver(l, n);
}

uint32_t UsbController::wrapper_read(uint32_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    if (offset == SIM_USB_WRAP_PWR_EVNT_STATUS) return pwr_evnt_;
    return wrap_[offset / 4];
}

void UsbController::wrapper_write(uint32_t offset, uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    if (offset == SIM_USB_WRAP_PWR_EVNT_STATUS) {
        // Bits written as one are cleared and the others stay; the interrupt falls once none is
        // left.
        pwr_evnt_ &= ~value;
        update_lines();
        return;
    }
    if (offset == SIM_USB_WRAP_PWR_EVNT_STATUS2) return;   // read-only
    wrap_[offset / 4] = value;
}

// The device side starts afresh: off the bus, nothing configured, no events
// pending. Global registers and the event buffer's place stay.
void UsbController::device_soft_reset(Notes &n) {
    dcfg_ = dctl_ = devten_ = dgcmd_ = dgcmdpar_ = dalepena_ = 0;
    for (Endpoint &e : ep_) e = Endpoint{};
    evt_[0].count = 0;
    evt_wpos_ = 0;
    connected_ = false;
    link_ = SIM_USB_LINK_DISCONNECTED;
    stage_ = CtrlStage::Idle;
    addr_ = 0;
    addr_pending_ = false;
    setup_latched_ = false;
    // dctl_ is zero by now, so a pull-up that was on falls here and the host learns of it through
    // the notes. This must follow the clearing above.
    update_pullup(n);
    update_lines();
}

// The pull-up is on when the cable is in and the driver has set run/stop. An unchanged result
// returns early, so the listener hears of changes alone, whichever of the two inputs caused them.
void UsbController::update_pullup(Notes &n) {
    const bool on = cable_ && (dctl_ & SIM_USB_DCTL_RUN_STOP);
    if (on == pullup_) return;
    pullup_ = on;
    n.pullup_changed = true;
    n.pullup = on;
    if (!on) {
        // The host sees a detach; the driver turned the pull-up off itself and
        // gets no event for it.
        connected_ = false;
        link_ = SIM_USB_LINK_DISCONNECTED;
    }
}

// ---- endpoint commands ------------------------------------------------------

void UsbController::run_command(uint32_t ep, uint32_t value, Notes &n) {
    // Each command finishes within the register write that issued it. The register then shows the
    // result with the active bit clear, and facts for the host go into n, since the lock is still
    // held.
    Endpoint &e = ep_[ep];
    const uint32_t type = value & SIM_USB_CMD_TYPE_MASK;
    uint32_t status = 0;
    uint32_t resource = (value & SIM_USB_CMD_RESOURCE_MASK) >> SIM_USB_CMD_RESOURCE_SHIFT;
    switch (type) {
    case SIM_USB_CMD_SETEPCONFIG:
        e.configured = true;
        e.type = uint8_t((e.par[0] >> SIM_USB_EPCFG0_TYPE_SHIFT) & 3u);
        e.mps = uint16_t((e.par[0] & SIM_USB_EPCFG0_MPS_MASK) >> SIM_USB_EPCFG0_MPS_SHIFT);
        e.cfg1 = e.par[1];
        break;
    case SIM_USB_CMD_SETTRANSFRESOURCE:
    case SIM_USB_CMD_DEPSTARTCFG: break;
    case SIM_USB_CMD_SETSTALL: e.stalled = true; break;
    case SIM_USB_CMD_CLEARSTALL: e.stalled = false; break;
    case SIM_USB_CMD_START_TRANSFER:
        // A start on a running endpoint is refused with status 1 and leaves the current TRB and
        // its progress alone.
        if (e.active) {
            status = 1;
            break;
        }
        e.active = true;
        // par[1] alone gives the ring address, as addresses here are 32 bits wide.
        e.trb = e.par[1];
        e.done = 0;
        e.not_ready_sent = false;
        // The driver gets the physical endpoint number back as the transfer's resource; other
        // commands return the resource they were given.
        resource = ep;
        break;
    case SIM_USB_CMD_UPDATE_TRANSFER:
        // The ring position does not move, as the driver has merely queued more TRBs. Clearing the
        // flag lets the next empty poll by the host be reported again.
        if (!e.active) status = 1;
        e.not_ready_sent = false;
        break;
    case SIM_USB_CMD_END_TRANSFER:
        // The current TRB is not written back; the next start sets a new position.
        e.active = false;
        e.done = 0;
        break;
    default: status = 1; break;
    }
    e.cmd = (value & ~(SIM_USB_CMD_ACTIVE | 0xF000u | SIM_USB_CMD_RESOURCE_MASK)) |
            status << SIM_USB_CMD_STATUS_SHIFT | resource << SIM_USB_CMD_RESOURCE_SHIFT;
    if (value & SIM_USB_CMD_INTERRUPT)
        ep_event(ep, SIM_USB_EP_EVT_CMD_COMPLETE, status, (type << 8) | (resource & 0x7Fu));
    // A set-up packet may arrive before its TRB and then waits in setup_. Running this after the
    // command's own event puts command completion ahead of transfer completion in the event
    // buffer.
    if (ep == 0 && type == SIM_USB_CMD_START_TRANSFER && status == 0) deliver_setup();
    // Odd physical endpoints are the IN ones; 0 and 1 are the control
    // endpoint's.
    if (ep > 1 && status == 0 && (type == SIM_USB_CMD_START_TRANSFER || type == SIM_USB_CMD_UPDATE_TRANSFER))
        (ep % 2 == 1 ? n.in_ready : n.out_ready) = true;
}

// ---- the TRB engine -----------------------------------------------------------

uint8_t *UsbController::dma(uint32_t pa, uint32_t len) {
    // The whole range must lie in one window. With base 0x1000 and size 0x100, 8 bytes at 0x10F8
    // fit and 16 do not. The sum is done in 64 bits so that a range near the top of the address
    // space cannot wrap round and seem to fit.
    for (const DmaWindow &w : memory_) {
        if (pa >= w.base && uint64_t(pa) - w.base + len <= w.size) return w.host + (pa - w.base);
    }
    return nullptr;
}

// Ready gives all four words of a TRB the driver has handed over. NotReady means an idle endpoint
// or a TRB still the driver's, Fault an address that cannot be read or too many links. Following
// links moves e.trb, so it names the real TRB when this returns Ready.
UsbController::TrbState UsbController::current_trb(Endpoint &e, uint32_t w[4]) {
    w[0] = w[1] = w[2] = w[3] = 0;
    if (!e.active) return TrbState::NotReady;
    for (uint32_t hop = 0; hop <= kLinkHops; ++hop) {
        // The alignment test also keeps the control word's atomic access aligned within the
        // window.
        const uint8_t *p = (e.trb & 0xFu) == 0 ? dma(e.trb, kTrbBytes) : nullptr;
        if (p == nullptr) return TrbState::Fault;
        // The control word first: the other words are the driver's until it
        // hands the TRB over (a link TRB is laid before the endpoint starts).
        w[3] = trb_word_acquire(p + 12);
        if (trb_type(w) != SIM_USB_TRB_LINK && !(w[3] & SIM_USB_TRB_HWO)) {
            w[0] = w[1] = w[2] = 0;
            return TrbState::NotReady;
        }
        for (int i = 0; i < 3; ++i) w[i] = load_le32(p + 4 * i);
        if (trb_type(w) != SIM_USB_TRB_LINK) return TrbState::Ready;
        e.trb = w[0];
    }
    return TrbState::Fault;
}

// The buffer address words stay as the driver wrote them. A TRB outside memory is skipped.
void UsbController::write_back(uint32_t trb, uint32_t w2, uint32_t w3) {
    uint8_t *p = dma(trb, kTrbBytes);
    if (p == nullptr) return;
    store_le32(p + 8, w2);
    // The control word last: with HWO gone the TRB and its data are the
    // driver's again.
    trb_word_release(p + 12, w3);
}

// The current TRB is finished: its untransferred count and status go back,
// the hardware gives it up, and the transfer ends on LST (or on a short OUT
// packet without CSP) or goes on with the next TRB.
void UsbController::complete_trb(uint32_t ep, const uint32_t w[4], bool short_packet, uint32_t status) {
    Endpoint &e = ep_[ep];
    const uint32_t size = w[2] & SIM_USB_TRB_SIZE_MASK;
    // What the driver reads back is the part not moved: a 1024-byte TRB that got 612 bytes shows
    // 412. The min keeps the result from going below zero.
    const uint32_t remaining = size - std::min(e.done, size);
    write_back(e.trb, (w[2] & ~(SIM_USB_TRB_SIZE_MASK | 0xF0000000u)) | remaining |
                          status << SIM_USB_TRB_STATUS_SHIFT,
               w[3] & ~SIM_USB_TRB_HWO);
    const bool out_dir = (ep & 1u) == 0;
    // An IN transfer ends on LST alone. A short OUT packet ends it too unless CSP asks to carry on
    // with the next TRB.
    const bool ends = (w[3] & SIM_USB_TRB_LST) ||
                      (out_dir && short_packet && !(w[3] & SIM_USB_TRB_CSP));
    e.done = 0;
    e.trb += kTrbBytes;
    e.not_ready_sent = false;
    // The short status is for OUT. A short IN packet can still raise the in-progress event through
    // ISP, but with status 0.
    const uint32_t ev_status = short_packet && out_dir ? SIM_USB_EVT_STATUS_SHORT : 0;
    if (ends) {
        e.active = false;
        ep_event(ep, SIM_USB_EP_EVT_XFER_COMPLETE, ev_status, 0);
    } else if ((w[3] & SIM_USB_TRB_IOC) || (short_packet && (w[3] & SIM_USB_TRB_ISP))) {
        ep_event(ep, SIM_USB_EP_EVT_XFER_IN_PROGRESS, ev_status, 0);
    }
}

// A TRB or its buffer outside simulated memory: the transfer ends with an
// error, the TRB (when it can be written) says why.
void UsbController::fault_transfer(uint32_t ep, const uint32_t w[4], bool trb_readable) {
    Endpoint &e = ep_[ep];
    // Without a readable TRB the words in w cannot be trusted to be a TRB's, so nothing is written
    // back and the event alone carries the error.
    if (trb_readable)
        write_back(e.trb, (w[2] & ~0xF0000000u) | SIM_USB_TRB_STATUS_BUS_ERROR << SIM_USB_TRB_STATUS_SHIFT,
                   w[3] & ~SIM_USB_TRB_HWO);
    e.active = false;
    e.done = 0;
    ep_event(ep, SIM_USB_EP_EVT_XFER_COMPLETE, SIM_USB_EVT_STATUS_ERROR, 0);
}

// This also moves the control transfer on: a token in the direction opposite to the data stage
// means the host has gone to the status stage. In DataIn, a token for endpoint 0 changes stage_ to
// StatusOut. in_locked and out call it for that effect and ignore the result.
uint32_t UsbController::ctrl_stage_for(uint32_t ep) {
    if (ep > 1) return 0;
    const bool in = ep == 1;
    switch (stage_) {
    case CtrlStage::DataIn:
        if (in) return SIM_USB_CTRL_STAGE_DATA;
        stage_ = CtrlStage::StatusOut;
        return SIM_USB_CTRL_STAGE_STATUS;
    case CtrlStage::DataOut:
        if (!in) return SIM_USB_CTRL_STAGE_DATA;
        stage_ = CtrlStage::StatusIn;
        return SIM_USB_CTRL_STAGE_STATUS;
    default: return SIM_USB_CTRL_STAGE_STATUS;
    }
}

// The host waits for this endpoint: told once until something moves.
void UsbController::not_ready(uint32_t ep) {
    Endpoint &e = ep_[ep];
    if (e.not_ready_sent) return;
    // A host that polls an empty endpoint a thousand times gets a thousand NAKs and the driver one
    // event. Starting or updating the transfer, or completing a TRB, clears the flag.
    e.not_ready_sent = true;
    ep_event(ep, SIM_USB_EP_EVT_XFER_NOT_READY, ctrl_stage_for(ep), 0);
}

// A set-up packet that arrived goes into the set-up TRB of the control OUT
// endpoint. Another TRB there is overtaken: it ends with the set-up-pending
// flag and the packet waits for the next set-up TRB.
void UsbController::deliver_setup() {
    // Reached from setup and from a start on endpoint 0, so packet and TRB may come in either
    // order and the later one triggers the copy. setup_latched_ stays set on each path that does
    // not copy the packet.
    if (!setup_latched_) return;
    Endpoint &e = ep_[0];
    uint32_t w[4];
    switch (current_trb(e, w)) {
    case TrbState::NotReady: return;
    case TrbState::Fault: fault_transfer(0, w, false); return;
    case TrbState::Ready: break;
    }
    if (trb_type(w) != SIM_USB_TRB_CONTROL_SETUP) {
        write_back(e.trb, w[2] | SIM_USB_TRB_SETUP_PENDING, w[3] & ~SIM_USB_TRB_HWO);
        e.active = false;
        e.done = 0;
        e.trb += kTrbBytes;
        ep_event(0, SIM_USB_EP_EVT_XFER_COMPLETE, 0, 0);
        return;
    }
    // A set-up packet has 8 bytes; a smaller TRB takes just as many as it has room for.
    const uint32_t n = std::min<uint32_t>(8, w[2] & SIM_USB_TRB_SIZE_MASK);
    uint8_t *buf = dma(w[0], n);
    if (buf == nullptr) {
        fault_transfer(0, w, true);
        return;
    }
    memcpy(buf, setup_, n);
    setup_latched_ = false;
    e.done = n;
    complete_trb(0, w, false, 0);
}

// The host went on to the status stage of a control read before taking all
// the data: a data TRB still queued on the IN side ends, its untransferred
// count written back.
void UsbController::end_data_in_early() {
    Endpoint &in = ep_[1];
    uint32_t w[4];
    // Nothing queued, or an unreadable TRB, leaves the endpoint as it is. Otherwise a 64-byte TRB
    // with 18 bytes sent is given back with 46 remaining.
    if (current_trb(in, w) != TrbState::Ready) return;
    const uint32_t size = w[2] & SIM_USB_TRB_SIZE_MASK;
    write_back(in.trb, (w[2] & ~(SIM_USB_TRB_SIZE_MASK | 0xF0000000u)) | (size - std::min(in.done, size)),
               w[3] & ~SIM_USB_TRB_HWO);
    in.active = false;
    in.done = 0;
    in.trb += kTrbBytes;
    ep_event(1, SIM_USB_EP_EVT_XFER_COMPLETE, 0, 0);
}

// ---- the bus side -------------------------------------------------------------

void UsbController::set_listener(sim_usb::HostListener *listener) {
    std::lock_guard<std::mutex> g(mu_);
    // Calls to the listener are made from a copy of this pointer after the lock is dropped, so a
    // replaced listener must outlive a call already under way.
    listener_ = listener;
}

void UsbController::set_cable_observer(CableObserver fn, void *ctx) {
    std::lock_guard<std::mutex> g(mu_);
    cable_observer_ = fn;
    cable_observer_ctx_ = ctx;
}

void UsbController::set_cable(bool plugged) {
    Notes n;
    sim_usb::HostListener *l;
    CableObserver observer;
    void *observer_ctx;
    {
        std::lock_guard<std::mutex> g(mu_);
        l = listener_;
        observer = cable_observer_;
        observer_ctx = cable_observer_ctx_;
        // Repeating the present state is silent: neither the listener nor the observer is called.
        if (plugged == cable_) return;
        cable_ = plugged;
        // The order matters: update_pullup clears connected_ and the link state, so the wake pulse
        // and the disconnect event, which depend on them, must come first.
        phy_wake_if_suspended();
        if (!plugged && connected_) dev_event(SIM_USB_DEV_EVT_DISCONNECT, 0);
        update_pullup(n);
    }
    deliver(l, n);
    if (observer != nullptr) observer(observer_ctx, plugged);
}

bool UsbController::cable() const {
    std::lock_guard<std::mutex> g(mu_);
    return cable_;
}

bool UsbController::pullup() const {
    std::lock_guard<std::mutex> g(mu_);
    return pullup_;
}

void UsbController::bus_reset(Speed requested) {
    std::lock_guard<std::mutex> g(mu_);
    // Without a pull-up the host sees no device to reset.
    if (!pullup_) return;
    phy_wake_if_suspended();
    connected_ = true;
    const bool full_only = (dcfg_ & SIM_USB_DCFG_SPEED_MASK) == SIM_USB_DCFG_SPEED_FULL;
    // High speed needs both the host's request and a driver that has not limited the device to
    // full speed. It is set before the connect-done event, so a driver that reads DSTS on that
    // event finds the new speed.
    speed_ = requested == Speed::High && !full_only ? Speed::High : Speed::Full;
    // The device answers at address 0 again, and the register agrees. Endpoint configurations and
    // running transfers are kept; of the halts, the control pipe's alone is cleared here.
    dcfg_ &= ~SIM_USB_DCFG_ADDR_MASK;
    addr_ = 0;
    addr_pending_ = false;
    link_ = SIM_USB_LINK_ON;
    stage_ = CtrlStage::Idle;
    setup_latched_ = false;
    ep_[0].stalled = ep_[1].stalled = false;
    dev_event(SIM_USB_DEV_EVT_RESET, 0);
    dev_event(SIM_USB_DEV_EVT_CONNECT_DONE, 0);
}

// Whether a token reaches the endpoint; the control pipe halts as a whole.
Handshake UsbController::token_check(uint8_t address, uint32_t ep, bool *stalled) {
    // None means that the host gets no answer at all. *stalled is written on the Ack path alone,
    // so callers must test the result before they read it.
    if (!connected_ || link_ != SIM_USB_LINK_ON || ep >= SIM_USB_PHYS_ENDPOINTS) return Handshake::None;
    if (address != addr_) return Handshake::None;
    if (!(dalepena_ & (1u << ep)) || !ep_[ep].configured) return Handshake::None;
    *stalled = ep < 2 ? ep_[0].stalled || ep_[1].stalled : ep_[ep].stalled;
    return Handshake::Ack;
}

Handshake UsbController::setup(uint8_t address, const uint8_t packet[8]) {
    std::lock_guard<std::mutex> g(mu_);
    bool stalled;
    if (token_check(address, 0, &stalled) != Handshake::Ack) return Handshake::None;
    // A set-up packet is always taken and clears the control pipe's halt.
    memcpy(setup_, packet, 8);
    setup_latched_ = true;
    ep_[0].stalled = ep_[1].stalled = false;
    const uint16_t length = uint16_t(packet[6] | packet[7] << 8);
    // The length and the direction bit choose the next stage. A request starting 80 06 with length
    // bytes 12 00 asks for 18 bytes, so DataIn follows; a request of length 0 goes straight to
    // StatusIn.
    stage_ = length == 0 ? CtrlStage::StatusIn : (packet[0] & 0x80) ? CtrlStage::DataIn : CtrlStage::DataOut;
    ep_[0].not_ready_sent = ep_[1].not_ready_sent = false;
    // A data or status stage still queued on the IN side is overtaken too.
    Endpoint &in = ep_[1];
    uint32_t w[4];
    if (current_trb(in, w) == TrbState::Ready) {
        write_back(in.trb, w[2] | SIM_USB_TRB_SETUP_PENDING, w[3] & ~SIM_USB_TRB_HWO);
        in.trb += kTrbBytes;
        ep_event(1, SIM_USB_EP_EVT_XFER_COMPLETE, 0, 0);
    }
    // Even with no TRB ready the IN side stops, so the driver must start a new transfer for the
    // new request's data or status stage.
    in.active = false;
    in.done = 0;
    deliver_setup();
    // The packet still waits and the driver has nothing queued, so it is told that a set-up TRB is
    // wanted. This bypasses not_ready, which would report the stage given by ctrl_stage_for
    // instead of the set-up stage.
    if (setup_latched_ && !ep_[0].active) {
        ep_[0].not_ready_sent = true;
        ep_event(0, SIM_USB_EP_EVT_XFER_NOT_READY, SIM_USB_CTRL_STAGE_SETUP, 0);
    }
    return Handshake::Ack;
}

Handshake UsbController::out(uint8_t address, uint8_t endpoint, const void *data, uint32_t length) {
    std::lock_guard<std::mutex> g(mu_);
    const uint32_t ep = 2u * endpoint;
    bool stalled;
    if (endpoint >= SIM_USB_PHYS_ENDPOINTS / 2 || token_check(address, ep, &stalled) != Handshake::Ack)
        return Handshake::None;
    Endpoint &e = ep_[ep];
    if (length > e.mps) return Handshake::None;   // babble: no handshake
    if (stalled) return Handshake::Stall;
    // An OUT token during a control read is its status stage. Closing the IN data first puts its
    // completion event ahead of whatever this token causes.
    if (ep == 0 && stage_ == CtrlStage::DataIn) end_data_in_early();
    uint32_t w[4];
    switch (current_trb(e, w)) {
    case TrbState::NotReady: not_ready(ep); return Handshake::Nak;
    case TrbState::Fault: fault_transfer(ep, w, false); return Handshake::Nak;
    case TrbState::Ready: break;
    }
    // Called to move stage_ on, which must happen before the status test below reads it.
    if (ep == 0) ctrl_stage_for(0);
    const bool status = ep == 0 && stage_ == CtrlStage::StatusOut;
    const uint32_t size = w[2] & SIM_USB_TRB_SIZE_MASK;
    // Limits the copy to the room left in the TRB; the min on done keeps the subtraction from
    // wrapping.
    const uint32_t n = std::min(length, size - std::min(e.done, size));
    if (n > 0) {
        uint8_t *buf = dma(w[0] + e.done, n);
        if (buf == nullptr) {
            fault_transfer(ep, w, true);
            return Handshake::Ack;
        }
        memcpy(buf, data, n);
        e.done += n;
    }
    const bool short_packet = length < e.mps;
    // A TRB ends when full or at a short packet, and a zero-length packet is short too. With a
    // 1024-byte TRB and 512-byte packets, 512 then 100 bytes end it at 612.
    if (e.done >= size || short_packet) {
        complete_trb(ep, w, short_packet, 0);
        if (status) status_stage_done();
    }
    return Handshake::Ack;
}

void UsbController::set_bam(SimBam *bam) {
    std::lock_guard<std::mutex> g(mu_);
    bam_ = bam;
}

// Finds the DBM endpoint whose FIFO supplies this IN endpoint, or -1 when the TRB ring does. It
// must be enabled, not a producer, mapped to this physical endpoint and not aborted, and the
// endpoint needs a started transfer. The lowest match wins.
int UsbController::dbm_feeding(uint32_t ep) const {
    if (!ep_[ep].active) return -1;
    for (uint32_t n = 0; n < SIM_USB_DBM_EPS; ++n) {
        const uint32_t cfg = wrap_[SIM_USB_WRAP_DBM_EP_CFG(n) / 4];
        if (!(cfg & SIM_USB_DBM_EP_ENABLE) || (cfg & SIM_USB_DBM_EP_PRODUCER)) continue;
        if (((cfg >> SIM_USB_DBM_EP_PHYS_SHIFT) & 0x1Fu) != ep) continue;
        if (wrap_[SIM_USB_WRAP_DBM_INFINITE_ABORT / 4] & (1u << n)) continue;
        return int(n);
    }
    return -1;
}

// Returns how many bytes were accepted. With a capacity of 1024 and 1000 bytes held, an offer of
// 64 takes 24, and in kicks the BAM once the host has drained some.
uint32_t UsbController::dbm_take(uint32_t pipe, const uint8_t *data, uint32_t len, bool) {
    std::lock_guard<std::mutex> g(mu_);
    if (pipe >= SIM_USB_DBM_EPS) return 0;
    const uint32_t cfg = wrap_[SIM_USB_WRAP_DBM_EP_CFG(pipe) / 4];
    // A DBM endpoint that is off, or that drains into the BAM, takes nothing.
    if (!(cfg & SIM_USB_DBM_EP_ENABLE) || (cfg & SIM_USB_DBM_EP_PRODUCER)) return 0;
    uint32_t cap = wrap_[SIM_USB_WRAP_DBM_FIFO_SIZE(pipe) / 4];
    if (cap == 0) cap = SIM_USB_DBM_DEFAULT_FIFO;
    std::deque<uint8_t> &f = dbm_fifo_[pipe];
    // The driver can lower the size register below what is already held; room is then 0 instead of
    // a wrapped difference.
    const uint32_t room = f.size() < cap ? cap - uint32_t(f.size()) : 0;
    const uint32_t n = std::min(len, room);
    f.insert(f.end(), data, data + n);
    return n;
}

void UsbController::dbm_pipe_reset(uint32_t pipe) {
    std::lock_guard<std::mutex> g(mu_);
    if (pipe < SIM_USB_DBM_EPS) dbm_fifo_[pipe].clear();
}

InResult UsbController::in(uint8_t address, uint8_t endpoint, void *buf, uint32_t cap) {
    SimBam *kick = nullptr;
    InResult r;
    {
        std::lock_guard<std::mutex> g(mu_);
        r = in_locked(address, endpoint, buf, cap);
        const uint32_t ep = 2u * endpoint + 1u;
        // Just a packet with data frees room, so empty packets and NAKs cause no kick. The
        // endpoint range is tested before dbm_feeding uses the number as an index.
        if (r.hs == Handshake::Ack && r.length != 0 && endpoint < SIM_USB_PHYS_ENDPOINTS / 2 && dbm_feeding(ep) >= 0)
            kick = bam_;
    }
    // Room in the DBM's buffer: the BAM goes on (outside the model's lock,
    // which the BAM's pipes take).
    if (kick != nullptr) kick->kick();
    return r;
}

InResult UsbController::in_locked(uint8_t address, uint8_t endpoint, void *buf, uint32_t cap) {
    const uint32_t ep = 2u * endpoint + 1u;
    bool stalled;
    if (endpoint >= SIM_USB_PHYS_ENDPOINTS / 2 || token_check(address, ep, &stalled) != Handshake::Ack)
        return {Handshake::None, 0};
    if (stalled) return {Handshake::Stall, 0};
    Endpoint &e = ep_[ep];
    // This path reads no TRB and posts no events, so the transfer goes on until the driver ends it
    // or the DBM endpoint is turned off or aborted.
    if (const int n = dbm_feeding(ep); n >= 0) {
        // Infinite transfer: the DBM's bytes, a packet at a time.
        std::deque<uint8_t> &f = dbm_fifo_[n];
        if (f.empty()) return {Handshake::Nak, 0};
        // A packet goes out with whatever is there instead of waiting for a full one: 700 bytes
        // with a packet size of 512 leave as 512 and then 188.
        const uint32_t len = std::min({uint32_t(e.mps), cap, uint32_t(f.size())});
        std::copy(f.begin(), f.begin() + len, static_cast<uint8_t *>(buf));
        f.erase(f.begin(), f.begin() + len);
        return {Handshake::Ack, len};
    }
    uint32_t w[4];
    switch (current_trb(e, w)) {
    case TrbState::NotReady: not_ready(ep); return {Handshake::Nak, 0};
    case TrbState::Fault: fault_transfer(ep, w, false); return {Handshake::Nak, 0};
    case TrbState::Ready: break;
    }
    // As in out, this moves stage_ to the status stage before the test below.
    if (ep == 1) ctrl_stage_for(1);
    const bool status = ep == 1 && stage_ == CtrlStage::StatusIn;
    const uint32_t size = w[2] & SIM_USB_TRB_SIZE_MASK;
    const uint32_t n = std::min({uint32_t(e.mps), size - std::min(e.done, size), cap});
    if (n > 0) {
        const uint8_t *src = dma(w[0] + e.done, n);
        if (src == nullptr) {
            fault_transfer(ep, w, true);
            return {Handshake::Nak, 0};
        }
        memcpy(buf, src, n);
        e.done += n;
    }
    // The TRB ends with its last byte: 1100 bytes at a packet size of 512 go as 512, 512 and 76. A
    // TRB of size 0 sends one empty packet and completes, which is how a status stage can be
    // answered.
    if (e.done >= size) {
        complete_trb(ep, w, n < e.mps, 0);
        if (status) status_stage_done();
    }
    return {Handshake::Ack, n};
}

void UsbController::suspend() {
    std::lock_guard<std::mutex> g(mu_);
    if (!connected_ || link_ != SIM_USB_LINK_ON) return;
    link_ = SIM_USB_LINK_SUSPENDED;
    // If the PHY may not suspend yet, L2 is not raised here; core_write raises it when the driver
    // later allows it during the same sleep.
    if (plain_[SIM_USB_GUSB2PHYCFG / 4] & SIM_USB_GUSB2PHYCFG_SUSPEND_PHY) {
        pwr_evnt_ |= SIM_USB_WRAP_PWR_EVNT_L2;
        update_lines();
    }
    dev_event(SIM_USB_DEV_EVT_SUSPEND, SIM_USB_LINK_SUSPENDED);
}

void UsbController::resume() {
    std::lock_guard<std::mutex> g(mu_);
    if (!connected_ || (link_ != SIM_USB_LINK_SUSPENDED && link_ != SIM_USB_LINK_RESUMING)) return;
    // Gives a pulse when the host resumes a sleeping link. After a wake-up asked for by the driver
    // the link is in the resuming state, and no pulse follows.
    phy_wake_if_suspended();
    link_ = SIM_USB_LINK_ON;
    dev_event(SIM_USB_DEV_EVT_WAKEUP, 0);
    dev_event(SIM_USB_DEV_EVT_LINK_CHANGE, SIM_USB_LINK_ON);
}

Speed UsbController::speed() const {
    std::lock_guard<std::mutex> g(mu_);
    return speed_;
}

uint32_t UsbController::link_state() const {
    std::lock_guard<std::mutex> g(mu_);
    return link_;
}

uint8_t UsbController::address() const {
    std::lock_guard<std::mutex> g(mu_);
    return addr_;
}

// An address written while a control transfer is under way belongs to it
// (SET_ADDRESS): it holds from the end of its status stage. Otherwise it
// holds at once.
void UsbController::set_dcfg(uint32_t value) {
    dcfg_ = value;
    const uint8_t address = uint8_t((value & SIM_USB_DCFG_ADDR_MASK) >> SIM_USB_DCFG_ADDR_SHIFT);
    if (stage_ != CtrlStage::Idle && address != addr_) {
        // The status stage still arrives at the old address. With addr_ 0 and 5 written,
        // token_check keeps accepting 0 until status_stage_done switches to 5.
        addr_pending_ = true;
    } else {
        addr_ = address;
        addr_pending_ = false;
    }
}

void UsbController::status_stage_done() {
    stage_ = CtrlStage::Idle;
    if (!addr_pending_) return;
    addr_pending_ = false;
    // Taken from the register at this point, so the last address written during the transfer is
    // the one that holds.
    addr_ = uint8_t((dcfg_ & SIM_USB_DCFG_ADDR_MASK) >> SIM_USB_DCFG_ADDR_SHIFT);
}

// ---- the core control block ---------------------------------------------------

UsbCtrlBlock::UsbCtrlBlock() : regs_(SIM_USB_CTRL_SIZE / 4) {}

// Clears the PHY's registers and the viewport hold as well, which the reset bit in the command
// register leaves alone.
void UsbCtrlBlock::reset() {
    std::lock_guard<std::mutex> g(mu_);
    std::fill(regs_.begin(), regs_.end(), 0u);
    memset(phy_, 0, sizeof phy_);
    held_ = false;
}

uint32_t UsbCtrlBlock::read32(uint32_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    return regs_[offset / 4];
}

void UsbCtrlBlock::write32(uint32_t offset, uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    if (offset == SIM_USB_CTRL_COMMAND && (value & SIM_USB_CTRL_COMMAND_RESET)) {
        std::fill(regs_.begin(), regs_.end(), 0u);
        return;
    }
    // An access finishes within the write, so the driver reads the busy bit as clear. While held,
    // the value is stored as written below, busy bit included, and the PHY is not touched.
    if (offset == SIM_USB_CTRL_VIEWPORT && (value & SIM_USB_VIEWPORT_BUSY) && !held_) {
        // One PHY sits behind the viewport; an access to another finds nothing.
        const uint32_t phy = (value >> 24) & 0xFu;
        const uint8_t reg = uint8_t(value >> 16);
        // Bits 8 to 15 return the data read. If PHY register 0x0A holds 5, reading it leaves 0x500
        // there; a write, or an access to another PHY, leaves them zero.
        uint32_t result = value & ~(SIM_USB_VIEWPORT_BUSY | 0xFF00u);
        if (phy == 0) {
            if (value & SIM_USB_VIEWPORT_WRITE) phy_[reg] = uint8_t(value);
            else result |= uint32_t(phy_[reg]) << 8;
        }
        regs_[offset / 4] = result;
        return;
    }
    regs_[offset / 4] = value;
}

uint8_t UsbCtrlBlock::phy_reg(uint8_t reg) const {
    std::lock_guard<std::mutex> g(mu_);
    return phy_[reg];
}

// Reaches the PHY's registers directly, so it works while the viewport is held.
void UsbCtrlBlock::set_phy_reg(uint8_t reg, uint8_t value) {
    std::lock_guard<std::mutex> g(mu_);
    phy_[reg] = value;
}

void UsbCtrlBlock::hold_viewport(bool held) {
    std::lock_guard<std::mutex> g(mu_);
    // Releasing the hold does not carry out an access stored meanwhile; its busy bit stays until
    // the register is written again or reset.
    held_ = held;
}
