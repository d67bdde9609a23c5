// The single-operation tests: version, time, memory, print, modem identity
// and profile, SIM, SMS, ADC and temperatures, I2C, virtual AT commands,
// the firmware-update URL and version order, sleep accuracy, floating
// point, the PDN retry policy and the GNSS position injection.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "blv_atc.h"
#include "blv_fota.h"
#include "blv_fota_packages.h"
#include "blv_gnss.h"
#include "blv_i2c.h"
#include "blv_loop.h"
#include "blv_print.h"
#include "blv_sms.h"
#include "blv_sys.h"
#include "blv_time.h"
#include "cms.h"
#include "lte_cm.h"
#include "memheap.h"
#include "timer_module.h"
#include "unitests.h"

namespace blv_unitests {

namespace {

// Checks one device service per handler: call it, print what came back, and reduce that to kPass
// or kFail. Where the answer arrives as a message, the handler registers a callback, sends the
// request, sleeps while the callback fills shared atomics, and unregisters before the verdict.
// Sleep accuracy goes through measured_sleep and percent, version order through compare. Several
// handlers leave the device changed, among them those that set the clock, the connection profile
// and the PDN retry policy, and the one that deletes the SMS messages.
void print_time(const char *tag) {
    blv_tm t{};
    at_getTime(&t);
    // tm_year counts from 1900 and tm_mon from 0, so 130 and 8 print as 2030 and 9. A tm_year of 0
    // is taken as an unset clock, and both print as 0.
    blv_printf("[%s] year = %d\n\r", tag, t.tm_year == 0 ? 0 : t.tm_year + 1900);
    blv_printf("[%s] month = %d\n\r", tag, t.tm_year == 0 ? 0 : t.tm_mon + 1);
    blv_printf("[%s] day = %d\n\r", tag, t.tm_mday);
    blv_printf("[%s] hour = %d\n\r", tag, t.tm_hour);
    blv_printf("[%s] minute = %d\n\r", tag, t.tm_min);
    blv_printf("[%s] second = %d\n\r", tag, t.tm_sec);
}

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments from the fourth on against the format in the third.
int format_into(char *buffer, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int format_into(char *buffer, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Cuts the text to size and returns the length the full text would have, so a result of size
    // or more means it was cut.
    const int n = vsnprintf(buffer, size, fmt, ap);
    va_end(ap);
    return n;
}

// The message-27 mark of "cm_send_atcmd": set by an empty response,
// cleared by a non-empty one, kept from the run before when none comes.
std::atomic<int> g_atcmd_failed = 0;

void atcmd_handler(blv_msg_id id, void *payload, uint32_t length) {
    if (id != OEM_VIRTUAL_AT_RSP_MSG) return;
    char text[512];
    // A null payload counts as empty. Longer answers are cut to leave room for the terminator: 600
    // bytes give n = 511.
    const uint32_t n = payload == nullptr ? 0 : (length < sizeof text - 1 ? length : uint32_t(sizeof text - 1));
    if (n != 0) memcpy(text, payload, n);
    text[n] = '\0';
    blv_printf("RESULT:%s\n\r", text);
    g_atcmd_failed = text[0] == '\0' ? 1 : 0;
}

// The latest ADC answer of "platform_adc_and_temp_read".
struct AdcReply {
    // Tells the waiting test that the other three fields belong to a new answer; the test clears
    // it before each request.
    std::atomic<int> seen{0};
    std::atomic<int> channel{0}, value{0}, status{0};
};
AdcReply g_adc;

void adc_handler(blv_msg_id id, void *payload, uint32_t length) {
    // {channel, pad, value (16 bits LE), status (16 bits LE)}
    if (id != OEM_ADC_READ_RSP || payload == nullptr || length < 6) return;
    const auto *b = static_cast<const uint8_t *>(payload);
    g_adc.channel = b[0];
    // Low byte first: the bytes 0x10 and 0x27 give 0x2710, which is 10000.
    g_adc.value = b[2] | (b[3] << 8);
    g_adc.status = b[4] | (b[5] << 8);
    // Set last, so that whoever sees it also sees the channel, value and status stored above.
    g_adc.seen = 1;
}

void print_compare(const char *a, const char *b, int order) {
    if (order == 0)
        blv_printf("[FOTA] %03d: [%s] == [%s]\r\n", 11, a, b);
    else if (order < 0)
        blv_printf("[FOTA] %03d: [%s] < [%s]\r\n", 13, a, b);
    else
        blv_printf("[FOTA] %03d: [%s] > [%s]\r\n", 15, a, b);
}

// Prints the relation and hands the order on. Only its sign has a meaning, so callers compare it
// with 0.
int compare(const char *a, const char *b) {
    const int order = verrevcmp(a, b);
    print_compare(a, b, order);
    return order;
}

// Milliseconds the time service counted over a sleep of ms.
int32_t measured_sleep(uint32_t ms) {
    uint8_t before[16] = {}, after[16] = {};
    uint64_t t0 = 0, t1 = 0;
    time_api_get(TIME_API_FORMAT_MS, before);
    sleep_ms(ms);
    time_api_get(TIME_API_FORMAT_MS, after);
    // The first eight bytes of each buffer hold the millisecond count; memcpy takes them out
    // without relying on the buffer's alignment.
    memcpy(&t0, before, sizeof t0);
    memcpy(&t1, after, sizeof t1);
    return int32_t(t1 - t0);
}

// Multiplies in 64 bits, since measured * 100 would overflow 32 bits from about 21.5 million ms.
// The result is rounded towards zero: 495 of 500 gives 99, and 277 of 250 gives 110 rather than
// 110.8. A request of 0 gives 0 instead of a division by zero.
int32_t percent(int32_t measured, int32_t requested) {
    return requested == 0 ? 0 : int32_t(int64_t(measured) * 100 / requested);
}

}  // namespace

int32_t test_unitests(uint32_t, zvcli_parameter *) {
    blv_printf("Hello unitests function\n\r");
    return kPass;
}

int32_t version_api(uint32_t, zvcli_parameter *) {
    static const char kTag[] = "version_api";
    blv_bin_version v{};
    at_getBinVersionEx(&v);
    blv_printf("[%s] Start testing\n\r", kTag);
    // The struct starts out zeroed, so four zeros mean that no version was filled in.
    if (v.firmware_type == 0 && v.sdk_version == 0 && v.major_revision == 0 && v.minor_revision == 0) return kFail;
    blv_printf("[%s] Firmware Type: %d \n\r", kTag, int(v.firmware_type));
    blv_printf("[%s] SDK Version: %d \n\r", kTag, int(v.sdk_version));
    blv_printf("[%s] Major Revision: %d \n\r", kTag, int(v.major_revision));
    blv_printf("[%s] Minor Revision: %d \n\r", kTag, int(v.minor_revision));
    return kPass;
}

// Prints the time zone and the current time, then sets the clock to a fixed moment and prints it
// again. The old time is not put back, so whatever reads the clock afterwards sees 2030.
int32_t nitz(uint32_t, zvcli_parameter *) {
    static const char kTag[] = "nitz";
    constexpr uint64_t kSetSecs = 1916956800;   // 2030-09-30 00:00:00
    blv_printf("[%s] Start testing\n\r", kTag);
    blv_printf("\n\r[%s] at_getTimeZone\n\r", kTag);
    const int32_t zone = at_getTimeZone();
    // This value is treated as no time zone being available; other values, negative ones included,
    // go on.
    if (zone == -999) return kFail;
    blv_printf("[%s] timezone = %d\n\r", kTag, int(zone));
    blv_printf("\n\r[%s] get system time\n\r", kTag);
    blv_printf("[%s] at_getTime\n\r", kTag);
    print_time(kTag);
    blv_tm now{};
    at_getTime(&now);
    blv_printf("[%s] at_getUtcTime (if time is before 2018, return 0)\n\r", kTag);
    blv_printf("[%s] UTC secs = %llu \n\r", kTag, static_cast<unsigned long long>(at_getUtcTime(&now)));
    blv_printf("\n\r[%s] set system time (2030/09/30 00:00:00)\n\r", kTag);
    // The converted value of this date is only printed, for comparison with kSetSecs; the clock is
    // set from the constant.
    blv_tm target{};
    target.tm_year = 2030 - 1900;
    target.tm_mon = 8;
    target.tm_mday = 30;
    blv_printf("[%s] UTC secs = %llu\n\r", kTag, static_cast<unsigned long long>(at_getUtcTime(&target)));
    blv_printf("[%s] blv_setTime\n\r", kTag);
    blv_printf("[%s] set_secs = 1916956800 - 2030/09/30 00:00:00\n\r", kTag);
    if (blv_setTime(kSetSecs) != 0) return kFail;
    print_time(kTag);
    return kPass;
}

int32_t memory_api(uint32_t, zvcli_parameter *) {
    static const char kTag[] = "memory_api";
    constexpr size_t kBytes = 200;
    blv_printf("[%s] Start testing\n\r", kTag);
    auto *block = static_cast<uint8_t *>(sys_malloc(kBytes));
    if (block == nullptr) {
        blv_printf("[%s] at_malloc() failure\n\r", kTag);
        return kFail;
    }
    blv_printf("[%s] at_malloc() success\n\r", kTag);
    memset(block, 0, kBytes);
    // Compares the first 100 bytes with the last 100, which match after the fill with zeros.
    const bool same = memcmp(block, block + kBytes / 2, kBytes / 2) == 0;
    blv_printf(same ? "[%s] write memory success\n\r" : "[%s] write memory fail\n\r", kTag);
    // Freed before the verdict, so the failing path does not leak the block.
    sys_free(block);
    if (!same) return kFail;
    blv_printf("[%s] at_mfree() success\n\r", kTag);
    return kPass;
}

int32_t debug_api(uint32_t, zvcli_parameter *) {
    static const char kTag[] = "debug_api";
    blv_printf("[%s] Start testing\n\r", kTag);
    blv_printf("[%s] test printfDebug\n\r", kTag);
    blv_printf("%s\n\r", "at_printfDebug success");
    blv_printf("[%s] test OutputString\n\r", kTag);
    blv_printf("%s", "at_OutputString success\n\r");
    blv_printf("[%s] test at_sprintf\n\r", kTag);
    char buffer[128];
    const int n1 = snprintf(buffer, sizeof buffer, "%s", "at_sprintf success");
    blv_printf("%s\n\r", buffer);
    blv_printf("[%s] test at_vsprintf\n\r", kTag);
    char other[128];
    const int n2 = format_into(other, sizeof other, "%s", "at_vsprintf success");
    blv_printf("%s\n\r", other);
    // Both calls return the number of characters formatted, so this checks that each produced some
    // text; the text itself is judged by eye in the output.
    return n1 > 0 && n2 > 0 ? kPass : kFail;
}

int32_t cm_get_imei(uint32_t, zvcli_parameter *) {
    // Room for the 15 digits of an IMEI and a terminator, which is set again after the call in
    // case the buffer was filled to its end.
    char imei[16] = {};
    at_readImei(imei);
    imei[sizeof imei - 1] = '\0';
    blv_printf("IMEI:%s\n\r", imei);
    // The text "0" is taken as the sign that no identity is set.
    return strcmp(imei, "0") == 0 ? kFail : kPass;
}

int32_t cm_get_imsi(uint32_t, zvcli_parameter *) {
    char imsi[16] = {};
    at_readImsi(imsi);
    imsi[sizeof imsi - 1] = '\0';
    blv_printf("IMSI:%s\n\r", imsi);
    // The buffer starts out zeroed, so a read that delivers nothing leaves an empty text and
    // fails.
    return imsi[0] == '\0' ? kFail : kPass;
}

int32_t cm_get_iccid(uint32_t, zvcli_parameter *) {
    // The manager keeps the text; it is only read here.
    const char *iccid = at_readIccid();
    blv_printf("ICCID:%s\n\r", iccid == nullptr ? "" : iccid);
    return iccid == nullptr || iccid[0] == '\0' ? kFail : kPass;
}

// Writes a whole connection profile, reads it back after a second and compares the seven fields it
// set. The profile that was there before is overwritten and not restored.
int32_t cm_set_read_conf(uint32_t, zvcli_parameter *) {
    ModemConnInfo w{};
    strcpy(w.attach_apn, "APN_IMS");
    strcpy(w.apn, "internet");
    strcpy(w.user_name, "test");
    setting("test_password", "tkey", w.password, sizeof w.password);
    w.auth_type = 0;
    w.pdp_type = 0;
    w.roaming_enable = 0;
    at_setModemConnInfo(w);
    sleep_ms(1000);
    ModemConnInfo r{};
    at_readModemConnInfo(&r);
    // Terminates the four texts before they are printed, compared or measured, whatever the read
    // put in their last bytes.
    r.attach_apn[sizeof r.attach_apn - 1] = r.apn[sizeof r.apn - 1] = '\0';
    r.user_name[sizeof r.user_name - 1] = r.password[sizeof r.password - 1] = '\0';
    blv_printf("read_attachapn:%s\n\r", r.attach_apn);
    blv_printf("read_apn:%s\n\r", r.apn);
    blv_printf("read_username:%s\n\r", r.user_name);
    // The password is a secret of the profile: only its length shows.
    char mask[sizeof r.password];
    // At most one less than the size of the field, thanks to the terminator set above, so the mask
    // and its own terminator fit.
    const size_t n = strlen(r.password);
    memset(mask, '*', n);
    mask[n] = '\0';
    blv_printf("read_password:%s\n\r", mask);
    blv_printf("read_authtype:%d\n\r", r.auth_type);
    blv_printf("read_pdptype:%d\n\r", r.pdp_type);
    blv_printf("read_roaming_enable:%d\n\r", r.roaming_enable);
    const bool same = strcmp(r.attach_apn, w.attach_apn) == 0 && strcmp(r.apn, w.apn) == 0 &&
                      strcmp(r.user_name, w.user_name) == 0 && strcmp(r.password, w.password) == 0 &&
                      r.auth_type == w.auth_type && r.pdp_type == w.pdp_type && r.roaming_enable == w.roaming_enable;
    return same ? kPass : kFail;
}

int32_t cm_get_sim_status(uint32_t, zvcli_parameter *) {
    blv_printf("SIM_STATUS:%d\n\r", at_isSimValid());
    for (int attempt = 0; attempt < 10; ++attempt)
        if (at_isSimValid() == attempt) return kPass;
    return kFail;
}

int32_t sms_delete_msg(uint32_t, zvcli_parameter *) {
    // All three deletions are made before any is judged, so a failing one does not keep the others
    // from running. The AND needs a bit common to all the results: 1, 1, 1 passes and 1, 0, 1
    // fails.
    const int card = at_DeleteAllSMS(0), modem = at_DeleteAllSMS(1), both = at_DeleteAllSMS(2);
    return (card & modem & both) != 0 ? kPass : kFail;
}

// Asks for two ADC channels and prints each outcome, then reads two temperatures. The returned
// result depends on the temperatures alone.
int32_t platform_adc_and_temp_read(uint32_t, zvcli_parameter *) {
    at_msgHandleCallBackStart(adc_handler);
    for (int channel = 0; channel < 2; ++channel) {
        // Must be cleared before the request; otherwise the answer for channel 0 would end the
        // wait for channel 1.
        g_adc.seen = 0;
        at_GetAdcValue(uint32_t(channel));
        // Waits up to ten steps of 10 ms and leaves as soon as an answer has come.
        for (int step = 0; step < 10 && !g_adc.seen; ++step) sleep_ms(10);
        // The channel is compared too, so a late answer to the other request is not accepted as
        // this one.
        if (g_adc.seen && g_adc.channel == channel && g_adc.value < 24000 && g_adc.status == 0)
            blv_printf("pass: at_GetAdcValue(%d): channel=%d, value=%d, status=%d\r\n", channel, g_adc.channel.load(),
                       g_adc.value.load(), g_adc.status.load());
        else
            blv_printf("fail: at_GetAdcValue(%d)\r\n", channel);
    }
    at_msgHandleCallBackStop();
    const int pa = at_read_rf_pa_temperature();
    // Both ends are allowed: 0 and 50 pass, -1 and 51 fail. The ambient reading below has the same
    // range.
    if (pa < 0 || pa > 50) {
        blv_printf("fail: at_read_rf_pa_temperature() get bad result: %d\r\n", pa);
        return kFail;
    }
    blv_printf("pass: at_read_rf_pa_temperature()=%d\r\n", pa);
    const int ambient = at_read_ambient_temperature();
    if (ambient < 0 || ambient > 50) {
        blv_printf("fail: at_read_ambient_temperature() get bad result: %d\r\n", ambient);
        return kFail;
    }
    blv_printf("pass: at_read_ambient_temperature()=%d\r\n", ambient);
    return kPass;
}

int32_t platform_i2c_read_write(uint32_t, zvcli_parameter *) {
    constexpr uint8_t kAccel = 0x19, kWhoAmI = 0x0F, kControl = 0x20;
    at_I2cInit();
    at_I2cLock();
    // The transfers run in a lambda so that each early return still reaches the unlock below.
    // Every one moves a single byte and must return 1.
    const int32_t result = [&] {
        uint8_t id = 0;
        // The identity register is read first, so nothing is written unless the expected part
        // answers at that address.
        if (at_I2cRead(kAccel, kWhoAmI, &id, 1, 0) != 1 || id != 0x33) {
            blv_printf("fail: at_I2cRead()\r\n");
            return kFail;
        }
        blv_printf("pass: at_I2cRead()\r\n");
        uint8_t saved = 0, back = 0;
        const uint8_t value = 0x1F;
        // Evaluated from left to right: the old value is saved before the test value is written,
        // and the read back shows whether the register took it.
        if (at_I2cRead(kAccel, kControl, &saved, 1, 0) != 1 || at_I2cWrite(kAccel, kControl, &value, 1, 0) != 1 ||
            at_I2cRead(kAccel, kControl, &back, 1, 0) != 1 || back != value) {
            blv_printf("fail: at_I2cWrite()\r\n");
            return kFail;
        }
        blv_printf("pass: at_I2cWrite()\r\n");
        // Puts the saved value back and reads it again, since leaving the sensor with the test
        // value would also count as a failure.
        if (at_I2cWrite(kAccel, kControl, &saved, 1, 0) != 1 || at_I2cRead(kAccel, kControl, &back, 1, 0) != 1 ||
            back != saved) {
            blv_printf("fail: to restore config\r\n");
            return kFail;
        }
        return kPass;
    }();
    at_I2cUnlock();
    return result;
}

int32_t cm_sim_on_off(uint32_t, zvcli_parameter *) {
    // Off comes first and on second, so a full pass ends with the SIM powered. Each step waits 10
    // s and then needs a status equal to the requested state, 0 or 1.
    for (int on = 0; on < 2; ++on) {
        blv_printf(on ? "action is sim power on\n\r" : "action is sim power off\n\r");
        at_mountSIM(on);
        sleep_ms(10000);
        const int status = at_isSimValid();
        blv_printf("sim status is %d\r\n", status);
        if (status != 0 && status != 1) {
            blv_printf("The invalid SIM Status %d\n\r", status);
            return kFail;
        }
        if (status != on) return kFail;
    }
    blv_printf("sim card power off pass\n\r");
    blv_printf("sim card power on pass\n\r");
    return kPass;
}

int32_t cm_send_atcmd(uint32_t, zvcli_parameter *) {
    at_msgHandleCallBackStart(atcmd_handler);
    at_VirtualATCmd("at+cgdcont?");
    // A fixed wait rather than a poll: the answer has this one second to reach atcmd_handler
    // before it is unregistered.
    sleep_ms(1000);
    at_msgHandleCallBackStop();
    return g_atcmd_failed ? kFail : kPass;
}

int32_t fota_get_url(uint32_t, zvcli_parameter *) {
    char url[CMS_VALUE_MAX] = {};
    // Three cases fail: the setting cannot be read, it is empty, or it has 256 characters or more;
    // 255 is the longest URL accepted.
    if (cms_get_str("/belvra_cfg/fota.conf", "fota_upgrade_url", url) != 0 || url[0] == '\0' || strlen(url) >= 256) {
        blv_printf("[FOTA] %03d: Cannot get upgrade_info URL\r\n", 18);
        return kFail;
    }
    blv_printf("[FOTA] %03d: FOTA URL: %s\r\n", 21, url);
    return kPass;
}

int32_t fota_compare_version(uint32_t, zvcli_parameter *) {
    static const char kBuild2[] = "00.00.00.002-589-Rev.git.5e1f3a7";
    static const char kBuild3[] = "00.00.00.003-589-Rev.git.5e1f3a7";
    static const char kModemC2[] = "MPSS.AT.4.3.c2-00122-4-Rev.git.1b7d09e";
    static const char kModemC3[] = "MPSS.AT.4.3.c3-00122-4-Rev.git.1b7d09e";
    static const char kLatest[] = "01.02.03.004-Rev.git.9a0c4d2";
    bool ok = compare(kBuild2, kBuild2) == 0;
    // The call stands before "&& ok", so each comparison is made and printed even after an earlier
    // one has failed.
    ok = compare(kBuild3, kBuild2) > 0 && ok;
    ok = compare(kModemC2, kModemC3) < 0 && ok;
    // An empty version must sort before a real one.
    ok = compare("", kLatest) < 0 && ok;
    return ok ? kPass : kFail;
}

// With an argument, measures one sleep of that many milliseconds and passes whatever the figure.
// Without one, runs four fixed lengths and fails at the first outside the limits.
int32_t tx_thread_sleep_api(uint32_t count, zvcli_parameter *params) {
    if (count >= 1) {
        // A negative request becomes 0; converted to unsigned as it stands, it would turn into a
        // sleep of weeks.
        const int32_t requested = params[0].value < 0 ? 0 : params[0].value;
        const int32_t measured = measured_sleep(uint32_t(requested));
        blv_printf("tx_thread_sleep(%d ms) => %d ms (%d%%)\r\n", int(requested), int(measured),
                   int(percent(measured, requested)));
        return kPass;
    }
    static const int32_t kRequests[] = {250, 500, 1000, 5000};
    for (const int32_t requested : kRequests) {
        const int32_t measured = measured_sleep(uint32_t(requested));
        const int32_t p = percent(measured, requested);
        // Both limits pass. For 250 ms, 213 gives 85 and 277 gives 110, while 212 gives 84 and 278
        // gives 111.
        if (p < 85 || p > 110) {
            blv_printf("fail: tx_thread_sleep(%d ms) => %d ms (%d%%)\r\n", int(requested), int(measured), int(p));
            return kFail;
        }
        blv_printf("pass: tx_thread_sleep(%d ms) => %d ms (%d%%)\r\n", int(requested), int(measured), int(p));
    }
    return kPass;
}

int32_t floating_point_unit(uint32_t, zvcli_parameter *) {
    static const double kTenths[] = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0};
    for (int i = 0; i <= 10; ++i) {
        // Exact equality is meant: IEEE division rounds to the nearest double, just as the
        // compiler does for the literal, so 3 / 10.0 and 0.3 have the same bits.
        if (double(i) / 10.0 != kTenths[i]) {
            blv_printf("%f != (double)%d/10.0\r\n", kTenths[i], i);
            blv_printf("Error: fail to cast integer to double\r\n");
            return kFail;
        }
    }
    blv_printf("pass: casting integer to double\r\n");
    for (int i = 0; i <= 10; ++i) {
        // The cast cuts off the fraction, so a product even slightly below the whole number would
        // give i - 1 and fail.
        if (int(kTenths[i] * 10.0) != i) {
            blv_printf("(int)(%f * 10.0) != %d\r\n", kTenths[i], i);
            blv_printf("Error: fail to cast double to integer\r\n");
            return kFail;
        }
    }
    blv_printf("pass: casting double to integer\r\n");
    static const char kWant[] = "12345.006789";
    char text[32];
    // Six decimals keep the two zeros after the point, so lost padding or lost digits show up in
    // the comparison.
    snprintf(text, sizeof text, "%.6f", 12345.006789);
    if (strcmp(text, kWant) != 0) {
        blv_printf("error: can't convert double to string: %s != %s\r\n", text, kWant);
        return kFail;
    }
    blv_printf("pass: convert double to string\r\n");
    return kPass;
}

int32_t cm_set_pdn_retry_policy(uint32_t, zvcli_parameter *) {
    static const uint16_t kPolicy[] = {60, 120, 180};
    at_setPDN_RP(kPolicy, 3);
    return kPass;
}

int32_t cm_get_pdn_retry_policy(uint32_t, zvcli_parameter *) {
    // Zeroed first, so entries the call does not fill print as 0. The values are shown but not
    // compared with those set by cm_set_pdn_retry_policy.
    uint16_t policy[3] = {};
    at_getPDN_RP(policy, 3);
    blv_printf("at_getPDN_RP numPolicy = %d\n\r", 3);
    for (const uint16_t p : policy) blv_printf("PxpPolicy[i] = %d\n\r", p);
    return kPass;
}

int32_t gps_inject_location(uint32_t, zvcli_parameter *) {
    // The result of this reset is not looked at; the injection below alone decides.
    at_GpsResetAssitDataMode(1);
    return at_GpsInjectLocationData(blv_gps_location{45.0, -135.0, 55.0f, 0, 0}) == 0 ? kPass : kFail;
}

}  // namespace blv_unitests
