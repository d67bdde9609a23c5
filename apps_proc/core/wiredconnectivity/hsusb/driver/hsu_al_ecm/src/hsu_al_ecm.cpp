// The network instance's binding to the ECM function driver, its USB
// callbacks and bus-mode listener, the network ports' operations and
// ioctls, the MAC address and the IP stack's registration.
#include <cstdio>
#include <cstring>

#include "err.h"
#include "hsu_al_ecm_i.h"
#include "hsu_al_task.h"
#include "hsu_bus_mode.h"
#include "hsu_conf_sel.h"
#include "hsu_os_abstract.h"
#include "hw_io.h"
#include "jslave.h"

namespace hsu_al_ecm {

// Binds the single network instance to the USB function driver below and to the serial ports and
// the IP stack above. The init callback picks the ECM or vendor-specific form and installs the USB
// callbacks, whose app pointer is the instance itself. Opening the control port starts the data
// path, and the two ports may close in either order, the state stepping from open through half
// open to bound. Enable, disable, suspend and resume decide when waiting packets go out or are
// dropped. The instance is one shared object, and the port operations take the giant lock around
// it.
Layer g;

namespace {

constexpr uint16_t kStdEcmFlags = CDC_INIT_ZERO_COPY | CDC_INIT_STD_ECM | CDC_INIT_UL_NO_HW_DMA;
constexpr uint16_t kRmnetFlags = CDC_INIT_ZERO_COPY | CDC_INIT_SINGLE_IFACE | CDC_INIT_VENDOR_SPECIFIC |
                                 CDC_INIT_NO_FUNC_DESC | CDC_INIT_NO_ALT0 | CDC_INIT_UL_NO_HW_DMA;
// Pins the combined values: three flags give 0x901 and six give 0x81F, with 0x801 common to both.
// A changed flag definition stops the build here.
static_assert(kStdEcmFlags == 0x901 && kRmnetFlags == 0x81F, "network init flags");

// The chip serial number's register (a fuse word), the maker's hardware-
// address prefix and the locally administered prefix of the vendor form.
constexpr uint32_t kChipSerialFuse = 0x000A6134u;
constexpr const char *kMakerPrefix = "0CB2F7";
constexpr uint8_t kLocalPrefix[3] = {0x02, 0x5A, 0x76};

// The network ports: data slots, then control slots.
constexpr uint16_t kPorts[] = {0x307, 0x308, 0x309, 0x30D, 0x30E, 0x311, 0x312, 0x313, 0x316, 0x318, 0x319};
constexpr uint16_t kIpcRouterPort = 0x316;

// Writes the address as 12 hexadecimal digits. The standard form is a 6-digit prefix, 5 serial
// digits and a final 0; the vendor form is 3 prefix bytes followed by six zeros.
void build_mac(Instance &s) {
    char text[24];
    if (s.std_ecm) {
        char serial[16];
        const uint32_t low = in_dword(kChipSerialFuse) & 0xFFFFFu;
        // Shifting the 20 bits up by 12 puts them into the first five of eight printed digits:
        // 0x12345 becomes "12345000", and the cut at position 5 leaves "12345".
        if (low != 0) std::snprintf(serial, sizeof serial, "%08X", static_cast<unsigned>(low << 12));
        else std::snprintf(serial, sizeof serial, "00000");   // no serial string was read
        serial[5] = '\0';
        std::snprintf(text, sizeof text, "%s%s0", kMakerPrefix, serial);
    } else {
        std::snprintf(text, sizeof text, "%02x%02x%02x000000", kLocalPrefix[0], kLocalPrefix[1], kLocalPrefix[2]);
    }
    // The copy below takes a fixed number of bytes including the terminator, so the text must have
    // exactly the expected length.
    if (std::strlen(text) != HSU_AL_ECM_MAC_TEXT - 1) ERR_FATAL(std::strlen(text), 0, 0);
    std::memcpy(s.mac, text, HSU_AL_ECM_MAC_TEXT);
}

// Called from several entry points, since it is not fixed which comes first. The guard matters: a
// second pass would wipe what the driver, the ports or the IP stack have already stored in the
// instance.
void init_table() {
    if (g.table_ready) return;
    Instance &s = g.inst;
    s = Instance{};
    // Stream 0 is a valid stream, so the zeroed fields must be set to the no-stream value.
    s.ctrl_stream = SIO_NO_STREAM;
    s.data_stream = SIO_NO_STREAM;
    hsu_al_task_set_delivery(HSU_AL_TASK_QUEUE_NET_CONTROL, hsu_al_ecm_forward_control_rx_to_app, nullptr);
    hsu_al_task_set_delivery(HSU_AL_TASK_QUEUE_NET_DATA, hsu_al_ecm_forward_rx_to_app, nullptr);
    g.table_ready = true;
}

Instance *by_stream(sio_stream_id stream) {
    Instance &s = g.inst;
    // Closed streams hold this value too, so without the check it would match an instance whose
    // port is not open.
    if (stream == SIO_NO_STREAM) return nullptr;
    if (s.ctrl_stream == stream || s.data_stream == stream) return &s;
    return nullptr;
}

// For calls that make sense only on an open stream; an unknown one is fatal.
Instance &checked(sio_stream_id stream) {
    Instance *s = by_stream(stream);
    if (s == nullptr) ERR_FATAL(stream, 0, 0);
    return *s;
}

// ---- USB callbacks ------------------------------------------------------------------------

void release_parked_cmd(void *arg) {
    Instance &s = *static_cast<Instance *>(arg);
    // Control packets go first. The data check is made here, when the command runs, because the
    // instance may have been disabled or closed since it was queued.
    hsu_al_ecm_transmit_pending_control_pkt(s);
    if (s.enabled && s.state == kOpen) send_parked(s);
}

// The host has configured the function. Repeated calls are ignored, so a parked packet is not
// released twice.
void hsu_al_ecm_enabled_cb(void *app) {
    Instance &s = of(app);
    if (s.enabled) return;
    // Read afresh at each enable; the disable callback then acts on the mode stored here.
    s.keep_mode = uint8_t(hsu_conf_sel_nv_value(HSU_NV_IGNORE_DTR_DROP) != 0);
    ECM_LOG("core_idx %u", 0u);
    s.enabled = 1;
    s.dtr = 0;
    s.bus_mode = HSU_BUS_MODE_RESUMED;
    // The standard form gets no control line requests, as its handler refuses them, so it counts
    // as ready from the start and its reads are switched on at once.
    if (s.std_ecm) {
        s.dtr = 1;
        s.inbound_on = true;
    }
    // These kinds report ready by the enabled flag, which has just changed. The others follow DTR
    // and notify when the host changes it.
    if (s.std_ecm || s.control_only || s.in_only) hsu_al_ecm_notify_link_state(s);
    // In keep mode the parked packets are released by a queued command, once per enable; the
    // disable callback clears the mark again.
    if (s.keep_mode && !s.keep_released) {
        hsu_al_task_queue_command(release_parked_cmd, &s);
        s.keep_released = 1;
    } else if (s.state == kOpen) {
        send_parked(s);
    }
    if (s.inbound_on) setup_read(s);
    // Control messages that waited while the host had not configured the
    // function go out now, whichever kind the instance is.
    if (control_up(s)) queue_pending_control(s);
}

// Ends the host's use of the function. In keep mode only the enabled flag and the release mark
// change: queued packets, DTR and the pending response survive, and the link listener is not told.
void hsu_al_ecm_disabled_cb(void *app) {
    Instance &s = of(app);
    if (s.keep_mode) {
        s.enabled = 0;
        s.keep_released = 0;
        return;
    }
    // Done before the enabled check, so a leftover response is freed even when the instance was
    // not enabled.
    DSM_FREE_PACKET(&s.resp_item);
    s.resp_len = 0;
    s.resend = 0;
    if (!s.enabled) return;
    drop_control_queue(s);
    reset_rx(s, false);
    reset_tx(s);
    stop_tx_timer(s);
    s.enabled = 0;
    s.dtr = 0;
    // Comes after the flags are cleared, so a listener that asks for the state in return already
    // sees the link down.
    hsu_al_ecm_notify_link_state(s);
}

void hsu_al_ecm_bus_mode_cb(uint32_t mode, void *);

// The function driver's context goes away. An instance that is still enabled is fatal unless keep
// mode left it so.
void hsu_al_ecm_uninit_cb(void *app) {
    Instance &s = of(app);
    // Frees the place, so the next init callback starts again at instance number 0.
    g.bound[0] = 0;
    if (s.enabled && !s.keep_mode) ERR_FATAL(s.enabled, 0, 0);
    s.cdc = nullptr;
    // The stack's timers go with it: a stack started again gives the
    // transmit timer afresh at the next open.
    stop_tx_timer(s);
    s.tx_timer = 0;
    // Only a bound instance becomes unbound. With a port still open the state is kept, and a later
    // init callback attaches a new context to it.
    if (s.state == kBound) s.state = kUnbound;
    if (g.bus_listener) {
        hsu_bus_mode_unregister(hsu_al_ecm_bus_mode_cb, nullptr);
        g.bus_listener = false;
    }
}

// Passes the host's filter bitmap to the registered listener. A foreign context gives -22 and the
// vendor form -95; with no listener the request still succeeds.
int hsu_al_ecm_packet_filter_cb(uint16_t bitmap, void *app) {
    if (app != &g.inst) return -22;
    Instance &s = of(app);
    if (!s.std_ecm) return -95;
    if (s.filter_cb != nullptr) s.filter_cb(bitmap, s.filter_cb_data);
    return 0;
}

int hsu_al_ecm_control_line_state_cb(uint16_t value, void *app) {
    Instance &s = of(app);
    if (s.std_ecm) return -95;
    // Only bit 0 counts: a value of 3 sets DTR, a value of 2 clears it. The link listener is
    // called only when that bit changes.
    const uint8_t dtr = uint8_t(value & 1u);
    if (dtr != s.dtr) {
        s.dtr = dtr;
        if (dtr) ECM_LOG("high_dte_ready, ctx_ptr 0x%08X", &s);
        else ECM_LOG("low_dte_ready, ctx_ptr 0x%08X", &s);
        hsu_al_ecm_notify_link_state(s);
    }
    return 0;
}

// Nothing to do on completion; the context is still checked, and a foreign one is fatal.
void notification_done(int, void *app) { (void)of(app); }

int resumed_cb(void *app, cdc_ctx *) {
    (void)of(app);
    return 0;
}

void hsu_al_ecm_bus_mode_cb(uint32_t mode, void *) {
    Instance &s = g.inst;
    // Repeated reports of the same mode are dropped, so a suspend or resume is handled once.
    if (mode == s.bus_mode) return;
    s.bus_mode = mode;
    if (mode == HSU_BUS_MODE_SUSPENDED) {
        // A response the host has not read yet does not outlive the suspend,
        // nor does what waits behind it.
        if (s.resp_item != nullptr || s.resp_len != 0) {
            ECM_LOG("hsu_bus_mode_suspend, context_handle 0x%08X", &s);
            DSM_FREE_PACKET(&s.resp_item);
            s.resp_len = 0;
            s.resend = 0;
            drop_control_queue(s);
            ++s.stats.resp_dropped_suspend;
        }
        return;
    }
    // A resume matters only to an enabled instance. Reads and held-back sends restart only when
    // the data path is open, while control messages have their own condition.
    if (mode != HSU_BUS_MODE_RESUMED || !s.enabled) return;
    if (s.state == kOpen) {
        setup_read(s);
        send_suspended(s);
    }
    if (control_up(s)) queue_pending_control(s);
}

}  // namespace

Instance &of(void *app) {
    // There is one instance, so another pointer means mixed-up callbacks, and that is fatal.
    if (app != &g.inst) ERR_FATAL(0, 0, 0);
    return g.inst;
}

// The callbacks carry no state; the listener has to ask for it. The ioctls set one of the two and
// clear the other, so a listener is called once per change.
void hsu_al_ecm_notify_link_state(Instance &s) {
    if (s.link_cb != nullptr) s.link_cb();
    if (s.link_cb_ext != nullptr) s.link_cb_ext(s.link_cb_data);
}

}  // namespace hsu_al_ecm

using namespace hsu_al_ecm;

extern "C" {

// Fills in the init information for one function of the composition. The first call binds the
// instance; while it stays bound, later calls describe further functions that get no app pointer
// and no callbacks.
int hsu_al_ecm_cdc_init_cb(cdc_ctx *ctx, cdc_init_info *info, cdc_app_callbacks *cb, void **app) {
    if (ctx == nullptr || info == nullptr || cb == nullptr || app == nullptr) ERR_FATAL(0, 0, 0);
    if (cdc_get_core(ctx) != core_get_by_index(0)) ERR_FATAL(0, 0, 0);
    init_table();
    Instance &s = g.inst;
    const bool std_ecm = hsu_conf_sel_is_std_ecm_comp() != 0;
    // Functions are created in the composition's order: their network
    // instance numbers count from the first, which the layer serves.
    const uint8_t index = g.bound[0] == 0 ? 0 : g.next_index;
    g.next_index = uint8_t(index + 1);
    const bool control_only = hsu_conf_sel_is_netb_or_ipcr(index) != 0;
    const bool in_only = hsu_conf_sel_is_dpl(index) != 0;
    const uint16_t rmnet_flags =
        uint16_t(kRmnetFlags | (control_only ? CDC_INIT_CONTROL_ONLY : 0) | (in_only ? CDC_INIT_BULK_IN_ONLY : 0));
    const uint32_t item = hsu_conf_sel_nv_value(HSU_NV_ECM_RX_DSM_ITEM_SIZE);
    // Raised to the minimum item size if the setting is smaller, then capped to what 16 bits can
    // hold.
    const uint32_t max_segment = item >= kMinItemSize ? item : kMinItemSize;
    *info = cdc_init_info{};
    info->max_segment = uint16_t(max_segment > 0xFFFFu ? 0xFFFFu : max_segment);
    info->force_zlp = 1;
    info->if_num = 0xFF;
    info->mc_filters = 1;
    if (g.bound[0] != 0) {
        // The composition's further network functions enumerate in their
        // vendor-specific form and carry no data: the layer serves one.
        ECM_LOG("extra_instance, ctx 0x%08X", ctx);
        info->flags = rmnet_flags;
        info->subclass = info->protocol = 0xFF;
        *app = nullptr;
        return 0;
    }
    if (std_ecm) {
        info->flags = kStdEcmFlags;
        info->subclass = 6;
        info->protocol = 0;
    } else {
        info->flags = rmnet_flags;
        info->subclass = info->protocol = 0xFF;
    }
    s.cdc = ctx;
    s.std_ecm = std_ecm;
    // The standard form takes precedence: the two restricted kinds count only for the vendor form.
    s.control_only = !std_ecm && control_only;
    s.in_only = !std_ecm && in_only;
    // An instance whose ports stayed open across a stop keeps its state.
    if (s.state == kUnbound) s.state = kBound;
    g.bound[0] = 1;
    // Must run after the form is set, which decides the address format, and before the text is
    // handed over below.
    build_mac(s);
    info->mac_text = s.mac;
    cb->enabled = hsu_al_ecm_enabled_cb;
    cb->disabled = hsu_al_ecm_disabled_cb;
    cb->uninit = hsu_al_ecm_uninit_cb;
    cb->encap_command = hsu_al_ecm_encap_command_cb;
    cb->encap_response_complete = hsu_al_ecm_encap_resp_comp_cb;
    cb->read_multi_complete = read_multi_complete;
    cb->write_multi_complete = write_multi_complete;
    cb->resumed = resumed_cb;
    cb->ecm.set_packet_filter = hsu_al_ecm_packet_filter_cb;
    cb->ecm.set_control_line_state = hsu_al_ecm_control_line_state_cb;
    cb->ecm.network_connection_done = notification_done;
    cb->ecm.speed_change_done = notification_done;
    *app = &s;
    // The listener is shared and removed in the uninit callback, so it is registered only when it
    // is not there yet.
    if (!g.bus_listener) {
        if (hsu_bus_mode_register(hsu_al_ecm_bus_mode_cb, nullptr) == 0) ERR_FATAL(0, 0, 0);
        g.bus_listener = true;
    }
    // The standard form is held back from enumeration until the control port opens, where the
    // matching allow call is made.
    if (std_ecm) core_disallow_enumeration(0);
    return 0;
}

int32_t hsu_al_ecm_open(sio_open_record *r) {
    // The data path itself opens with the control port.
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    init_table();
    // Only the stream is noted, so that ioctls and the close can find the instance by it.
    if (r != nullptr) g.inst.data_stream = r->stream_id;
    return 0;
}

void hsu_al_ecm_close_data(sio_stream_id stream, sio_port_id, sio_done_cb done) {
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    Instance &s = g.inst;
    s.data_stream = SIO_NO_STREAM;
    (void)stream;
    // The control port was closed first, so this is the last one and the instance is free again.
    if (s.state == kHalfOpen && s.ctrl_stream == SIO_NO_STREAM) {
        s.state = kBound;
        s.port_id = 0;
    } else if (s.state == kOpen) {
        // The control port is still open; its close will take the state from half open to bound.
        s.state = kHalfOpen;
    } else if (s.state == kHalfOpen || s.state == kBound) {
        // The data side never opened (the multiplexer refused its channel):
        // its port closes, before or after the control port, with nothing
        // to undo.
        ECM_LOG("data_side_not_open, state %u", s.state);
    } else {
        ERR_FATAL(s.state, 0, 0);
    }
    if (done != nullptr) done();
}

int32_t hsu_al_ecm_control_open(sio_open_record *r) {
    // Checked before the lock and the table: without a core there is nothing to open, and the
    // caller gets a code instead of a fatal error.
    if (core_get_by_index(0) == nullptr) return HSU_AL_ECM_OPEN_NOT_STARTED;
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    init_table();
    // A receive queue or a receive callback will do, but the transmit queue is required. Rates
    // must follow the port, and flow control and tail characters must be off.
    if (r == nullptr || r->stream_id < 0 || r->stream_id >= SIO_STREAM_COUNT || r->tx_queue == nullptr ||
        (r->rx_queue == nullptr && r->rx_cb == nullptr) || r->stream_mode != HSU_AL_ECM_STREAM_MODE ||
        r->rx_bitrate != SIO_RATE_FROM_PORT || r->tx_bitrate != SIO_RATE_FROM_PORT || r->tx_flow != 0 ||
        r->rx_flow != 0 || r->tail_char_used != 0 || r->tail_char != 0) {
        ECM_LOG("bad_open_record");
        return HSU_AL_ECM_OPEN_BAD_RECORD;
    }
    Instance &s = g.inst;
    // Free means bound, or half open on the same port, as when only the other side is still open.
    // A different port is turned away until the instance is back in the bound state.
    const bool free_instance =
        s.cdc != nullptr && ((s.state == kHalfOpen && s.port_id == r->port_id) || s.state == kBound);
    if (!free_instance) return HSU_AL_ECM_OPEN_NO_INSTANCE;
    // A half-open instance may be taken only if its control side is closed; a second control
    // stream would overwrite the first.
    if (s.ctrl_stream != SIO_NO_STREAM) ERR_FATAL(s.ctrl_stream, 0, 0);
    s.ctrl_stream = r->stream_id;
    s.port_id = r->port_id;
    s.ctrl_rx_queue = r->rx_queue;
    s.ctrl_tx_queue = r->tx_queue;
    s.ctrl_rx_cb = r->rx_cb;
    if (s.state == kBound) s.state = kHalfOpen;
    hsu_al_ecm_open_data(s);
    if (s.std_ecm) core_allow_enumeration(0);
    return HSU_AL_ECM_OPEN_OK;
}

// Drops what is queued in both directions, ends the data channel and steps the state down by one.
// The done callback runs at the end, still under the giant lock.
void hsu_al_ecm_control_close(sio_stream_id stream, sio_port_id, sio_done_cb done) {
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    Instance &s = checked(stream);
    // Cleared after the lookup above, which needs it; from here on this stream no longer finds the
    // instance.
    s.ctrl_stream = SIO_NO_STREAM;
    drop_control_queue(s);
    if (s.ctrl_rx_queue != nullptr) dsm_empty_queue(s.ctrl_rx_queue, DSM_FILE, __LINE__);
    s.ctrl_rx_queue = nullptr;
    s.ctrl_tx_queue = nullptr;
    s.ctrl_rx_cb = nullptr;
    DSM_FREE_PACKET(&s.resp_item);
    s.resp_len = 0;
    s.resend = 0;
    reset_rx(s, true);
    reset_tx(s);
    stop_tx_timer(s);
    // The handle and the functions that belong to it are cleared together, so nothing is left
    // pointing into a closed channel.
    if (s.dmux_handle != nullptr) {
        bam_dmux_close(s.dmux_handle);
        s.dmux_handle = nullptr;
        s.dmux_write = nullptr;
        s.dmux_rx_done = nullptr;
        s.dmux_ready = false;
    }
    // The data side stays half open on its port until it closes too (no
    // pipe here is hardware-accelerated).
    if (s.state == kHalfOpen) {
        s.state = kBound;
        s.port_id = 0;
    } else if (s.state == kOpen) {
        s.state = kHalfOpen;
    }
    if (done != nullptr) done();
}

// Serves both the data and the control stream, as either leads to the same instance. The instance
// must be at least half open.
void hsu_al_ecm_ioctl(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
    hsu_os_assert_not_in_isr();
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    Instance &s = checked(stream);
    if (s.state != kHalfOpen && s.state != kOpen) ERR_FATAL(s.state, cmd, 0);
    switch (cmd) {
    case SIO_IOCTL_ENABLE_DTR_EVENT:
        s.link_cb = p->event_cb;
        s.link_cb_ext = nullptr;
        // Called straight after registering, so the new listener can pick up the present state
        // instead of waiting for a change.
        hsu_al_ecm_notify_link_state(s);
        break;
    case SIO_IOCTL_ENABLE_DTR_EVENT_EXT:
        s.link_cb = nullptr;
        s.link_cb_ext = p->event_data.cb;
        s.link_cb_data = p->event_data.data;
        hsu_al_ecm_notify_link_state(s);
        break;
    case SIO_IOCTL_DISABLE_DTR_EVENT:
    case SIO_IOCTL_DISABLE_DTR_EVENT_EXT:
        s.link_cb = nullptr;
        s.link_cb_ext = nullptr;
        s.link_cb_data = nullptr;
        break;
    case SIO_IOCTL_INBOUND_FLOW_ENABLE:
        // The request is ignored for this one port, which leaves its inbound flow as it was.
        if (port != kIpcRouterPort) enable_inbound_flow(s);
        break;
    case SIO_IOCTL_INBOUND_FLOW_DISABLE: break;
    // Kinds without DTR handling answer with the enabled flag, the rest with the last DTR the host
    // sent.
    case SIO_IOCTL_DTE_READY_ASSERTED:
        *p->on_flag = (s.std_ecm || s.control_only || s.in_only) ? s.enabled != 0 : s.dtr != 0;
        break;
    case SIO_IOCTL_SET_FLOW_CTL:
        // Only "no flow control" in both directions is accepted.
        if (p->flow_ctl.tx_flow != 0 || p->flow_ctl.rx_flow != 0) ERR_FATAL(p->flow_ctl.tx_flow, p->flow_ctl.rx_flow, 0);
        break;
    case 15: {
        // Writes two bytes, so the caller's buffer must hold at least that many.
        auto *flow = static_cast<uint8_t *>(p->driver);
        flow[0] = flow[1] = 0;
        break;
    }
    case HSU_AL_ECM_IOCTL_NETWORK_CONNECTION:
        if (s.std_ecm) ecm_notify_network_connection(s.cdc, *static_cast<const uint8_t *>(p->driver));
        break;
    case HSU_AL_ECM_IOCTL_SPEED:
        if (s.std_ecm) {
            s.speed = *static_cast<const hsu_al_ecm_speed *>(p->driver);
            (void)ecm_notify_speed_change(s.cdc, s.speed.upstream, s.speed.downstream);
        }
        break;
    case HSU_AL_ECM_IOCTL_PACKET_FILTER_CB: {
        const auto *reg = static_cast<const hsu_al_ecm_filter_reg *>(p->driver);
        s.filter_cb = reg->cb;
        s.filter_cb_data = reg->data;
        break;
    }
    case HSU_AL_ECM_IOCTL_GET_MAC:
        // In the vendor form the buffer is left untouched and no error is reported.
        if (s.std_ecm) {
            std::memcpy(p->driver, s.mac, HSU_AL_ECM_MAC_TEXT);
            ++s.mac_reads;
        }
        break;
    case HSU_AL_ECM_IOCTL_IS_STD_ECM: *static_cast<uint8_t *>(p->driver) = s.std_ecm ? 1 : 0; break;
    case HSU_AL_ECM_IOCTL_GET_INFO: {
        auto *info = static_cast<hsu_al_ecm_info *>(p->driver);
        info->kind = 5;
        info->value = 8;
        break;
    }
    default: break;
    }
}

// Takes over the chain. The lookup that returns null is used here, so that the chain can be freed
// before the fatal error for an unknown stream.
void hsu_al_ecm_control_transmit(sio_stream_id stream, sio_port_id, dsm_item *chain) {
    hsu_os_assert_not_in_isr();
    if (chain == nullptr) ERR_FATAL(stream, 0, 0);
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    Instance *s = by_stream(stream);
    if (s == nullptr || s->cdc == nullptr) {
        DSM_FREE_PACKET(&chain);
        ERR_FATAL(stream, 0, 0);
    }
    control_transmit(*s, chain);
}

uint32_t hsu_al_ecm_register_ports(sio_register_port_fn register_port) {
    // Static, because the registrations carry its address. Sending on the data stream through
    // these operations just frees the packet, as IP traffic uses the functions given out at the
    // stack's registration.
    static const sio_driver_ops kOps = {hsu_al_ecm_open,
                                        hsu_al_ecm_close_data,
                                        hsu_al_ecm_ioctl,
                                        [](sio_stream_id, sio_port_id, dsm_item *chain) { DSM_FREE_PACKET(&chain); },
                                        [](sio_stream_id, sio_port_id, sio_done_cb) { ERR_FATAL(0, 0, 0); },
                                        nullptr,
                                        hsu_al_ecm_control_open,
                                        hsu_al_ecm_control_close,
                                        hsu_al_ecm_ioctl,
                                        hsu_al_ecm_control_transmit,
                                        0};
    for (uint16_t port : kPorts) {
        const sio_port_registration reg = {0, port, 0, 1, 0, &kOps};
        // Stops at the first refusal and returns 0; ports registered before it stay registered.
        if (register_port(&reg) == 0) return 0;
    }
    return 1;
}

int hsu_al_ecm_usb_iVovar_cb_reg(hsu_al_ecm_ip_rx_fn rx, hsu_al_ecm_return_buffer_fn *return_buffer,
                                 hsu_al_ecm_transmit_fn *transmit, hsu_al_ecm_ip_tx_free_fn tx_free) {
    if (rx == nullptr || return_buffer == nullptr || transmit == nullptr || tx_free == nullptr) ERR_FATAL(0, 0, 0);
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    // Has to come before the pointers are stored, since a first pass through it later would clear
    // them again.
    init_table();
    g.inst.ip_rx = rx;
    g.inst.ip_tx_free = tx_free;
    *return_buffer = ip_return_buffer;
    *transmit = ip_transmit;
    return 1;
}

int hsu_al_ecm_is_instance0_open(void) { return g.table_ready && g.inst.state == kOpen ? 1 : 0; }

int hsu_al_ecm_ip_link_up(void) {
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    // Up only for the standard form with its data path open; the vendor form gives 0 even when
    // open.
    return g.table_ready && g.inst.std_ecm && g.inst.state == kOpen ? 1 : 0;
}

int hsu_al_ecm_response_in_flight(void) {
    return g.table_ready && (g.inst.resp_len != 0 || g.inst.resp_item != nullptr) ? 1 : 0;
}

// Gives 0 or 1: the composition's further network functions are not counted.
uint32_t hsu_al_ecm_instance_count(void) { return g.bound[0]; }

int hsu_al_ecm_is_network_app(void *app) { return app != nullptr && app == &g.inst ? 1 : 0; }

cdc_ctx *hsu_al_ecm_first_cdc(void) { return g.table_ready ? g.inst.cdc : nullptr; }

int hsu_al_ecm_is_ul_accel_enabled(void) { return 0; }

int hsu_al_ecm_is_dl_accel_enabled(void) { return 0; }

void hsu_al_ecm_get_stats(hsu_al_ecm_stats *out) {
    HsuGiantGuard lock(__FILE_NAME__, __LINE__);
    *out = g.inst.stats;
}

uint8_t hsu_al_ecm_state(void) { return g.table_ready ? g.inst.state : 0; }

}  // extern "C"
