/*
 * Zeroes the SMS service's global thread object and four fields of its global state.
 */
#include "blv_sms_testing.h"

#include <cstring>

#include "sms_private.h"

void blv_sms_testing_forget() {
    std::memset(static_cast<void *>(&sms::g_thread), 0, sizeof sms::g_thread);
    sms::g_sms.client = 0;
    sms::g_sms.sent = 0;
    sms::g_sms.received = 0;
    sms::g_sms.undecodable = 0;
}
