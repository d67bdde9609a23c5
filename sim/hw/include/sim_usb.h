/*
 * The chip's USB device controller: register layout for the models and the
 * bus side through which a simulated host attaches.
 *
 * Four blocks make up the USB hardware of this chip:
 *  - the controller (SIM_USB_BASE): global registers from +0xC100, event
 *    buffer registers from +0xC400, device registers from +0xC700, endpoint
 *    command registers from +0xC800 (16 bytes per physical endpoint);
 *  - its wrapper (SIM_USB_WRAPPER_BASE): power-event status and the
 *    registers the driver writes by offset, kept as plain registers;
 *  - the PHY power block (SIM_USB_PHY_POWER_BASE): plain byte registers;
 *  - the core control block (SIM_USB_CTRL_BASE) with its PHY viewport over
 *    a 256-byte PHY register file.
 *
 * Physical endpoint 2n is OUT endpoint n, 2n + 1 is IN endpoint n. Transfer
 * request blocks (TRBs) and the event buffer live in simulated memory and
 * are given by 32-bit physical addresses.
 *
 * Fields the controller's documentation leaves open are laid out here as
 * this model implements them; they are marked "(model)".
 */
#pragma once

#include <stdint.h>

/* ---- addresses and interrupt lines ------------------------------------ */
#define SIM_USB_BASE 0x01A00000u
#define SIM_USB_SIZE 0x00010000u
#define SIM_USB_WRAPPER_BASE 0x01AF8000u
#define SIM_USB_WRAPPER_SIZE 0x00001000u
#define SIM_USB_PHY_POWER_BASE 0x0006C000u
#define SIM_USB_PHY_POWER_SIZE 0x00001000u
#define SIM_USB_CTRL_BASE 0x07840000u
#define SIM_USB_CTRL_SIZE 0x00001000u

#define SIM_USB_IRQ_CORE 75u          /* level: event buffer 0 count non-zero */
#define SIM_USB_IRQ_POWER_EVENT 74u   /* level: wrapper power-event status non-zero */
#define SIM_USB_IRQ_PHY_WAKE 168u     /* edge: bus activity while the PHY is suspended */

#define SIM_USB_PHYS_ENDPOINTS 16u    /* 8 OUT and 8 IN */
#define SIM_USB_IN_ENDPOINTS 8u
#define SIM_USB_EVENT_BUFFERS 4u

/* ---- controller global registers (offsets from SIM_USB_BASE) ---------- */
#define SIM_USB_GSBUSCFG0 0xC100u
#define SIM_USB_GSBUSCFG1 0xC104u
#define SIM_USB_GCTL 0xC110u
#define SIM_USB_GCTL_CORE_SOFT_RESET (1u << 11)
#define SIM_USB_GCOREID 0xC120u
#define SIM_USB_CORE_ID 0x00010300u   /* (model) release 1.3 */
#define SIM_USB_GHWPARAMS3 0xC14Cu    /* bits 12..17 endpoints, 18..22 IN endpoints */
#define SIM_USB_GUSB2PHYCFG 0xC200u
#define SIM_USB_GUSB2PHYCFG_SUSPEND_PHY (1u << 6)   /* the PHY may suspend */
#define SIM_USB_GUSB2PHYCFG_ENABLE_SLEEP (1u << 8)
#define SIM_USB_GUSB2PHYCFG_PHY_SOFT_RESET (1u << 31)
#define SIM_USB_GUSB3PIPECTL 0xC2C0u

/* Event buffer n: address low/high, size, count at 0xC400 + 16 n. */
#define SIM_USB_GEVNTADRLO(n) (0xC400u + 16u * (n))
#define SIM_USB_GEVNTADRHI(n) (0xC404u + 16u * (n))
#define SIM_USB_GEVNTSIZ(n) (0xC408u + 16u * (n))
#define SIM_USB_GEVNTCOUNT(n) (0xC40Cu + 16u * (n))
/* GEVNTSIZ: bits 0..15 the buffer's size in bytes; bit 31 masks its
 * interrupt (model). GEVNTCOUNT reads the bytes of events not yet
 * acknowledged (4 per event); writing n acknowledges n bytes. */
#define SIM_USB_GEVNTSIZ_SIZE_MASK 0xFFFFu
#define SIM_USB_GEVNTSIZ_INT_MASK (1u << 31)

/* ---- device registers ------------------------------------------------- */
#define SIM_USB_DCFG 0xC700u
#define SIM_USB_DCFG_SPEED_MASK 0x7u     /* 0 high speed, 1 full speed only (model), 4 super */
#define SIM_USB_DCFG_SPEED_FULL 1u
#define SIM_USB_DCFG_ADDR_SHIFT 3u       /* (model) bits 3..9 the device address */
#define SIM_USB_DCFG_ADDR_MASK (0x7Fu << 3)
#define SIM_USB_DCFG_LPM_CAPABLE (1u << 22)
#define SIM_USB_DCTL 0xC704u
#define SIM_USB_DCTL_TEST_SHIFT 1u       /* bits 1..4 test control */
#define SIM_USB_DCTL_LINK_REQ_SHIFT 5u   /* bits 5..8 link-state request */
#define SIM_USB_DCTL_LINK_REQ_MASK (0xFu << 5)
#define SIM_USB_LINK_REQ_RECOVERY 8u     /* from suspend: remote wake-up */
#define SIM_USB_DCTL_ACCEPT_U1 (1u << 9)
#define SIM_USB_DCTL_INIT_U1 (1u << 10)
#define SIM_USB_DCTL_ACCEPT_U2 (1u << 11)
#define SIM_USB_DCTL_INIT_U2 (1u << 12)
#define SIM_USB_DCTL_SOFT_RESET (1u << 30)   /* self-clearing */
#define SIM_USB_DCTL_RUN_STOP (1u << 31)     /* the pull-up while the cable is in */
#define SIM_USB_DEVTEN 0xC708u           /* bit n enables device event type n */
#define SIM_USB_DSTS 0xC70Cu
#define SIM_USB_DSTS_SPEED_MASK 0x7u     /* 0 high, 1 full */
#define SIM_USB_DSTS_LINK_SHIFT 18u      /* bits 18..21 link state */
#define SIM_USB_DSTS_LINK_MASK (0xFu << 18)
#define SIM_USB_DGCMDPAR 0xC710u
#define SIM_USB_DGCMD 0xC714u
#define SIM_USB_DALEPENA 0xC720u         /* bit n enables physical endpoint n */

/* Link states in DSTS (0 and 3 are the controller's; the rest model). */
#define SIM_USB_LINK_ON 0u
#define SIM_USB_LINK_SUSPENDED 3u        /* U3 / L2 */
#define SIM_USB_LINK_DISCONNECTED 4u
#define SIM_USB_LINK_RESUMING 15u        /* the device signals resume */

/* ---- endpoint commands (0xC800 + 16 per physical endpoint) ----------- */
#define SIM_USB_DEPCMDPAR2(ep) (0xC800u + 16u * (ep))
#define SIM_USB_DEPCMDPAR1(ep) (0xC804u + 16u * (ep))
#define SIM_USB_DEPCMDPAR0(ep) (0xC808u + 16u * (ep))
#define SIM_USB_DEPCMD(ep) (0xC80Cu + 16u * (ep))
#define SIM_USB_CMD_TYPE_MASK 0xFu
#define SIM_USB_CMD_INTERRUPT (1u << 8)      /* command-complete event when done */
#define SIM_USB_CMD_ACTIVE (1u << 10)        /* set by software, cleared when done */
#define SIM_USB_CMD_FORCE_RM (1u << 11)
#define SIM_USB_CMD_STATUS_SHIFT 12u         /* (model) bits 12..15: 0 done, 1 refused */
#define SIM_USB_CMD_RESOURCE_SHIFT 16u       /* bits 16..22 transfer resource */
#define SIM_USB_CMD_RESOURCE_MASK (0x7Fu << 16)
enum {
    SIM_USB_CMD_SETEPCONFIG = 1,
    SIM_USB_CMD_SETTRANSFRESOURCE = 2,
    SIM_USB_CMD_SETSTALL = 4,
    SIM_USB_CMD_CLEARSTALL = 5,
    SIM_USB_CMD_START_TRANSFER = 6,      /* parameter 1: the first TRB's address */
    SIM_USB_CMD_UPDATE_TRANSFER = 7,
    SIM_USB_CMD_END_TRANSFER = 8,
    SIM_USB_CMD_DEPSTARTCFG = 9,
};
/* SETEPCONFIG parameter 0: type bits 1..2, max packet 3..13; parameter 1:
 * event enables bit 8 complete, 9 in progress, 10 not ready. The transfer
 * resource of an endpoint is its physical number. */
#define SIM_USB_EPCFG0_TYPE_SHIFT 1u
#define SIM_USB_EPCFG0_MPS_SHIFT 3u
#define SIM_USB_EPCFG0_MPS_MASK (0x7FFu << 3)
#define SIM_USB_EPCFG1_XFER_COMPLETE (1u << 8)
#define SIM_USB_EPCFG1_XFER_IN_PROGRESS (1u << 9)
#define SIM_USB_EPCFG1_XFER_NOT_READY (1u << 10)

/* ---- TRBs (16 bytes, little-endian) ------------------------------------ */
#define SIM_USB_TRB_SIZE_MASK 0x00FFFFFFu    /* word 2 */
#define SIM_USB_TRB_STATUS_SHIFT 28u         /* word 2 bits 28..31 */
#define SIM_USB_TRB_STATUS_BUS_ERROR 1u      /* (model) buffer outside memory */
#define SIM_USB_TRB_SETUP_PENDING (1u << 29) /* a set-up packet overtook this TRB */
#define SIM_USB_TRB_HWO (1u << 0)            /* word 3 */
#define SIM_USB_TRB_LST (1u << 1)
#define SIM_USB_TRB_CHN (1u << 2)
#define SIM_USB_TRB_CSP (1u << 3)
#define SIM_USB_TRB_CTRL_SHIFT 4u            /* bits 4..9 */
#define SIM_USB_TRB_CTRL_MASK (0x3Fu << 4)
#define SIM_USB_TRB_ISP (1u << 10)
#define SIM_USB_TRB_IOC (1u << 11)
enum {
    SIM_USB_TRB_NORMAL = 1,
    SIM_USB_TRB_CONTROL_SETUP = 2,
    SIM_USB_TRB_CONTROL_STATUS2 = 3,
    SIM_USB_TRB_CONTROL_STATUS3 = 4,
    SIM_USB_TRB_CONTROL_DATA = 5,
    SIM_USB_TRB_ISOC_FIRST = 6,
    SIM_USB_TRB_LINK = 8,
};

/* ---- events (32-bit words in event buffer 0) -------------------------- */
/* Endpoint event: bit 0 = 0, bits 1..5 physical endpoint, 6..9 type, 12..15
 * status, 16..31 parameter. Device event: bit 0 = 1, bits 8..11 type, bits
 * 16..19 information. */
enum {
    SIM_USB_EP_EVT_XFER_COMPLETE = 1,
    SIM_USB_EP_EVT_XFER_IN_PROGRESS = 2,
    SIM_USB_EP_EVT_XFER_NOT_READY = 3,
    SIM_USB_EP_EVT_CMD_COMPLETE = 7,
};
/* Endpoint event status (model): bit 0 the transfer failed (bus error),
 * bit 1 it ended with a short packet. A control endpoint's not-ready event
 * carries the stage the host is in: */
#define SIM_USB_EVT_STATUS_ERROR 0x1u
#define SIM_USB_EVT_STATUS_SHORT 0x2u
enum {
    SIM_USB_CTRL_STAGE_DATA = 1,
    SIM_USB_CTRL_STAGE_STATUS = 2,
    SIM_USB_CTRL_STAGE_SETUP = 3,   /* a set-up packet waits for a set-up TRB */
};
enum {
    SIM_USB_DEV_EVT_DISCONNECT = 0,
    SIM_USB_DEV_EVT_RESET = 1,
    SIM_USB_DEV_EVT_CONNECT_DONE = 2,
    SIM_USB_DEV_EVT_LINK_CHANGE = 3,
    SIM_USB_DEV_EVT_WAKEUP = 4,
    SIM_USB_DEV_EVT_SUSPEND = 6,
};

/* ---- wrapper (offsets from SIM_USB_WRAPPER_BASE) ----------------------- */
/* Power-event status: bits are set by the controller, written back (ones)
 * to clear; line 74 is high while any is set. Bit 4: the link entered L2
 * (the host suspended the bus) while the PHY may suspend (model). */
#define SIM_USB_WRAP_PWR_EVNT_STATUS 0x858u
#define SIM_USB_WRAP_PWR_EVNT_L2 (1u << 4)
#define SIM_USB_WRAP_PWR_EVNT_STATUS2 0x8F8u

/* ---- the wrapper's data-buffer manager (offsets from SIM_USB_WRAPPER_BASE)
 * Four endpoints that move data between pipes of the USB BAM and controller
 * endpoints without the processor: DBM endpoint n serves USB BAM pipe n. A
 * consumer pipe's bytes go out on the IN endpoint of an infinite transfer
 * (a transfer started while the DBM endpoint is enabled for it): the host
 * gets them packet by packet, NAKed while none wait, and the transfer's TRB
 * is never used up (model). */
#define SIM_USB_DBM_EPS 4u
#define SIM_USB_WRAP_DBM_EP_CFG(n) (4u * (n))     /* bit 0 enable, bits 1..5 physical endpoint, bit 8 producer */
#define SIM_USB_DBM_EP_ENABLE (1u << 0)
#define SIM_USB_DBM_EP_PHYS_SHIFT 1u
#define SIM_USB_DBM_EP_PRODUCER (1u << 8)
#define SIM_USB_WRAP_DBM_FIFO_SIZE(n) (0x080u + 4u * (n))   /* bytes held; 0: 0x600 (model) */
#define SIM_USB_WRAP_DBM_FIFO_ADDR(n) (0x100u + 8u * (n))
#define SIM_USB_WRAP_DBM_INFINITE_ABORT 0x298u   /* bit n: endpoint n's infinite transfer is stopped */
#define SIM_USB_DBM_DEFAULT_FIFO 0x600u

/* ---- core control block (offsets from SIM_USB_CTRL_BASE) -------------- */
/* 0x140: bit 0 run, bit 1 reset (self-clearing: the block's registers
 * return to 0). 0x170: the PHY viewport: software writes bit 30 (busy), bit
 * 29 write, PHY number in bits 24..27, register in bits 16..23 and, for a
 * write, the byte in bits 0..7; the block clears bit 30 when the access is
 * done and a read leaves the byte in bits 8..15. */
#define SIM_USB_CTRL_COMMAND 0x140u
#define SIM_USB_CTRL_COMMAND_RESET (1u << 1)
#define SIM_USB_CTRL_VIEWPORT 0x170u
#define SIM_USB_VIEWPORT_BUSY (1u << 30)
#define SIM_USB_VIEWPORT_WRITE (1u << 29)

#ifdef __cplusplus

namespace sim_usb {

enum class Speed : uint8_t { High = 0, Full = 1 };

// The device's answer to a token.
enum class Handshake : uint8_t {
    Ack,    // data taken or given
    Nak,    // nothing queued: try again later
    Stall,  // the endpoint is halted
    None,   // no answer: not addressed, endpoint not enabled, no pull-up
};

struct InResult {
    Handshake hs;
    uint32_t length;   // bytes given with Ack (0 for a zero-length packet)
};

// What the device does to the host. Called without the model's lock on the
// thread that caused it (often a firmware register write): a host notes it
// and acts later, never from inside the call.
class HostListener {
public:
    virtual ~HostListener() = default;
    // The D+ pull-up: run/stop set while the cable is in.
    virtual void pullup_changed(bool on) = 0;
    // The device drives resume signalling from suspend (remote wake-up).
    virtual void remote_wakeup() = 0;
    // The device started or updated a transfer on an IN endpoint: what the
    // host's queued IN request NAKs for may now be there. A host controller
    // polls its queued IN requests every microframe; a simulated one that
    // polls more seldom may look again at once.
    virtual void in_ready() {}
    // The same on an OUT endpoint: what the device NAKed may be taken now.
    virtual void out_ready() {}
};

// The bus side of the controller, for a simulated host. Every call is one
// bus transaction or line condition; events and interrupts follow at once.
class Port {
public:
    virtual ~Port() = default;
    virtual void set_listener(HostListener *listener) = 0;

    // Cable (VBUS). Unplugging a connected device reports a disconnect.
    virtual void set_cable(bool plugged) = 0;
    virtual bool cable() const = 0;
    virtual bool pullup() const = 0;

    // Reset signalling followed by the speed handshake: the device comes up
    // unaddressed at high speed when both sides can, else at full speed.
    // Nothing happens while the pull-up is off.
    virtual void bus_reset(Speed requested) = 0;

    // A SETUP transaction to endpoint 0 (always accepted when addressed).
    virtual Handshake setup(uint8_t address, const uint8_t packet[8]) = 0;
    // One OUT data packet (at most the endpoint's max packet size). On
    // endpoint 0 during a control read's data stage it is the status stage:
    // a data TRB still queued on the IN side ends there, short (model).
    virtual Handshake out(uint8_t address, uint8_t endpoint, const void *data,
                          uint32_t length) = 0;
    // One IN token: at most the max packet size and cap bytes into buf.
    virtual InResult in(uint8_t address, uint8_t endpoint, void *buf, uint32_t cap) = 0;

    // Suspend (no bus activity: U3) and host-driven resume.
    virtual void suspend() = 0;
    virtual void resume() = 0;

    virtual Speed speed() const = 0;
    virtual uint32_t link_state() const = 0;
    virtual uint8_t address() const = 0;
};

// Test access to the core control block's PHY side.
class PhyFile {
public:
    virtual ~PhyFile() = default;
    virtual uint8_t phy_reg(uint8_t reg) const = 0;
    virtual void set_phy_reg(uint8_t reg, uint8_t value) = 0;
    // A held viewport never finishes an access (bit 30 stays set).
    virtual void hold_viewport(bool held) = 0;
};

}  // namespace sim_usb

// The chip's controller (valid after sim_chip_init).
sim_usb::Port &sim_chip_usb_port();
sim_usb::PhyFile &sim_chip_usb_phy();

#endif
