// The SMS service's insides shared by its files.
#pragma once

#include <stdint.h>

#include <atomic>

#include "blv_print.h"
#include "blv_sms.h"
#include "blv_sms_codec.h"
#include "wms_v01.h"
#include "zv_rtos.h"
#include "zvmi_client.h"

// Log lines of the SMS module, while its switch is on.
#define SMS_LOG(fmt, ...)                                                                                \
    do {                                                                                                 \
        if (blv_debug_level_get(BLV_LOG_SMS)) {                                                          \
            const uint32_t ms_ = get_uptime_msecs();                                                     \
            blv_printf("[%u.%03u][%s] (%s/%d): " fmt, unsigned(ms_ / 1000), unsigned(ms_ % 1000),         \
                       blv_log_module_names[BLV_LOG_SMS], __func__, __LINE__, ##__VA_ARGS__);            \
        }                                                                                                \
    } while (0)

namespace sms {

struct State {
    std::atomic<zvmi_client_type> client{0};
    std::atomic<uint32_t> sent{0};
    std::atomic<uint32_t> received{0};
};
extern State g_sms;

struct Thread {
    TX_THREAD thread;
    alignas(8) uint8_t stack[16384];
};
extern Thread g_thread;

// The count written under its key of "sms.conf".
void write_count(const char *key, uint32_t value);
// Posts a decoded message to the loop as OEM_SMS_REV_MSG.
void post_message(const sms_data &message);
// The modem's report of a new message (indication 0x01).
void ind_wms_event_report(const wms_event_report_ind_msg_v01 &report);

}  // namespace sms
