// System rows: resets, the watchdog, the clock, memory, the IMEISV number.
#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>

#include "blv_efs.h"
#include "blv_loop.h"
#include "blv_modfile.h"
#include "blv_print.h"
#include "blv_reset.h"
#include "blv_reset_calls.h"
#include "blv_sys.h"
#include "blv_time.h"
#include "dog.h"
#include "err.h"
#include "sim_cpu.h"
#include "test_cmds.h"

namespace blv_test {

namespace {

// A name's position here is the type number handed to blv_zv_reset_config_set and read back by
// blv_zv_reset_config_get, from "dl" as 0 to "warm" as 3. Reordering the entries, or inserting one
// before the end, changes which reset a word selects.
constexpr const char *kResetTypes[] = {"dl", "hard", "xvdd", "warm"};
constexpr uint32_t kResetTypeCount = sizeof kResetTypes / sizeof kResetTypes[0];

// The descriptor of the provoked fatal error.
const err_fatal_desc kFatalTest = ERR_FATAL_DESC(295, "blv_utility");

// The match is exact and case-sensitive, so "Hard" gives -1 just as an unlisted word does. The
// name goes straight to strcmp and must not be null.
int reset_type_of(const char *name) {
    for (uint32_t i = 0; i < kResetTypeCount; ++i)
        if (strcmp(name, kResetTypes[i]) == 0) return int(i);
    return -1;
}

// A whole decimal word (digits only) as 64 bits; false for anything else.
bool decimal64(const char *word, uint64_t *out) {
    // strtoull would itself skip leading blanks and take a sign, turning "-1" into the largest
    // 64-bit value. Requiring a digit first keeps those forms out, and the empty word too.
    if (word == nullptr || *word < '0' || *word > '9') return false;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(word, &end, 10);
    // Overflow shows in errno: "99999999999999999999" is above 2^64 - 1 and is refused. Trailing
    // text shows in end: for "12x" it stops at the 'x'. The output is written only after both
    // checks pass.
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    *out = v;
    return true;
}

// A whole decimal word within [low, high].
bool decimal_in(const zvcli_parameter &p, int32_t low, int32_t high, int32_t *out) {
    uint64_t v = 0;
    // The comparison is unsigned, so both bounds must be zero or more; a negative low would turn
    // into a huge number. Comparing at 64 bits before the cast refuses 4294967297 instead of
    // narrowing it to 1.
    if (!decimal64(p.text, &v) || v < uint64_t(low) || v > uint64_t(high)) return false;
    *out = int32_t(v);
    return true;
}

// Both ways of setting an absolute time, "sec" and "date", end here. The result is BLV_TEST_OK for
// either outcome; only the printed PASS or FAILED tells whether the clock took the value.
int32_t write_time(uint64_t seconds) {
    blv_printf("Writing UTC %" PRIu64 " to systime\n\r", seconds);
    blv_printf("Operation: %s\n\r", blv_setTime(seconds) == 0 ? "PASS" : "FAILED");
    return BLV_TEST_OK;
}

}  // namespace

int32_t cmd_reset_type(uint32_t count, zvcli_parameter *params) {
    if (count == 1) {
        if (!word_is(params[0], "get")) return BLV_TEST_USAGE;
        const uint32_t type = blv_zv_reset_config_get();
        // The configured number is checked against the table before it is used as an index, so a
        // value of 4 or more prints "unknown".
        blv_printf("reset_type = %s\n\r", type < kResetTypeCount ? kResetTypes[type] : "unknown");
        return BLV_TEST_OK;
    }
    if (count != 2) return BLV_TEST_USAGE;
    if (word_is(params[0], "set")) {
        const int type = reset_type_of(params[1].text);
        if (type < 0) return BLV_TEST_USAGE;
        // On success the message reads the type back rather than repeating the argument, so it
        // shows what the configuration now holds. The modulo there keeps the index inside the
        // table.
        const int rc = blv_zv_reset_config_set(uint32_t(type));
        if (rc != 0)
            blv_printf("%s: blv_zv_reset_config() err with %d\n\r", "reset_type_cmd", rc);
        else
            blv_printf("OK: set reset_type to \"%s\" mode\n\r", kResetTypes[blv_zv_reset_config_get() % kResetTypeCount]);
        return BLV_TEST_OK;
    }
    if (word_is(params[0], "test")) {
        // Each word provokes a different kind of failure. The usage result below is reached when
        // no word matched, or if the provoking call comes back.
        if (word_is(params[1], "apcs")) dog_force_bite();
        if (word_is(params[1], "hang")) blv_hang();
        if (word_is(params[1], "null")) sim_cpu_load32(0);   // the null page: a data abort
        if (word_is(params[1], "fatal")) err_fatal(&kFatalTest, 0, 0, 0);
        return BLV_TEST_USAGE;
    }
    return BLV_TEST_OK;
}

int32_t cmd_wdt(uint32_t count, zvcli_parameter *params) {
    if (count == 0) return BLV_TEST_USAGE;
    int32_t seconds = 0;
    if (word_is(params[0], "start")) {
        // 65535 is the largest value a uint16_t holds, so the cast in the next call loses nothing.
        // "start 65536" is a usage error, not a timeout of 0.
        if (count != 2 || !decimal_in(params[1], 0, 65535, &seconds)) return BLV_TEST_USAGE;
        at_WatchdogStart(uint16_t(seconds));
    } else if (word_is(params[0], "stop")) {
        at_WatchdogKill();
    } else if (word_is(params[0], "kick")) {
        blv_printf("left time before watchdog expire: %d (sec)\r\n", int(at_WatchdogKick()));
    } else if (word_is(params[0], "reset")) {
        at_reset();
    } else if (word_is(params[0], "reset_wd")) {
        at_reset_WD();
    } else if (word_is(params[0], "apcs_bite")) {
        dog_force_bite();
    } else {
        return BLV_TEST_USAGE;
    }
    return BLV_TEST_OK;
}

int32_t cmd_get_time(uint32_t count, zvcli_parameter *params) {
    if (count != 1) return BLV_TEST_USAGE;
    blv_tm now{};
    if (word_is(params[0], "sec")) {
        // The clock is read as a broken-down date and then converted to seconds, the same pair of
        // calls that "addsec" in cmd_set_time uses for its starting point.
        at_getTime(&now);
        blv_printf("time in UTC secs = %" PRIu64 "\n\r", at_getUtcTime(&now));
        return BLV_TEST_OK;
    }
    if (!word_is(params[0], "date")) return BLV_TEST_USAGE;
    // The date as the clock has it, also before it was ever set.
    blv_get_local_time(&now);
    static const char kWho[] = "get_time";
    // The year is held as years since 1900 and the month from 0, so 124 and 0 print as 2024 and 1.
    // cmd_set_time takes the same offsets off again.
    blv_printf("[%s] year = %d\n\r", kWho, int(now.tm_year + 1900));
    blv_printf("[%s] month = %d\n\r", kWho, int(now.tm_mon + 1));
    blv_printf("[%s] day = %d\n\r", kWho, int(now.tm_mday));
    blv_printf("[%s] hour = %d\n\r", kWho, int(now.tm_hour));
    blv_printf("[%s] minute = %d\n\r", kWho, int(now.tm_min));
    blv_printf("[%s] second = %d\n\r", kWho, int(now.tm_sec));
    const int32_t zone = at_getTimeZone();
    // -999 is the one zone value treated as a failure. The six date lines are already out by then,
    // so a failed result can still come with a full date.
    if (zone == -999) return BLV_TEST_FAIL;
    blv_printf("[%s] timezone = %d\n\r", kWho, int(zone));
    return BLV_TEST_OK;
}

int32_t cmd_set_time(uint32_t count, zvcli_parameter *params) {
    uint64_t seconds = 0;
    if (count == 2 && word_is(params[0], "sec")) {
        if (!decimal64(params[1].text, &seconds)) return BLV_TEST_USAGE;
        return write_time(seconds);
    }
    if (count == 7 && word_is(params[0], "date")) {
        int32_t v[6];
        static const int32_t kLow[6] = {1900, 1, 1, 0, 0, 0};
        // Bounds in the order year, month, day, hour, minute, second. A second of 60 is accepted,
        // as broken-down time allows for a leap second.
        static const int32_t kHigh[6] = {9999, 12, 31, 23, 59, 60};
        for (int i = 0; i < 6; ++i)
            if (!decimal_in(params[1 + i], kLow[i], kHigh[i], &v[i])) return BLV_TEST_USAGE;
        // The braces fill blv_tm by position, so the order must follow its members. For "date 2024
        // 3 15 10 30 0" the values are 124, 2, 15, 10, 30, 0.
        const blv_tm tm{v[0] - 1900, v[1] - 1, v[2], v[3], v[4], v[5]};
        return write_time(at_getUtcTime(&tm));
    }
    if (count == 2 && word_is(params[0], "addsec")) {
        if (!decimal64(params[1].text, &seconds)) return BLV_TEST_USAGE;
        blv_tm now{};
        at_getTime(&now);
        const uint64_t before = at_getUtcTime(&now);
        const uint64_t after = before + seconds;
        // A current time of 0 counts as a failed reading, and a sum below its start means the
        // 64-bit addition wrapped: 10 plus 2^64 - 1 gives 9. The clock is set last in the
        // condition, so it stays untouched when either check fails.
        if (before == 0 || after < before || blv_setTime(after) != 0)
            blv_printf("Err: Add RTC time\n\r");
        else
            blv_printf("OK: Add Time: %" PRIu64 " -> %" PRIu64 "\n\r", before, after);
        return BLV_TEST_OK;
    }
    return BLV_TEST_USAGE;
}

int32_t cmd_malloc_left(uint32_t, zvcli_parameter *) {
    blv_printf("malloc info => %u bytes\n\r", unsigned(malloc_left_info(0, 0)));
    blv_printf("aligned malloc info => %u bytes\n\r", unsigned(malloc_left_info(1, 0)));
    return BLV_TEST_OK;
}

int32_t cmd_imeisv_svn(uint32_t count, zvcli_parameter *params) {
    if (count != 2) {
        blv_printf("wrong number of parameter\r\n");
        return BLV_TEST_USAGE;
    }
    if (!word_is(params[0], "write")) {
        blv_printf("wrong operation\r\n");
        return BLV_TEST_USAGE;
    }
    const char *svn = params[1].text;
    // The tests run left to right and stop at the first failure, so a short word is never read
    // past its terminator: "5" fails at svn[1].
    const bool two_digits = svn != nullptr && svn[0] >= '0' && svn[0] <= '9' && svn[1] >= '0' && svn[1] <= '9' &&
                            svn[2] == '\0';
    // With exactly two digits on both sides, text order equals number order, so strcmp works as a
    // numeric limit: "98" passes and "99" is refused. The digit check has to come first, as it
    // also rules out null.
    if (!two_digits || strcmp(svn, "98") > 0) {
        blv_printf("wrong format\r\n");
        return BLV_TEST_USAGE;
    }
    // A write the modem did not take is a failure, not a success.
    if (blv_nv_5153_write(svn) != 0) {  // blv_nv_write_imeisv_svn
        blv_printf("Error: fail to write imeisv svn\r\n");
        return BLV_TEST_FAIL;
    }
    return BLV_TEST_OK;
}

int32_t cmd_at_shutdown(uint32_t, zvcli_parameter *) {
    blv_printf("calling at_shutdown() ...\n\r");
    at_shutdown();
    return BLV_TEST_OK;
}

int32_t cmd_fs_lock(uint32_t count, zvcli_parameter *params) {
    if (count != 1) return BLV_TEST_USAGE;
    if (word_is(params[0], "?")) {
        blv_printf("fs_locker == %s\n\r", at_fs_islock() != 0 ? "LOCK" : "UNLOCK");
        return BLV_TEST_OK;
    }
    // Apart from "?", the word must have parsed as a number; "maybe" leaves value_valid at 0 and
    // ends here without touching the lock.
    if (params[0].value_valid == 0) return BLV_TEST_USAGE;
    // Zero unlocks and other numbers lock. The return code of the call is only printed and does
    // not change the row's result.
    const bool lock = params[0].value != 0;
    const uint32_t rc = lock ? at_fs_lock() : at_fs_unlock();
    blv_printf("fs_locker -> %s() = %d\n\r", lock ? "LOCK" : "UNLOCK", int(rc));
    return BLV_TEST_OK;
}

int32_t cmd_msg_queue_dump(uint32_t count, zvcli_parameter *) {
    if (count != 0) return BLV_TEST_USAGE;
    blv_loop_msg_dump();
    return BLV_TEST_OK;
}

}  // namespace blv_test
