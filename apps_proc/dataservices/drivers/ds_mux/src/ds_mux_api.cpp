// ds_mux_api: the multiplexer's application interface (parameters, passive and
// active initialisation) and its task layer inside the bridge's task: signal
// handlers, the wait mask and the small command queue.
#include <string.h>

#include <new>

#include "ds_mux_internal.h"
#include "err.h"
#include "memheap.h"
#include "zvrt_guard.h"

namespace ds_mux_internal {

// Takes the multiplexer from idle to stored parameters to a claimed host stream and back, and runs
// its work in the bridge's task. Order matters: ds_mux_powerup builds the mutex, queues and
// tables, ds_mux_task_init attaches the signal object, then ds_mux_passive_init and
// ds_mux_active_init follow, each refused in the wrong state. Work for the task enters through
// send_cmd, which queues a command and raises its signal; ds_mux_dispatch_signals then runs the
// handler that empties the queue. All of it shares g, whose mutex guards the command queue, the
// wait mask and the handler table.
State g;

namespace {

void default_sig_handler(uint32_t sig, void *) {
    MSG_LOG(MSG_LVL_ERROR, "ds_mux_default_sig_handler(): Signal %d, no handler registered", sig);
}
void spare_sig_handler(uint32_t, void *) {}
void log_sig_handler(uint32_t sig, void *data) {
    MSG_LOG(MSG_LVL_LOW, "ds_mux logging signal %d data 0x%x", sig, uint32_t(uintptr_t(data)));
}

// Command 0: a logical port's news for the host.
void ds_muxi_cmd_hdlr(const uint8_t *p) {
    // Payload layout: 0 the kind, 1 the DLCI, 2 DV, 3 RTC, 4 FC, 5 IC. A signal change hands them
    // over in the order prepare_and_send_msc takes them, with RTR fixed at 1.
    const uint8_t kind = p[0], dlci = p[1];
    switch (kind) {
    case kPortOpened: MSG_LOG(MSG_LVL_MED, "ds_mux logical port of DLCI %d opened", dlci); break;
    // A closed port shows the host FC 1 and the other signals 0; the DLCI itself stays connected.
    case kPortClosed: prepare_and_send_msc(dlci, 1, 0, 0, 0, 0); break;
    case kSignalsChanged: prepare_and_send_msc(dlci, p[4], p[3], p[2], p[5], 1); break;
    case kHostDtrChanged: apply_host_dtr_cmd(); break;
    default: break;
    }
}

// Drains the whole queue, since several commands can stand behind one set bit. n can be 0: a run
// may take a command between its queueing and the raising of its signal, which then finds nothing.
void ds_mux_process_cmd(uint32_t, void *) {
    uint32_t n = 0;
    for (;;) {
        Cmd *c;
        {
            zvrt::MutexGuard held(&g.mutex);
            c = static_cast<Cmd *>(q_get(&g.cmd_q));
            if (c == nullptr) {
                // Clearing under the mutex that found the queue empty loses no wake-up: send_cmd
                // queues under the same mutex and sets the signal afterwards, so a later command
                // raises the bit again.
                zvrt_signal_clear(g.signal, 1u << kSigCmd);
                break;
            }
        }
        uint8_t payload[8];
        // The payload is copied out and the buffer returned before the handler runs, so a handler
        // that sends a command itself can use that buffer.
        memcpy(payload, c->payload, sizeof payload);
        q_put(&g.free_q, &c->link);
        ++n;
        // The task's one command handler is fixed here: ds_mux_set_cmd_handler has nothing to set.
        ds_muxi_cmd_hdlr(payload);
    }
    if (n == 0) MSG_LOG(MSG_LVL_LOW, "ds_mux_process_cmd(): No command to process");
    if (n > g.most_cmds) {
        g.most_cmds = n;
        MSG_LOG(MSG_LVL_MED, "ds_mux_process_cmd(): New high #  commands processed: %d", n);
    }
}

bool in_range(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

// A rejected value leaves the field and its mask bit as they were. The range is tested before the
// cast to the field's narrower type, so an N2 of 256 is refused, not stored as 0.
template <typename T, typename V>
ds_mux_result set_param(zvti_bridge_cmux_params *p, T zvti_bridge_cmux_params::*field, V v, uint32_t lo,
                        uint32_t hi, uint16_t bit, const char *what) {
    ds_mux_result r = DS_MUX_SUCCESS;
    if (p == nullptr) {
        r = DS_MUX_NULL_PARAM;
    } else if (!in_range(uint32_t(v), lo, hi)) {
        r = DS_MUX_INVALID_PARAM;
    } else {
        p->*field = T(v);
        p->mask = uint16_t(p->mask | bit);
    }
    MSG_LOG(MSG_LVL_MED, "%s: value %d mask %d status %d", what, uint32_t(v), p ? p->mask : 0, r);
    return r;
}

}  // namespace

// Does nothing before ds_mux_task_init has supplied the signal object, or for a number outside the
// table. The T2 callback calls it from the timer task.
void set_sig(uint32_t sig) {
    if (g.signal != nullptr && sig < kSignals) zvrt_signal_set(g.signal, 1u << sig);
}

// With no free buffer the command is logged and dropped, not retried.
void send_cmd(const uint8_t payload[8]) {
    auto *c = static_cast<Cmd *>(q_get(&g.free_q));
    if (c == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_mux_send_cmd(): DS_MUX task cmd buffers unavailable");
        return;
    }
    memcpy(c->payload, payload, sizeof c->payload);
    {
        zvrt::MutexGuard held(&g.mutex);
        q_put(&g.cmd_q, &c->link);
    }
    set_sig(kSigCmd);
}

// Back to idle: connections, physical and I/O layers and parameters go.
void ds_muxi_deinit() {
    g.mux_state = DS_MUX_STATE_IDLE;
    g.initiator = 0;
    for (uint8_t d = 0; d < kDlciCount; ++d)
        if (g.conns[d] != nullptr) disconnect_dlci(d);
    phys_release();
    if (g.io != nullptr) {
        // These counts would vanish with the decoder, so they move into the totals.
        // ds_mux_get_stats adds a live decoder's counts on top: 3 stored and 2 live read as 5, and
        // still as 5 after this step.
        g.stats.frame_errors += g.io->frame_errors;
        g.stats.frames_oversize += g.io->oversize;
        ds_mux_util_decoder_reset(g.io);
        sys_free(g.io);
        g.io = nullptr;
    }
    sys_free(g.params);
    g.params = nullptr;
    sys_free(g.client);
    g.client = nullptr;
}

}  // namespace ds_mux_internal

using namespace ds_mux_internal;

extern "C" {

ds_mux_result ds_mux_set_oprt_mode(uint8_t v, zvti_bridge_cmux_params *p) {
    return set_param(p, &zvti_bridge_cmux_params::operating_mode, v, 0, 0, DS_MUX_PARAM_MODE, "ds_mux_set_oprt_mode()");
}
ds_mux_result ds_mux_set_subset(uint8_t v, zvti_bridge_cmux_params *p) {
    return set_param(p, &zvti_bridge_cmux_params::subset, v, 0, 2, DS_MUX_PARAM_SUBSET, "ds_mux_set_subset()");
}
ds_mux_result ds_mux_set_port_speed(uint8_t v, zvti_bridge_cmux_params *p) {
    return set_param(p, &zvti_bridge_cmux_params::port_speed, v, 1, 6, DS_MUX_PARAM_PORT_SPEED,
                     "ds_mux_set_port_speed()");
}
ds_mux_result ds_mux_set_N1(uint32_t v, zvti_bridge_cmux_params *p) {
    return set_param(p, &zvti_bridge_cmux_params::frame_size_N1, v, 1, 32768, DS_MUX_PARAM_N1, "ds_mux_set_N1()");
}
ds_mux_result ds_mux_set_T1(uint32_t v, zvti_bridge_cmux_params *p) {
    return set_param(p, &zvti_bridge_cmux_params::response_timer_T1, v, 1, 255, DS_MUX_PARAM_T1, "ds_mux_set_T1()");
}
ds_mux_result ds_mux_set_N2(uint32_t v, zvti_bridge_cmux_params *p) {
    return set_param(p, &zvti_bridge_cmux_params::re_transmissions_N2, v, 0, 100, DS_MUX_PARAM_N2, "ds_mux_set_N2()");
}
// Units of 10 ms, so the range is 20 ms to 2,550 ms.
ds_mux_result ds_mux_set_T2(uint32_t v, zvti_bridge_cmux_params *p) {
    return set_param(p, &zvti_bridge_cmux_params::response_timer_T2, v, 2, 255, DS_MUX_PARAM_T2, "ds_mux_set_T2()");
}
ds_mux_result ds_mux_set_T3(uint32_t v, zvti_bridge_cmux_params *p) {
    return set_param(p, &zvti_bridge_cmux_params::wake_up_timer_T3, v, 1, 255, DS_MUX_PARAM_T3, "ds_mux_set_T3()");
}
ds_mux_result ds_mux_set_K(uint32_t v, zvti_bridge_cmux_params *p) {
    return set_param(p, &zvti_bridge_cmux_params::window_size_k, v, 1, 7, DS_MUX_PARAM_K, "ds_mux_set_K()");
}

// The record is copied and need not outlive the call. Values whose mask bit is set are taken
// without a second range check, so they should come from the setters.
ds_mux_result ds_mux_passive_init(const zvti_bridge_cmux_params *in) {
    if (in == nullptr) return DS_MUX_NULL_PARAM;
    if (g.mux_state != DS_MUX_STATE_IDLE) return DS_MUX_INCORRECT_STATE;
    auto *p = static_cast<zvti_bridge_cmux_params *>(sys_malloc(sizeof(zvti_bridge_cmux_params)));
    auto *io = static_cast<ds_mux_decoder *>(sys_malloc(sizeof(ds_mux_decoder)));
    if (p == nullptr || io == nullptr) {
        sys_free(p);
        sys_free(io);
        MSG_LOG(MSG_LVL_ERROR, "ds_muxi_passive_init(): Failed ");
        return DS_MUX_FAILURE;
    }
    *p = *in;
    const struct {
        uint16_t bit;
        void (*fill)(zvti_bridge_cmux_params &);
    } defaults[] = {
        {DS_MUX_PARAM_MODE, [](zvti_bridge_cmux_params &q) { q.operating_mode = 0; }},
        {DS_MUX_PARAM_SUBSET, [](zvti_bridge_cmux_params &q) { q.subset = 0; }},
        {DS_MUX_PARAM_PORT_SPEED, [](zvti_bridge_cmux_params &q) { q.port_speed = DS_MUX_DEFAULT_PORT_SPEED; }},
        {DS_MUX_PARAM_N1, [](zvti_bridge_cmux_params &q) { q.frame_size_N1 = DS_MUX_DEFAULT_N1; }},
        {DS_MUX_PARAM_T1, [](zvti_bridge_cmux_params &q) { q.response_timer_T1 = DS_MUX_DEFAULT_T1; }},
        {DS_MUX_PARAM_N2, [](zvti_bridge_cmux_params &q) { q.re_transmissions_N2 = DS_MUX_DEFAULT_N2; }},
        {DS_MUX_PARAM_T2, [](zvti_bridge_cmux_params &q) { q.response_timer_T2 = DS_MUX_DEFAULT_T2; }},
        {DS_MUX_PARAM_T3, [](zvti_bridge_cmux_params &q) { q.wake_up_timer_T3 = DS_MUX_DEFAULT_T3; }},
        {DS_MUX_PARAM_K, [](zvti_bridge_cmux_params &q) { q.window_size_k = DS_MUX_DEFAULT_K; }},
    };
    // Filling a default does not set its mask bit, so the stored mask still shows which values the
    // caller gave.
    for (const auto &d : defaults)
        if (!(p->mask & d.bit)) d.fill(*p);
    g.params = p;
    g.io = io;
    ds_mux_util_decoder_init(g.io);
    // Runs one index past the last DLCI: it has no connection and stands for every other DLCI's
    // bound. g.params must be stored by now, as decoder_n1_update reads N1 from it.
    for (uint8_t d = 0; d <= kDlciCount; ++d) decoder_n1_update(d);
    if (!phys_create()) {
        ds_muxi_deinit();
        MSG_LOG(MSG_LVL_ERROR, "ds_muxi_passive_init(): Failed ");
        return DS_MUX_FAILURE;
    }
    g.mux_state = DS_MUX_STATE_PARAMS_SET;
    MSG_LOG(MSG_LVL_HIGH, "ds_muxi_passive_init Success  ");
    return DS_MUX_SUCCESS;
}

// The client's record is copied, so info may be temporary, but its data pointer has to stay valid
// until the closed-down event has been given.
ds_mux_result ds_mux_active_init(sio_stream_id stream, dsm_watermark *tx_queue,
                                 const ds_mux_client_event_info *info) {
    if (g.mux_state != DS_MUX_STATE_PARAMS_SET) return DS_MUX_INCORRECT_STATE;
    if (info == nullptr) return DS_MUX_NULL_PARAM;
    // ds_muxi_active_init: the client's information kept, the stream claimed.
    g.client = static_cast<ds_mux_client_event_info *>(sys_malloc(sizeof(ds_mux_client_event_info)));
    if (g.client == nullptr) return DS_MUX_FAILURE;
    *g.client = *info;
    if (!phys_claim(stream, tx_queue)) return DS_MUX_FAILURE;
    return DS_MUX_SUCCESS;
}

void ds_mux_close_down(void) {
    if (g.mux_state == DS_MUX_STATE_IDLE) return;
    // Only a claimed stream needs the full close-down with its event; otherwise the stored
    // parameters are simply released.
    if (g.phys != nullptr && g.phys->stream != SIO_NO_STREAM)
        close_down_mux();
    else
        ds_muxi_deinit();   // parameters stored, the stream never claimed
}

const zvti_bridge_cmux_params *ds_mux_get_cmux_params(void) { return g.params; }
ds_mux_state ds_mux_get_state(void) { return ds_mux_state(g.mux_state); }

// Must precede ds_mux_task_init, which uses the mutex and adds to the handler table and wait mask
// set here. A repeated call keeps the mutex but rebuilds the rest.
void ds_mux_powerup(void) {
    if (!g.mutex_made) {
        if (zvrt_mutex_init(&g.mutex) != 0) ERR_FATAL(0, 0, 0);
        g.mutex_made = true;
    }
    q_init(&g.free_q);
    q_init(&g.cmd_q);
    for (Cmd &c : g.cmd_buffers) {
        q_link_init(&c, &c.link);
        q_put(&g.free_q, &c.link);
    }
    for (uint32_t s = 0; s < kSignals; ++s) {
        g.handlers[s] = default_sig_handler;
        g.handler_data[s] = nullptr;
    }
    g.wait_mask = kInitialMask;
    g.most_cmds = 0;
}

void ds_mux_task_init(zvrt_signal *signal) {
    // The signal object comes first because ds_mux_enable_sig raises the wake signal on it.
    // Handlers come before enabling, which logs an error for a signal that still has the default
    // one.
    g.signal = signal;
    ds_mux_set_sig_handler(kSigSpare, spare_sig_handler, nullptr);
    ds_mux_set_sig_handler(kSigCmd, ds_mux_process_cmd, nullptr);
    ds_mux_set_sig_handler(kSigLog, log_sig_handler, nullptr);
    ds_mux_set_sig_handler(kSigTimers, timers_sig_hdlr, nullptr);
    ds_mux_set_sig_handler(kSigRdmRetry, rdm_retry_sig_hdlr, nullptr);
    ds_mux_enable_sig(kSigTimers);
    ds_mux_enable_sig(kSigRdmRetry);
    // ds_muxi_init: idle, nothing claimed.
    g.params = nullptr;
    // The pointers are cleared, not freed, so this may run only while nothing is allocated.
    g.client = nullptr;
    g.mux_state = DS_MUX_STATE_IDLE;
    g.initiator = 0;
    for (DlciConn *&c : g.conns) c = nullptr;
    g.phys = nullptr;
    g.io = nullptr;
    g.stats = ds_mux_stats{};
    logical_prepare();
}

uint32_t ds_mux_wait_mask(void) {
    zvrt::MutexGuard held(&g.mutex);
    return g.wait_mask;
}

// With bits 0x12, signals 1 and 4, only handler 1 runs, as signal 4 just wakes the task. bits is a
// snapshot: a signal that an earlier handler disables during the loop still gets its handler
// called.
void ds_mux_dispatch_signals(uint32_t bits) {
    for (uint32_t s = 1; s < kSignals; ++s) {
        if (!(bits & (1u << s)) || s == kSigWake) continue;
        ds_mux_sig_handler h;
        void *data;
        {
            // Handler and data are read as a pair under the mutex, which is released before the
            // call because handlers such as ds_mux_process_cmd take it themselves.
            zvrt::MutexGuard held(&g.mutex);
            h = g.handlers[s];
            data = g.handler_data[s];
        }
        h(s, data);
    }
}

void ds_mux_enable_sig(uint32_t sig) {
    if (sig >= kSignals) return;
    {
        zvrt::MutexGuard held(&g.mutex);
        if (g.handlers[sig] == default_sig_handler)
            MSG_LOG(MSG_LVL_ERROR, "ds_mux_enable_sig(): Signal %d enabled without a handler", sig);
        g.wait_mask |= 1u << sig;
    }
    // The task re-reads the mask.
    set_sig(kSigWake);
}

// Unlike enabling, this does not wake the task: the smaller mask counts from the task's next read
// of it.
void ds_mux_disable_sig(uint32_t sig) {
    if (sig >= kSignals) return;
    zvrt::MutexGuard held(&g.mutex);
    g.wait_mask &= ~(1u << sig);
}

void ds_mux_set_sig(uint32_t sig) { set_sig(sig); }

// Returns the replaced handler, possibly the default one, or null for signal 0 or a number past
// the table. A null handler restores the default and drops data.
ds_mux_sig_handler ds_mux_set_sig_handler(uint32_t sig, ds_mux_sig_handler handler, void *data) {
    if (sig < 1 || sig >= kSignals) return nullptr;
    zvrt::MutexGuard held(&g.mutex);
    ds_mux_sig_handler old = g.handlers[sig];
    g.handlers[sig] = handler != nullptr ? handler : default_sig_handler;
    g.handler_data[sig] = handler != nullptr ? data : nullptr;
    return old;
}

void ds_mux_get_stats(ds_mux_stats *out) {
    if (out == nullptr) return;
    *out = g.stats;
    if (g.io != nullptr) {
        out->frame_errors += g.io->frame_errors;
        out->frames_oversize += g.io->oversize;
    }
}

}  // extern "C"
