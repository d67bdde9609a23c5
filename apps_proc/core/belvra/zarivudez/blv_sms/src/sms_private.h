// The SMS service's insides shared by its files.
#pragma once

#include <stdint.h>

#include <atomic>

#include "blv_print.h"
#include "blv_sms.h"
#include "blv_sms_codec.h"
#include "blv_sms_log.h"
#include "wms_v01.h"
#include "zv_rtos.h"
#include "zvmi_client.h"

namespace sms {

struct State {
    std::atomic<zvmi_client_type> client{0};
    std::atomic<uint32_t> sent{0};
    std::atomic<uint32_t> received{0};
    std::atomic<uint32_t> undecodable{0};
};
extern State g_sms;

struct Thread {
    TX_THREAD thread;
    alignas(8) uint8_t stack[16384];
};
extern Thread g_thread;

// The count written under its key of "sms.conf".
void write_count(const char *key, uint32_t value);
// Sends a request to the modem without waiting; resp (heap, freed by the
// completion cb, or here when the request does not go out). True when sent.
bool send_async(uint32_t msg_id, const void *req, uint32_t req_len, void *resp, uint32_t resp_len,
                zvmi_client_recv_msg_async_cb cb);
// Completion of the requests the modem answers with their result alone
// (delete, acknowledgement): logs a refusal, frees resp.
void wms_delete_cb(zvmi_client_type handle, uint32_t msg_id, void *resp, uint32_t resp_len, void *data,
                   zvmi_client_error result);
// One more stored message that did not decode (deleted from the modem):
// counted under "sms_undecodable", the first since start-up printed.
void count_undecodable();
// Posts a decoded message to the loop as OEM_SMS_REV_MSG.
void post_message(const sms_data &message);
// The modem's report of a new message (indication 0x01).
void ind_wms_event_report(const wms_event_report_ind_msg_v01 &report);

}  // namespace sms
