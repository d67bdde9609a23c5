// The SMS thread: the short-message client with its routes and report,
// the receive queue, and the shutdown that ends both.
#include <cstring>

#include "blv_ipc.h"
#include "blv_power_debug.h"
#include "cms.h"
#include "memheap.h"
#include "sms_private.h"
#include "zv_rtos.h"
#include "zvmi_idl.h"

namespace sms {

// Shared by the thread, the sending and reading calls and the indication path; it holds the client
// handle and the message counters.
State g_sms;
Thread g_thread;

// The file keeps each count as an int under its own key and is rewritten at every change.
void write_count(const char *key, uint32_t value) { cms_set_int(SMS_CONF_FILE, key, int(value)); }

}  // namespace sms

namespace {

using sms::g_sms;
using sms::g_thread;

constexpr uint32_t kPriority = 152;
constexpr uint32_t kRoutesTimeoutMs = 3000;
constexpr uint32_t kPauseTicks = 100;
constexpr int kParameterError = -17;

// A receive queue message: the record's length and the heap copy (32 bytes,
// the named queues' message size).
struct QueueMessage {
    // A nonzero length tells whoever takes the message off the queue to free the record. It is not
    // the size of the copy, which is a full sms_recv_record each time.
    uint32_t length;
    // Puts the pointer at offset 8 whether pointers take 4 or 8 bytes.
    uint32_t pad;
    sms_recv_record *record;
    // Fills the message up to 32 bytes: 16 with 8-byte pointers, 20 with 4-byte ones. The queue
    // copies messages of a fixed size, so a smaller struct would be read past its end.
    uint8_t rest[32 - 8 - sizeof(void *)];
};
static_assert(sizeof(QueueMessage) == 32);


// A client of the short-message service with its indications: 0, or the
// framework's error.
int open_wms_client(zvmi_client_type *out) {
    const zvmi_idl_service_object *svc = WMS_V01_SERVICE_OBJECT();
    if (svc == nullptr || out == nullptr) {
        SMS_LOG("zvmi client parameter error\n\r");
        return kParameterError;
    }
    zvmi_client_os_params os{};
    os.reply_mask = 1;
    zvmi_client_type notifier = 0;
    // The notifier serves the look-up of the service and is released below whether or not the
    // client could be opened.
    zvmi_client_error e = zvmi_client_notifier_init(svc, &os, &notifier);
    if (e != ZVMI_NO_ERR) {
        SMS_LOG("zvmi_client_notifier_init failed: err[%d]\n\r", int(e));
        return int(e);
    }
    zvmi_service_info info{};
    e = zvmi_client_get_service_instance(svc, ZVMI_ANY_INSTANCE, &info);
    if (e != ZVMI_NO_ERR) {
        SMS_LOG("zvmi_client_get_any_service failed: err[%d]\n\r", int(e));
    } else {
        zvmi_client_os_params client_os{};
        // Registers zvmi_ind_wms as the indication callback, so reports reach that function on the
        // framework's side and not in the SMS thread.
        e = zvmi_client_init(&info, svc, zvmi_ind_wms, nullptr, &client_os, out);
        if (e != ZVMI_NO_ERR) SMS_LOG("zvmi_client_init failed: err[%d]\n\r", int(e));
    }
    zvmi_client_release(notifier);
    return int(e);
}

// Routes per class (stored and reported for 0 to 4, handed over whole for
// 5) and the report of mobile-terminated messages.
int zv_setup_ind_wms(zvmi_client_type client) {
    // Zeroed, then one entry for each message class; the list length has to match the entries
    // filled in. Class 5 differs in its action alone and arrives through routed_message, while the
    // others are stored and read by index.
    wms_set_routes_req_msg_v01 routes{};
    routes.route_list_tuple_len = ZVMI_WMS_CLASSES;
    for (uint8_t c = 0; c < ZVMI_WMS_CLASSES; ++c)
        routes.route_list_tuple[c] = {0, c, uint8_t(ZVMI_WMS_STORAGE_NV),
                                      uint8_t(c == 5 ? ZVMI_WMS_ACTION_TRANSFER_ACK : ZVMI_WMS_ACTION_STORE_NOTIFY)};
    wms_result_resp_msg_v01 resp{};
    int e = zvmi_client_send_msg_sync(client, ZVMI_WMS_SET_ROUTES_REQ, &routes, sizeof routes, &resp, sizeof resp,
                                      kRoutesTimeoutMs);
    if (e != ZVMI_NO_ERR || resp.resp.result != 0) {
        SMS_LOG("err[%d], wms_set_routes_resp.resp.result[%d], wms_set_routes_resp.resp.error[%d]\n\r", e,
                int(resp.resp.result), int(resp.resp.error));
        return e;
    }
    wms_set_event_report_req_msg_v01 report{};
    // Optional fields of a request carry a flag of their own; without it the value beside it is
    // not sent.
    report.report_mt_message_valid = 1;
    report.report_mt_message = 1;
    // Cleared so that the answer to the first request cannot be taken for the answer to this one.
    resp = {};
    e = zvmi_client_send_msg_sync(client, ZVMI_WMS_SET_EVENT_REPORT_REQ, &report, sizeof report, &resp, sizeof resp,
                                  kRoutesTimeoutMs);
    if (e != ZVMI_NO_ERR || resp.resp.result != 0)
        SMS_LOG("err[%d], wms_set_event_report_resp.resp.result[%d], wms_set_event_report_resp.resp.error[%d]\n\r",
                e, int(resp.resp.result), int(resp.resp.error));
    return e;
}

void stopped(uint32_t rc) {
    // TX_DELETED is the ordinary end, brought about by sms_app_stop deleting the queue under the
    // waiting thread.
    if (rc == TX_DELETED) SMS_LOG("sms receive mq is deleted\n\r");
    else blv_printf("sms receive receive queue receive failed 0x%02X\n\r", unsigned(rc));
    SMS_LOG("sms service is stopped\n\r");
    // Acknowledged by the thread itself on its way out, not by sms_app_stop, so the
    // acknowledgement means that the message loop has ended.
    blv_shutdown_ack(BLV_SHUTDOWN_EVENT_BLV_SMS);
}

}  // namespace

extern "C" {

int register_sms_service(void) {
    zvmi_client_type client = 0;
    int e = open_wms_client(&client);
    if (e != 0) {
        SMS_LOG("zv_init_service wms_get_service_object_v01 failed: err[%d]\n\r", e);
        return e;
    }
    // Stored before the set-up, because a report may come as soon as it is switched on and the
    // thread's read uses this handle.
    g_sms.client = client;
    e = zv_setup_ind_wms(client);
    if (e != 0) SMS_LOG("zv_setup_ind_wms failed: err[%d]\n\r", e);
    return e;
}

void sms_app_main(uint32_t) {
    // The counters and their copies in the file restart together, so the file shows the counts
    // since this start.
    g_sms.sent = 0;
    g_sms.received = 0;
    g_sms.undecodable = 0;
    sms::write_count("sms_tx", 0);
    sms::write_count("sms_rx", 0);
    sms::write_count("sms_undecodable", 0);
    // The queue comes before the report is switched on: a message the modem
    // reports at once then has somewhere to wait.
    TX_QUEUE *queue = nullptr;
    if (blv_ipc_mq_create(&queue, SMS_RECV_QUEUE_NAME) != BLV_IPC_OK) {
        blv_printf("sms receive queue create failed\n\r");
        return;
    }
    if (register_sms_service() != 0) {
        SMS_LOG("sms_main zv_init_service failed: ZVMI_WMS\n\r");
        // Nothing would read the queue any more. Once it is gone, sms_recv_info_queue_send answers
        // SMS_QUEUE_MISSING and keeps no record.
        blv_ipc_mq_delete(SMS_RECV_QUEUE_NAME);
        return;
    }
    // Registered once the queue and the client are in place, since the callback needs the queue. A
    // failure is logged and the thread goes on receiving.
    if (blv_shutdown_register(BLV_SHUTDOWN_EVENT_BLV_SMS, sms_app_stop) != 0)
        SMS_LOG("Failed to register shutdown callback\n\r");
    for (;;) {
        QueueMessage m{};
        // Blocks until a record comes or the queue is deleted; any result other than success ends
        // the thread.
        const uint32_t rc = tx_queue_receive(queue, &m, TX_WAIT_FOREVER);
        if (rc != TX_SUCCESS) {
            stopped(rc);
            return;
        }
        // A message without a record is allowed and does nothing here.
        if (m.record != nullptr) {
            SMS_LOG("storage_index: %d\n\r", int(m.record->storage_index));
            SMS_LOG("format: %d\n\r", int(m.record->format));
            // Reads, decodes, deletes and posts before it returns, so records are handled one at a
            // time in the order of the reports.
            zvz7k_request_get_sms_from_buf(m.record);
            // Counts reported records handled, not texts delivered: each part of a joined message
            // adds one, and so does a message that did not decode.
            sms::write_count("sms_rx", ++g_sms.received);
        }
        if (m.length != 0) sys_free(m.record);
        // 100 ticks between two messages leave time for other threads when many arrive together.
        tx_thread_sleep(kPauseTicks);
    }
}

int sms_app_stop(uint32_t) {
    TX_QUEUE *queue = blv_ipc_mq_find(SMS_RECV_QUEUE_NAME);
    uint32_t enqueued = 0, available = 0;
    const char *name = nullptr;
    // The call serves as a check that the queue is usable; the values it returns are not needed.
    if (queue == nullptr || tx_queue_info_get(queue, &name, &enqueued, &available) != TX_SUCCESS) {
        SMS_LOG("Err: get queue info\n\r");
        return -1;
    }
    // Records still waiting go with the queue.
    QueueMessage m{};
    // The queue holds pointers to heap copies, so deleting it without emptying it would lose those
    // blocks.
    while (tx_queue_receive(queue, &m, TX_NO_WAIT) == TX_SUCCESS)
        if (m.length != 0) sys_free(m.record);
    // This wakes the thread in its receive with TX_DELETED, and the thread then acknowledges the
    // shutdown.
    if (blv_ipc_mq_delete(SMS_RECV_QUEUE_NAME) != BLV_IPC_OK) {
        SMS_LOG("Err: delete queue\n\r");
        return -1;
    }
    return 0;
}

int sms_app_init(void) {
    // The thread starts at once. A result of 0 says that it was created; the queue and the client
    // are set up later in the thread, and their failures appear only in the log.
    const uint32_t rc = tx_thread_create(&g_thread.thread, "sms_thread", sms_app_main, 0, g_thread.stack,
                                         sizeof g_thread.stack, kPriority, kPriority, 0, 1);
    if (rc != TX_SUCCESS) {
        blv_printf("Failed to create thread for command (%d).\n\r", int(rc));
        return -1;
    }
    blv_thread_list_add(&g_thread.thread);
    return 0;
}

int sms_recv_info_queue_send(const sms_recv_record *record, uint32_t length) {
    // A null record with length 0 is accepted and travels as an empty message; a null record that
    // claims a length is refused.
    if (record == nullptr && length != 0) return SMS_QUEUE_NULL_RECORD;
    TX_QUEUE *queue = blv_ipc_mq_find(SMS_RECV_QUEUE_NAME);
    if (queue == nullptr) return SMS_QUEUE_MISSING;
    QueueMessage m{};
    m.length = length;
    if (record != nullptr) {
        // The caller's record may be on its stack, so the queue carries a heap copy, which belongs
        // to the thread once the send succeeds.
        m.record = static_cast<sms_recv_record *>(sys_malloc(sizeof(sms_recv_record)));
        if (m.record == nullptr) return SMS_QUEUE_NO_MEMORY;
        std::memcpy(m.record, record, sizeof(sms_recv_record));
    }
    // Does not wait for room, because the call is made from the indication callback; a full queue
    // drops the record.
    const uint32_t rc = tx_queue_send(queue, &m, TX_NO_WAIT);
    if (rc == TX_SUCCESS) return SMS_QUEUE_OK;
    // The send failed, so the copy still belongs to this function.
    sys_free(m.record);
    if (rc == TX_QUEUE_FULL) {
        SMS_LOG("msg queue full, msg drop\n\r");
        return SMS_QUEUE_FULL;
    }
    SMS_LOG("msg queue send failed: %u\n\r", unsigned(rc));
    // Other failures, such as a queue deleted since the look-up, are reported like a queue that
    // was not found.
    return SMS_QUEUE_MISSING;
}

}  // extern "C"
