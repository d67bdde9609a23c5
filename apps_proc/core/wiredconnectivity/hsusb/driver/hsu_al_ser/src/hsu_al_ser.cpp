// Port dispatch of the USB serial adaptation layer: the instance slots, the
// function drivers' init hooks, the serial driver's operations on a port
// and the registration of the major-2 ports with the serial I/O layer.
#include "hsu_al_ser.h"

#include <initializer_list>

#include "err.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_al_ecm.h"
#include "hsu_al_ser_i.h"
#include "hsu_conf_sel.h"
#include "hsu_os_abstract.h"
#include "jslave.h"

namespace hsu_al_ser {
namespace {

// Joins the function drivers and the serial I/O layer in one table of instances. The init hooks
// bind a function's context to a slot; an open finds the slot through the port's row, hands it to
// the ACM or OBEX code and records the port, so that later calls find the instance by port number.
// Port operations run under the giant lock. A slot that was opened becomes free again when
// on_closed runs, which may be well after the close call.
constexpr uint32_t kCloseWaitMs = 100;
// Ten waits of 100 ms give a close without a callback about one second before it becomes fatal.
constexpr uint32_t kCloseWaits = 10;
constexpr uint8_t kNoSlot = 0xFF;

// Large uses the common large-item pool. Ext needs the opener's own pool in open_param and fails
// without it. ExtOptional takes that pool when given and the common one otherwise.
enum class Pool : uint8_t { Large, Ext, ExtOptional };

struct PortRow {
    uint16_t port;
    uint8_t code;
    uint8_t acm_slot;        // kNoSlot: an OBEX port
    Pool pool;
    uint8_t max_inflight;
    bool keep_tx;
    bool multi_buffer;
    const char *name;
};

constexpr PortRow kPorts[] = {
    {0x201, HSU_FUNC_MODEM, 0, Pool::Large, 5, true, false, "MDM"},
    {0x21B, HSU_FUNC_MODEM2, 1, Pool::Large, 5, true, false, "MDM2"},
    {0x202, HSU_FUNC_DIAG, kNoSlot, Pool::Ext, 5, true, false, "DIAG"},
    {0x203, HSU_FUNC_NMEA, kNoSlot, Pool::Large, 5, true, false, "NMEA"},
    {0x204, HSU_FUNC_SER3, kNoSlot, Pool::Large, 5, false, false, "SER3"},
    {0x20F, HSU_FUNC_SER4, kNoSlot, Pool::Ext, 1, true, true, "SER4"},
    {0x214, HSU_FUNC_TRACE, kNoSlot, Pool::Ext, 1, false, true, "ZVDSS"},
    {0x217, HSU_FUNC_DCI, kNoSlot, Pool::ExtOptional, 5, true, false, "DCI"},
    {0x21C, HSU_FUNC_SER5, kNoSlot, Pool::Large, 5, true, false, "SER5"},
    {0x21D, HSU_FUNC_SER6, kNoSlot, Pool::Large, 5, true, false, "SER6"},
};

// The created counts give the next slot an init hook hands out; the live counts tell how many of
// those are not yet torn down. The open table has one entry per instance and maps a port to it, a
// null instance marking a free entry.
struct State {
    Inst acm[kAcmInstances];
    Inst obex[kObexInstances];
    uint8_t acm_created, acm_live;
    uint8_t obex_created, obex_live;
    struct {
        uint16_t port;
        Inst *inst;
    } open[kAcmInstances + kObexInstances];
    bool slots_ready;
};
State g;

// Runs once, from whichever comes first of an init hook, an open or an accessor, so no order
// between them is needed. Without it stream would not read as "no stream" before the first open.
void prepare_slots() {
    if (g.slots_ready) return;
    for (uint32_t i = 0; i < kAcmInstances; ++i) {
        g.acm[i].acm = true;
        g.acm[i].slot = uint8_t(i);
        g.acm[i].stream = SIO_NO_STREAM;
    }
    for (uint32_t i = 0; i < kObexInstances; ++i) {
        g.obex[i].slot = uint8_t(i);
        g.obex[i].stream = SIO_NO_STREAM;
    }
    g.slots_ready = true;
}

const PortRow *row_of(uint16_t port) {
    for (const PortRow &r : kPorts)
        if (r.port == port) return &r;
    return nullptr;
}

Inst *instance_of_port(uint16_t port) {
    for (auto &o : g.open)
        if (o.inst != nullptr && o.port == port) return o.inst;
    return nullptr;
}

// The table has as many entries as there are instances and in_use bars a second open of one, so a
// full table means broken bookkeeping and is fatal.
void remember(uint16_t port, Inst *s) {
    for (auto &o : g.open)
        if (o.inst == nullptr) {
            o.port = port;
            o.inst = s;
            return;
        }
    ERR_FATAL(port, 0, 0);
}

void forget(Inst *s) {
    for (auto &o : g.open)
        if (o.inst == s) o = {0, nullptr};
}

}  // namespace

Inst &acm_instance(uint32_t slot) {
    prepare_slots();
    return g.acm[slot];
}

Inst &obex_instance(uint32_t slot) {
    prepare_slots();
    return g.obex[slot];
}

// The port is forgotten and the slot freed before the callback runs, so the callback finds the
// close complete. It is copied and cleared first, so that it is called once for each close.
void on_closed(Inst &s) {
    forget(&s);
    s.in_use = false;
    const sio_done_cb cb = s.close_cb;
    s.close_cb = nullptr;
    SER_LOG("al_ser_on_close, success");
    if (cb != nullptr) cb();
}

void instance_gone(Inst &s) {
    // Its timers are the stack's: stopped here, and made again by the port
    // of a later start (whose stack may have a new timer table).
    for (hsu_timer_handle *h : {&s.retry_timer, &s.flush_timer, &s.dun_timer, &s.a.escape.timer}) {
        if (*h != 0) hsu_timer_cancel(*h);
        *h = 0;
    }
    uint8_t &live = s.acm ? g.acm_live : g.obex_live;
    // Slots are not reused singly: with two created and two live, the first teardown leaves
    // created at 2, and the second sets it to 0 so that the next start numbers from slot 0 again.
    // The test for zero keeps the count from wrapping.
    if (live != 0 && --live == 0) (s.acm ? g.acm_created : g.obex_created) = 0;
}

}  // namespace hsu_al_ser

using namespace hsu_al_ser;

extern "C" {

int hsu_al_ser_acm_init(cdc_ctx *ctx, cdc_init_info *info, cdc_app_callbacks *callbacks, void **app) {
    if (ctx == nullptr || info == nullptr || callbacks == nullptr || app == nullptr) return HSU_OS_EINVAL;
    prepare_slots();
    if (g.acm_created >= kAcmInstances) return HSU_OS_EINVAL;
    // Slots follow the order of the calls: the first ACM function gets slot 0, which port 0x201
    // opens, and the second gets slot 1, which port 0x21B opens.
    Inst &s = g.acm[g.acm_created++];
    ++g.acm_live;
    s.ctx = ctx;
    s.enabled = 0;
    acm_fill(s, info, callbacks);
    *app = &s;
    return 0;
}

int hsu_al_ser_obex_init(cdc_ctx *ctx, cdc_init_info *info, cdc_app_callbacks *callbacks, void **app) {
    if (ctx == nullptr || info == nullptr || callbacks == nullptr || app == nullptr) return HSU_OS_EINVAL;
    prepare_slots();
    if (g.obex_created >= kObexInstances) return HSU_OS_EINVAL;
    const uint8_t index = g.obex_created++;
    ++g.obex_live;
    Inst &s = g.obex[index];
    s.ctx = ctx;
    s.enabled = 0;
    // The creation index is also used as the configuration's instance number, which is how an open
    // finds the same slot again. It is looked up here because the trace function is filled in
    // differently.
    const bool trace = hsu_conf_sel_func_code_of_instance(index, HSU_FUNC_FIRST_SERIAL) == HSU_FUNC_TRACE;
    obex_fill(s, info, callbacks, trace);
    *app = &s;
    return 0;
}

int32_t hsu_al_ser_open(sio_open_record *record) {
    // The stack has started once its core exists.
    if (core_get_by_index(0) == nullptr) {
        SER_LOG("usb_not_init, open_ptr 0x%8X", err_ptr_word(record));
        return HSU_AL_SER_OPEN_NOT_STARTED;
    }
    if (record == nullptr) return HSU_AL_SER_OPEN_FAILED;
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    prepare_slots();
    const PortRow *row = row_of(record->port_id);
    if (row == nullptr) {
        SER_LOG("unknown, port_id 0x%8X", record->port_id);
        return HSU_AL_SER_OPEN_FAILED;
    }
    Inst *s = nullptr;
    if (row->acm_slot != kNoSlot) {
        s = &g.acm[row->acm_slot];
        if (s->in_use) {
            if (row->acm_slot == 0) SER_LOG("acm_slot_empty");
            else SER_LOG("csvt_slot_empty");
            return HSU_AL_SER_OPEN_NO_SLOT;
        }
    } else {
        const uint8_t index = hsu_conf_sel_get_instance(row->code);
        SER_LOG("slot_index_for_%s, obex_slot_id %u", row->name, index);
        if (index == HSU_INSTANCE_NONE) {
            SER_LOG("port_id_not_present_in_comp, port_id %u", record->port_id);
            return HSU_AL_SER_OPEN_FAILED;
        }
        // A configured instance without a slot would index past the table, so this is fatal and
        // not just a failed open.
        if (index >= kObexInstances) ERR_FATAL(record->port_id, index, 0);
        s = &g.obex[index];
        if (s->in_use) {
            SER_LOG("%s_slot_alloc_fail", row->name);
            return HSU_AL_SER_OPEN_FAILED;
        }
    }
    // The common pool stands unless the row demands the opener's pool or permits it. An ACM port
    // takes the opener's pool only in the stream mode kStreamModeDiagPool.
    dsm_pool *pool = &dsm_large_item_pool;
    auto *ext = static_cast<const hsu_al_ser_open_ext *>(record->open_param);
    if (row->pool == Pool::Ext) {
        if (ext == nullptr) {
            SER_LOG("%s_open_param_null", row->name);
            return HSU_AL_SER_OPEN_FAILED;
        }
        if (ext->pool == nullptr) {
            SER_LOG("%s_dsm_null", row->name);
            return HSU_AL_SER_OPEN_FAILED;
        }
        pool = ext->pool;
    } else if (ext != nullptr && ext->pool != nullptr &&
               (row->pool == Pool::ExtOptional || (row->acm_slot != kNoSlot && record->stream_mode == kStreamModeDiagPool))) {
        pool = ext->pool;
    }
    // Claimed before the layer's open, because a raw-mode ACM open may sleep with the giant lock
    // released; another open of the port then finds the slot taken. A failure below gives the
    // claim back.
    s->in_use = true;
    s->keep_tx = row->keep_tx ? 1 : 0;
    s->multi_buffer = row->multi_buffer ? 1 : 0;
    s->drop_tx_suspended = 0;
    const OpenParams p{record, pool, row->max_inflight};
    const bool ok = row->acm_slot != kNoSlot ? acm_open(*s, p) : obex_open(*s, p);
    if (!ok) {
        SER_LOG("%s_open_fail", row->name);
        s->in_use = false;
        s->stream = SIO_NO_STREAM;
        return HSU_AL_SER_OPEN_FAILED;
    }
    // Entered only after success, so ioctl, transmit and flush treat a port whose open failed as
    // not open.
    remember(record->port_id, s);
    SER_LOG("hsu_al_ser_open, success");
    return HSU_AL_SER_OPEN_OK;
}

// With a callback the close returns at once, lets queued data flush first and reports through
// on_closed. Without one it aborts the writes and blocks until the instance is closed. A port that
// is not open, or is open under another stream, counts as closed already and the callback is
// called immediately.
void hsu_al_ser_close(sio_stream_id stream, sio_port_id port, sio_done_cb done) {
    hsu_os_assert_not_in_isr();
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    Inst *s = instance_of_port(port);
    if (s == nullptr || s->stream != stream) {
        if (done != nullptr) done();
        return;
    }
    if (done != nullptr) {
        s->close_cb = done;
        s->close_after_flush = true;
        SER_LOG("hsu_al_ser_close, flush_start");
        // The stored flush callback is passed in again so that the close does not replace it with
        // another.
        if (s->acm) acm_flush(*s, s->flush_cb);
        else base_flush(*s, s->flush_cb);
        return;
    }
    SER_LOG("hsu_al_ser_close, no_cb_wait_start");
    if (s->acm) acm_close(*s, true);
    else obex_close(*s, true);
    // The giant lock is released during each sleep, as the work that ends in on_closed and clears
    // in_use could not take it otherwise.
    for (uint32_t i = 0; s->in_use && i < kCloseWaits; ++i) hsu_os_giant_release_and_sleep(kCloseWaitMs);
    if (s->in_use) ERR_FATAL(port, s->aborts, 0);
    SER_LOG("hsu_al_ser_close, no_cb_wait_finish");
}

// Flow control and baud rate are handled here alike for both kinds of port; the baud rate requests
// are accepted without effect. The rest goes to the kind's own handler, and a command it does not
// know is fatal on an ACM port but only logged on an OBEX one.
void hsu_al_ser_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
    hsu_os_assert_not_in_isr();
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    Inst *s = instance_of_port(port);
    if (s == nullptr) {
        SER_LOG("hsu_al_ser_ioctl, port_not_open, port 0x%8X", port);
        return;
    }
    switch (cmd) {
    case SIO_IOCTL_SET_FLOW_CTL:
        if (param != nullptr) {
            s->flow[0] = param->flow_ctl.tx_flow;
            s->flow[1] = param->flow_ctl.rx_flow;
        }
        return;
    case HSU_AL_SER_IOCTL_GET_FLOW:
        if (param != nullptr && param->driver != nullptr) {
            auto *out = static_cast<uint8_t *>(param->driver);
            out[0] = s->flow[0];
            out[1] = s->flow[1];
        }
        return;
    case SIO_IOCTL_CHANGE_BAUD_RATE:
    case SIO_IOCTL_CHANGE_BAUD_NOW: return;
    default: break;
    }
    const bool done = s->acm ? acm_ioctl(*s, cmd, param) : obex_ioctl(*s, cmd, param);
    if (done) return;
    SER_LOG("hsu_al_ser_ioctl, ioctl_not_supported, cmd 0x%8X", cmd);
    if (s->acm) ERR_FATAL(port, cmd, 0);
}

// Takes over the chain: it is freed here when the port is not open, so the caller must not touch
// it afterwards. A null chain is fatal.
void hsu_al_ser_transmit(sio_stream_id, sio_port_id port, dsm_item *chain) {
    if (chain == nullptr) ERR_FATAL(port, 0, 0);
    hsu_os_assert_not_in_isr();
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    Inst *s = instance_of_port(port);
    if (s == nullptr) {
        DSM_FREE_PACKET(&chain);
        return;
    }
    if (s->acm) acm_transmit(*s, chain);
    else obex_transmit(*s, chain);
}

void hsu_al_ser_flush_tx(sio_stream_id, sio_port_id port, sio_done_cb done) {
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    Inst *s = instance_of_port(port);
    if (s == nullptr) {
        // With nothing open there is nothing to wait for, so the caller is told at once.
        if (done != nullptr) done();
        return;
    }
    if (s->acm) acm_flush(*s, done);
    else base_flush(*s, done);
}

uint32_t sio_usb_register_ports(sio_register_port_fn register_port) {
    static const sio_driver_ops kOps = {hsu_al_ser_open, hsu_al_ser_close, hsu_al_ser_ioctl, hsu_al_ser_transmit,
                                        hsu_al_ser_flush_tx, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    static constexpr struct {
        uint16_t port;
        uint8_t absent, enabled;
    } kRegistered[] = {
        {0x201, 0, 1}, {0x202, 0, 1}, {0x205, 1, 0}, {0x203, 0, 1}, {0x204, 0, 1}, {0x20F, 0, 1}, {0x21C, 0, 1},
        {0x21D, 0, 1}, {0x214, 0, 1}, {0x210, 0, 1}, {0x215, 0, 1}, {0x217, 0, 1}, {0x206, 0, 0}, {0x21B, 0, 1},
    };
    hsu_al_dsm_utils_set_restart(HSU_AL_DSM_RESTART_SERIAL, restart_reads);
    // The first refused registration ends the loop and returns 0; ports registered before it are
    // not withdrawn. The network ports come last and decide the final result.
    for (const auto &r : kRegistered) {
        const sio_port_registration reg = {0, r.port, r.absent, r.enabled, 0, &kOps};
        if (register_port(&reg) == 0) return 0;
    }
    return hsu_al_ecm_register_ports(register_port);
}

}  // extern "C"
