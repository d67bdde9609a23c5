// The controller driver: registration, attach and detach, enable and
// disable, presenting the device, the controller's commands and the
// operation table the device core calls.
#include "udc_usb3.h"

#include <string.h>

#include "err.h"
#include "hsu_lpm.h"
#include "hsu_platform.h"
#include "time_svc.h"
#include "udc_internal.h"

namespace udc {

namespace {

// Brings the controller up and down and carries out what the device core asks of it through a
// table of operations. attach reads the hardware's endpoint count, allocates the endpoint array
// and event buffer and registers the table. op_enable then programs the core, installs the
// interrupt routines and starts endpoint 0. The device appears on the bus once enumeration is
// allowed, and connect_pending remembers a connection that has to wait for this. The operations
// share one Controller, whose state field tells which of them may run, and they reach the hardware
// through the register and command helpers at the end.
constexpr uint32_t kEventBytesPerEp = 80;
constexpr uint32_t kCmdTimeoutMs = 10;
constexpr uint32_t kDbmResetUs = 1000;
constexpr uint32_t kDbmResetPolls = 100;
// Bit 3, the link-change event, is clear in this value. link_events turns it on when a suspend or
// a wake-up needs it.
constexpr uint32_t kDevtenDefault = 0x277;
constexpr uint32_t kDepStartCfgConfigured = 2;

bool emulation() {
    const uint8_t k = hsu_platform_kind();
    return k == HSU_PLATFORM_EMULATION_4 || k == HSU_PLATFORM_EMULATION_5;
}

// Ring lengths by physical endpoint and the type it carries.
uint8_t ring_len_for(const Endpoint &e) {
    // Depends on phys, type and is_in, so those must be set before the call. op_enable_ep calls it
    // again once the pipe's type is known, as build_endpoints still sees type 0.
    if (e.phys == 0) return 2;
    if (e.phys == 1) return 3;
    if (e.type == CORE_XFER_ISOC) return 61;
    if (e.is_in) return e.type == CORE_XFER_BULK ? 12 : 3;
    return 9;
}

// Physical endpoints come in OUT/IN pairs: index 4 is endpoint 2 OUT with FIFO 0, and index 5 is
// endpoint 2 IN with FIFO 2. The first pair accepts control pipes alone, the others accept the
// four transfer types.
int build_endpoints(Controller &c) {
    c.eps = static_cast<Endpoint *>(JOS_MALLOC(sizeof(Endpoint) * c.ep_count));
    if (c.eps == nullptr) {
        UDC_LOG("DCD, error_allocat_ep_descriptors_array");
        return HSU_OS_ENOMEM;
    }
    for (uint8_t i = 0; i < c.ep_count; ++i) {
        Endpoint &e = c.eps[i];
        memset(&e, 0, sizeof e);
        e.phys = i;
        e.num = uint8_t(i / 2);
        e.is_in = i & 1u;
        e.txfifo = e.is_in ? e.num : 0;
        e.type_mask = i < 2 ? uint8_t(1u << CORE_XFER_CONTROL) : uint8_t(0xFu);
        e.ctrl = &c;
        e.ring_len = ring_len_for(e);
    }
    return 0;
}

// Serves both detach and a failed attach, so each resource is tested before it is freed. That
// works because attach zeroes the structure first. ep_count must still be valid here, since the
// loop over the endpoints uses it.
void release(Controller &c) {
    if (c.evt.dma != nullptr) jdma_free(c.evt.dma);
    c.evt = EventBuffer{};
    if (c.eps != nullptr) {
        for (uint8_t i = 0; i < c.ep_count; ++i) {
            free_streams(c.eps[i]);
            if (c.eps[i].timeout_task != nullptr) jtask_uninit(c.eps[i].timeout_task);
        }
        JOS_FREE(c.eps);
        c.eps = nullptr;
    }
    c.lock_created = 0;
    c.mem = c.irq = nullptr;
    c.state = STATE_NOT_ATTACHED;
}

// Presents the device to the host. Callers check that the controller is enabled and enumeration is
// allowed. The pending mark is cleared so that a later permission does not connect a second time.
void connect_now(Controller &c) {
    UDC_LOG("pending_enum_allowed");
    c.connect_pending = 0;
    set_bits(c, DCTL, kDctlRunStop);
    set_bits(c, WRAP(0x810), (1u << 20) | (1u << 28));
}

// ---- operations ------------------------------------------------------------------

int op_enable(jdevice_t dev, uint8_t full_speed_only) {
    // The order matters: core settings, event buffer, interrupt routines, event mask, then
    // endpoint 0, and the bus connection near the end. Otherwise the host could talk to a device
    // that is not ready to answer.
    Controller &c = ctrl_of(dev);
    // The core.
    uint32_t dcfg = core_max_speed(c.core) == CORE_SPEED_SUPER ? 4u : (full_speed_only ? 1u : 0u);
    dcfg |= (1u << 17) | (1u << 22);   // one packet, LPM capable
    // The speed codes match those read from DSTS: 4 is super, 1 full and 0 high. full_speed_only
    // has no effect when the core allows super speed.
    wr(c, DCFG, dcfg);
    wr(c, GSBUSCFG0, 14);
    uint32_t gctl = rd(c, GCTL);
    gctl |= 1u;                        // clock gating off
    gctl &= ~(0x7u << 6);
    if (emulation() || c.max_speed == CORE_SPEED_SUPER) gctl |= 1u << 16;
    gctl = (gctl & ~(0x3u << 12)) | (2u << 12);
    // Keeps bits 0 to 18 and replaces everything from bit 19 up with the value 2.
    gctl = (gctl & 0x7FFFFu) | (2u << 19);
    wr(c, GCTL, gctl);
    if (hsu_platform_kind() != HSU_PLATFORM_EMULATION_5) {
        set_bits(c, WRAP(0x808), 1u << 1);
        set_bits(c, WRAP(0x20C), 1u << 31);
        hsu_os_delay_us(kDbmResetUs);
        clear_bits(c, WRAP(0x20C), 1u << 31);
        // The reset bit must read back as zero before reset_dbm runs. The poll that takes the
        // count to 101 is fatal.
        uint32_t polls = 0;
        while (rd(c, WRAP(0x20C)) & (1u << 31))
            if (++polls > kDbmResetPolls) ERR_FATAL(polls, 0, 0);
        reset_dbm(c);
    }
    // Events.
    clear_bits(c, DCFG, 0x1Fu << 12);
    wr(c, GEVNTADRLO(0), c.evt.phys);
    wr(c, GEVNTADRHI(0), 0);
    wr(c, GEVNTSIZ(0), c.evt.size);
    wr(c, WRAP(0x260), c.evt.phys);
    wr(c, WRAP(0x264), 0);
    wr(c, WRAP(0x268), c.evt.size);
    // Writing the count back drops events left from an earlier session. The positions then restart
    // at 0, in step with the buffer address just programmed.
    wr(c, GEVNTCOUNT(0), rd(c, GEVNTCOUNT(0)));
    c.evt.rpos = c.evt.wpos = 0;
    // Interrupts.
    const int rc = jinterrupt_setup(c.bus, intr, &c, soft_intr, &c, &c.intr);
    if (rc != 0) {
        UDC_LOG("DCD, failed_to_reg_interrupt, rc %d", rc);
        UDC_LOG("DCD, config_interrupt_failed");
        return rc;
    }
    // Events are enabled after the routines are installed, so the first one finds a handler.
    wr(c, DEVTEN, kDevtenDefault);
    c.link_events_on = 0;
    // Set before endpoint 0 starts, because soft_intr discards events while the state is below
    // enabled.
    c.state = STATE_ENABLED;
    link_state_request(c, core_max_speed(c.core) == CORE_SPEED_SUPER ? 5 : 0);
    clear_bits(c, GSBUSCFG1, 0xFu << 8);
    uint32_t dctl = rd(c, DCTL);
    dctl = (dctl & ~(0xFu << 20)) | (8u << 20);
    dctl = (dctl & ~(0x1Fu << 24)) | (7u << 24);
    wr(c, DCTL, dctl);
    if (enable_ep0(c) != 0) {
        UDC_LOG("DCD, error_enabling_ep0");
        return HSU_OS_EFAIL;
    }
    // Without permission the connection is only noted, and op_allow_enumeration makes it later.
    if (c.enum_allowed) connect_now(c);
    else c.connect_pending = 1;
    wr(c, WRAP(0x80C), 0);
    return 0;
}

// Endpoint 0 is stopped while commands still work. Events are then masked and the pending count
// dropped before the interrupt goes away. Clearing connect_pending keeps a later permission from
// connecting a disabled controller.
void op_disable(jdevice_t dev) {
    Controller &c = ctrl_of(dev);
    if (disable_ep0(c) != 0) UDC_LOG("DCD, disable_ep0_failed");
    c.connect_pending = 0;
    wr(c, DEVTEN, 0);
    wr(c, GEVNTSIZ(0), c.evt.size | kGevntsizMask);
    wr(c, GEVNTCOUNT(0), rd(c, GEVNTCOUNT(0)));
    wr(c, DCFG, 0);
    set_bits(c, GCTL, 1u);
    jinterrupt_teardown(c.bus, c.intr);
    c.intr = nullptr;
    c.state = STATE_ATTACHED;
}

// Refused before op_enable has run. Otherwise it connects at once or leaves the request for
// op_allow_enumeration, and returns 0 in both cases.
int op_vbus_connect(jdevice_t dev) {
    Controller &c = ctrl_of(dev);
    if (c.state <= STATE_ATTACHED) {
        UDC_LOG("DCD, dcd_is_disabled, cannot_start_vbus");
        return -1;
    }
    if (c.enum_allowed) {
        connect_now(c);
    } else {
        UDC_LOG("enum_allowed_false");
        c.connect_pending = 1;
    }
    return 0;
}

int op_cancel_pending_connect(jdevice_t dev) {
    Controller &c = ctrl_of(dev);
    if (c.state < STATE_ENABLED) return -1;
    c.connect_pending = 0;
    return 0;
}

void op_link_state_request_reset(jdevice_t dev) {
    Controller &c = ctrl_of(dev);
    link_state_request(c, core_max_speed(c.core) == CORE_SPEED_SUPER ? 5 : 0);
}

// Binds a pipe to its endpoint and makes it usable. The type and ring length must be set before
// init_streams, and the endpoint is configured before its DALEPENA bit is set. The pipe is marked
// enabled only when every step has worked.
int op_enable_ep(jdevice_t dev, core_pipe *pipe) {
    Controller &c = ctrl_of(dev);
    Endpoint *e = ep_of_pipe(c, pipe);
    if (e == nullptr) {
        UDC_LOG("DCD, bad_pipe");
        return HSU_OS_EINVAL;
    }
    const uint8_t speed = c.speed <= CORE_SPEED_SUPER ? c.speed : uint8_t(CORE_SPEED_HIGH);
    if (pipe->type > CORE_XFER_INTERRUPT) ERR_FATAL(pipe->type, 0, 0);
    // Rows are transfer types and columns are speeds, from low to super. A bulk pipe of 512 bytes
    // passes at high speed but is refused at full speed, where the limit is 64. An unknown speed
    // is judged as high.
    static constexpr uint16_t kLimit[4][4] = {
        {8, 64, 64, 512}, {0, 1023, 1024, 1024}, {0, 64, 512, 1024}, {8, 64, 1024, 1024}};
    if (pipe->mps > kLimit[pipe->type][speed]) {
        UDC_LOG("DCD, wrong_max_packet_size %u", pipe->mps);
        return HSU_OS_EINVAL;
    }
    e->pipe = pipe;
    pipe->dcd_ep = e;
    e->type = pipe->type;
    e->mps = pipe->mps;
    e->ring_len = ring_len_for(*e);
    if (e->timeout_task == nullptr && jtask_init(&e->timeout_task, 0) != 0) {
        UDC_LOG("DCD, timeout_task_init_failed");
        return HSU_OS_ENOMEM;
    }
    // Bulk at super speed takes the exponent from the companion attributes, so 3 gives 8 streams.
    // Other pipes get 1.
    e->stream_count = uint16_t(1u << ((pipe->type == CORE_XFER_BULK && c.speed == CORE_SPEED_SUPER)
                                          ? (pipe->ss_attributes & 0x1Fu)
                                          : 0u));
    e->burst = pipe->ss_max_burst;
    e->mult = uint8_t(pipe->ss_attributes & 0x3u);
    // The interval is an exponent counted from 1: 4 gives 8, and 0 is treated like 1.
    e->iso_interval_mask = pipe->interval != 0 ? 1u << (pipe->interval - 1) : 1u;
    if (init_streams(c, *e) != 0) {
        UDC_LOG("DCD, init_EP_streams_failed");
        return HSU_OS_ENOMEM;
    }
    if (config_ep(c, *e, false) != 0) {
        UDC_LOG("DCD, udc_dcd_config_ep_failed");
        return HSU_OS_EFAIL;
    }
    set_bits(c, DALEPENA, 1u << e->phys);
    UDC_LOG("dalepna_set, EP 0x%X", e->phys);
    pipe->state = CORE_PIPE_ENABLED;
    return 0;
}

// The transfer is aborted before the rings are freed, because the controller may still own TRBs in
// them. A failed abort or stall clear is logged and the teardown goes on. Once streams is null,
// ep_event ignores late completions for this endpoint.
int op_disable_ep(jdevice_t dev, core_pipe *pipe) {
    Controller &c = ctrl_of(dev);
    Endpoint *e = ep_of_pipe(c, pipe);
    if (e == nullptr) {
        UDC_LOG("DCD, bad_pipe");
        return HSU_OS_EINVAL;
    }
    if (abort_ep(c, *e) != 0) UDC_LOG("DCD, aborting_EP_failed");
    if (stall_ep(c, *e, false) != 0) UDC_LOG("DCD, clearing_EP_stall_failed");
    clear_bits(c, DALEPENA, 1u << e->phys);
    UDC_LOG("dalepna_clr, EP 0x%X", e->phys);
    e->pipe = nullptr;
    pipe->dcd_ep = nullptr;
    free_streams(*e);
    if (e->timeout_task != nullptr) {
        jtask_uninit(e->timeout_task);
        e->timeout_task = nullptr;
    }
    e->timeout_scheduled = 0;
    pipe->state = CORE_PIPE_DISABLED;
    return 0;
}

int op_abort_ep(jdevice_t dev, core_pipe *pipe) {
    Controller &c = ctrl_of(dev);
    // A null pipe stands for the control endpoint, as it does in op_stall_ep.
    if (pipe == nullptr) {
        if (abort_ep0(c, true) != 0) {
            UDC_LOG("DCD, abort_ep0_failed");
            return HSU_OS_EFAIL;
        }
        return 0;
    }
    Endpoint *e = ep_of_pipe(c, pipe);
    if (e == nullptr) {
        // Not enabled: only the requests waiting in its queue.
        while (core_request *req = pipe->queue.head) {
            // The request is unlinked before it is handed over, so the loop does not depend on its
            // next pointer afterwards. With no endpoint bound to the pipe, endpoint 0 is passed in
            // its place.
            pipe->queue.head = req->next;
            dequeue_chain(c.eps[0], req);
        }
        // An empty queue has its tail pointing at its own head.
        pipe->queue.tail = &pipe->queue.head;
        return 0;
    }
    return abort_ep(c, *e);
}

int op_stall_ep(jdevice_t dev, core_pipe *pipe, int set) {
    Controller &c = ctrl_of(dev);
    if (pipe == nullptr) {
        // Clearing a stall on the control endpoint is accepted and does nothing.
        if (!set) return 0;
        return stall_ep0(c);
    }
    Endpoint *e = ep_of_pipe(c, pipe);
    if (e == nullptr) return HSU_OS_EINVAL;
    const int rc = stall_ep(c, *e, set != 0);
    if (rc != 0) UDC_LOG("DCD, stall_ep%d_failed", e->phys);
    return rc;
}

int op_send_io_request(jdevice_t dev, core_pipe *pipe, core_request *chain) {
    return send_io_request(ctrl_of(dev), pipe, chain);
}

// Picks the first endpoint with the right direction and type that the configuration does not
// already use. Alternate settings of one interface may share an endpoint, as may different
// configurations. If configuration 1, interface 0, alternate 0 holds it, alternate 1 can take it
// over, but interface 2 cannot.
int op_alloc_pipe(jdevice_t dev, core_pipe *pipe, uint8_t config, uint8_t iface, uint8_t alt) {
    Controller &c = ctrl_of(dev);
    UDC_LOG("find_matching_iface, pipe 0x%08X, iface_index %u, alt_index %u", pipe, iface + 1u, alt + 1u);
    const uint32_t want_in = (pipe->flags & CORE_PIPE_DIR_OUT) ? 0u : 1u;
    for (uint8_t i = 2; i < c.ep_count; ++i) {
        Endpoint &e = c.eps[i];
        if (e.is_in != want_in || !(e.type_mask & (1u << pipe->type))) continue;
        // Pipes must be allocated in rising order of configuration and, within an interface, of
        // alternate setting. The owner fields hold just the latest user, so going backwards could
        // not be checked and is fatal.
        if (e.config > config || (e.config == config && e.iface == iface && e.alt > alt))
            ERR_FATAL(e.phys, e.config, config);
        const bool taken = e.config == config && (e.iface != iface || e.alt == alt);
        if (taken) continue;
        e.config = config;
        e.iface = iface;
        e.alt = alt;
        // The USB address is the endpoint number with bit 7 set for IN: endpoint 2 IN becomes
        // 0x82.
        pipe->address = uint8_t(e.num | (want_in ? 0x80u : 0u));
        UDC_LOG("ep_matched_to_address, soft_addr 0x%08X, pipe_addr 0x%08X", e.phys, pipe->address);
        return 0;
    }
    UDC_LOG("DCD, cannot_match_req_pipe_config_with_availble_EPs");
    return CORE_ENOENDPOINT;
}

void op_free_pipe(jdevice_t dev, core_pipe *pipe) {
    Controller &c = ctrl_of(dev);
    // Address 0 means the pipe got no endpoint. Configuration 0 in the owner fields marks an
    // endpoint as free again.
    if (pipe->address == 0) return;
    Endpoint *e = ep_of_address(c, pipe->address);
    if (e != nullptr) e->config = e->iface = e->alt = 0;
}

int op_is_stalled(jdevice_t dev, int *stalled, uint8_t address) {
    Controller &c = ctrl_of(dev);
    Endpoint *e = ep_of_address(c, address);
    *stalled = e != nullptr && e->pipe != nullptr && e->pipe->state == CORE_PIPE_STALLED ? 1 : 0;
    return 0;
}

int op_set_address_state(jdevice_t dev, uint16_t address, int wait_status) {
    Controller &c = ctrl_of(dev);
    // Written at once, as the request arrives: the controller itself takes
    // the new address on once the status stage (still to the old address)
    // is over, so the host's next request finds it however soon it comes.
    write_address(c, address);
    c.state = STATE_ADDRESSED;
    UDC_LOG("addr 0x%08X, wait_for_status_stage %u", address, wait_status);
    UDC_LOG("dbm_gen_cfg");
    if (c.speed == CORE_SPEED_SUPER) set_bits(c, WRAP(0x210), 1u);
    else clear_bits(c, WRAP(0x210), 1u);
    return 0;
}

int op_get_address(jdevice_t dev, uint8_t *address) {
    *address = uint8_t((rd(ctrl_of(dev), DCFG) & kDcfgAddrMask) >> kDcfgAddrShift);
    return 0;
}

int op_handle_feature(jdevice_t dev, uint16_t feature, uint8_t address, int set) {
    Controller &c = ctrl_of(dev);
    if (feature == 0) {   // ENDPOINT_HALT
        Endpoint *e = ep_of_address(c, address);
        // An unknown address and the control pair are accepted without doing anything.
        if (e == nullptr || e->phys < 2) return 0;
        if (set) {
            UDC_LOG("ep_halt_set set_stall EP %d", e->phys);
            const int rc = stall_ep(c, *e, true);
            if (rc != 0) UDC_LOG("stall_ep_failed EP %d", e->phys);
            return rc;
        }
        // Clearing a halt aborts the old transfer before the stall is lifted, so nothing left in
        // the ring goes out when the host resumes. If the abort fails, the stall stays.
        if (e->streams != nullptr) {
            UDC_LOG("ep_halt_clear abort_ep EP %d", e->phys);
            if (abort_ep(c, *e) != 0) {
                UDC_LOG("abort_ep_failed EP %d", e->phys);
                return HSU_OS_EFAIL;
            }
        } else {
            UDC_LOG("DCD, abort_ep_skip_stream_not_init");
        }
        UDC_LOG("ep_halt clear_stall EP %d", e->phys);
        const int rc = stall_ep(c, *e, false);
        if (rc != 0) UDC_LOG("clear_stall_failed EP %d", e->phys);
        return rc;
    }
    if (feature == 50) {
        UDC_LOG("DCD, LTM_ENABLE_is_not_supported");
        return 0;
    }
    UDC_LOG("DCD, unknown_feature 0x%X", feature);
    // The host sees the refusal as a stall on endpoint 0. The caller gets an error even when that
    // stall succeeds.
    const int rc = stall_ep0(c);
    return rc != 0 ? rc : HSU_OS_ENOTSUP;
}

int op_set_config_state(jdevice_t dev, int configured) {
    Controller &c = ctrl_of(dev);
    UDC_LOG("set_config");
    if (!configured) return 0;
    // The parameter sits in the upper half of the command word, giving 0x20009. ep_cmd can return
    // a positive result on success, so failure is tested as below zero.
    if (ep_cmd(c, 0, CMD_DEPSTARTCFG | (kDepStartCfgConfigured << 16)) < 0) {
        UDC_LOG("DCD, udc_dcd_config_device_resource_failed");
        return HSU_OS_EFAIL;
    }
    c.state = STATE_CONFIGURED;
    return 0;
}

uint16_t op_control_max_packet(jdevice_t dev) { return control_mps(ctrl_of(dev)); }

// Lets the core process finished requests without waiting for an event, through the same routine
// that in-progress events use. A null pipe is fatal, while a pipe without an endpoint is ignored.
void op_process_finished(jdevice_t dev, core_pipe *pipe) {
    if (pipe == nullptr) ERR_FATAL(0, 0, 0);
    Controller &c = ctrl_of(dev);
    Endpoint *e = ep_of_pipe(c, pipe);
    if (e != nullptr) handle_timeout(c, *e);
}

int op_set_test_mode(jdevice_t dev, uint16_t mode) {
    Controller &c = ctrl_of(dev);
    UDC_LOG("setting_test_mode %u", mode);
    // The mode goes into bits 1 to 4 in place of the old one: mode 4 becomes 0x8.
    uint32_t dctl = rd(c, DCTL) & ~(0xFu << 1);
    wr(c, DCTL, dctl | ((mode & 0xFu) << 1));
    return 0;
}

// Counterpart of op_disallow_enumeration. The permission is kept even when the controller is not
// enabled yet, and op_enable then connects by itself.
void op_allow_enumeration(jdevice_t dev) {
    Controller &c = ctrl_of(dev);
    c.enum_allowed = 1;
    UDC_LOG("core_num %u", c.core != nullptr ? core_controller_index(c.core) : 0u);
    if (c.connect_pending && c.state >= STATE_ENABLED) connect_now(c);
}

void op_disallow_enumeration(jdevice_t dev) {
    Controller &c = ctrl_of(dev);
    if (c.core != nullptr) {
        clear_bits(c, DCTL, kDctlRunStop);
        UDC_LOG("core_num %u", core_controller_index(c.core));
    }
    c.enum_allowed = 0;
    // Off the bus now: the next permission presents the device again.
    if (c.state >= STATE_ENABLED) c.connect_pending = 1;
}

void op_set_core_callbacks(jdevice_t dev, const core_dcd_callbacks *cbs) { ctrl_of(dev).cbs = cbs; }

int op_ioctl(jdevice_t dev, uint32_t code, void *arg) {
    Controller &c = ctrl_of(dev);
    switch (code) {
    case CORE_DCD_IOCTL_ENABLE_CORE: return c.cbs != nullptr ? c.cbs->enable(c.core) : HSU_OS_EINVAL;
    case CORE_DCD_IOCTL_DISABLE_CORE:
        if (c.cbs != nullptr) c.cbs->disable(c.core);
        return 0;
    case CORE_DCD_IOCTL_NOP: return 0;
    case CORE_DCD_IOCTL_SET_ISOCH_DELAY: UDC_LOG("set_isoch_delay_is_not_supported"); return HSU_OS_ENOTSUP;
    case CORE_DCD_IOCTL_SET_SEL: {
        const auto *sel = static_cast<const uint8_t *>(arg);
        const uint32_t dctl = rd(c, DCTL);
        uint32_t latency = 0;
        // U2 takes precedence over U1: its value is a 16-bit little-endian number at bytes 4 and
        // 5, while U1 uses byte 1. With neither set the latency is 0. A value above 125 is sent as
        // 0, so 80 goes out unchanged and 200 becomes 0.
        if (dctl & kDctlInitU2) latency = uint32_t(sel[4] | sel[5] << 8);
        else if (dctl & kDctlInitU1) latency = sel[1];
        if (latency > 125) latency = 0;
        if (gen_cmd(c, kGcmdSetPeriodic, latency & 0x3FFu) != 0) {
            UDC_LOG("DCD, setting_system_exit_latency_failed");
            return HSU_OS_EFAIL;
        }
        return 0;
    }
    default: UDC_LOG("DCD, unsupported_IOCTL 0x%X", code); return HSU_OS_EINVAL;
    }
}

void op_u1_u2_accept(jdevice_t dev, int accept) {
    Controller &c = ctrl_of(dev);
    if (accept) set_bits(c, DCTL, kDctlAcceptU1 | kDctlAcceptU2);
    else clear_bits(c, DCTL, kDctlAcceptU1 | kDctlAcceptU2);
}

int op_iface_of_pipe(core_pipe *pipe, uint8_t *iface) {
    auto *e = static_cast<Endpoint *>(pipe->dcd_ep);
    if (e == nullptr) return HSU_OS_EINVAL;
    *iface = e->iface;
    return 0;
}

int op_setup_event_buffer(jdevice_t dev, uint8_t index, uint16_t size) {
    Controller &c = ctrl_of(dev);
    void *virt;
    uint32_t phys;
    jdma_handle h;
    // The size counts blocks of sixteen 4-byte words: 4 gives 256 bytes. Index 0 is refused
    // because it is the buffer that intr and soft_intr use.
    const uint32_t bytes = uint32_t(size) * 16u * 4u;
    if (index == 0 || jdma_alloc(bytes, 256, &virt, &phys, JDMA_ZERO, &h) != 0) return HSU_OS_ENOMEM;
    wr(c, GEVNTADRLO(index), phys);
    // The high address word carries the buffer index from bit 16 up: index 1 gives 0x00C10000. The
    // mask bit is set along with the size, and intr reads the count of buffer 0 alone.
    wr(c, GEVNTADRHI(index), (uint32_t(index) << 16) | 0x00C00000u);
    wr(c, GEVNTSIZ(index), bytes | kGevntsizMask);
    wr(c, GEVNTCOUNT(index), rd(c, GEVNTCOUNT(index)));
    return 0;
}

int op_reset_event_buffer(jdevice_t dev, uint8_t index) {
    Controller &c = ctrl_of(dev);
    wr(c, GEVNTADRHI(index), (uint32_t(index) << 16) | 0x00C00000u);
    wr(c, GEVNTSIZ(index), rd(c, GEVNTSIZ(index)) | kGevntsizMask);
    wr(c, GEVNTCOUNT(index), rd(c, GEVNTCOUNT(index)));
    return 0;
}

// Ties the pipe to the endpoint without allocating rings or a time-out task and without
// configuring the hardware. streams is left as it was, so code that needs a ring must test it
// first.
int op_enable_ep_data_struct_only(jdevice_t dev, core_pipe *pipe) {
    Controller &c = ctrl_of(dev);
    Endpoint *e = ep_of_pipe(c, pipe);
    if (e == nullptr) return HSU_OS_EINVAL;
    e->pipe = pipe;
    pipe->dcd_ep = e;
    e->type = pipe->type;
    e->mps = pipe->mps;
    return pipe->mps > 1024 ? HSU_OS_EINVAL : 0;
}

int op_get_ep_num(jdevice_t dev, core_pipe *pipe, uint8_t *ep) {
    Endpoint *e = ep_of_pipe(ctrl_of(dev), pipe);
    if (e == nullptr) ERR_FATAL(0, 0, 0);
    *ep = e->phys;
    return 0;
}

// Gives the chain in progress on stream 0, which may be null. An endpoint that is not enabled also
// gives null.
core_request *op_get_ep_cur_req(core_pipe *pipe) {
    if (pipe == nullptr) {
        UDC_LOG("param_null_error, pipe 0x%X", pipe);
        return nullptr;
    }
    auto *e = static_cast<Endpoint *>(pipe->dcd_ep);
    if (e == nullptr || e->streams == nullptr) {
        UDC_LOG("steam_not_init, pipe 0x%X, ep_hw_addr 0x%X", pipe, pipe->address);
        return nullptr;
    }
    return e->streams[0].chain;
}

// Filled by position, so the entries must keep the order of core_dcd_ops. A null keeps the place
// of an operation this driver does not offer, and removing one would shift those after it.
const core_dcd_ops kOps = {
    op_enable,
    op_disable,
    wake_the_host,
    nullptr,
    nullptr,
    nullptr,
    op_vbus_connect,
    nullptr,
    op_cancel_pending_connect,
    op_link_state_request_reset,
    nullptr,
    op_enable_ep,
    op_disable_ep,
    op_abort_ep,
    op_stall_ep,
    op_send_io_request,
    op_alloc_pipe,
    op_free_pipe,
    op_is_stalled,
    op_set_address_state,
    op_get_address,
    op_handle_feature,
    op_set_config_state,
    op_control_max_packet,
    op_process_finished,
    op_set_test_mode,
    op_allow_enumeration,
    op_disallow_enumeration,
    op_set_core_callbacks,
    op_ioctl,
    set_bam_pipe_params,
    dbm_ep_init,
    nullptr,
    dbm_ep_reset,
    dbm_init,
    set_dbm_data_fifo,
    function_wakeup_request,
    op_u1_u2_accept,
    op_iface_of_pipe,
    op_setup_event_buffer,
    op_reset_event_buffer,
    nullptr,   // GSI endpoints: no GSI block on this chip's model
    op_enable_ep_data_struct_only,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    op_get_ep_num,
    op_get_ep_cur_req,
};

// ---- driver methods ---------------------------------------------------------------

int match(jdevice_t) { return 0; }

int detach(jdevice_t dev);

// The state is tested before the structure is wiped, so an attached controller is not overwritten.
// A failing step leaves the one-pass loop with rc set, and release then frees whatever exists by
// that point.
int attach(jdevice_t dev) {
    Controller &c = ctrl_of(dev);
    if (c.state != STATE_NOT_ATTACHED) {
        UDC_LOG("DCD, already_attached");
        return HSU_OS_EFAIL;
    }
    memset(&c, 0, sizeof c);
    c.dev = dev;
    c.bus = uint32_t(reinterpret_cast<uintptr_t>(jdevice_get_arg(dev)));
    c.max_speed = emulation() || hsu_platform_is_hs_only() ? CORE_SPEED_HIGH : CORE_SPEED_SUPER;
    c.speed = CORE_SPEED_UNKNOWN;
    c.state = STATE_ATTACHED;
    // Zeroing would leave 0 here, which is a possible address, so "none" has to be set explicitly.
    c.pending_address = -1;
    int rc = 0;
    do {
        c.mem = hsu_os_bus_resource_get(c.bus, HSU_OS_RES_MEMORY, 0);
        c.irq = hsu_os_bus_resource_get(c.bus, HSU_OS_RES_IRQ, 0);
        if (c.mem == nullptr || c.irq == nullptr) {
            UDC_LOG("DCD, error_allocating_bus_resource_for_dcd");
            rc = HSU_OS_ENOMEM;
            break;
        }
        c.core_id = rd(c, GCOREID);
        const uint32_t hw3 = rd(c, GHWPARAMS3);
        // GHWPARAMS3 holds the endpoint total in bits 12 to 17 and the IN count in bits 18 to 22.
        // 0x210000 gives 16 endpoints, 8 of them IN, and an event buffer of 16 times 80, or 1280
        // bytes.
        c.ep_count = uint8_t((hw3 >> 12) & 0x3Fu);
        c.in_count = uint8_t((hw3 >> 18) & 0x1Fu);
        // There must be at least the control pair, and at least one endpoint in each direction.
        if (c.ep_count < 2 || c.in_count == 0 || c.in_count >= c.ep_count) {
            UDC_LOG("DCD, wrong_ep_quantity, av_ep %d, av_in_eps %d", c.ep_count, c.in_count);
            rc = HSU_OS_EINVAL;
            break;
        }
        if ((rc = build_endpoints(c)) != 0) break;
        c.evt.size = kEventBytesPerEp * c.ep_count;
        void *virt;
        if (jdma_alloc(c.evt.size, 256, &virt, &c.evt.phys, JDMA_ZERO, &c.evt.dma) != 0) {
            UDC_LOG("DCD, failed_to_allocate_buffer, index %u, size %u", 0, c.evt.size);
            rc = HSU_OS_ENOMEM;
            break;
        }
        c.evt.virt = static_cast<uint8_t *>(virt);
        c.evt.end = c.evt.size;
        c.lock_created = 1;   // the controller lock is the interrupt lock
        // Registration comes last because it gives the core the operation table, and the
        // operations rely on the endpoints and event buffer.
        if ((rc = core_register_dcd(dev, &kOps, &c.core)) != 0) {
            UDC_LOG("DCD, attach_failed");
            break;
        }
    } while (false);
    if (rc != 0) {
        c.core = nullptr;
        release(c);
    }
    return rc;
}

// The core is told to disable while it is still registered, then unregistered, and the memory goes
// last. Endpoint 0's requests are freed before release takes the endpoint array away. A second
// call returns 0 and does nothing.
int detach(jdevice_t dev) {
    Controller &c = ctrl_of(dev);
    if (c.state == STATE_NOT_ATTACHED) {
        UDC_LOG("DCD, not_attached");
        return 0;
    }
    if (c.core != nullptr) {
        if (c.cbs != nullptr) c.cbs->disable(c.core);
        core_unregister_dcd(c.core);
        c.core = nullptr;
    }
    free_ep0_requests(c);
    release(c);
    return 0;
}

int ioctl_method(jdevice_t dev, uint32_t code, void *arg) { return op_ioctl(dev, code, arg); }

const jdriver_methods kMethods = {match, attach, detach, nullptr, nullptr, ioctl_method, nullptr};

}  // namespace

uint32_t rd(Controller &c, uint32_t off) { return hsu_os_bus_read32(c.mem, off); }
void wr(Controller &c, uint32_t off, uint32_t v) { hsu_os_bus_write32(c.mem, off, v); }
// A read followed by a write, with no lock taken here. Bits outside the mask go back as they were
// read.
void set_bits(Controller &c, uint32_t off, uint32_t bits) { wr(c, off, rd(c, off) | bits); }
void clear_bits(Controller &c, uint32_t off, uint32_t bits) { wr(c, off, rd(c, off) & ~bits); }

// Commands run one at a time, polled. The PHY may not sleep during one.
int ep_cmd(Controller &c, uint8_t ep, uint32_t cmd, uint32_t p0, uint32_t p1, uint32_t p2) {
    // The suspend bit is lifted only if it was set, the PHY is not in super-speed mode and the
    // platform is not emulation 4. It is put back on the time-out path as well as on success.
    const bool phy_suspend = (rd(c, GUSB2PHYCFG) & (1u << 6)) && !hsu_lpm_udc_is_ss_phy_mode(c.bus) &&
                             hsu_platform_kind() != HSU_PLATFORM_EMULATION_4;
    if (phy_suspend) clear_bits(c, GUSB2PHYCFG, 1u << 6);
    // The parameters must be in place before the command register is written, because the active
    // bit starts the command.
    wr(c, DEPCMDPAR2(ep), p2);
    wr(c, DEPCMDPAR1(ep), p1);
    wr(c, DEPCMDPAR0(ep), p0);
    wr(c, DEPCMD(ep), cmd | kCmdActive);
    const uint32_t start = timetick_get();
    uint32_t v = rd(c, DEPCMD(ep));
    while (v & kCmdActive) {
        // Unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFFFE and
        // a reading of 6 give 8 elapsed.
        if (timetick_get() - start >= kCmdTimeoutMs) {
            UDC_LOG("DCD, cmd_time_out, EP %d", ep);
            if (phy_suspend) set_bits(c, GUSB2PHYCFG, 1u << 6);
            return -110;
        }
        v = rd(c, DEPCMD(ep));
    }
    if (phy_suspend) set_bits(c, GUSB2PHYCFG, 1u << 6);
    // The status field is turned into an error, so that the upper 16 bits returned below cannot be
    // mistaken for one.
    if (v & kCmdStatusMask) return HSU_OS_EFAIL;
    return int((v >> 16) & 0xFFFFu);
}

// Polls like ep_cmd but does not look at a status: 0 means the command finished, and -110 that it
// was still active after the time limit.
int gen_cmd(Controller &c, uint32_t cmd, uint32_t par) {
    wr(c, DGCMDPAR, par);
    wr(c, DGCMD, cmd | kCmdActive);
    const uint32_t start = timetick_get();
    while (rd(c, DGCMD) & kCmdActive) {
        if (timetick_get() - start >= kCmdTimeoutMs) {
            UDC_LOG("DCD, cmd_time_out");
            return -110;
        }
    }
    return 0;
}

uint16_t control_mps(const Controller &c) {
    static constexpr uint16_t kControl[4] = {8, 64, 64, 512};
    // An unknown speed, as before the first connection, is treated as high and gives 64.
    return kControl[c.speed <= CORE_SPEED_SUPER ? c.speed : CORE_SPEED_HIGH];
}

void write_address(Controller &c, uint16_t address) {
    // The address takes seven bits from bit 3 up, so address 5 is written as 0x28. The other DCFG
    // fields are kept, and no address remains pending.
    const uint32_t dcfg = rd(c, DCFG) & ~kDcfgAddrMask;
    wr(c, DCFG, dcfg | ((uint32_t(address) << kDcfgAddrShift) & kDcfgAddrMask));
    c.pending_address = -1;
}

void link_state_request(Controller &c, uint32_t state) {
    // The old request is cleared before the new one goes in at bit 5: recovery, 8, becomes 0x100.
    const uint32_t dctl = rd(c, DCTL) & ~kDctlLinkReqMask;
    wr(c, DCTL, dctl | ((state << kDctlLinkReqShift) & kDctlLinkReqMask));
}

// Changes the link-change bit alone, leaving the other enabled events as they are, and mirrors the
// choice in link_events_on.
void link_events(Controller &c, bool on) {
    if (on) set_bits(c, DEVTEN, kDevtenLinkChange);
    else clear_bits(c, DEVTEN, kDevtenLinkChange);
    c.link_events_on = on ? 1 : 0;
}

}  // namespace udc

extern "C" int udc_usb3_dcd_init(void) {
    // The size passed here is that of the per-device storage, which ctrl_of later casts to
    // Controller.
    return jdriver_register(JDRIVER_TYPE_CONTROLLER, &udc::kMethods, UDC_USB3_DCD_NAME, UDC_USB3_DCD_KEY,
                            sizeof(udc::Controller));
}
