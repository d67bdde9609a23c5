// sleep_statsi: after-sleep statistics.
#include "sleep_stats.h"

#include "byteorder.h"
#include "sleep_log.h"
#include "ulog.h"

namespace sleep_fw {

namespace {

// Decodes the power processor's statistics record and logs how a sleep ended. power_stats_parse
// copies the little-endian fields out of the raw record; stats_after_sleep then takes that copy
// with the cycle's own times and writes up to three log lines. Nothing is kept between calls.
constexpr uint32_t kOffWakeupInd = 16, kOffBringupReq = 24, kOffBringupAck = 32, kOffReason = 40,
                   kOffSleepTrans = 44, kOffWakeTrans = 48;
// CycleStats carries no interrupt count, so the wake-up line prints this value, 4294967295 as %u,
// in its place.
constexpr uint32_t kInterruptsUnknown = 0xFFFFFFFFu;

}  // namespace

const char *wakeup_reason_name(uint32_t reason) {
    switch (reason) {
    case kReasonPowerRude:
    case kReasonLocalRude:
        return "Rude";
    case kReasonPowerTimer:
    case kReasonLocalTimer:
        return "Timer";
    default:
        return "Unknown";
    }
}

uint8_t power_reason(uint32_t reported) {
    // The comparison is made on all 32 bits before narrowing: 0x100 becomes 2, where a bare cast
    // would give 0, "Rude". Values 3 and 4 are also folded, since they would pass for the CPU's
    // own reasons.
    return reported <= kReasonPowerUnknown ? uint8_t(reported) : kReasonPowerUnknown;
}

PowerStats power_stats_parse(const uint8_t *record) {
    PowerStats s{};
    if (record == nullptr) return s;
    s.wakeup_ind = le64_get(record + kOffWakeupInd);
    s.bringup_req = le64_get(record + kOffBringupReq);
    s.bringup_ack = le64_get(record + kOffBringupAck);
    s.reason = le32_get(record + kOffReason);
    s.sleep_trans = le32_get(record + kOffSleepTrans);
    s.wake_trans = le32_get(record + kOffWakeTrans);
    return s;
}

void stats_after_sleep(const CycleStats &c) {
    if (c.reason <= kReasonPowerUnknown && c.power != nullptr) {
        log(kLogProfiling,
            "RPM stats (wakeup_ind: 0x%llx) (bringup_req: 0x%llx) (bringup_ack: 0x%llx) (sleep trans time: %d) "
            "(wake trans time: %d)",
            ULOG_ARG64(c.power->wakeup_ind), ULOG_ARG64(c.power->bringup_req), ULOG_ARG64(c.power->bringup_ack),
            c.power->sleep_trans, c.power->wake_trans);
    }
    // Signed, so that an early wake-up shows as negative: waking at 1000 against a deadline of
    // 1200 logs -200.
    const int64_t err = int64_t(c.wake_time - c.backoff_deadline);
    log(kLogInfo,
        "Master wakeup stats (reason: %s) (interrupts pending: %u) (Actual: 0x%llx) (Expected: 0x%llx) (Err: %lld)",
        wakeup_reason_name(c.reason), kInterruptsUnknown, ULOG_ARG64(c.wake_time), ULOG_ARG64(c.backoff_deadline),
        ULOG_ARG64(err));
    if (c.exit_time > c.hard_deadline) {
        const uint64_t late = c.exit_time - c.hard_deadline;
        // 19.2 ticks a microsecond, in two steps so that no lateness
        // overflows.
        const uint64_t late_us = late / 192 * 10 + late % 192 * 10 / 192;
        log(kLogWarningError,
            "WARNING (message: \"Late sleep exit\") (Actual: 0x%llx) (Expected: 0x%llx) (diff ticks: %lld) (diff us: "
            "%lld)",
            ULOG_ARG64(c.exit_time), ULOG_ARG64(c.hard_deadline), ULOG_ARG64(late), ULOG_ARG64(late_us));
    }
}

}  // namespace sleep_fw
