// OBEX-style instances (every serial port but the modem ports): DTR emulated
// from the function's configuration, the OBEX ioctls, and the trace port's
// open and transmit.
#include "err.h"
#include "hsu_al_ser_i.h"
#include "hsu_bam_sm.h"
#include "hsu_conf_sel.h"

namespace hsu_al_ser {
namespace {

Inst &of(void *app) { return *static_cast<Inst *>(app); }

// The trace port's BAM path: the pipes allocated, reset and connected once,
// then the endless transfer that drains the USB BAM's consumer pipe into
// the bulk IN endpoint (started again after each disable).
void enable_bam(Inst &s) {
    hsu_al_bam_connection &c = s.o.bam;
    if (!s.o.bam_enabled) {
        c.type = HSU_AL_BAM_CONN_TRACE;
        c.cdc = s.ctx;
        c.bam_mode = 1;
        if (hsu_al_bam_allocate_pipes(&c) != 1) ERR_FATAL(s.port, 0, 0);
        hsu_bam_sm_mark_trace_pipe();
        hsu_al_bam_reset();
        hsu_al_bam_pipe_connect(&c);
        s.o.bam_enabled = 1;
    }
    if (c.started) return;
    if (cdc_sps_read_write_infinite(s.ctx, c.consumer_pipe) != 0) ERR_FATAL(s.port, c.consumer_pipe, 0);
    c.started = 1;
    s.o.hw_active = 1;
    SER_LOG("cdc_sps_read_write_infinite_zvdss");
}

void set_dtr(Inst &s, uint8_t dtr) {
    if (s.o.dtr == dtr) return;
    s.o.dtr = dtr;
    if (s.o.dtr_cb != nullptr) base_notify_dtr(s);
}

void enabled(void *app) {
    Inst &s = of(app);
    if (s.o.bam_mode) {
        s.enabled = 1;
        if (is_open(s)) enable_bam(s);
    } else {
        base_enabled(s);
    }
    set_dtr(s, 1);
}

void disabled(void *app) {
    Inst &s = of(app);
    if (s.o.bam_mode) {
        // The core ended the endless transfer with the configuration.
        s.o.hw_active = 0;
        s.o.bam.started = 0;
        s.enabled = 0;
        set_dtr(s, 0);
        return;
    }
    base_disabled(s);
    if (s.keep_tx) return;
    base_drop_queued(s);
    set_dtr(s, 0);
}

int resumed(void *app, cdc_ctx *) {
    Inst &s = of(app);
    if (!s.o.bam_mode) base_resumed(s);
    return 0;
}

void uninit(void *app) {
    Inst &s = of(app);
    if (s.o.bam_enabled) {
        hsu_al_bam_pipe_disable_and_deinit(&s.o.bam);
        s.o.bam = hsu_al_bam_connection{};
        s.o.bam_enabled = 0;
        s.o.hw_active = 0;
    }
    s.ctx = nullptr;
    s.enabled = 0;
    s.stats = Stats{};
    instance_gone(s);
}

int request(void *, uint8_t, uint16_t, uint16_t, uint16_t) { return -95; }

}  // namespace

void obex_fill(Inst &, cdc_init_info *info, cdc_app_callbacks *cb, bool trace) {
    // As for ACM: the function driver moves the bytes through its own
    // transfer buffers.
    info->flags = uint16_t(CDC_INIT_SINGLE_IFACE | CDC_INIT_VENDOR_SPECIFIC | CDC_INIT_NO_FUNC_DESC |
                           CDC_INIT_NO_ALT0 | (trace ? CDC_INIT_TRACE : 0));
    info->force_zlp = 1;
    info->subclass = 255;
    info->protocol = 255;
    cb->enabled = enabled;
    cb->disabled = disabled;
    cb->uninit = uninit;
    cb->read_multi_complete = read_multi_complete;
    cb->write_multi_complete = write_multi_complete;
    cb->resumed = resumed;
    cb->request = request;
}

bool obex_open(Inst &s, const OpenParams &p) {
    if (hsu_conf_sel_port_to_func_code(p.record->port_id) != HSU_FUNC_TRACE) return base_open(s, p);
    auto *ext = static_cast<const hsu_al_ser_open_ext *>(p.record->open_param);
    s.o.bam_mode = ext != nullptr && ext->bam_mode == 1 ? 1 : 0;
    if (!s.o.bam_mode) return base_open(s, p);
    // In BAM mode the processor reads and sends nothing on the port: the
    // open keeps its records, the hardware moves the bytes.
    const uint8_t enabled = s.enabled;
    s.enabled = 0;
    const bool ok = base_open(s, p);
    s.enabled = enabled;
    if (ok && s.enabled) enable_bam(s);
    return ok;
}

void obex_close(Inst &s, bool abort_writes) {
    base_close(s, abort_writes);
    s.o.dtr_cb = nullptr;
}

void obex_transmit(Inst &s, dsm_item *chain) {
    if (s.o.bam_mode) {
        // The trace bytes go through the BAM: chains written meanwhile are
        // freed.
        DSM_FREE_PACKET(&chain);
        return;
    }
    base_transmit(s, chain);
}

bool obex_ioctl(Inst &s, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
    switch (cmd) {
    case SIO_IOCTL_ENABLE_DTR_EVENT:
        s.o.dtr_cb = param != nullptr ? param->event_cb : nullptr;
        if (s.o.dtr_cb != nullptr) base_notify_dtr(s);
        return true;
    case SIO_IOCTL_DISABLE_DTR_EVENT: s.o.dtr_cb = nullptr; return true;
    case SIO_IOCTL_DTE_READY_ASSERTED:
        if (param != nullptr && param->on_flag != nullptr) *param->on_flag = s.keep_tx ? true : s.o.dtr != 0;
        return true;
    case SIO_IOCTL_CD_ASSERT:
    case SIO_IOCTL_CD_DEASSERT:
    case SIO_IOCTL_RI_ASSERT:
    case SIO_IOCTL_RI_DEASSERT:
    case SIO_IOCTL_INBOUND_FLOW_ENABLE:
    case SIO_IOCTL_INBOUND_FLOW_DISABLE:
    case SIO_IOCTL_DSR_ASSERT:
    case SIO_IOCTL_DSR_DEASSERT: return true;
    default: return false;
    }
}

}  // namespace hsu_al_ser
