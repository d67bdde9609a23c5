// The client of the modem's time service: registration for its offset
// indications, offsets told to it, the leap seconds asked of it.
#include "msg_timestamp_source.h"
#include "time_sync_internal.h"
#include "zvmi_service_ids.h"
#include "zvrt_guard.h"

namespace time_sync {

namespace {

// Keeps one connection to the modem's time service and moves offsets over it in both directions.
// The notifier and indication callbacks do not wait for the modem; requests that need a reply run
// in client_connect, client_send_offsets and client_get_leap_seconds, which "time_ipc" calls when
// its signal bits are set. They share g_sync, where a nonzero client means connected and
// registered, and pending reports wait until then. zvmi_time_client_init has to run first, since
// it arranges the wake-up that leads to a connection.
constexpr uint32_t kRegisterTimeoutMs = 1000;
constexpr uint32_t kOffsetTimeoutMs = 1000;
constexpr uint32_t kLeapTimeoutMs = 5000;

// Runs where the transport delivers: takes the offset, and for base 1 has
// "time_ipc" ask for the leap seconds.
void indication(zvmi_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *) {
    if (msg_id != ZVMI_TIME_OFFSET_IND && msg_id != ZVMI_TIME_OFFSET_IND_2 && msg_id != ZVMI_TIME_OFFSET_IND_3 &&
        msg_id != ZVMI_TIME_OFFSET_IND_4) {
        MSG_LOG(MSG_LVL_ERROR, "time service: indication 0x%x not handled", msg_id);
        return;
    }
    time_offset_msg ind{};
    const int32_t rc = zvmi_client_message_decode(handle, ZVMI_IDL_INDICATION, msg_id, payload, len, &ind, sizeof ind);
    if (rc != 0) {
        MSG_LOG(MSG_LVL_ERROR, "time service: indication 0x%x not decoded (%d)", msg_id, rc);
        return;
    }
    // The base is a byte from the message and selects one of bases 0 to 12, so 13 or 200 is
    // dropped before it is used.
    if (ind.base >= TIME_GENOFF_BASE_COUNT) {
        MSG_LOG(MSG_LVL_ERROR, "time service: indication for base %d ignored", ind.base);
        return;
    }
    // Offsets travel as unsigned 64-bit values: -2222 arrives as 2^64 - 2222 and the cast makes it
    // negative again.
    time_genoff_offset_take(ind.base, int64_t(ind.offset_ms));
    // The leap second request can wait up to 5000 ms for its reply, so it is left to "time_ipc"
    // instead of holding up the delivering thread.
    if (ind.base == TIME_GENOFF_BASE_TOD) wake(TIME_IPC_LEAP_SIG);
}

void notified(zvmi_client_type, const zvmi_idl_service_object *, uint32_t event, void *) {
    if (event == ZVMI_SERVICE_ARRIVED) wake(TIME_IPC_CONNECT_SIG);
}

// Returns 0 at once when a client exists, so a repeated arrival does not open a second one.
int32_t connect() {
    if (g_sync.client != 0) return 0;
    zvmi_service_info info{};
    if (zvmi_client_get_service_instance(&time_service_v01, ZVMI_TIME_INSTANCE, &info) != 0) return -1;
    zvmi_client_type h = 0;
    if (zvmi_client_init(&info, &time_service_v01, indication, nullptr, nullptr, &h) != 0) return -2;
    const time_register_msg reg = {1};
    zvmi_response_type resp{};
    const int32_t rc =
        zvmi_client_send_msg_sync(h, ZVMI_TIME_REGISTER_IND_REQ, &reg, sizeof reg, &resp, sizeof resp, kRegisterTimeoutMs);
    if (rc != 0 || resp.result != 0) {
        // A client that could not register is released and g_sync.client stays 0, so the next
        // connect signal starts over.
        zvmi_client_release(h);
        return -3;
    }
    g_sync.client = h;
    return 0;
}

}  // namespace

void client_connect() {
    const int32_t rc = connect();
    g_sync.client_state = rc;
    if (rc != 0) MSG_LOG(MSG_LVL_ERROR, "time service client not connected (%d)", rc);
    else client_send_offsets();   // what changed before the service was there
}

void client_send_offsets() {
    if (g_sync.client == 0) return;   // kept pending until connected
    for (uint32_t n = 0; n < TIME_GENOFF_BASE_COUNT; ++n) {
        time_offset_msg req{};
        {
            // The lock covers taking the entry, not the send, which may wait up to 1000 ms.
            // Pending is cleared first, so an offset reported during the send sets it again and
            // goes out in a later pass.
            zvrt::IntLock lock;
            if (!g_sync.reports[n].pending) continue;
            g_sync.reports[n].pending = 0;
            req.base = uint8_t(n);
            req.offset_ms = uint64_t(g_sync.reports[n].offset);
        }
        zvmi_response_type resp{};
        const int32_t rc = zvmi_client_send_msg_sync(g_sync.client, ZVMI_TIME_SET_OFFSET_REQ, &req, sizeof req, &resp,
                                                     sizeof resp, kOffsetTimeoutMs);
        if (rc != 0 || resp.result != 0)
            MSG_LOG(MSG_LVL_ERROR, "time service: offset of base %d not told (%d, %d)", n, rc, resp.error);
    }
}

void client_get_leap_seconds() {
    if (g_sync.client == 0) return;
    time_leap_resp resp{};
    const int32_t rc = zvmi_client_send_msg_sync(g_sync.client, ZVMI_TIME_GET_LEAP_SECONDS_REQ, nullptr, 0, &resp,
                                                 sizeof resp, kLeapTimeoutMs);
    if (rc != 0 || resp.resp.result != 0) {
        MSG_LOG(MSG_LVL_ERROR, "time service: no leap seconds (%d)", rc);
        return;
    }
    // The leap value is optional in the reply; when it is absent, the value already held is kept.
    if (resp.leap_valid) {
        time_genoff_leap_seconds_set(resp.leap);
        MSG_LOG(MSG_LVL_MED, "leap seconds %d", resp.leap);
    }
}

}  // namespace time_sync

using namespace time_sync;

extern "C" {

void zvmi_time_client_init(void) {
    g_sync.notifier_os.signal = g_sync.signal_ready ? &g_sync.signal : nullptr;
    g_sync.notifier_os.reply_mask = TIME_IPC_CONNECT_SIG;
    g_sync.notifier_os.timeout_mask = 0;
    if (zvmi_client_notifier_init(&time_service_v01, &g_sync.notifier_os, &g_sync.notifier) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "time service notifier not set up");
        return;
    }
    zvmi_client_register_notify_cb(g_sync.notifier, notified, nullptr);
    // Already there: connect now (from "time_ipc").
    zvmi_service_info info{};
    if (zvmi_client_get_service_instance(&time_service_v01, ZVMI_TIME_INSTANCE, &info) == 0) wake(TIME_IPC_CONNECT_SIG);
}

int32_t time_sync_client_state(void) { return g_sync.client_state; }

void time_sync_reset(void) {
    // The state starts at 1, "no attempt yet", because a zeroed client_state would read as
    // connected.
    g_sync = SyncState{.client_state = 1};
    msg_timestamp_source_set(nullptr);
}

}  // extern "C"
