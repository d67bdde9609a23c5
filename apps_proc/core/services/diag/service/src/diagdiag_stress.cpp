// The stress test (subsystem 18 command 6): test tasks that emit messages,
// logs and events of a chosen type at a chosen rate, each reporting event
// 1752 when it is done.
#include <cstring>

#include "byteorder.h"
#include "diag_internal.h"
#include "err.h"
#include "event.h"
#include "log.h"
#include "rcinit.h"
#include "zvrt_guard.h"

namespace diag_internal {
namespace {

// Loads the service with messages, logs and events from up to sixteen test tasks at once.
// stress_test checks and echoes the request, then starts one thread for each 16-byte descriptor.
// Each thread runs task_body, which calls emit once per iteration and at the end marks its slot in
// g_stress as finished. A thread does not delete itself: stress_idle, called from the idle table,
// deletes finished ones and frees their slots. The finished state passes between the two under
// IntLock.
constexpr uint32_t kHdr = sizeof(diagpkt_subsys_hdr_type);
constexpr uint32_t kMaxTasks = 16;
constexpr uint32_t kTaskStack = 1024;
constexpr uint32_t kEndSleepMs = 1000;
constexpr uint32_t kEventDone = 1752;
constexpr uint32_t kEventPlain = 486;
constexpr uint32_t kEventPayload = 487;
constexpr uint16_t kTestLogCode = 0x115F;
constexpr uint32_t kLogFill = 0x7EABBA7Eu;
constexpr uint32_t kLevel = MSG_LVL_MED;

// One descriptor of the request.
struct __attribute__((packed)) StressDesc {
    uint8_t test_type;
    uint8_t relative;          // priority is added to the priority of "diag"
    int16_t priority;
    uint32_t iterations;
    uint32_t sleep_ms;
    uint32_t between_sleeps;   // iterations between two sleeps (0: never)
};
// stress_test steps through the request in units of this size and copies descriptors in whole, so
// a changed layout would misread the host's data.
static_assert(sizeof(StressDesc) == 16);

enum class TaskState : uint8_t { kNew, kRunning, kFinished };

// The slot holds the thread's control block, so it must not be reused before the thread is
// deleted.
struct StressTask {
    bool used;
    TaskState state;
    StressDesc desc;
    uint16_t priority;
    uint32_t number;
    osal_tcb_t tcb;
};

struct Stress {
    StressTask tasks[kMaxTasks];
    uint32_t next_number;
    bool idle_registered;
};
Stress g_stress;

const char kStr1[] = "str1";
const char kStr2[] = "str2";

void send_log(uint32_t bytes, const uint32_t *id) {
    void *rec = id ? log_alloc_ext(kTestLogCode, bytes, 1, id) : log_alloc(kTestLogCode, bytes);
    if (rec == nullptr) return;
    auto *p = static_cast<uint8_t *>(rec);
    // bytes counts the header too. Filling starts behind it and goes in whole words, so the last
    // write never passes the end of the record.
    for (uint32_t at = LOG_HDR_SIZE; at + 4 <= bytes; at += 4) std::memcpy(p + at, &kLogFill, 4);
    log_commit(rec);
}

// Builds the whole record on the stack and submits it, whereas send_log fills memory it got from
// log_alloc.
void submit_log(uint32_t i, uint32_t u, uint32_t n, bool with_id) {
    uint8_t rec[76] = {};
    log_set_length(rec, sizeof rec);
    log_set_code(rec, kTestLogCode);
    log_set_timestamp(rec);
    const uint32_t values[3] = {i, u, n};
    std::memcpy(rec + LOG_HDR_SIZE, values, sizeof values);
    for (uint32_t at = LOG_HDR_SIZE + 12; at + 4 <= sizeof rec; at += 4) std::memcpy(rec + at, &kLogFill, 4);
    if (with_id) log_submit_ext(rec, 1, &u);
    else log_submit(rec);
}

// The output of one iteration of a test type.
void emit(uint32_t type, uint32_t i, uint32_t u, uint32_t n) {
    static constexpr uint32_t kLogSizes[] = {76, 140, 268, 1036, 2060, 4108, 6156};
    switch (type) {
    case 0: MSG_COMPACT(kSsidDiag, kLevel, "stress test, no argument"); break;
    case 1: MSG_COMPACT(kSsidDiag, kLevel, "stress test iteration %u", i); break;
    case 2: MSG_COMPACT(kSsidDiag, kLevel, "stress test iteration %u task %u", i, u); break;
    case 3: MSG_COMPACT(kSsidDiag, kLevel, "stress test iteration %u task %u of %u", i, u, n); break;
    case 4: MSG_COMPACT(kSsidDiag, kLevel, "stress test %u %u %u %u", i, u, n, 1); break;
    case 5: MSG_COMPACT(kSsidDiag, kLevel, "stress test %u %u %u %u %u", i, u, n, 1, 5); break;
    case 6: MSG_COMPACT(kSsidDiag, kLevel, "stress test %u %u %u %u %u %u", i, u, n, 1, 5, 6); break;
    case 8: {
        // Holds types 0 to 6, each twice, and never 8, so emit calls itself only one level deep.
        // Iterations count from 1, so the first picks entry 1, type 2, and iteration 14 wraps to
        // entry 0, type 6.
        static constexpr uint8_t kSequence[] = {6, 2, 4, 5, 3, 0, 1, 2, 5, 0, 3, 1, 6, 4};
        emit(kSequence[i % sizeof kSequence], i, u, n);
        break;
    }
    case 11: MSG_COMPACT(kSsidDiag, MSG_LVL_HIGH, "stress test high %u %u %u", i, u, n); break;
    case 12: MSG_COMPACT(kSsidDiag, MSG_LVL_ERROR, "stress test error %u %u %u", i, u, n); break;
    case 13: MSG_COMPACT(kSsidDiag, MSG_LVL_FATAL, "stress test fatal %u %u %u", i, u, n); break;
    case 14: {
        static const char text[] __attribute__((aligned(4))) = __FILE_NAME__ ":stress test error message %u %u %u";
        static const msg_err_const desc = {{{uint16_t(__LINE__), kSsidDiag, MSG_LVL_ERROR}, {text}}, __FILE_NAME__};
        err_msg_log_3(&desc, i, u, n);
        break;
    }
    case 15:
        for (int k = 0; k < 10; ++k) MSG_COMPACT(kSsidDiag, MSG_LVL_FATAL, "stress test crash in %u", 10 - k);
        // Must not return: there is no break, and control would run on into case 16.
        ERR_FATAL_IN("diagdiag.c", i, u, n);
    case 16: send_log(524, nullptr); break;
    case 17: event_report(kEventPlain); break;
    case 18: {
        const uint32_t values[3] = {i, u, n};
        event_report_payload(kEventPayload, sizeof values, values);
        break;
    }
    case 47: MSG_EXT(kSsidDiag, kLevel, 1, &u, "Test MSG_EXT with no arg "); break;
    case 48: MSG_EXT(kSsidDiag, kLevel, 1, &u, "MSG_1_EXT Iter %d\n", i); break;
    case 49: MSG_EXT(kSsidDiag, kLevel, 1, &u, "MSG_2_EXT Iter %d uid %d \n", i, u); break;
    case 50: MSG_EXT(kSsidDiag, kLevel, 1, &u, "MSG_3_EXT Iter %d uid %d num_iter %d \n", i, u, n); break;
    case 51:
        MSG_EXT(kSsidDiag, kLevel, 1, &u, "MSG_4_EXT Iter %d uid %d num_iter %d procid %d\n", i, u, n, 1);
        break;
    case 52:
        MSG_EXT(kSsidDiag, kLevel, 1, &u, "MSG_9_EXT Iter %d uid %d num_iter %d procid %d %d %d\n", i, u,
                n, 1, 5, 6, 7, 8, 9);
        break;
    case 53: send_log(524, &u); break;
    case 59: MSG_SPRINTF(kSsidDiag, kLevel, "MSG_SPRINTF_1 Iter %d\n", i); break;
    case 60: MSG_SPRINTF(kSsidDiag, kLevel, "MSG_SPRINTF_2 Iter %d uid %d\n", i, u); break;
    case 61: MSG_SPRINTF(kSsidDiag, kLevel, "MSG_SPRINTF_3 Iter %d uid %d num_iter %d\n", i, u, n); break;
    case 62:
        MSG_SPRINTF(kSsidDiag, kLevel, "MSG_SPRINTF_4 Iter %d uid %d num_iter %d %s\n", i, u, n, kStr1);
        break;
    case 63:
        MSG_SPRINTF(kSsidDiag, kLevel, "MSG_SPRINTF_5 Iter %d uid %d num_iter %d %s %s \n", i, u, n, kStr1,
                    kStr2);
        break;
    case 66:
    case 67:
    case 68: {
        // Types 66 to 68 pick entries 0 to 2; the formats differ only in their leading name, so
        // one call with five arguments serves them all.
        static const msg_const_type kDesc[3] = {
            {{uint16_t(__LINE__), kSsidDiag, kLevel}, "MSG_SPRINTF_6_EXT Iter %d uid %d num_iter %d %s %s \n", __FILE_NAME__},
            {{uint16_t(__LINE__), kSsidDiag, kLevel}, "MSG_SPRINTF_7_EXT Iter %d uid %d num_iter %d %s %s \n", __FILE_NAME__},
            {{uint16_t(__LINE__), kSsidDiag, kLevel}, "MSG_SPRINTF_8_EXT Iter %d uid %d num_iter %d %s %s \n", __FILE_NAME__}};
        msg_sprintf_ext(1, &u, 5, &kDesc[type - 66], i, u, n, kStr1, kStr2);
        break;
    }
    case 69: event_report_ext(kEventPlain, EVENT_EXTRA_U32, &u); break;
    case 70: {
        const uint32_t values[3] = {i, u, n};
        event_report_payload_ext(kEventPayload, sizeof values, values, EVENT_EXTRA_U32, &u);
        break;
    }
    case 72: submit_log(i, u, n, false); break;
    case 73: submit_log(i, u, n, true); break;
    default:
        // Type 43 takes entry 3, 1036 bytes. Types 54 to 58 use the first five sizes with an id,
        // and 64 and 65 the last two: 64 - 59 = 5 gives 4108. Types not handled anywhere emit
        // nothing, but their task still runs its iterations.
        if (type >= 40 && type <= 46) send_log(kLogSizes[type - 40], nullptr);
        else if ((type >= 54 && type <= 58) || type == 64 || type == 65)
            send_log(type <= 58 ? kLogSizes[type - 54] : kLogSizes[type - 59], &u);
        break;
    }
}

void task_body(uint32_t param) {
    // param is the slot's index in g_stress, as set by stress_test.
    StressTask &t = g_stress.tasks[param];
    const int32_t old_priority = osal_thread_get_pri();
    if (g.npa_test) npa_issue_scalar_request(g.npa_test, 1);
    osal_wait(&t.tcb, OSAL_THREAD_STARTED_SIG);
    const StressDesc &d = t.desc;
    for (uint32_t i = 1; i <= d.iterations; ++i) {
        emit(d.test_type, i, t.number, d.iterations);
        // Testing between_sleeps first also keeps the modulo from dividing by zero. With 10, the
        // task sleeps after iterations 10, 20 and so on. Sleep time is rounded up to ticks of 10
        // ms: 25 ms gives 34 / 10 = 3 ticks.
        if (d.between_sleeps && d.sleep_ms && i % d.between_sleeps == 0)
            zvrt_thread_sleep_ticks((d.sleep_ms + 9) / 10);
    }
    zvrt_thread_sleep_ticks(kEndSleepMs / 10);
    event_report_payload(kEventDone, sizeof t.number, &t.number);
    if (g.npa_test) npa_complete_request(g.npa_test);
    if (old_priority >= 0) osal_thread_set_pri(uint16_t(old_priority));
    zvrt::IntLock lock;
    // Has to be the last use of the slot, because from here on stress_idle may delete the thread
    // and free it.
    t.state = TaskState::kFinished;
}

uint16_t task_priority(const StressDesc &d) {
    // An absolute priority is only limited to 0 to 255; the check against the sleep task below
    // applies to relative ones.
    if (!d.relative) return uint16_t(d.priority < 0 ? 0 : d.priority > 255 ? 255 : d.priority);
    const int32_t diag = rcinit_lookup_prio("diag");
    int32_t p = diag + d.priority;
    // Never at or below the sleep task, whose turn means nothing else runs.
    const int32_t sleep = rcinit_lookup_prio("sleep");
    // A larger number is less urgent here. If sleep were at 200, a sum of 210 would become 199.
    // When the lookup gives no positive value, only the final limits apply.
    if (sleep > 0 && p >= sleep) p = sleep - 1;
    return uint16_t(p < 0 ? 0 : p > 255 ? 255 : p);
}

}  // namespace

// Deletes finished test tasks; leaves the idle table when none is left.
void stress_idle(void *) {
    bool any = false;
    for (StressTask &t : g_stress.tasks) {
        if (!t.used) continue;
        bool finished;
        {
            zvrt::IntLock lock;
            finished = t.state == TaskState::kFinished;
        }
        if (finished) {
            // The thread goes before the slot is released, since its control block lies in the
            // slot.
            osal_delete_thread(&t.tcb);
            t.used = false;
        } else {
            any = true;
        }
    }
    if (!any) {
        diag_idle_unregister(stress_idle, nullptr);
        // Lets the next stress_test enter the idle table again.
        g_stress.idle_registered = false;
    }
}

// Wipes the slots without deleting threads, so no test task may still be running on them.
void stress_forget() { g_stress = Stress{}; }

void *stress_test(void *req, uint16_t len) {
    const auto *r = static_cast<const uint8_t *>(req);
    if (len < kHdr + 4) return diagpkt_err_rsp(DIAG_BAD_LEN_F, req, len);
    const uint32_t n = le32_get(r + kHdr);
    // The count is limited before it is multiplied, so that a huge one cannot wrap to a matching
    // length: (65535 - 8) / 16 allows 4095. Two descriptors need 8 + 32 = 40 bytes. A count of
    // zero is valid and only gets the echo.
    if (n > (0xFFFFu - kHdr - 4) / sizeof(StressDesc) || len != kHdr + 4 + n * sizeof(StressDesc))
        return diagpkt_err_rsp(DIAG_BAD_LEN_F, req, len);
    // The request echoed, then the tasks.
    auto *rsp = static_cast<uint8_t *>(diagpkt_alloc(r[0], len));
    if (rsp == nullptr) return nullptr;
    std::memcpy(rsp, r, len);
    // Committed before a task is created, so the echo is queued ahead of their output. The
    // descriptors are then read from the request, not from rsp.
    diagpkt_commit(rsp);
    for (uint32_t k = 0; k < n; ++k) {
        StressTask *t = nullptr;
        for (StressTask &s : g_stress.tasks)
            if (!s.used) {
                t = &s;
                break;
            }
        // Tasks already started keep running; the remaining descriptors are dropped.
        if (t == nullptr) {
            MSG_LOG(MSG_LVL_ERROR, "stress test: no room for task %u of %u", k + 1, n);
            break;
        }
        *t = StressTask{};
        t->used = true;
        std::memcpy(&t->desc, r + kHdr + 4 + k * sizeof(StressDesc), sizeof(StressDesc));
        t->priority = task_priority(t->desc);
        t->number = ++g_stress.next_number;
        // Set before the thread exists; set afterwards, it could overwrite the kFinished of a task
        // that ended quickly.
        t->state = TaskState::kRunning;
        const osal_thread_attr_t attr = {"diagdiag_test_task", t->priority, kTaskStack, task_body,
                                         uint32_t(t - g_stress.tasks)};
        if (osal_create_thread(&t->tcb, &attr) != OSAL_SUCCESS) {
            MSG_LOG(MSG_LVL_ERROR, "stress test: task %u not created", k + 1);
            // Released here because stress_idle frees only slots whose task reached kFinished,
            // which this one never will.
            t->used = false;
            break;
        }
        // If the idle table is full the flag stays false, and the next task created tries again.
        if (!g_stress.idle_registered) g_stress.idle_registered = diag_idle_register(stress_idle, nullptr);
    }
    return nullptr;
}

}  // namespace diag_internal
