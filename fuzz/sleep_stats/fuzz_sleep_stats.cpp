// The power processor's sleep statistics record as it may lie in the
// message RAM after a sleep: any bytes. Only its three reasons come out of
// it, and the after-sleep statistics take any times.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <cstring>

#include "sleep_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sleep_fw;
    uint8_t record[kPowerStatsSize] = {};
    memcpy(record, data, size < sizeof record ? size : sizeof record);
    const PowerStats s = power_stats_parse(record);
    const uint8_t reason = power_reason(s.reason);
    if (reason > kReasonPowerUnknown) abort();
    const char *name = wakeup_reason_name(reason);
    if (strcmp(name, "Rude") != 0 && strcmp(name, "Timer") != 0 && strcmp(name, "Unknown") != 0) abort();
    // The rest of the input gives the cycle's times.
    uint64_t t[3] = {};
    if (size > sizeof record) memcpy(t, data + sizeof record, size - sizeof record < sizeof t ? size - sizeof record : sizeof t);
    stats_after_sleep(CycleStats{nullptr, nullptr, s.bringup_ack, reason, t[0], t[1], t[2], &s});
    return 0;
}
