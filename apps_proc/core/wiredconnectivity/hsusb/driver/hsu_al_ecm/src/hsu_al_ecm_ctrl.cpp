// The network instance's control path: encapsulated control messages to
// the host (one response at a time, the rest queued behind it) and from the
// host (delivered to the client on the adaptation task).
#include "err.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_al_ecm_i.h"
#include "hsu_al_task.h"
#include "hsu_conf_sel.h"
#include "hsu_os_abstract.h"

namespace hsu_al_ecm {

namespace {

// Returns null both when no queue is set and, like dsm_dequeue, when the queue is empty, so
// callers need one test.
dsm_item *next_queued(Instance &s) {
    if (s.ctrl_tx_queue == nullptr) return nullptr;
    return dsm_dequeue(s.ctrl_tx_queue, DSM_FILE, __LINE__);
}

// Takes ownership of the chain in either case: without a queue it is freed, so the caller must not
// touch it afterwards.
void enqueue(Instance &s, dsm_item *chain) {
    if (s.ctrl_tx_queue == nullptr) {
        DSM_FREE_PACKET(&chain);
        return;
    }
    dsm_enqueue(s.ctrl_tx_queue, &chain, DSM_FILE, __LINE__);
}

void transmit_pending_cmd(void *arg) { hsu_al_ecm_transmit_pending_control_pkt(*static_cast<Instance *>(arg)); }

}  // namespace

// Delivers a host control message to the client, without the lock.
void hsu_al_ecm_forward_control_rx_to_app(void *arg) {
    dsm_item *chain = static_cast<dsm_item *>(arg);
    Instance &s = of(chain->app_ptr);
    sio_rx_cb cb = nullptr;
    dsm_watermark *queue = nullptr;
    {
        // Callback and queue are read as a pair under one lock, which the end of this block
        // releases before either is used.
        HsuGiantGuard lock(__FILE_NAME__, __LINE__);
        cb = s.ctrl_rx_cb;
        queue = s.ctrl_rx_queue;
    }
    // The field only carried the instance across the task queue, so it is cleared before the chain
    // changes hands.
    chain->app_ptr = nullptr;
    if (cb != nullptr) cb(&chain);
    else if (queue != nullptr) dsm_enqueue(queue, &chain, DSM_FILE, __LINE__);
    else DSM_FREE_PACKET(&chain);
}

void queue_pending_control(Instance &s) { hsu_al_task_queue_command(transmit_pending_cmd, &s); }

// Empties only the waiting messages; the one in resp_item stays and is the caller's to free.
void drop_control_queue(Instance &s) {
    if (s.ctrl_tx_queue != nullptr) dsm_empty_queue(s.ctrl_tx_queue, DSM_FILE, __LINE__);
}

// Takes ownership of the chain and keeps it in resp_item until the completion, so a failed
// transfer can be repeated from the same item. A length of zero or above kMaxResponse is dropped
// before resp_item is touched.
void hsu_al_ecm_send_encap_response(Instance &s, dsm_item *chain) {
    const uint32_t length = dsm_length_packet(chain);
    if (length == 0 || length > kMaxResponse) {
        ECM_LOG("response_dropped, length %u", length);
        DSM_FREE_PACKET(&chain);
        s.resp_len = 0;
        ++s.stats.dropped;
        return;
    }
    s.resp_len = hsu_al_dsm_utils_gather_chain(chain, length, s.resp.buf, kMaxResponse);
    s.resp.seq = chain->app_field;
    s.resp_item = chain;
    if (!s.enabled) {
        // The item stays in resp_item, and resend makes hsu_al_ecm_transmit_pending_control_pkt
        // pick it before anything queued.
        s.resend = 1;
        ++s.stats.ctrl_while_disabled;
        return;
    }
    const int rc = hsu_cdc_fd_api_send_encap_response(s.cdc, &s.resp, s.resp_len);
    if (rc == CORE_EBUSY) ERR_FATAL(rc, length, 0);
    // Suspended, or the notification cannot go out (its pipe is down while
    // the bus is suspended): the response and what waits behind it are
    // dropped.
    if (rc != 0) {
        s.resp_len = 0;
        drop_control_queue(s);
        DSM_FREE_PACKET(&s.resp_item);
        s.resend = 0;
        ++s.stats.resp_dropped_suspend;
    }
}

void hsu_al_ecm_transmit_pending_control_pkt(Instance &s) {
    if (s.ctrl_tx_queue == nullptr) return;
    // Leaves resend, resp_item and the queue untouched, so a later call can pick up at the same
    // point.
    if (s.cdc == nullptr || cdc_get_encap_state(s.cdc) != 0) {
        ++s.stats.ctrl_cdc_busy;
        return;
    }
    dsm_item *chain = nullptr;
    if (s.resend && s.resp_item != nullptr) {
        chain = s.resp_item;
        // Ownership moves to chain; hsu_al_ecm_send_encap_response stores it in resp_item again,
        // with its sequence number unchanged in app_field.
        s.resp_item = nullptr;
    } else {
        DSM_FREE_PACKET(&s.resp_item);
        chain = next_queued(s);
    }
    // Cleared before the send, because the send sets it again if the instance is disabled.
    s.resend = 0;
    if (chain == nullptr) {
        s.resp_len = 0;
        return;
    }
    hsu_al_ecm_send_encap_response(s, chain);
}

void control_transmit(Instance &s, dsm_item *chain) {
    // Numbered on arrival, ahead of every drop below, so a dropped message leaves a gap: if number
    // 4 is dropped, the next one sent carries 5.
    chain->app_field = s.ctrl_seq++;
    if (s.in_only) {
        DSM_FREE_PACKET(&chain);
        return;
    }
    const bool ignore_dtr_drop = hsu_conf_sel_nv_value(HSU_NV_IGNORE_DTR_DROP) != 0;
    if (ignore_dtr_drop && !s.enabled) {
        DSM_FREE_PACKET(&chain);
        return;
    }
    if (s.keep_mode && !s.keep_released) {
        enqueue(s, chain);
        return;
    }
    if (cdc_get_encap_state(s.cdc) != 0) {
        enqueue(s, chain);
        if (s.enabled) {
            ++s.stats.resend_available;
            (void)cdc_resend_response_available(s.cdc);
        }
        return;
    }
    if (!control_up(s)) ERR_FATAL(s.state, 0, 0);
    if (!s.enabled) {
        ++s.stats.ctrl_while_disabled;
        enqueue(s, chain);
        return;
    }
    // Either field set means a response is still outstanding. With messages 7, 8 and 9 in quick
    // succession, 7 is sent and 8 and 9 wait here; each successful completion then sends the next.
    if (s.resp_len != 0 || s.resp_item != nullptr) {
        ++s.stats.ctrl_deferred;
        enqueue(s, chain);
        // A response marked for resend has no transfer running whose completion would move the
        // queue, so the task is asked to.
        if (s.resend && cdc_get_encap_state(s.cdc) == 0) queue_pending_control(s);
        return;
    }
    hsu_al_ecm_send_encap_response(s, chain);
}

void hsu_al_ecm_encap_resp_comp_cb(int status, uint32_t, void *app) {
    Instance &s = of(app);
    if (status == CDC_TRANSFER_ERROR || status == CDC_TRANSFER_CANCELLED) {
        if (status == CDC_TRANSFER_ERROR) ++s.stats.encap_errors;
        // resp_item is deliberately not freed here: the queued command sends that same item again.
        s.resend = 1;
        queue_pending_control(s);
        return;
    }
    if (status != CDC_TRANSFER_OK) ERR_FATAL(status, 0, 0);
    DSM_FREE_PACKET(&s.resp_item);
    dsm_item *next = next_queued(s);
    if (next == nullptr) {
        s.resp_len = 0;
        return;
    }
    hsu_al_ecm_send_encap_response(s, next);
}

int hsu_al_ecm_encap_command_cb(const uint8_t *buffer, uint32_t length, void *app) {
    if (buffer == nullptr || length == 0) ERR_FATAL(length, 0, 0);
    Instance &s = of(app);
    if (!control_up(s)) return 0;
    // The small pool is tried first and the large one only when that fails; the host sees an error
    // only if both are exhausted.
    dsm_item *chain = hsu_al_dsm_utils_new_chain(&dsm_small_item_pool, length);
    if (chain == nullptr) chain = hsu_al_dsm_utils_new_chain(&dsm_large_item_pool, length);
    if (chain == nullptr) {
        ++s.stats.ctrl_rx_alloc_failures;
        return -12;
    }
    if (!hsu_al_dsm_utils_fill_chain(buffer, length, chain)) {
        DSM_FREE_PACKET(&chain);
        ++s.stats.dropped;
        return -22;
    }
    if (s.ctrl_rx_cb == nullptr && s.ctrl_rx_queue == nullptr) ERR_FATAL(0, 0, 0);
    // Must be set before the put: hsu_al_ecm_forward_control_rx_to_app finds its instance through
    // this field.
    chain->app_ptr = &s;
    ECM_LOG("enqueu_dsm_chain_to_CTRL_RX_WRMQ, dsm_chain 0x%08X, handle 0x%08X", chain, &s);
    hsu_al_task_put(HSU_AL_TASK_QUEUE_NET_CONTROL, &chain->link);
    return 0;
}

}  // namespace hsu_al_ecm
