// The trace control layer: start-up, the trace clock, devices, sinks, the
// USB trace port and the control operations.
#include "zvdss_control.h"

#include <cstring>

#include "chipinfo.h"
#include "dal.h"
#include "dsm_queue.h"
#include "err.h"
#include "hw_io.h"
#include "hwio.h"
#include "npa.h"
#include "sio.h"
#include "sydb.h"
#include "tlmm.h"
#include "timetick.h"
#include "tmc.h"
#include "tracer.h"
#include "zvdss_drivers.h"
#include "zvdss_internal.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace zvdss_ctl {

// State shared by start-up, the port callbacks and the control operations. zvdss() finds the error
// port and, once debug access is confirmed, moves clock_state from 0 to 1. zvdss_control() then
// sets the defaults, initialises the mutex and sets ready. From there an operation builds an Op,
// which takes the mutex, turns the trace clock on and attaches missing devices before a driver is
// called. Device handles stay here once attached. clock_state 1 means trace can be turned on, and
// 2 means zvdss_trace_on has voted for the clock.
Control g;

namespace {

// In bytes, like etr_size, which start_mode compares it with: a buffered USB start cuts the block
// to half the ETR buffer when it is larger.
constexpr uint32_t kUsbBlockInitial = 1024000;
// In the unit of g.bandwidth. zvdss_usb_bandwidth_set_locked multiplies its argument by 1000, so
// this default equals an argument of 1000.
constexpr uint32_t kBandwidthInitial = 1000000;
// The trace packet pool behind the buffered USB sink: item size × count.
constexpr uint32_t kTracePoolBytes = 2048 * 16;

struct PinRow {
    uint32_t gpio, function, direction;   // direction 1: out
};
// The row number is the argument of zvdss_gpio_config, so the order of the rows is part of the
// interface. A pin may have two rows with different functions, as 62 has in rows 0 and 1. The
// bound of 12 is repeated in that function.
constexpr PinRow kPins[12] = {{62, 1, 1}, {62, 2, 0}, {8, 6, 1},  {9, 6, 0},  {52, 2, 1}, {53, 2, 0},
                              {63, 1, 0}, {63, 2, 1}, {67, 1, 1}, {70, 1, 0}, {92, 3, 1}, {93, 3, 0}};

// Fails with -1 while there is no clock client, which zvdss_control creates. Once the request is
// issued it counts as a success, as no outcome is read back.
int vote_clock(uint32_t on) {
    if (g.clock == nullptr) return -1;
    npa_issue_scalar_request(g.clock, on);
    return 0;
}

// ---- USB trace port ---------------------------------------------------------------

void usb_closed() { g.usb_open = false; }

// Declared ahead because the port code below starts and stops the sink, while start_mode further
// down opens the port.
void start_sink();
void stop_sink();

// The time-tick device that takes the buffered sink's bandwidth vote.
bool timetick_device() {
    // Attaches on first use and keeps the handle. A failed attach is tried again on the next call,
    // and the callers just go without the vote.
    return g.timetick != nullptr ||
           dal_device_attach_ex(nullptr, TIMETICK_DEVICE_ID, DAL_INTERFACE_VERSION_1_0, &g.timetick) == DAL_SUCCESS;
}

// Called by SIO when DTR changes on the trace port. A host raising DTR starts the sink and
// dropping it stops the sink, so USB trace runs only while someone listens. The mutex keeps this
// apart from a control operation that is changing the sink.
void dtr_changed() {
    zvrt::MutexGuard guard(&g.mutex);
    // The port may have been closed between the event and the moment the mutex was obtained.
    if (!g.usb_open) return;
    bool dtr = false;
    // SIO writes the line state through on_flag, so dtr has to outlive the call.
    sio_ioctl_param p{};
    p.on_flag = &dtr;
    sio_ioctl(g.usb_stream, SIO_IOCTL_DTE_READY_ASSERTED, &p);
    if (dtr)
        start_sink();
    else
        stop_sink();
}

// Opens the port but does not start the sink on a fresh open: that waits for dtr_changed. The
// caller must have set the TMC mode first, because DTR may start the sink soon after the event is
// enabled.
int usb_open(bool buffered) {
    if (g.usb_open) {
        // Opened already: look at DTR again.
        bool dtr = false;
        sio_ioctl_param p{};
        p.on_flag = &dtr;
        sio_ioctl(g.usb_stream, SIO_IOCTL_DTE_READY_ASSERTED, &p);
        // No new DTR event is due if the line is already up on an open port, so the sink has to be
        // started from here.
        if (dtr) start_sink();
        return ZVDSS_SUCCESS;
    }
    dsm_queue_init(&g.usb_tx, kTracePoolBytes * 2, &g.usb_tx_head);
    if (buffered) {
        // Both watermarks sit at the pool size, 2048 * 16 = 32768 bytes, which is half of the
        // 65536 byte limit given to the queue above.
        dsm_set_low_wm(&g.usb_tx, kTracePoolBytes);
        dsm_set_hi_wm(&g.usb_tx, kTracePoolBytes);
    }
    sio_open_record rec{};
    rec.stream_mode = buffered ? 0 : 4;
    rec.tx_queue = &g.usb_tx;
    rec.rx_bitrate = SIO_RATE_FROM_PORT;
    rec.tx_bitrate = SIO_RATE_FROM_PORT;
    rec.port_id = ZVDSS_USB_TRACE_PORT;
    const sio_stream_id s = sio_open(&rec);
    if (s == SIO_NO_STREAM) return ZVDSS_FAILED;
    // The stream and the flag are stored before the DTR event is enabled, since dtr_changed reads
    // both and returns early while usb_open is false.
    g.usb_stream = s;
    g.usb_open = true;
    sio_ioctl_param p{};
    p.event_cb = dtr_changed;
    sio_ioctl(s, SIO_IOCTL_ENABLE_DTR_EVENT, &p);
    return ZVDSS_SUCCESS;
}

// Flushes what is queued for transmit and then asks for the close. usb_open is cleared by the
// usb_closed callback, not here, so it stays true until SIO reports the close.
void usb_close() {
    if (!g.usb_open) return;
    sio_ioctl_param p{};
    p.done_cb = nullptr;
    sio_ioctl(g.usb_stream, SIO_IOCTL_FLUSH_TX, &p);
    sio_close(g.usb_stream, usb_closed);
}

// ---- sinks --------------------------------------------------------------------------

void start_sink() {
    // Enables the TMC before touching the STM. g.sink must already hold the new mode, because the
    // bandwidth vote below depends on it.
    g.started = true;
    tmc_enable(g.tmc);
    uint32_t stm_on = 0;
    // An STM that is on is switched off and on again once the TMC runs; one that is off, or whose
    // state cannot be read, is left alone.
    if (zvdss_stm_drv_get(g.stm, ZVDSS_STM_CTL_ENABLE, &stm_on) == DAL_SUCCESS && stm_on) {
        zvdss_stm_drv_control(g.stm, ZVDSS_STM_CTL_ENABLE, 0);
        zvdss_stm_drv_control(g.stm, ZVDSS_STM_CTL_ENABLE, 1);
    }
    // Buffered USB holds a bandwidth vote while it runs.
    if (g.sink == ZVDSS_SINK_USB_BUFFERED && g.bandwidth != 0 && timetick_device())
        timetick_bandwidth_vote(g.timetick, g.bandwidth_client, g.bandwidth);
}

void stop_sink() {
    // Tests g.sink, so a mode change must stop the old sink before it stores the new mode;
    // otherwise the vote would stay behind.
    if (g.sink == ZVDSS_SINK_USB_BUFFERED && timetick_device())
        timetick_bandwidth_withdraw(g.timetick, g.bandwidth_client);
    g.started = false;
    tmc_disable(g.tmc);
}

int program_etr() {
    // etr_size stays 0 when the trace memory has no room after the save area. The memory and
    // buffered USB sinks then fail here.
    if (g.etr_size == 0) return ZVDSS_FAILED;
    // The driver takes the length in 32-bit words: a buffer of 0x10000 bytes is passed as 0x4000.
    return tmc_set_etr_buffer(g.tmc, g.etr_addr, g.etr_size / 4) == DAL_SUCCESS ? 0 : ZVDSS_FAILED;
}

// Sets the TMC mode first, then the buffer where one is used, and starts the sink last. The two
// USB modes return once the port is open and leave the start to DTR. The caller holds the mutex
// and has stopped the previous mode.
int start_mode(uint32_t mode) {
    switch (mode) {
    case ZVDSS_SINK_ETB:
    case ZVDSS_SINK_TPIU:
        if (tmc_set_mode(g.tmc, mode) != DAL_SUCCESS) return ZVDSS_FAILED;
        start_sink();
        return ZVDSS_SUCCESS;
    case ZVDSS_SINK_MEMORY:
        if (tmc_set_mode(g.tmc, mode) != DAL_SUCCESS || program_etr() != 0) return ZVDSS_FAILED;
        start_sink();
        return ZVDSS_SUCCESS;
    case ZVDSS_SINK_USB:
        if (tmc_set_mode(g.tmc, mode) != DAL_SUCCESS) return ZVDSS_FAILED;
        return usb_open(false);
    case ZVDSS_SINK_USB_BUFFERED:
        // Keeps at least two blocks in the ETR buffer. With 1048576 bytes of buffer the default
        // block of 1024000 is cut to 524288. The smaller value is stored, so it also applies to
        // later starts.
        if (g.usb_block > g.etr_size / 2) g.usb_block = g.etr_size / 2;
        if (tmc_set_parameter(g.tmc, TMC_PARAM_USB_BLOCK_SIZE, g.usb_block) != DAL_SUCCESS ||
            tmc_set_mode(g.tmc, mode) != DAL_SUCCESS || program_etr() != 0)
            return ZVDSS_FAILED;
        return usb_open(true);
    case ZVDSS_SINK_SD: {
        if (tmc_set_mode(g.tmc, mode) != DAL_SUCCESS) return ZVDSS_FAILED;
        // The client is created once and kept; stop_mode completes its request, and the next SD
        // start issues a new one.
        if (g.sd == nullptr) g.sd = npa_create_sync_client(ZVDSS_SD_RESOURCE, "zvdss", NPA_CLIENT_REQUIRED);
        if (g.sd != nullptr) npa_issue_scalar_request(g.sd, 1);
        const uint32_t pads[2][2] = {{0x0119E000u, 0x181u}, {0x0119C000u, 0x8A5294A5u}};
        for (const auto &p : pads) {
            uint32_t virt = 0;
            // A mapping failure returns the mapping call's own code rather than a ZVDSS one, and
            // the sink is not started.
            const int32_t r = hwio_map_region(p[0], 0x1000, 0, &virt);
            if (r != 0) return r;
            out_dword(virt, p[1]);
        }
        start_sink();
        return ZVDSS_SUCCESS;
    }
    default: return ZVDSS_UNSUPPORTED;
    }
}

// Undoes start_mode for the old sink while g.sink still names it. With no sink chosen yet there is
// nothing to stop.
void stop_mode(uint32_t mode) {
    if (mode == ZVDSS_SINK_UNSET) return;
    stop_sink();
    if (mode == ZVDSS_SINK_USB_BUFFERED) usb_close();
    if (mode == ZVDSS_SINK_SD && g.sd != nullptr) npa_complete_request(g.sd);
}

// ---- devices ------------------------------------------------------------------------

int attach_devices() {
    if (!g.ready) return ZVDSS_NOT_READY;
    if (!zvdss_debug_allowed()) return ZVDSS_NO_DEBUG;
    // The clock is voted on before the devices are attached or used.
    zvdss_trace_on();
    if (g.tmc == nullptr) {
        if (dal_string_device_attach_ex(TMC_DEVICE_NAME, ZVDSS_INTERFACE_VERSION, &g.tmc) != DAL_SUCCESS)
            return ZVDSS_NOT_READY;
        // On the first attach the sink counts as ETB, so the first zvdss_sink_set stops that mode
        // before starting another.
        g.sink = ZVDSS_SINK_ETB;
    }
    if (g.funnel == nullptr &&
        dal_device_attach_ex(nullptr, ZVDSS_DEVICE_ID_FUNNEL, ZVDSS_INTERFACE_VERSION, &g.funnel) != DAL_SUCCESS)
        return ZVDSS_NOT_READY;
    // Switches the STM off once, at the first attach, and not again, or each operation would undo
    // an earlier zvdss_stm_set(1). The handle may already be there from zvdss_debug_allowed.
    if (!g.stm_off_once) {
        if (g.stm == nullptr &&
            dal_device_attach_ex(nullptr, ZVDSS_DEVICE_ID_STM, ZVDSS_INTERFACE_VERSION, &g.stm) != DAL_SUCCESS)
            return ZVDSS_NOT_READY;
        zvdss_stm_drv_control(g.stm, ZVDSS_STM_CTL_ENABLE, 0);
        g.stm_off_once = true;
    }
    if (g.hwevent == nullptr &&
        dal_string_device_attach_ex(ZVDSS_HWEVENT_DEVICE_NAME, ZVDSS_INTERFACE_VERSION, &g.hwevent) != DAL_SUCCESS)
        return ZVDSS_NOT_READY;
    if (g.cti == nullptr &&
        dal_string_device_attach_ex(ZVDSS_CTI_DEVICE_NAME, ZVDSS_INTERFACE_VERSION, &g.cti) != DAL_SUCCESS)
        return ZVDSS_NOT_READY;
    return ZVDSS_SUCCESS;
}

// Takes the mutex and attaches; on failure the mutex is let go.
class Op {
public:
    // Before start-up the mutex is not yet initialised, so it must not be touched; held_ then
    // stays false and the destructor does nothing. When attaching fails the mutex is still held
    // until the Op goes out of scope, so callers simply return result().
    Op() {
        if (!g.ready) {
            result_ = ZVDSS_NOT_READY;
            return;
        }
        zvrt_mutex_lock(&g.mutex);
        held_ = true;
        result_ = attach_devices();
    }
    ~Op() {
        if (held_) zvrt_mutex_unlock(&g.mutex);
    }
    int result() const { return result_; }

private:
    bool held_ = false;
    int result_ = ZVDSS_SUCCESS;
};

void crash_trigger() {
    // Writes the trigger channel of the error port during a crash. The clock state is tested first
    // because the port is to be touched only while trace is on. No lock is taken, as a crash may
    // have stopped the mutex's owner.
    if (g.clock_state == 2 && g.err_port != 0) out_dword(g.err_port + ZVDSS_TRIGGER_CHANNEL, 0);
}

}  // namespace

}  // namespace zvdss_ctl

using namespace zvdss_ctl;

extern "C" {

// Debug access is judged by whether the STM device attaches. A clock vote of its own is held
// around the attempt, because this runs before g.clock exists. Success is remembered; a refusal is
// not, so the next call probes again.
int zvdss_debug_allowed(void) {
    if (g.debug_allowed) return 1;
    npa_client_handle fuse = npa_create_sync_client(ZVDSS_CLOCK_RESOURCE, "zvdss_fuse_check", NPA_CLIENT_REQUIRED);
    if (fuse != nullptr) npa_issue_scalar_request(fuse, 1);
    dal_device_handle stm = nullptr;
    const bool ok = dal_device_attach_ex(nullptr, ZVDSS_DEVICE_ID_STM, ZVDSS_INTERFACE_VERSION, &stm) == DAL_SUCCESS;
    if (fuse != nullptr) {
        npa_issue_scalar_request(fuse, 0);
        npa_destroy_client(fuse);
    }
    if (ok) {
        // Keeps the probe's handle, which saves attach_devices a second attach.
        if (g.stm == nullptr) g.stm = stm;
        g.debug_allowed = true;
    }
    return ok ? 1 : 0;
}

// The first start-up step; it does nothing once clock_state has left 0. Without debug access the
// state stays 0, and zvdss_trace_on then fails.
void zvdss(void) {
    if (g.clock_state != 0) return;
    if (dal_device_attach_ex(nullptr, ZVDSS_DEVICE_ID_STM_PORTS, ZVDSS_INTERFACE_VERSION, &g.ports) == DAL_SUCCESS)
        zvdss_stm_alloc_port(g.ports, &g.err_port);
    if (zvdss_debug_allowed()) g.clock_state = 1;
}

// The second start-up step. ready is set after the mutex and defaults are in place, because Op and
// zvdss_control_lock take it as leave to lock. The clock client is created only with debug access,
// and zvdss_trace_on fails until it exists.
void zvdss_control(void) {
    zvdss_diag_tables_register();
    g.sink = ZVDSS_SINK_UNSET;
    g.started = false;
    g.usb_block = kUsbBlockInitial;
    g.bandwidth = kBandwidthInitial;
    g.etm = 0;
    zvrt_mutex_init(&g.mutex);
    zvdss_hwevent_set_debug_check(zvdss_debug_allowed);
    zvdss_trace_memory_init();
    g.ready = true;
    if (zvdss_debug_allowed() && g.clock == nullptr)
        g.clock = npa_create_sync_client(ZVDSS_CLOCK_RESOURCE, "zvdss", NPA_CLIENT_REQUIRED);
    const auto *word = reinterpret_cast<const volatile uint32_t *>(shared_imem_get_base());
    // The event configuration is applied at start-up only if the upper half of the word holds the
    // marker and bit 0 or bit 2 is set: a lower half of 0x0004 passes, 0x0002 does not.
    if (word != nullptr && (*word >> 16) == TRACER_CONFIG_MARKER && (*word & 0x5u) != 0) {
        vote_clock(1);
        if (g.hwevent != nullptr ||
            dal_string_device_attach_ex(ZVDSS_HWEVENT_DEVICE_NAME, ZVDSS_INTERFACE_VERSION, &g.hwevent) == DAL_SUCCESS)
            zvdss_hwevent_apply_config(g.hwevent);
    }
}

void zvdss_err(void) {
    // Registers only in state 1, so this has to come after zvdss() and before the first operation
    // turns the clock on.
    if (g.clock_state == 1) err_crash_cb_register(crash_trigger);
}

// Moves state 1 to 2 and is harmless to repeat. State 0 or a missing clock client gives -1 and
// leaves the state unchanged.
int zvdss_trace_on(void) {
    if (g.clock_state == 2) return 0;
    if (g.clock_state != 1 || vote_clock(1) != 0) return -1;
    g.clock_state = 2;
    return 0;
}

int zvdss_trace_off(void) {
    if (g.clock_state == 1) return 0;
    if (g.clock_state != 2) return -1;
    vote_clock(0);
    g.clock_state = 1;
    return 0;
}

int zvdss_trace_is_on(void) { return g.clock_state == 2 ? 1 : 0; }

int zvdss_trace_memory_init(void) {
    // Runs once. Later calls get the first result, even when that was a failure.
    if (g.memory_done) return g.memory_result;
    g.memory_done = true;
    g.memory_result = trace_save_area_init();
    zvrt_mem_region region = nullptr;
    uint8_t *virt = nullptr;
    uint32_t phys = 0;
    if (g.memory_result == SYDB_SUCCESS && sydb_get_region(&region, &virt, &phys) == SYDB_SUCCESS) {
        uint32_t base = 0, size = 0;
        zvrt_mem_region_attr attr;
        if (zvrt_mem_region_attr_get(region, &attr) == ZVRT_EOK) size = attr.size;
        base = phys;
        // The ETR buffer is what remains behind the save area. A region no larger than the offset
        // leaves the size untouched, and the comparison also keeps the unsigned subtraction from
        // wrapping.
        if (size > TRACE_SAVE_FREE_OFFSET) {
            g.etr_addr = base + TRACE_SAVE_FREE_OFFSET;
            g.etr_size = size - TRACE_SAVE_FREE_OFFSET;
        }
    }
    return g.memory_result;
}

int zvdss_sink_set(uint32_t mode) {
    Op op;
    if (op.result() != 0) return op.result();
    const uint32_t old = g.sink;
    const bool usb = old == ZVDSS_SINK_USB || old == ZVDSS_SINK_USB_BUFFERED;
    // Asking again for the USB mode in use leaves the open port alone. Another mode asked for
    // twice is stopped and started anew.
    if (mode == old && usb) return ZVDSS_SUCCESS;
    stop_mode(old);
    // Stored between stop and start: stop_sink must still see the old mode, and start_sink needs
    // the new one for its bandwidth vote.
    g.sink = mode;
    const int r = start_mode(mode);
    if (r != ZVDSS_SUCCESS) g.sink = old;
    return r;
}

int zvdss_sink_get(uint8_t *mode) {
    Op op;
    if (op.result() != 0) return op.result();
    uint32_t m = 0;
    // The mode is read from the TMC, not from g.sink, except that a reading of buffered USB is
    // answered with g.sink.
    if (mode == nullptr || tmc_get_mode(g.tmc, &m) != DAL_SUCCESS) return ZVDSS_FAILED;
    *mode = uint8_t(m == ZVDSS_SINK_USB_BUFFERED ? g.sink : m);
    return ZVDSS_SUCCESS;
}

int zvdss_stm_set(uint32_t on) {
    Op op;
    if (op.result() != 0) return op.result();
    return zvdss_stm_drv_control(g.stm, ZVDSS_STM_CTL_ENABLE, on != 0) == DAL_SUCCESS ? 0 : ZVDSS_STM_FAILED;
}

int zvdss_stm_get(uint8_t *state) {
    Op op;
    if (op.result() != 0) return op.result();
    uint32_t v = 0;
    if (state == nullptr || zvdss_stm_drv_get(g.stm, ZVDSS_STM_CTL_ENABLE, &v) != DAL_SUCCESS) return ZVDSS_STM_FAILED;
    *state = uint8_t(v);
    return ZVDSS_SUCCESS;
}

int zvdss_etm_set(uint32_t on) {
    Op op;
    if (op.result() != 0) return op.result();
    zvdss_funnel_control c{"port_apps_etm", on != 0};
    if (zvdss_funnel_control_op(g.funnel, ZVDSS_FUNNEL_CTL_ENABLE, &c) != DAL_SUCCESS) return ZVDSS_FAILED;
    // Stored only when the funnel port has taken the change; zvdss_etm_get answers from this copy
    // and does not ask the funnel.
    g.etm = on != 0;
    return ZVDSS_SUCCESS;
}

int zvdss_etm_get(uint8_t *state) {
    Op op;
    if (op.result() != 0) return op.result();
    if (state == nullptr) return ZVDSS_FAILED;
    *state = uint8_t(g.etm);
    return ZVDSS_SUCCESS;
}

int zvdss_hwevent_set(uint32_t on) {
    Op op;
    if (op.result() != 0) return op.result();
    if (zvdss_stm_drv_control(g.stm, ZVDSS_STM_CTL_HWEVENT, on != 0) != DAL_SUCCESS) return ZVDSS_STM_FAILED;
    // Switching on also applies the event configuration, after the STM has accepted the change.
    // Switching off leaves the configuration as it is.
    if (on && zvdss_hwevent_apply_config(g.hwevent) != DAL_SUCCESS) return ZVDSS_STM_FAILED;
    return ZVDSS_SUCCESS;
}

int zvdss_hwevent_get(uint8_t *state) {
    Op op;
    if (op.result() != 0) return op.result();
    uint32_t v = 0;
    if (state == nullptr || zvdss_stm_drv_get(g.stm, ZVDSS_STM_CTL_HWEVENT, &v) != DAL_SUCCESS) return ZVDSS_STM_FAILED;
    *state = uint8_t(v);
    return ZVDSS_SUCCESS;
}

int zvdss_hwevent_detect_mask(uint32_t mask) {
    Op op;
    if (op.result() != 0) return op.result();
    return zvdss_stm_drv_control(g.stm, ZVDSS_STM_CTL_HWEVENT_ENABLE_MASK, mask) == DAL_SUCCESS ? 0 : ZVDSS_STM_FAILED;
}

int zvdss_hwevent_trigger_mask(uint32_t mask) {
    Op op;
    if (op.result() != 0) return op.result();
    return zvdss_stm_drv_control(g.stm, ZVDSS_STM_CTL_HWEVENT_TRIGGER_MASK, mask) == DAL_SUCCESS ? 0 : ZVDSS_STM_FAILED;
}

int zvdss_hwevent_set_reg(uint32_t addr, uint32_t value) {
    Op op;
    if (op.result() != 0) return op.result();
    // Starts as a failure, so a driver that returns success without filling in the status is not
    // taken for success.
    uint32_t status = ZVDSS_HWEVENT_FAILED;
    if (zvdss_hwevent_set_register(g.hwevent, addr, value, &status) != DAL_SUCCESS) return ZVDSS_FAILED;
    switch (status) {
    case ZVDSS_HWEVENT_OK: return ZVDSS_SUCCESS;
    case ZVDSS_HWEVENT_NO_DEBUG: return ZVDSS_NO_DEBUG;
    case ZVDSS_HWEVENT_NOT_ALLOWED: return ZVDSS_UNSUPPORTED;
    default: return ZVDSS_FAILED;
    }
}

int zvdss_cti_map(const char *name, uint32_t trigger, uint32_t channel, uint32_t kind) {
    Op op;
    if (op.result() != 0) return op.result();
    // The driver wants kind before trigger and channel, unlike this function. zvdss_cti_unmap
    // reorders in the same way, while the trigger call keeps its order.
    return zvdss_cti_map_op(g.cti, name, kind, trigger, channel) == DAL_SUCCESS ? 0 : ZVDSS_FAILED;
}

int zvdss_cti_unmap(const char *name, uint32_t trigger, uint32_t channel, uint32_t kind) {
    Op op;
    if (op.result() != 0) return op.result();
    return zvdss_cti_unmap_op(g.cti, name, kind, trigger, channel) == DAL_SUCCESS ? 0 : ZVDSS_FAILED;
}

int zvdss_cti_reset(const char *name) {
    Op op;
    if (op.result() != 0) return op.result();
    return zvdss_cti_reset_op(g.cti, name) == DAL_SUCCESS ? 0 : ZVDSS_FAILED;
}

int zvdss_cti_query(const char *name, uint32_t kind, uint32_t *count, uint32_t words[32]) {
    Op op;
    if (op.result() != 0) return op.result();
    if (count == nullptr || words == nullptr) return ZVDSS_FAILED;
    if (zvdss_cti_query_op(g.cti, name, kind, 32, count, words) != DAL_SUCCESS) return ZVDSS_FAILED;
    // Turns the byte order of each word round, so 0x00000001 becomes 0x01000000. The bound of 32
    // protects the array should the driver report a larger count.
    for (uint32_t i = 0; i < *count && i < 32; ++i) words[i] = __builtin_bswap32(words[i]);
    return ZVDSS_SUCCESS;
}

int zvdss_cti_trigger(const char *name, uint32_t channel, uint32_t kind) {
    Op op;
    if (op.result() != 0) return op.result();
    return zvdss_cti_trigger_op(g.cti, name, channel, kind) == DAL_SUCCESS ? 0 : ZVDSS_FAILED;
}

int zvdss_funnel_port_enable(const char *path) {
    // Tested ahead of Op, which would answer ZVDSS_NOT_READY. An early caller gets success
    // although no port was enabled.
    if (!g.ready) return ZVDSS_SUCCESS;   // nothing before start-up
    Op op;
    if (op.result() != 0) return op.result();
    // The clocks a path needs: none on this chip.
    zvdss_funnel_control c{path, 1};
    return zvdss_funnel_control_op(g.funnel, ZVDSS_FUNNEL_CTL_ENABLE, &c) == DAL_SUCCESS ? 0 : ZVDSS_FAILED;
}

int zvdss_funnel_port_disable(const char *path) {
    if (!g.ready) return ZVDSS_SUCCESS;
    Op op;
    if (op.result() != 0) return op.result();
    zvdss_funnel_control c{path, 0};
    return zvdss_funnel_control_op(g.funnel, ZVDSS_FUNNEL_CTL_ENABLE, &c) == DAL_SUCCESS ? 0 : ZVDSS_FAILED;
}

int zvdss_funnel_port_get(const char *path, uint8_t *state) {
    Op op;
    if (op.result() != 0) return op.result();
    zvdss_funnel_control c{path, 0};
    if (state == nullptr || zvdss_funnel_control_op(g.funnel, ZVDSS_FUNNEL_CTL_STATUS, &c) != DAL_SUCCESS)
        return ZVDSS_FAILED;
    *state = uint8_t(c.value);
    return ZVDSS_SUCCESS;
}

int zvdss_funnel_disable_all(void) {
    Op op;
    if (op.result() != 0) return op.result();
    return zvdss_funnel_disable_all_op(g.funnel) == DAL_SUCCESS ? 0 : ZVDSS_FAILED;
}

int zvdss_gpio_config(uint32_t row) {
    Op op;
    if (op.result() != 0) return op.result();
    if (row >= 12) return ZVDSS_UNSUPPORTED;
    if (g.tlmm == nullptr && dal_device_attach(DAL_DEVICE_ID_TLMM, &g.tlmm) != DAL_SUCCESS) return ZVDSS_NOT_READY;
    const PinRow &p = kPins[row];
    // Packs the row into one TLMM word. Row 0, {62, 1, 1}, gives 62 << 4 = 0x3E0, with the
    // function 0x3E1, with the direction 0x43E1 and in full 0x200043E1.
    const uint32_t word = p.gpio << 4 | p.function | p.direction << 14 | 0x20000000u;
    return tlmm_configure_gpio(g.tlmm, word, 1) == DAL_SUCCESS ? 0 : ZVDSS_FAILED;
}

int zvdss_usb_bam_connect(const bam_pipe_config *config, bam_handle *pipe, uint32_t *value) {
    if (config == nullptr || pipe == nullptr || value == nullptr) return ZVDSS_FAILED;
    Op op;
    if (op.result() != 0) return op.result();
    if (bam_trace_init() != BAM_SUCCESS) return ZVDSS_FAILED;
    if (bam_trace_pipe_init(config) != BAM_SUCCESS) return ZVDSS_FAILED;
    *pipe = nullptr;
    *value = 0;
    if (tmc_set_mode(g.tmc, ZVDSS_SINK_USB) != DAL_SUCCESS) return ZVDSS_FAILED;
    // The ETR writes into the caller's pipe buffer instead of the trace memory. The length goes in
    // words, hence the division by 4.
    if (tmc_set_etr_buffer(g.tmc, config->data_base_pa, config->data_size / 4) != DAL_SUCCESS) return ZVDSS_FAILED;
    return ZVDSS_SUCCESS;
}

}  // extern "C"

// ---- aggregators and monitors ---------------------------------------------------------

namespace {

// Attaches the monitor and aggregator devices (when first used) under the
// operation's mutex: ZVDSS_NOT_READY when either cannot be.
int attach_tpd() {
    if (g.tpdm == nullptr &&
        dal_string_device_attach_ex(ZVDSS_TPDM_DEVICE_NAME, ZVDSS_INTERFACE_VERSION, &g.tpdm) != DAL_SUCCESS)
        return ZVDSS_NOT_READY;
    if (g.tpda == nullptr &&
        dal_string_device_attach_ex(ZVDSS_TPDA_DEVICE_NAME, ZVDSS_INTERFACE_VERSION, &g.tpda) != DAL_SUCCESS)
        return ZVDSS_NOT_READY;
    return ZVDSS_SUCCESS;
}

// Runs a driver call with the devices attached; its result goes to *status.
template <typename F>
int tpd_op(int *status, F call) {
    Op op;
    if (op.result() != 0) return op.result();
    const int r = attach_tpd();
    if (r != ZVDSS_SUCCESS) return r;
    const int s = int(call());
    if (status != nullptr) *status = s;
    return ZVDSS_SUCCESS;
}

// The monitor's port at its aggregator on or off.
dal_result tpdm_port(const char *tpdm, uint32_t on) {
    // Looks up which aggregator the monitor feeds, then switches that aggregator's port for it. A
    // failed lookup is returned and no port changes.
    zvdss_tpdm_attribute a{};
    const dal_result r = zvdss_tpdm_attribute_get(g.tpdm, tpdm, &a);
    if (r != DAL_SUCCESS) return r;
    return zvdss_tpda_enable_port(g.tpda, a.tpda, tpdm, on);
}

}  // namespace

extern "C" {

int zvdss_tpdm_port_set(const char *tpdm, uint32_t on, int *status) {
    return tpd_op(status, [&] { return tpdm_port(tpdm, on); });
}

int zvdss_tpdm_dataset_set(const char *tpdm, uint32_t bits, uint32_t on, int *status) {
    return tpd_op(status, [&] {
        dal_result r = zvdss_tpdm_enable_datasets(g.tpdm, tpdm, bits, on);
        // Enabling datasets also opens the monitor's aggregator port, as the data would otherwise
        // go no further. Disabling leaves the port open, since other datasets may still use it.
        if (r == DAL_SUCCESS && on) r = tpdm_port(tpdm, 1);
        return r;
    });
}

int zvdss_tpdm_reg_read(const char *tpdm, uint32_t group, uint32_t index, uint32_t *value, int *status) {
    return tpd_op(status, [&] { return zvdss_tpdm_read_reg(g.tpdm, tpdm, group, index, value); });
}

int zvdss_tpdm_reg_write(const char *tpdm, uint32_t group, uint32_t index, uint32_t value, int *status) {
    return tpd_op(status, [&] { return zvdss_tpdm_write_reg(g.tpdm, tpdm, group, index, value); });
}

int zvdss_tpdm_bits_set(const char *tpdm, uint32_t first, uint32_t last, uint32_t value, int *status) {
    return tpd_op(status, [&] { return zvdss_tpdm_set_bits(g.tpdm, tpdm, first, last, value); });
}

int zvdss_tpdm_flag_get(const char *tpdm, uint32_t kind, uint32_t *value, int *status) {
    return tpd_op(status, [&] { return zvdss_tpdm_get_flag(g.tpdm, tpdm, kind, value); });
}

int zvdss_tpdm_flag_set(const char *tpdm, uint32_t kind, uint32_t value, int *status) {
    return tpd_op(status, [&] { return zvdss_tpdm_set_flag(g.tpdm, tpdm, kind, value); });
}

int zvdss_tpdm_param_get(const char *tpdm, uint32_t kind, uint32_t *value, int *status) {
    return tpd_op(status, [&] { return zvdss_tpdm_get_param(g.tpdm, tpdm, kind, value); });
}

int zvdss_tpdm_param_set(const char *tpdm, uint32_t kind, uint32_t value, int *status) {
    return tpd_op(status, [&] { return zvdss_tpdm_set_param(g.tpdm, tpdm, kind, value); });
}

int zvdss_tpda_param_set(const char *tpda, uint32_t kind, uint32_t value, int *status) {
    return tpd_op(status, [&] { return zvdss_tpda_set_param(g.tpda, tpda, kind, value); });
}

}  // extern "C"

extern "C" {

// Goes straight to the BAM layer without the control mutex, and answers 0 or 1 rather than a ZVDSS
// code.
int zvdss_bam_pipe_enable(void) { return bam_trace_pipe_enable() == BAM_SUCCESS ? 0 : 1; }

int zvdss_bam_pipe_disable(void) { return bam_trace_pipe_disable() == BAM_SUCCESS ? 0 : 1; }

// ---- for the diagnostic commands (the control mutex held) ------------------------

int zvdss_control_lock(void) {
    if (!g.ready) return ZVDSS_NOT_READY;
    zvrt_mutex_lock(&g.mutex);
    const int r = attach_devices();
    if (r != ZVDSS_SUCCESS) zvrt_mutex_unlock(&g.mutex);
    return r;
}
void zvdss_control_unlock(void) { zvrt_mutex_unlock(&g.mutex); }

int zvdss_tmc_flush_locked(void) {
    return tmc_flush(g.tmc, TMC_FLUSH_STOP) == DAL_SUCCESS ? 0 : ZVDSS_FAILED;
}

int zvdss_tmc_read_locked(uint8_t *buffer, uint32_t size, uint32_t *count) {
    return tmc_read(g.tmc, buffer, size, count) == DAL_SUCCESS ? 0 : ZVDSS_FAILED;
}

int zvdss_sink_restart_locked(void) {
    // Goes through g.started and the bandwidth vote as well as the TMC, so a changed bandwidth is
    // voted again here.
    stop_sink();
    start_sink();
    return ZVDSS_SUCCESS;
}

int zvdss_usb_block_size_set_locked(uint32_t size) {
    // Only stores the size; the TMC gets it at the next buffered USB start. A size above half the
    // ETR buffer is accepted but cut to half at that point.
    if (size < 16 || size > g.etr_size) return ZVDSS_UNSUPPORTED;
    g.usb_block = size;
    return ZVDSS_SUCCESS;
}

int zvdss_usb_bandwidth_set_locked(uint32_t value) {
    if (value < 100) return ZVDSS_UNSUPPORTED;
    // 100, the smallest value taken, is stored as 100000. The vote itself changes at the next
    // start_sink.
    g.bandwidth = value * 1000;
    return ZVDSS_SUCCESS;
}

}  // extern "C"
