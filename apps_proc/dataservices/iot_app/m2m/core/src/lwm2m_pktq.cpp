// The LwM2M packet queue, its task and the engine's CoAP callbacks that
// fill it.
#include <atomic>

#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "lwm2m_pktq.h"
#include "rcinit.h"
#include "zvrt_guard.h"

namespace {

struct PktqState {
    lwm2m_pkt_task_t *task = nullptr;
    q_head queue{};
    bool ready = false;
    std::atomic<bool> stop{false};
};
PktqState g_q;
lwm2m_pkt_task_t g_task;
// Set while the task serves the queue.
std::atomic<bool> g_serving{false};

// A producer's packet onto the queue, and the task woken.
bool queue_packet(uint8_t kind, zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message, void *arg) {
    lwm2m_pkt_t *p = lwm2m_get_pkt_buffer();
    if (p == nullptr) return false;
    p->kind = kind;
    p->session = session;
    p->message = message;
    p->arg = arg;
    lwm2m_pktq_put(p);
    lwm2m_pktq_signal();
    return true;
}

}  // namespace

extern "C" {

void lwm2m_pktq_init(lwm2m_pkt_task_t *task) {
    if (task == nullptr) {
        LWM2M_LOG_ERROR("LWM2M State is NULL");
        return;
    }
    g_q.task = task;
    q_init(&g_q.queue);
    task->queue = &g_q.queue;
    // Made here rather than by the task: producers may signal before the
    // task (a later start-up group) runs, and their packets then wait.
    zvrt_mutex_init(&task->mutex);
    LWM2M_LOG_INFO("lwm2m_mutex_init for queue");
    zvrt_signal_init_default(&task->signal);
    g_q.stop = false;
    g_q.ready = true;
}

void lwm2m_pkt_task_init(void) {
    g_task = lwm2m_pkt_task_t{};
    lwm2m_pktq_init(&g_task);
}

lwm2m_pkt_t *lwm2m_get_pkt_buffer(void) {
    // No record without a queue to put it on: the producer keeps what it
    // would have sent and answers as for a full memory.
    if (!g_q.ready) {
        LWM2M_LOG_ERROR("packet queue not initialised");
        return nullptr;
    }
    auto *p = static_cast<lwm2m_pkt_t *>(lwm2m_malloc(sizeof(lwm2m_pkt_t)));
    if (p == nullptr) LWM2M_LOG_ERROR("Command buffer allocation failed");
    return p;
}

void lwm2m_pktq_put(lwm2m_pkt_t *packet) {
    if (packet == nullptr) return;
    if (!g_q.ready) {   // records are only had with the queue made
        lwm2m_free(packet);
        return;
    }
    q_link_init(packet, &packet->link);
    q_put(&g_q.queue, &packet->link);
}

lwm2m_pkt_t *lwm2m_pktq_get(void) {
    return g_q.ready ? static_cast<lwm2m_pkt_t *>(q_get(&g_q.queue)) : nullptr;
}

int lwm2m_pktq_count(void) { return g_q.ready ? int(q_cnt(&g_q.queue)) : 0; }

int lwm2m_pktq_idle(void) { return !g_serving.load() && lwm2m_pktq_count() == 0 ? 1 : 0; }

void lwm2m_pktq_signal(void) {
    if (g_q.task == nullptr) return;
    zvrt::MutexGuard guard(&g_q.task->mutex);
    zvrt_signal_set(&g_q.task->signal, LWM2M_PKTQ_SIGNAL);
}

void lwm2m_cmdq_task_loop(void) {
    lwm2m_pkt_task_t *t = g_q.task;
    if (t == nullptr) return;
    while (!g_q.stop) {
        zvrt_signal_wait(&t->signal, LWM2M_PKTQ_SIGNAL, ZVRT_SIGNAL_ATTR_WAIT_ANY);
        {
            // Cleared before the drain: a packet queued meanwhile sets it
            // again and wakes the next pass.
            zvrt::MutexGuard guard(&t->mutex);
            zvrt_signal_clear(&t->signal, LWM2M_PKTQ_SIGNAL);
        }
        g_serving.store(true);
        lwm2m_process_pkt();
        g_serving.store(false);
    }
}

void lwm2m_cmdq_task_stop(void) {
    g_q.stop = true;
    if (g_q.task != nullptr) zvrt_signal_set(&g_q.task->signal, LWM2M_PKTQ_SIGNAL);
}

void lwm2m_cmdq_task_entry(uint32_t) {
    rcinit_task_handshake();
    lwm2m_cmdq_task_loop();
}

int32_t lwm2m_handle_request_cb(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message, void *context) {
    // The session hands the message over whatever the answer: a refused one
    // is freed here, or it would be lost.
    int32_t refused = 0;
    if (!g_q.ready || lwm2m_pktq_count() > LWM2M_PKTQ_MAX_WAITING)
        refused = 1;
    else if (!queue_packet(LWM2M_PKT_COAP_MESSAGE, session, message, context))
        refused = COAP_NO_MEMORY;
    if (refused != 0 && message != nullptr && zvapi_Coap_Free_Message(session, message) != COAP_STATUS_OK)
        coap_message_free(message, nullptr);
    return refused;
}

void lwm2m_handle_event_cb(zvapi_Coap_Session_Hdl_t session, uint32_t, int32_t event, void *context) {
    // An event of no session owner, or without data, tells nothing.
    if (!g_q.ready || context == nullptr || event == 0) return;
    auto *e = static_cast<lwm2m_coap_event_t *>(lwm2m_malloc(sizeof(lwm2m_coap_event_t)));
    if (e == nullptr) return;
    e->event = uint8_t(event);
    e->context = static_cast<lwm2m_context_t *>(context);
    if (!queue_packet(LWM2M_PKT_COAP_EVENT, session, nullptr, e)) lwm2m_free(e);
}

}  // extern "C"
