// Regression rows of location beside the cellular link: GNSS sessions while
// the link sleeps in eDRX, and terrestrial positioning (a request refused
// without the network, taken with it, its report, and GNSS still working
// beside it).
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "blv_devinfo.h"
#include "blv_gnss.h"
#include "blv_print.h"
#include "blv_regression.h"
#include "blv_wpn.h"
#include "lte_cm.h"
#include "net_info.h"
#include "regression_rows.h"
#include "zv_rtos.h"

namespace blv_reg {

namespace {

// Time the link is given to go down before the positioning request that must be refused.
constexpr uint32_t kOfflineWaitMs = 5000;
constexpr uint32_t kRequestMs = 60000;
// A refused start is followed by a sleep of 1 s, so 31 attempts spend up to 31 s sleeping while
// the link comes up.
constexpr int kStartAttempts = 31;
// At 100 ticks a second this is 3 s more than kRequestMs, so the request's own time limit runs out
// before the row stops waiting.
constexpr uint32_t kReportWaitTicks = 6300;   // 63 s
constexpr int kGnssSteps = 60;
constexpr uint32_t kGnssSentences = 10;

// State shared by wpn_get_location and wpn_handler. The counters are atomic because the handler
// changes them while the row polls.
struct WpnRun {
    // Owned by wpn_get_location. It is set before listening starts and cleared after listening
    // ends, and the handler skips the put while it is null.
    TX_SEMAPHORE *reported = nullptr;
    std::atomic<uint32_t> sentences{0};
    std::atomic<bool> verbose{false};
};
WpnRun g_wpn;

// Codes index the table directly, so the order of the names is the mapping: 4 gives TIMEOUT, and 5
// or more gives UNKNOWN.
const char *result_name(uint32_t r) {
    static const char *const kNames[] = {"SUCCESS", "GENERAL_FAILURE", "INVALID_PARAMETER", "NOT_SUPPORTED",
                                         "TIMEOUT"};
    return r < sizeof kNames / sizeof kNames[0] ? kNames[r] : "UNKNOWN";
}

// A value as its integer part and its absolute fraction in units of 1/scale.
void print_fixed(const char *fmt, double v, int scale) {
    // The conversion cuts toward zero, so for a negative value both the whole part and the
    // remainder are negative.
    const long whole = long(v);
    long fraction = long((v - double(whole)) * scale);
    // The sign is already printed with the whole part. For -33.5 at scale 100000, whole is -33 and
    // the remainder -50000 is turned to 50000.
    if (fraction < 0) fraction = -fraction;
    blv_printf(fmt, int(whole), int(fraction));
}

// A status other than 0 prints the error line alone, and the position fields are not looked at.
void print_report(const blv_wpn_report &r) {
    if (r.status != 0) {
        blv_printf("Err: msg_cb: msg result = %d, %s\n\r", int(r.status), result_name(r.status));
        return;
    }
    blv_printf("==== WPN report ====\r\n");
    // The fields follow struct tm, with years counted from 1900 and months from 0: 125 and 0 print
    // as 2025.1.
    blv_printf("time = %u.%u.%u %02u:%02u:%02u\n\r", unsigned(r.time.tm_year + 1900), unsigned(r.time.tm_mon + 1),
               unsigned(r.time.tm_mday), unsigned(r.time.tm_hour), unsigned(r.time.tm_min), unsigned(r.time.tm_sec));
    blv_printf("timestamp = %llu (0x%X)\n\r", (unsigned long long)r.timestamp, unsigned(uint32_t(r.timestamp)));
    // A field is printed only when its bit in valid is set; otherwise a line says it is invalid.
    if (r.valid & BLV_WPN_VALID_LAT_LONG) {
        print_fixed("latitude and longitude: %d.%d", r.latitude, 100000);
        print_fixed(" %d.%d\r\n", r.longitude, 100000);
    } else {
        blv_printf("latitude and longitude: invalid\r\n");
    }
    if (r.valid & BLV_WPN_VALID_ALTITUDE)
        print_fixed("altitude: %d.%d\r\n", r.altitude, 100);
    else
        blv_printf("altitude: invalid\r\n");
    if (r.valid & BLV_WPN_VALID_ACCURACY)
        print_fixed("accuracy: %d.%d\r\n", r.accuracy, 100);
    else
        blv_printf("accuracy: invalid\r\n");
    if (r.valid & BLV_WPN_VALID_VERTICAL_ACCURACY)
        print_fixed("vertical accuracy: %d.%d\r\n", r.vertical_accuracy, 100);
    else
        blv_printf("vertical accuracy: invalid\r\n");
    blv_printf("====================\r\n");
}

// Serves both halves of wpn_get_location: a location report releases the waiting row, and an NMEA
// event counts toward the GNSS check.
void wpn_handler(blv_msg_id id, void *payload, uint32_t length) {
    if (id == OEM_WPN_LOC_INF_MSG && payload != nullptr && length >= sizeof(blv_wpn_report)) {
        blv_wpn_report r;
        // The payload is copied out, so reading the fields does not depend on how the message
        // buffer is aligned.
        memcpy(&r, payload, sizeof r);
        print_report(r);
        // Put after printing, so the row's next lines cannot land in the middle of the report.
        if (g_wpn.reported != nullptr) tx_semaphore_put(g_wpn.reported);
    } else if (id == OEM_GPS_NMEA_EVENT_MSG) {
        // fetch_add returns the old count, so adding 1 gives this sentence's own number, starting
        // at 1.
        const uint32_t n = g_wpn.sentences.fetch_add(1) + 1;
        if (g_wpn.verbose) blv_printf("NMEA count = %d\r\n", int(n));
    }
}

// ---- GNSS beside eDRX ----

constexpr uint32_t kModeOffWaitMs = 7000, kModeOnWaitMs = 60000;
// Two minutes for the operator to end the call on the base station, so that the link can go idle
// while GNSS runs.
constexpr uint32_t kEndCallWaitMs = 120000;
constexpr uint32_t kPingBytes = 64;
// The comparison is strict: 29 sentences fail and 30 pass.
constexpr uint32_t kCoexistenceSentences = 29;   // more than this passes

std::atomic<uint32_t> g_coexistence_sentences{0};

void nmea_counter(blv_msg_id id, void *, uint32_t) {
    if (id != OEM_GPS_NMEA_EVENT_MSG) return;
    blv_printf("NMEA count = %d\n\r", int(g_coexistence_sentences.fetch_add(1) + 1));
}

}  // namespace

// The "Internet" the row pings is the regression group's test server: the
// one address outside the module that every network row reaches.
int32_t gnss_wwan_coexistence(uint32_t, zvcli_parameter *) {
    auto *mutex = static_cast<TX_MUTEX *>(calloc(1, sizeof(TX_MUTEX)));
    if (mutex == nullptr) {
        blv_printf("Error: fail allocate memory for nmea_mutex\r\n");
        return kFail;
    }
    // The control block is on the heap, so every exit from here on has to free it.
    if (const uint32_t rc = tx_mutex_create(mutex, const_cast<char *>("nmea mutex"), TX_NO_INHERIT);
        rc != TX_SUCCESS) {
        blv_printf("init nmea_mutex failed 0x%02X\n\r", unsigned(rc));
        free(mutex);
        return kFail;
    }
    uint8_t saved = 0, loaded = 0;
    // The priority is put back at the end only if this read succeeded; otherwise saved would still
    // hold its initial 0.
    const bool saved_ok = at_gps_get_priority(&saved, &loaded) == 0;
    at_gps_set_priority(1);
    // Set before the work mode is cycled, because eDRX parameters are agreed with the network when
    // the module registers.
    at_setModemeDrx(1, 4, 0);
    at_setWorkMode(0);
    sleep_ms(kModeOffWaitMs);
    at_setWorkMode(1);
    sleep_ms(kModeOnWaitMs);
    int32_t result = kFail;
    {
        // Cleared before the listener exists, so no sentence of this run is lost and none of an
        // earlier run is counted.
        g_coexistence_sentences = 0;
        Listening listening(nmea_counter);
        at_GpsStart(0, 1000);
        in_addr server{};
        // The ping runs only if the address text parses; either failure leaves the result at
        // kFail.
        const bool reached = inet_pton(AF_INET, BLV_REGRESSION_SERVER_ADDRESS, &server) == 1 &&
                             zvapi_Net_Ping(server.s_addr, kPingBytes) == 0;
        if (!reached) {
            blv_printf("Cannot access Internet!\n\r");
            at_closeGps();
        } else {
            blv_printf("Please end call on BS before test edrx\n\r");
            sleep_ms(kEndCallWaitMs);
            at_closeGps();
            // The listener is still alive here, so sentences already under way when GNSS closes
            // are counted too.
            sleep_ms(1000);
            if (g_coexistence_sentences > kCoexistenceSentences)
                result = kPass;
            else
                blv_printf("Position Not Fixed!\n\r");
        }
    }
    if (saved_ok) at_gps_set_priority(saved);
    // The row also tests the mutex calls: a failed delete turns a pass into a fail.
    if (const uint32_t rc = tx_mutex_delete(mutex); rc != TX_SUCCESS) {
        blv_printf("delete nmea_mutex failed 0x%02X\n\r", unsigned(rc));
        result = kFail;
    }
    free(mutex);
    return result;
}

// Runs offline refusal, online start, report and GNSS in that order, and passes only when the last
// check does. Any argument makes the handler print the sentence count.
int32_t wpn_get_location(uint32_t count, zvcli_parameter *) {
    g_wpn.sentences = 0;
    g_wpn.verbose = count > 0;
    auto *sema = static_cast<TX_SEMAPHORE *>(calloc(1, sizeof(TX_SEMAPHORE)));
    if (sema == nullptr) {
        blv_printf("Err: malloc sema\n\r");
        return kFail;
    }
    // The count starts at 0, so the row blocks until wpn_handler puts the semaphore.
    if (tx_semaphore_create(sema, const_cast<char *>("wpn_get_location"), 0) != TX_SUCCESS) {
        blv_printf("Err: create sema\n\r");
        free(sema);
        return kFail;
    }
    g_wpn.reported = sema;
    at_GpsResetAssitDataMode(1);
    sleep_ms(1000);
    int32_t result = kFail;
    {
        Listening listening(wpn_handler);
        uint8_t saved = 0, loaded = 0;
        const bool saved_ok = at_gps_get_priority(&saved, &loaded) == 0;
        at_gps_set_priority(1);
        at_setModemeDrx(1, 4, 0);
        bool gnss_started = false;
        // A loop that runs once: break leaves the steps at the first failure and still reaches the
        // clean-up below.
        do {
            blv_printf("Disconnect network and WPN should fail later\r\n");
            at_setWorkMode(0);
            sleep_ms(kOfflineWaitMs);
            // Here an accepted request is the failure, since the link was taken down just before.
            if (at_WpnGet(kRequestMs) == 0) {
                blv_printf("fail: WPN should not start without network\r\n");
                break;
            }
            blv_printf("pass: WPN can't start without network\r\n");
            blv_printf("Connect network and WPN should work well later\r\n");
            at_setWorkMode(1);
            bool started = false;
            for (int i = 0; i < kStartAttempts && !started; ++i) {
                started = at_WpnGet(kRequestMs) == 0;
                if (!started) sleep_ms(1000);
            }
            if (!started) {
                blv_printf("fail: WPN can't start with network\r\n");
                break;
            }
            blv_printf("pass: WPN started with network\r\n");
            if (tx_semaphore_get(sema, kReportWaitTicks) != TX_SUCCESS) {
                blv_printf("fail: no WPN report\r\n");
                break;
            }
            blv_printf("start GPS to check it's function\r\n");
            // Sentences that arrived during positioning must not count toward the GNSS check.
            g_wpn.sentences = 0;
            at_GpsStart(0, 1000);
            gnss_started = true;
            // Polls once a second for up to 60 s and stops early once 10 sentences are in.
            for (int i = 0; i < kGnssSteps && g_wpn.sentences < kGnssSentences; ++i) sleep_ms(1000);
            if (g_wpn.sentences >= kGnssSentences) {
                blv_printf("pass: GPS is not blocked by WPN\r\n");
                result = kPass;
            } else {
                blv_printf("fail: GPS is blocked by WPN\r\n");
            }
        } while (false);
        if (gnss_started) at_closeGps();
        if (saved_ok) at_gps_set_priority(saved);
    }
    // Done after the listener's block has closed, because wpn_handler uses this pointer to reach
    // the semaphore that is deleted next.
    g_wpn.reported = nullptr;
    tx_semaphore_delete(sema);
    free(sema);
    return result;
}

}  // namespace blv_reg
