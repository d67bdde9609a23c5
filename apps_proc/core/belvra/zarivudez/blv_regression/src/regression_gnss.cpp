// Regression rows of GNSS: sessions checked by the last RMC sentence of the
// NMEA batches, assistance-data deletion, time and predicted-orbit
// injection, and the application priority.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "blv_devinfo.h"
#include "blv_gnss.h"
#include "blv_print.h"
#include "blv_regression.h"
#include "blv_time.h"
#include "efs.h"
#include "regression_rows.h"
#include "zv_rtos.h"

namespace blv_reg {

namespace {

// Room for 82 bytes of a sentence and its terminator.
constexpr uint32_t kSentenceBytes = 83;
constexpr uint32_t kVornBytes = 25353;
constexpr uint64_t kAssumedNow = 1600387200;   // 2020-09-18 00:00:00
// 14 days of 86400 seconds.
constexpr uint64_t kTwoWeeks = 1209600;

// The kept RMC sentence, guarded by "nmea mutex" while a test runs.
struct Kept {
    TX_MUTEX *mutex = nullptr;
    char rmc[kSentenceBytes] = {};
    std::atomic<uint32_t> sentences{0};
};
// Written by the message handler and read by the test rows, so rmc is copied under the mutex while
// a row runs. The counter is atomic because it is raised outside that lock.
Kept g_nmea;

// The message loop's handler: every sentence of a batch printed, the last
// RMC sentence kept.
void nmea_handler(blv_msg_id id, void *payload, uint32_t length) {
    if (id != OEM_GPS_NMEA_EVENT_MSG || payload == nullptr || length < 2) return;
    const auto *p = static_cast<const uint8_t *>(payload);
    // The payload starts with the text length, low byte first: bytes 0x2C 0x01 mean 300. The text
    // follows from the third byte on.
    uint32_t n = uint32_t(p[0]) | uint32_t(p[1]) << 8;
    // The stated length may not reach past the message. The subtraction cannot wrap, because
    // lengths below 2 were turned away above.
    if (n > length - 2) n = length - 2;
    const char *text = reinterpret_cast<const char *>(p + 2);
    char sentence[kSentenceBytes];
    for (uint32_t at = 0; at < n;) {
        uint32_t end = at;
        while (end < n && text[end] != '\n') ++end;
        // The newline counts as part of the sentence, so size is at least 1 even for an empty line
        // and the loop always moves on. A last piece without a newline runs to the end of the
        // text.
        const uint32_t size = end < n ? end - at + 1 : end - at;
        // A longer sentence is cut to 82 bytes in the copy, while at still advances by the full
        // size, so the next sentence starts in the right place.
        const uint32_t kept = size < kSentenceBytes - 1 ? size : kSentenceBytes - 1;
        memcpy(sentence, text + at, kept);
        sentence[kept] = '\0';
        blv_printf("[MSG Receive]%sLen: %u, msg ID: %u\n\r", sentence, unsigned(size), unsigned(id));
        g_nmea.sentences.fetch_add(1);
        if (strncmp(sentence, "$GPRMC", 6) == 0 || strncmp(sentence, "$GNRMC", 6) == 0) {
            if (g_nmea.mutex != nullptr) tx_mutex_get(g_nmea.mutex, TX_WAIT_FOREVER);
            // One byte more than kept brings the terminator along. A later RMC sentence in the
            // batch overwrites an earlier one.
            memcpy(g_nmea.rmc, sentence, kept + 1);
            if (g_nmea.mutex != nullptr) tx_mutex_put(g_nmea.mutex);
        }
        at += size;
    }
}

// Copies the sentence under the mutex and parses the copy after releasing it, so the handler is
// held up just for the copy.
bool fixed() {
    char rmc[kSentenceBytes];
    tx_mutex_get(g_nmea.mutex, TX_WAIT_FOREVER);
    memcpy(rmc, g_nmea.rmc, sizeof rmc);
    tx_mutex_put(g_nmea.mutex);
    return blv_regression_rmc_fixed(rmc) == 1;
}

// An empty sentence has fewer than three fields and counts as no fix, so a fix from an earlier
// session cannot pass for a new one.
void forget_fix() {
    tx_mutex_get(g_nmea.mutex, TX_WAIT_FOREVER);
    g_nmea.rmc[0] = '\0';
    tx_mutex_put(g_nmea.mutex);
}

// What every GNSS row does around its steps: GNSS priority over the saved
// one, the mutex of the kept sentence, the handler.
class GnssFrame {
public:
    // The old sentence and count are cleared before the handler starts, so nothing new is lost. If
    // the mutex cannot be had, the constructor returns early with ready() false, and the
    // destructor still puts the priority back.
    GnssFrame() {
        uint8_t loaded = 0;
        saved_ok_ = at_gps_get_priority(&saved_, &loaded) == 0;
        at_gps_set_priority(0);
        g_nmea.rmc[0] = '\0';
        g_nmea.sentences = 0;
        auto *m = static_cast<TX_MUTEX *>(malloc(sizeof(TX_MUTEX)));
        if (m == nullptr) {
            blv_printf("Error: fail allocate memory for nmea_mutex\r\n");
            return;
        }
        memset(m, 0, sizeof *m);
        const uint32_t rc = tx_mutex_create(m, const_cast<char *>("nmea mutex"), TX_NO_INHERIT);
        if (rc != TX_SUCCESS) {
            blv_printf("init nmea_mutex failed 0x%02X\n\r", unsigned(rc));
            free(m);
            return;
        }
        g_nmea.mutex = m;
        at_msgHandleCallBackStart(nmea_handler);
    }
    ~GnssFrame() {
        if (g_nmea.mutex != nullptr) {
            // The handler is stopped before the mutex is taken from g_nmea, deleted and freed,
            // since the handler locks through that pointer.
            at_msgHandleCallBackStop();
            TX_MUTEX *m = g_nmea.mutex;
            g_nmea.mutex = nullptr;
            const uint32_t rc = tx_mutex_delete(m);
            if (rc != TX_SUCCESS) blv_printf("delete nmea_mutex failed 0x%02X\n\r", unsigned(rc));
            free(m);
        }
        restore_priority();
    }
    GnssFrame(const GnssFrame &) = delete;
    GnssFrame &operator=(const GnssFrame &) = delete;

    bool ready() const { return g_nmea.mutex != nullptr; }
    void restore_priority() {
        // Writes the saved priority at most once, and not at all if reading it failed. A row may
        // call this early; the destructor's call then does nothing.
        if (saved_ok_) at_gps_set_priority(saved_);
        saved_ok_ = false;
    }

private:
    uint8_t saved_ = 0;
    bool saved_ok_ = false;
};

// Start, run for ms, stop, wait 1 s: whether a fix was kept.
bool run_session(uint32_t ms) {
    forget_fix();
    at_GpsStart(0, 1000);
    sleep_ms(ms);
    at_closeGps();
    sleep_ms(1000);
    return fixed();
}

// Returns the failure code so that a row can report and leave in one return statement.
int32_t not_fixed() {
    blv_printf("Position Not Fixed!\n\r");
    return kFail;
}

// The built-in predicted-orbit test file: a fixed pseudo-random pattern.
bool write_vorn(const char *path) {
    efs_mkdir("/customer", 0755);
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (fd < 0) return false;
    uint8_t piece[512];
    uint32_t state = 0x5EED2020u, written = 0;
    bool whole = true;
    while (whole && written < kVornBytes) {
        // Pieces of 512 bytes with a shorter last one: 25353 bytes are 49 full pieces and 265
        // bytes.
        const uint32_t n = kVornBytes - written < sizeof piece ? kVornBytes - written : uint32_t(sizeof piece);
        for (uint32_t i = 0; i < n; ++i) {
            // The fixed start value and 32-bit wraparound give the same bytes on every run. The
            // top byte of each state goes into the file.
            state = state * 1664525u + 1013904223u;
            piece[i] = uint8_t(state >> 24);
        }
        whole = efs_write(fd, piece, n) == int32_t(n);
        written += n;
    }
    // The close comes first in the condition, so the descriptor is released even after a short
    // write.
    return efs_close(fd) == 0 && whole;
}

bool set_clock(uint64_t seconds) {
    if (blv_setTime(seconds) != 0) {
        blv_printf("blv_setTime(): error: fail to utc time\n\r");
        return false;
    }
    // Reads the clock back to prove that the setting took hold. Up to 2 seconds of progress
    // between setting and reading are accepted.
    const uint64_t now = blv_gnss_get_utc_seconds();
    if (now < seconds || now > seconds + 2) {
        blv_printf("blv_setTime(): error: system is incorrect\n\r");
        return false;
    }
    blv_printf("blv_setTime(): pass\n\r");
    return true;
}

// Passes on the current system time, so set_clock has to run first for the GNSS engine to get the
// test date.
bool inject_time() {
    if (at_setUtcTime(blv_gnss_get_utc_seconds()) != 0) {
        blv_printf("inject system to gps engine: error: fail to inject\n\r");
        return false;
    }
    blv_printf("inject system to gps engine: pass\n\r");
    return true;
}

}  // namespace

int32_t gps_start_stop(uint32_t, zvcli_parameter *) {
    // Constructed before any step, so its destructor stops the handler and restores the priority
    // on every return path.
    GnssFrame frame;
    if (!frame.ready()) return kFail;
    return run_session(300000) ? kPass : not_fixed();
}

int32_t gps_start_suspend_resume_restart_stop(uint32_t, zvcli_parameter *) {
    GnssFrame frame;
    if (!frame.ready()) return kFail;
    forget_fix();
    at_GpsStart(0, 1000);
    sleep_ms(90000);
    at_suspendGps();
    sleep_ms(1000);
    // The fix is judged here, after the first 90 seconds; the resume and restart steps below do
    // not affect the result.
    if (!fixed()) return not_fixed();
    at_GpsResume();
    sleep_ms(10000);
    at_suspendGps();
    sleep_ms(1000);
    at_GpsRestart();
    sleep_ms(10000);
    at_closeGps();
    sleep_ms(1000);
    return kPass;
}

// Runs three sessions, and run_session forgets the fix before each. The first, of 90 seconds, must
// get a fix. After reset mode 0 a session of 10 seconds must get one again, and after reset mode 1
// the same 10 seconds must not.
int32_t gps_delete(uint32_t, zvcli_parameter *) {
    GnssFrame frame;
    if (!frame.ready()) return kFail;
    if (!run_session(90000)) return not_fixed();
    at_GpsResetAssitDataMode(0);
    sleep_ms(1000);
    if (!run_session(10000)) {
        blv_printf("Assist data is gone!\n\r");
        return kFail;
    }
    at_GpsResetAssitDataMode(1);
    sleep_ms(1000);
    // The test is reversed here: a fix this soon means that the deletion had no effect.
    if (run_session(10000)) {
        blv_printf("Assist data still existed!!\n\r");
        return kFail;
    }
    return kPass;
}

int32_t gps_nitz_inject_time_and_vorn(uint32_t, zvcli_parameter *) {
    GnssFrame frame;
    if (!frame.ready()) return kFail;
    at_GpsResetAssitDataMode(1);
    if (!write_vorn(BLV_GNSS_VORN_FILE)) {
        blv_printf("Can't create test vorn file: %s\n\r", BLV_GNSS_VORN_FILE);
        return kFail;
    }
    efs_stat_info st{};
    // The mask keeps the file-type bits of the mode, so the entry must be a regular file, and the
    // size must match what write_vorn wrote.
    if (efs_stat(BLV_GNSS_VORN_FILE, &st) != 0 || (st.st_mode & 0xF000u) != EFS_S_IFREG || st.st_size != kVornBytes) {
        blv_printf("Wrong VORN file at %s\n\r", BLV_GNSS_VORN_FILE);
        return kFail;
    }
    // Years count from 1900 and months from 0, so 120 and 8 stand for September 2020.
    const blv_tm assumed = {120, 8, 18, 0, 0, 0};
    blv_printf("==== assume current time is %4d-%02d-%02d_%02d:%02d:%02d ====\n\r", int(assumed.tm_year + 1900),
               int(assumed.tm_mon + 1), int(assumed.tm_mday), int(assumed.tm_hour), int(assumed.tm_min),
               int(assumed.tm_sec));
    const uint64_t utc = at_getUtcTime(&assumed);
    if (utc != kAssumedNow) {
        blv_printf("at_getUtcTime(): error: convert incorrect: %llu\n\r", (unsigned long long)utc);
        return kFail;
    }
    blv_printf("at_getUtcTime(): pass\n\r");
    // The clock is set before the time is injected, and a failure of the first skips the second.
    // Both must agree with the date before the orbit data is offered.
    if (!set_clock(utc) || !inject_time()) return kFail;
    if (at_GpsInjectAssistanceData() != 0) {
        blv_printf("at_GpsInjectAssistanceData(): inject valid gps vorn: error: inject fail\n\r");
        return kFail;
    }
    blv_printf("at_GpsInjectAssistanceData(): inject valid gps vorn: pass\n\r");
    blv_printf("==== shift time to 2 weeks later to expire gps vorn ====\n\r");
    if (!set_clock(utc + kTwoWeeks) || !inject_time()) return kFail;
    // With the clock 14 days ahead the same file must now be refused, so a result of 0 is the
    // failure.
    if (at_GpsInjectAssistanceData() == 0) {
        blv_printf("at_GpsInjectAssistanceData(): inject expired gps vorn: not detect expired vorn: fail\n\r");
        return kFail;
    }
    blv_printf("at_GpsInjectAssistanceData(): inject expired gps vorn: detect expired vorn: pass\n\r");
    at_GpsResetAssitDataMode(1);
    efs_unlink(BLV_GNSS_VORN_FILE);
    return kPass;
}

int32_t gps_priority_and_loaded(uint32_t, zvcli_parameter *) {
    GnssFrame frame;
    if (!frame.ready()) return kFail;
    // Start values that no accepted result uses, so a getter that reports success without writing
    // them still fails the checks.
    uint8_t priority = 0xFF, loaded = 0xFF;
    for (uint8_t want : {uint8_t(0), uint8_t(1)}) {
        if (at_gps_set_priority(want) != 0 || at_gps_get_priority(&priority, &loaded) != 0 || priority != want) {
            blv_printf("Error: fail to set at_gps_set_priority(%d)\r\n", int(want));
            return kFail;
        }
    }
    at_gps_set_priority(0);
    at_GpsStart(0, 1000);
    sleep_ms(10000);
    // Read while the session is still running, because the loaded state is what is being tested;
    // GNSS is closed before the result is judged.
    const int got = at_gps_get_priority(&priority, &loaded);
    at_closeGps();
    frame.restore_priority();
    if (got != 0 || priority != 0) {
        blv_printf("Error:  mode: %d\r\n", int(priority));
        return kFail;
    }
    if (loaded != 2 && loaded != 4) {
        blv_printf("Error: GPS is not loaded. (loaded = %d)\r\n", int(loaded));
        return kFail;
    }
    blv_printf("pass: at_gps_set_priority()\r\n");
    blv_printf("pass: at_gps_get_priority()\r\n");
    return kPass;
}

}  // namespace blv_reg
