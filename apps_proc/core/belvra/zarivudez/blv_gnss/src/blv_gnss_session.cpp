// The GNSS module's session: its location client, the event thread
// "GPS_EVENT_THREAD", the 90-second report timer and the restart of a
// session that does not fix, the report handlers and the NMEA batches.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "blv_gnss.h"
#include "blv_gnss_internal.h"
#include "blv_gnss_testing.h"
#include "blv_ipc.h"
#include "blv_loop.h"
#include "fw_env.h"
#include "loc_nmea.h"
#include "loc_service_msgs.h"
#include "time_of_day.h"
#include "time_svc.h"
#include "timer.h"
#include "zv_rtos.h"
#include "zvrt_guard.h"

namespace {

using blv_gnss::k2018Ms;

// Runs the tracking session on one shared state, g. Client callbacks turn reports into NMEA text,
// the satellite list and the last position, and they queue the engine's time and orbit requests
// for the event thread, which does the blocking work. A timer started with the session and stopped
// by the first fix queues a time-out that makes the thread delete an injected time and restart
// tracking. The order of calls is client_init, start_gps, stop_gps, client_release. The lock
// covers the report data, while the client handle and session flags are atomics.
constexpr uint64_t kEventMask = 0x2B;
constexpr uint8_t kSessionId = 1;
constexpr uint32_t kReportTimerS = 90;
constexpr uint32_t kPriority = 152, kStackBytes = 4096;
constexpr uint32_t kQueueMessages = 32;
// The messages of the event queue, one 32-bit word each.
constexpr uint32_t kEventInjectVorn = 1, kEventInjectTime = 2, kEventFixTimeout = 3;
constexpr uint32_t kDeleteWaitMs = 5000, kDeleteAttempts = 3;
constexpr uint32_t kSyncAheadMs = 1500;
// A batch is posted after a pause of 200 ms between sentences, or once it spans more than 949 ms.
// Both are tested only when another sentence arrives.
constexpr uint32_t kBatchPauseMs = 200, kBatchSpanMs = 949;
// Batches the message loop could not take yet, kept in order and offered
// again before each new one: about half a minute of sentences.
constexpr size_t kHeldBatchesMax = 32;
constexpr uint32_t kTimeUncertaintyMs = 5000;
// Seconds from 1970-01-01 to 1980-01-06, where the time service starts counting.
constexpr uint32_t kUnixToTimeEpoch = 315964800u;
constexpr double kMissing = -999.9;

// The fill stays at or below 759, one less than the text size, so the text always ends in a zero
// byte.
struct Batch {
    bool running = false;
    char text[BLV_GNSS_NMEA_TEXT] = {};
    uint32_t fill = 0;
    uint32_t started_ms = 0, last_ms = 0;
};

using BatchPayload = std::array<uint8_t, BLV_GNSS_NMEA_PAYLOAD>;

// The client and the flags are atomics because callbacks, the event thread and API callers use
// them without the lock. The start request is kept so that a restart can send it again. The stack
// and the queue storage live here because ThreadX uses the creator's memory for as long as the
// thread and the queue exist.
struct Session {
    std::atomic<locClientHandleType> client{nullptr};
    std::atomic<bool> time_injected{false}, inject_allowed{false}, first_fix{false};
    std::atomic<uint32_t> started_ms{0};
    loc_start_req_msg start_req{};

    zvrt::LazyMutex lock;   // the satellite list, the batch and the last position
    std::vector<blv_gnss_sv_entry> svs;
    uint32_t tracked = 0;
    Batch batch;
    std::deque<BatchPayload> held;
    blv_gnss_nmea_stats nmea{};
    blv_gnss_last_position last{0, kMissing, kMissing, float(kMissing), 0};

    timer_client report_timer{};
    bool timer_defined = false;

    TX_THREAD thread{};
    bool thread_made = false, thread_listed = false;
    alignas(8) uint8_t stack[kStackBytes] = {};
    TX_QUEUE queue{};
    uint32_t queue_storage[kQueueMessages] = {};
    bool queue_made = false;
    TX_SEMAPHORE stop_sem{};
    bool stop_sem_made = false;
};
Session g;

// ---- the report timer ------------------------------------------------------

void send_event(uint32_t event, const char *failed) {
    // Never waits, since it runs in client and timer callbacks. When the queue is full or already
    // deleted, the event is dropped and logged.
    if (!g.queue_made || tx_queue_send(&g.queue, &event, TX_NO_WAIT) != TX_SUCCESS) GNSS_LOG("%s\n\r", failed);
}

// A session time-out: only after a time injection without a fix.
void fix_timeout(const char *where, int line) {
    GNSS_LOG("%s:%d: timeout\n\r", where, line);
    if (!g.time_injected.load() || g.first_fix.load()) return;
    // A nonzero "skip_delete" in the firmware environment keeps the injected time and the running
    // session as they are.
    if (fw_getenv_int("skip_delete", 0) != 0) {
        GNSS_LOG("skip to delete inject time\n\r");
        return;
    }
    // Both flags are cleared before the event is queued. A second time-out then stops at the check
    // above, and the engine's time requests are skipped until the next start_gps allows them
    // again, so the restarted session does not get the same time back that way.
    g.time_injected = false;
    g.inject_allowed = false;
    send_event(kEventFixTimeout, "Err: fail to send lock timeout event");
}

void report_timer_cb(timer_cb_data_type) { fix_timeout("gps_report_timer_cb", __LINE__); }

void report_timer_start() {
    if (!g.timer_defined) return;
    GNSS_LOG("%s() :%d, start gps report timer with %d secs\r\n", "start_gps_report_timer", __LINE__,
             int(kReportTimerS));
    // The repeat value 0 makes the timer fire once; each start or restart of tracking sets it
    // anew.
    const int ret = int(timer_set(&g.report_timer, kReportTimerS, 0, T_SEC));
    GNSS_LOG("%s() :%d, ret = %d\r\n", "start_gps_report_timer", __LINE__, ret);
}

void report_timer_stop() {
    if (g.timer_defined) timer_clr(&g.report_timer, T_SEC);
}

// ---- the callbacks of the location client ------------------------------------

// Each line of a generated text ("...\r\n" sentences) into the batch.
void collect_text(const std::string &text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The line keeps its newline, and a last line without one is still collected: "$A\\r\\n$B"
        // gives a piece of 4 characters and one of 2.
        end = end == std::string::npos ? text.size() : end + 1;
        blv_gnss_nmea_collect(text.data() + at, uint32_t(end - at));
        at = end;
    }
}

void event_cb(locClientHandleType, uint32_t id, const void *payload, void *) {
    switch (id) {
    case ZVMI_LOC_POSITION_REPORT_IND: {
        const auto *report = static_cast<const loc_position_report_ind_msg *>(payload);
        std::string text;
        if (report != nullptr && loc_nmea_from_position(*report, &text) == 0) collect_text(text);
        if (position_report_handler(report) != 0) GNSS_LOG("position_report_handler failed\n\r");
        break;
    }
    case ZVMI_LOC_TIME_REQUEST_IND:
        GNSS_LOG("recv inject time req event\n\r");
        // Only queued here, so that the callback returns at once and the event thread does the
        // injecting.
        send_event(kEventInjectTime, "cmd send failed");
        break;
    case ZVMI_LOC_SERVER_REQUEST_IND:
        GNSS_LOG("recv inject VORN req event\n\r");
        send_event(kEventInjectVorn, "cmd send failed");
        break;
    case ZVMI_LOC_NMEA_IND: {
        const auto *n = static_cast<const loc_nmea_ind_msg *>(payload);
        if (n == nullptr) break;
        // The expanded sentence is preferred when present. The length is bounded by the chosen
        // array, so text without a terminator is not read past its end.
        const char *s = n->expandedNmea_valid ? n->expandedNmea : n->nmea;
        const size_t cap = n->expandedNmea_valid ? sizeof n->expandedNmea : sizeof n->nmea;
        blv_gnss_nmea_collect(s, uint32_t(strnlen(s, cap)));
        break;
    }
    case ZVMI_LOC_SV_INFO_IND: {
        const auto *report = static_cast<const loc_sv_info_ind_msg *>(payload);
        std::string text;
        if (report != nullptr && loc_nmea_from_sv_report(*report, &text) == 0) collect_text(text);
        satellite_report_handler(report);
        break;
    }
    default: GNSS_LOG("unknown ind id %d\n\r", int(id)); break;
    }
}

void response_cb(locClientHandleType handle, uint32_t id, const void *payload, void *) {
    // Comes first because a synchronous request may be waiting for this answer. What follows only
    // logs the outcome.
    loc_sync_process_ind(handle, id, payload);
    const char *name = id == ZVMI_LOC_INJECT_TIME_REQ       ? "ZVMI_LOC_INJECT_UTC_TIME_IND_V02"
                       : id == ZVMI_LOC_INJECT_POSITION_REQ ? "ZVMI_LOC_INJECT_POSITION_IND_V02"
                       : id == ZVMI_LOC_DELETE_AIDING_REQ   ? "ZVMI_LOC_DELETE_ASSIST_DATA_IND_V02"
                                                            : nullptr;
    if (name == nullptr) return;
    const auto *status = static_cast<const loc_status_ind_msg *>(payload);
    GNSS_LOG("%s %s\n\r", name, status != nullptr && status->status == 0 ? "ok" : "fail");
}

const locClientCallbacksType kCallbacks = {LOC_CLIENT_CALLBACKS_SIZE, event_cb, response_cb, nullptr};

// ---- the event thread --------------------------------------------------------

int delete_assist(locClientHandleType client, const blv_gnss::DeleteAidingReq &req, bool restart) {
    int32_t rc = 0;
    uint32_t status = 0;
    for (uint32_t attempt = 0; attempt < kDeleteAttempts; ++attempt) {
        if (attempt != 0) {
            if (restart) GNSS_LOG("retry to delete time\n\r");
            tx_thread_sleep(100);
        }
        if (blv_gnss::sync_request(client, ZVMI_LOC_DELETE_AIDING_REQ, &req, kDeleteWaitMs, &rc, &status)) return 0;
    }
    if (restart) GNSS_LOG("fail to delete time: status = %d, delete_resp.status %d\n\r", int(rc), int(status));
    else GNSS_LOG("loc_sync_send_req failed %d, delete_resp.status %d\n\r", int(rc), int(status));
    return -1;
}

// A session that did not fix after a time injection: stop, delete the
// injected time, start again.
int restart_session() {
    // Stopped first so that the old timer cannot queue another time-out while this restart is
    // under way.
    report_timer_stop();
    locClientHandleType client = g.client.load();
    loc_stop_req_msg stop{kSessionId};
    if (locClientSendReq(client, ZVMI_LOC_STOP_REQ, &stop) != LOC_CLIENT_SUCCESS) {
        GNSS_LOG("fail to stop gps\n\r");
        return -1;
    }
    GNSS_LOG("gps stopped\n\r");
    blv_gnss::DeleteAidingReq del{};
    // A nonzero "delete_all" is passed on as the flag itself. Otherwise only the first pair is
    // marked valid, with mask 9, and the other kinds of data stay.
    const int delete_all = fw_getenv_int("delete_all", 0);
    if (delete_all != 0) {
        del.delete_all = uint32_t(delete_all);
    } else {
        del.pairs[0][0] = 1;
        del.pairs[0][1] = 9;
    }
    GNSS_LOG("delete_msg.deleteAllFlag = %d\n\r", delete_all);
    if (delete_assist(client, del, true) != 0) return -1;
    GNSS_LOG("time deleted\n\r");
    // Sends the request built by start_gps, so the interval is unchanged. The start time is not
    // renewed either: a later time to first fix includes the failed attempt.
    const locClientStatusEnumType rc = locClientSendReq(client, ZVMI_LOC_START_REQ, &g.start_req);
    if (rc != LOC_CLIENT_SUCCESS) {
        GNSS_LOG("failed to start: status =  %d\n\r", int(rc));
        return -1;
    }
    report_timer_start();
    GNSS_LOG("gps started\n\r");
    return 0;
}

void event_thread(uint32_t) {
    for (;;) {
        uint32_t event = 0;
        // Deleting the queue is the stop signal: it ends this wait with an error code, and the
        // thread then saves the last position and leaves.
        const uint32_t rc = tx_queue_receive(&g.queue, &event, TX_WAIT_FOREVER);
        if (rc != TX_SUCCESS) {
            GNSS_LOG("%s: queue returns %u, stop thread\n\r", "gps_event_thread", unsigned(rc));
            blv_gnss_last_position last{};
            if (blv_gnss_last_position_get(&last) == 0) save_last_location(&last);
            // The thread's last act, after the save, since thread_stop goes on to terminate the
            // thread once it has this semaphore.
            tx_semaphore_put(&g.stop_sem);
            return;
        }
        switch (event) {
        case kEventInjectVorn:
            GNSS_LOG("handle inject VORN\n\r");
            if (blv_location_inject_vorn_default() != 0) GNSS_LOG("inject vorn failed\n\r");
            break;
        case kEventInjectTime:
            // The engine may ask for time after a time-out has withdrawn the permission; the
            // request is then dropped.
            if (g.inject_allowed.load()) {
                GNSS_LOG("handle inject time\n\r");
                if (gps_inject_time() != 0) GNSS_LOG("inject time failed\n\r");
            } else {
                GNSS_LOG("skip to inject time\n\r");
            }
            break;
        case kEventFixTimeout:
            GNSS_LOG("lock timeout, delete injected time\n\r");
            restart_session();
            break;
        default: GNSS_LOG("recv unknown msg\n\r"); break;
        }
    }
}

bool thread_start() {
    if (g.thread_made) {
        uint32_t state = 0;
        tx_thread_info_get(&g.thread, nullptr, &state, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (state != TX_COMPLETED) return true;   // still running: a start without a stop
        // The control block of a finished thread has to be deleted before the same block can be
        // used for a new one.
        tx_thread_terminate(&g.thread);
        tx_thread_delete(&g.thread);
        g.thread_made = false;
    }
    if (!g.queue_made) {
        if (tx_queue_create(&g.queue, "GPS_EVENT_QUEUE_NAME", 1, g.queue_storage, sizeof g.queue_storage) !=
            TX_SUCCESS)
            return false;
        g.queue_made = true;
    }
    // A new semaphore starts at 0, so a put left over from an earlier thread cannot end the next
    // stop too early.
    if (g.stop_sem_made) tx_semaphore_delete(&g.stop_sem);
    g.stop_sem_made = tx_semaphore_create(&g.stop_sem, "gps_event_thread_stop", 0) == TX_SUCCESS;
    if (tx_thread_create(&g.thread, "GPS_EVENT_THREAD", event_thread, 0, g.stack, kStackBytes, kPriority, kPriority,
                         0, 1) != TX_SUCCESS)
        return false;
    g.thread_made = true;
    // Listed once only, because a thread created again reuses the same control block.
    if (!g.thread_listed) g.thread_listed = blv_thread_list_add(&g.thread) == 0;
    return true;
}

// Deletes the queue to wake the thread, waits until it has saved the position, then removes it. It
// must not run on the event thread, which would wait for itself.
void thread_stop() {
    if (!g.thread_made) return;
    if (g.queue_made) {
        const uint32_t rc = tx_queue_delete(&g.queue);
        if (rc != TX_SUCCESS) GNSS_LOG("gps_event_thread_stop: Failed to delete queue (%u)\n\r", unsigned(rc));
        g.queue_made = false;
    }
    if (g.stop_sem_made) {
        tx_semaphore_get(&g.stop_sem, TX_WAIT_FOREVER);
        tx_semaphore_delete(&g.stop_sem);
        g.stop_sem_made = false;
    }
    // The thread may have put the semaphore without having returned yet, and ThreadX deletes only
    // completed or terminated threads.
    tx_thread_terminate(&g.thread);
    const uint32_t rc = tx_thread_delete(&g.thread);
    if (rc != TX_SUCCESS) GNSS_LOG("gps_event_thread_stop: Error: delete thread: %u\n\r", unsigned(rc));
    g.thread_made = false;
    GNSS_LOG("gps_event_thread_stop: thread is stopped\n\r");
}

// ---- the NMEA batch ----------------------------------------------------------

// Offers the held batches to the message loop, oldest first, until it
// refuses one.
void offer_held_locked() {
    // The caller holds g.lock. A batch is removed only after the loop took it, so a refused one
    // stays at the front and the order holds.
    while (!g.held.empty()) {
        if (blv_loop_msg_enqueue(OEM_GPS_NMEA_EVENT_MSG, g.held.front().data(), BLV_GNSS_NMEA_PAYLOAD) != 0) return;
        g.held.pop_front();
        ++g.nmea.posted;
    }
}

// The batch goes behind the held ones, so the loop gets them in order; a
// batch that still finds the hold full after the loop took what it could is
// lost and counted.
void post_batch_locked() {
    if (g.batch.fill == 0) return;
    offer_held_locked();
    const bool loop_full = !g.held.empty();   // offered once: one refusal a batch
    const uint16_t n = uint16_t(g.batch.fill);
    if (g.held.size() < kHeldBatchesMax) {
        BatchPayload &payload = g.held.emplace_back();
        // The whole 762-byte payload is posted whatever the text length, so the part behind the
        // text is cleared.
        payload.fill(0);
        memcpy(payload.data(), &n, 2);
        memcpy(payload.data() + 2, g.batch.text, n);
    } else {
        // The newest batch is the one lost; the 32 held ones keep their place.
        ++g.nmea.dropped;
        GNSS_LOG("gps nmea: batch of %u bytes lost, %u held\n\r", unsigned(n), unsigned(g.held.size()));
    }
    g.batch.fill = 0;
    memset(g.batch.text, 0, sizeof g.batch.text);
    // Skipped when the loop refused a held batch just above. Otherwise the new batch is the only
    // one held and is offered at once.
    if (!loop_full) offer_held_locked();
    // The number held now, whereas posted and dropped are running totals.
    g.nmea.held = uint32_t(g.held.size());
}

void set_clock_unix(uint64_t unix_s) {
    time_julian j{};
    // The time must not lie before 1980-01-06, or the difference wraps. For example, 1600000000
    // becomes 1284035200.
    time_jul_from_secs(uint32_t(unix_s - kUnixToTimeEpoch), &j);
    time_set_julian(&j);
}

}  // namespace

namespace blv_gnss {

// Has a resolution of whole seconds; the 0 of a clock before 2018 stays 0.
uint64_t utc_now_ms() { return blv_gnss_get_utc_seconds() * 1000u; }

void note_time_injected() { g.time_injected = true; }

}  // namespace blv_gnss

extern "C" {

int client_init(void) {
    // A client that is still open is closed first, so the module holds one at a time. If closing
    // fails, the old handle is kept and the call fails.
    if (g.client.load() != nullptr) {
        locClientHandleType h = g.client.load();
        const locClientStatusEnumType rc = locClientClose(&h);
        if (rc != LOC_CLIENT_SUCCESS) {
            GNSS_LOG("%s:%d: locClientClose failed, status = %d\n\r", "client_init", __LINE__, int(rc));
            return -1;
        }
        g.client = nullptr;
    }
    loc_sync_req_init();
    locClientHandleType h = nullptr;
    const locClientStatusEnumType rc = locClientOpen(kEventMask, LOC_CLIENT_ANY_INSTANCE, &kCallbacks, &h, nullptr);
    if (rc != LOC_CLIENT_SUCCESS || h == nullptr) {
        GNSS_LOG("%s:%d: locClientOpen fail status =%d blv_zvmilocClientHandle = %u\n\r", "client_init", __LINE__,
                 int(rc), unsigned(uintptr_t(h)));
        return -1;
    }
    g.client = h;
    // Defined once and kept through further calls until client_release undefines it.
    if (!g.timer_defined) {
        timer_def(&g.report_timer, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(report_timer_cb), 0);
        g.timer_defined = true;
    }
    GNSS_LOG("GPS Client Init successfully\n\r");
    return 0;
}

int client_release(void) {
    if (g.timer_defined) {
        timer_clr(&g.report_timer, T_SEC);
        timer_undef(&g.report_timer);
        g.timer_defined = false;
    }
    // The exchange lets just one caller take the handle and close it. A release without a client
    // returns 0.
    locClientHandleType h = g.client.exchange(nullptr);
    if (h == nullptr) return 0;
    const locClientStatusEnumType rc = locClientClose(&h);
    if (rc != LOC_CLIENT_SUCCESS) {
        GNSS_LOG("%s:%d: locClientClose failed, status = %d\n\r", "client_release", __LINE__, int(rc));
        return -1;
    }
    return 0;
}

int start_gps(int, uint32_t interval_ms) {
    locClientHandleType client = g.client.load();
    if (client == nullptr) {
        GNSS_LOG("%s:%d: blv_zvmilocClientHandle is invalid \n\r", "start_gps", __LINE__);
        return -1;
    }
    blv_gnss_last_position saved{};
    // Lets the saved position serve as the last one until the first fix replaces it. An unreadable
    // file leaves the last position as it was.
    if (parse_location_file(BLV_GNSS_LOCATION_FILE, &saved) == 0) {
        zvrt::MutexGuard held(g.lock.get());
        g.last = saved;
    }
    // Must come before the start request: the engine may ask for time or orbits as soon as
    // tracking begins, and those events need the queue.
    if (!thread_start()) {
        GNSS_LOG("start_gps failed\n\r");
        return -1;
    }
    // The service's record: periodic, medium accuracy, intermediate reports,
    // then the configuration word and the two intervals.
    loc_start_req_msg &req = g.start_req;
    req = loc_start_req_msg{};
    req.sessionId = kSessionId;
    req.fixRecurrence_valid = 1;
    req.fixRecurrence = ZVMI_LOC_RECURRENCE_PERIODIC;
    req.horizontalAccuracyLevel_valid = 1;
    req.horizontalAccuracyLevel = 2;
    req.intermediateReportState_valid = 1;
    req.intermediateReportState = 1;
    req.configValue_valid = 1;
    req.configValue = 2;
    req.minInterval_valid = 1;
    req.minInterval = interval_ms;
    req.minReportInterval_valid = 1;
    req.minReportInterval = interval_ms;
    GNSS_LOG("%s:%d: max interval = %d\n\r", "start_gps", __LINE__, int(interval_ms));
    // The flags, the tracked count and the start time are set before the request goes out, because
    // a report can arrive before locClientSendReq returns.
    g.first_fix = false;
    {
        zvrt::MutexGuard held(g.lock.get());
        g.tracked = 0;
    }
    g.inject_allowed = true;
    g.started_ms = get_uptime_msecs();
    const locClientStatusEnumType rc = locClientSendReq(client, ZVMI_LOC_START_REQ, &req);
    if (rc != LOC_CLIENT_SUCCESS) {
        GNSS_LOG("%s:%d: locClientSendReq failed %d \n\r", "start_gps", __LINE__, int(rc));
        GNSS_LOG("start_gps failed\n\r");
        return -1;
    }
    // Only an accepted start arms the time-out.
    report_timer_start();
    return 0;
}

int stop_gps(void) {
    report_timer_stop();
    loc_stop_req_msg stop{kSessionId};
    const locClientStatusEnumType rc = locClientSendReq(g.client.load(), ZVMI_LOC_STOP_REQ, &stop);
    if (rc != LOC_CLIENT_SUCCESS) {
        GNSS_LOG("%s:%d: ZVMILOC_stop_gps failed %d \n\r", "stop_gps", __LINE__, int(rc));
        return -1;
    }
    {
        // The batch holds the session's last sentences: they are posted,
        // not thrown away with the batch.
        zvrt::MutexGuard held(g.lock.get());
        post_batch_locked();
        // Clears the running mark too, so the first sentence of the next session starts its own
        // timing. Batches already held stay in g.held.
        g.batch = Batch{};
    }
    // Called after the lock is released: the ending event thread takes g.lock to read the last
    // position, and waiting for it with the lock held would block both.
    thread_stop();
    return 0;
}

int gps_delete_assist_data(void) {
    blv_gnss::DeleteAidingReq del{};
    // Pairs of a valid mark and a mask. The second pair is marked not valid, so its mask is
    // carried without being selected.
    const uint32_t pairs[4][2] = {{1, 0xFFFFFF}, {0, 1023}, {1, 30}, {1, 31}};
    memcpy(del.pairs, pairs, sizeof pairs);
    del.delete_all = 8191;
    return delete_assist(g.client.load(), del, false);
}

int gps_inject_time(void) {
    const uint64_t now = blv_gnss::utc_now_ms();
    if (now < k2018Ms) {
        GNSS_LOG("%s:%d: Invalid UTC Time(%llu ms) for injection\n\r", "gps_inject_time", __LINE__,
                 (unsigned long long)now);
        return -1;
    }
    blv_gnss::InjectTimeReq req{now, kTimeUncertaintyMs, 0};
    // Does not wait for the engine's answer, which response_cb logs later; the flag below
    // therefore means sent, not accepted.
    const locClientStatusEnumType rc = locClientSendReq(g.client.load(), ZVMI_LOC_INJECT_TIME_REQ, &req);
    if (rc != LOC_CLIENT_SUCCESS) {
        GNSS_LOG("%s:%d: locClientSendReq failed %d \n\r", "gps_inject_time", __LINE__, int(rc));
        return -1;
    }
    g.time_injected = true;
    return 0;
}

int position_report_handler(const loc_position_report_ind_msg *report) {
    if (report == nullptr) {
        GNSS_LOG("invalid report\n\r");
        return -1;
    }
    // Status 3 takes the same path as the report timer, so whichever comes first handles the
    // time-out.
    if (report->sessionStatus == 3) {
        fix_timeout("position_report_handler", __LINE__);
        return 0;
    }
    if (report->sessionStatus != 0) {
        GNSS_LOG("status = %d\n\r", int(report->sessionStatus));
        return 0;
    }
    if (!g.first_fix.load()) {
        report_timer_stop();
        // The unsigned difference stays right when the millisecond counter wraps once.
        const uint32_t ttff = get_uptime_msecs() - g.started_ms.load();
        GNSS_LOG("%s:%d: TTFF = %u.%03u msecs\n\r", "position_report_handler", __LINE__, unsigned(ttff / 1000),
                 unsigned(ttff % 1000));
        if (report->timestampUtc_valid) {
            const uint64_t gnss = report->timestampUtc, sys = blv_gnss::utc_now_ms();
            const bool behind = sys < gnss;
            const uint64_t diff = behind ? gnss - sys : sys - gnss;
            GNSS_LOG("GPS Time=%llu, SYS Time=%llu in ms, diff(%c%llu)\n\r", (unsigned long long)gnss,
                     (unsigned long long)sys, behind ? '+' : '-', (unsigned long long)diff);
            // The clock is only ever moved forward, and only for a lag above 1500 ms. With GNSS
            // time 1700000002000 and system time 1700000000000 the lag is 2000, and the clock is
            // set to 1700000003, the next whole second.
            if (behind && diff > kSyncAheadMs) {
                set_clock_unix(gnss / 1000 + 1);
                GNSS_LOG("Sync GPS time to System time\n\r");
            }
        }
        // From here on later reports skip this block, and time-outs find nothing to undo.
        g.first_fix = true;
        g.time_injected = false;
    }
    // Values that the report does not mark valid are replaced by the missing markers, so stale
    // numbers are not stored.
    const double lat = report->latitude_valid ? report->latitude : kMissing;
    const double lon = report->longitude_valid ? report->longitude : kMissing;
    const float hor = report->horUncCircular_valid ? report->horUncCircular : float(kMissing);
    const uint64_t utc = report->timestampUtc_valid ? report->timestampUtc : 0;
    GNSS_LOG("%s:%d: lat = %f, lon = %f, hor = %f, utc = %llu\n\r", "position_report_handler", __LINE__, lat, lon,
             double(hor), (unsigned long long)utc);
    zvrt::MutexGuard held(g.lock.get());
    g.last = blv_gnss_last_position{1, lat, lon, hor, utc};
    return 0;
}

int satellite_report_handler(const loc_sv_info_ind_msg *report) {
    if (report == nullptr || !report->svList_valid || report->svList_len == 0) {
        GNSS_LOG("no valid report\n\r");
        return -1;
    }
    // Limits the reported count to the size of the report's array before it is used as an index
    // bound.
    const uint32_t n = std::min<uint32_t>(report->svList_len, ZVMI_LOC_SV_LIST_MAX);
    zvrt::MutexGuard held(g.lock.get());
    const uint32_t before = g.tracked;
    g.svs.resize(n);
    uint32_t tracked = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const loc_sv_info &s = report->svList[i];
        blv_gnss_sv_entry &e = g.svs[i];
        e.sv_id = s.gnssSvId;
        const uint32_t sys = s.system;
        e.system = (sys == 1 || sys == 2 || sys == 5 || sys == 6 || sys == 7) ? sys : 255u;
        const float snr = s.snr;
        // The second test is negated so that NaN also gives 0. Values beyond a million either way
        // become 0 too, which keeps the conversion defined; 41.7 becomes 41.
        e.snr = snr > 1e6f || !(snr > -1e6f) ? 0 : int32_t(snr);
        e.tracked = blv_gnss_sv_status_class(s.svStatus) == 3 ? 1u : 0u;
        tracked += e.tracked;
    }
    g.tracked = tracked;
    GNSS_LOG("tracked = %d\n\r", int(tracked));
    // Only logged: losing every satellite after tracking at least two changes nothing in the
    // session.
    if (g.time_injected.load() && before > 1 && tracked == 0) GNSS_LOG("gps engine restart ifself\n\r");
    return 0;
}

uint32_t blv_gnss_copy_sv_report(blv_gnss_sv_entry **out) {
    if (out == nullptr) return uint32_t(-1);
    *out = nullptr;
    // Held through the copy, so that the size and the entries come from the same report.
    zvrt::MutexGuard held(g.lock.get());
    if (g.svs.empty()) return 0;
    const size_t bytes = g.svs.size() * sizeof(blv_gnss_sv_entry);
    auto *copy = static_cast<blv_gnss_sv_entry *>(malloc(bytes));
    if (copy == nullptr) return 0;
    memcpy(copy, g.svs.data(), bytes);
    *out = copy;
    return uint32_t(g.svs.size());
}

// Also known as blv_nmea_output.
int blv_gnss_nmea_collect(const char *sentence, uint32_t length) {
    if (sentence == nullptr || length == 0) return -1;
    const uint32_t now = get_uptime_msecs();
    zvrt::MutexGuard held(g.lock.get());
    Batch &b = g.batch;
    if (!b.running) {
        b.running = true;
        b.started_ms = now;
        b.last_ms = now;
    }
    // One byte is kept back for the ending zero, which leaves 759 for text.
    constexpr uint32_t kRoom = BLV_GNSS_NMEA_TEXT - 1;
    // With 700 bytes filled and a sentence of 80, only 59 are free, so the batch is posted first
    // and the sentence stays whole. No timer posts a batch: the last one waits for another
    // sentence or for stop_gps.
    if (now - b.last_ms >= kBatchPauseMs || now - b.started_ms > kBatchSpanMs || kRoom - b.fill < length) {
        post_batch_locked();
        b.started_ms = now;
    }
    b.last_ms = now;
    // A sentence longer than a whole batch goes in batch-sized pieces.
    while (length > kRoom - b.fill) {
        // A sentence of 2000 bytes leaves as two posted pieces of 759, and the remaining 482 stay
        // in the batch.
        const uint32_t part = kRoom - b.fill;
        memcpy(b.text + b.fill, sentence, part);
        b.fill += part;
        post_batch_locked();
        sentence += part;
        length -= part;
    }
    memcpy(b.text + b.fill, sentence, length);
    b.fill += length;
    return 0;
}

void blv_gnss_nmea_stats_get(blv_gnss_nmea_stats *out) {
    if (out == nullptr) return;
    zvrt::MutexGuard held(g.lock.get());
    *out = g.nmea;
}

int blv_gnss_last_position_get(blv_gnss_last_position *out) {
    if (out == nullptr) return -1;
    zvrt::MutexGuard held(g.lock.get());
    if (g.last.valid == 0) return -1;
    *out = g.last;
    return 0;
}

}  // extern "C"

namespace blv_gnss_testing {

// Feeds the entries through the real report handler. Status 4 maps to class 3, tracked, and status
// 1 to class 2, not tracked. An empty list is refused there, so the earlier report stays.
void sv_report(const std::vector<blv_gnss_sv_entry> &entries) {
    auto *report = static_cast<loc_sv_info_ind_msg *>(calloc(1, sizeof(loc_sv_info_ind_msg)));
    if (report == nullptr) return;
    report->svList_valid = 1;
    report->svList_len = uint32_t(std::min<size_t>(entries.size(), ZVMI_LOC_SV_LIST_MAX));
    for (uint32_t i = 0; i < report->svList_len; ++i) {
        report->svList[i].gnssSvId = uint16_t(entries[i].sv_id);
        report->svList[i].system = entries[i].system;
        report->svList[i].snr = float(entries[i].snr);
        report->svList[i].svStatus = entries[i].tracked ? 4 : 1;
    }
    satellite_report_handler(report);
    free(report);
}

// Resets the bookkeeping only: no client is closed and no thread, queue or timer is deleted, so
// those must be gone already or be abandoned with their kernel.
void forget() {
    zvrt::MutexGuard held(g.lock.get());
    g.client = nullptr;
    g.time_injected = g.inject_allowed = g.first_fix = false;
    g.svs.clear();
    g.tracked = 0;
    g.batch = Batch{};
    g.held.clear();
    g.nmea = blv_gnss_nmea_stats{};
    g.last = blv_gnss_last_position{0, kMissing, kMissing, float(kMissing), 0};
    g.report_timer = timer_client{};
    g.timer_defined = false;
    g.thread_made = g.queue_made = g.stop_sem_made = g.thread_listed = false;
}

}  // namespace blv_gnss_testing
