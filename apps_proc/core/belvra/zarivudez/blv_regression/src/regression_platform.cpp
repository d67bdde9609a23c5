// Regression rows of the platform, power and messaging: the watchdog, GPIO
// and UART loopbacks, the micro-controller link, the UARTs, firmware update,
// deep sleep, SMS, the hardware features and a power-off during file writes.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "blv_board.h"
#include "blv_fota_session.h"
#include "blv_gpio.h"
#include "blv_i2c.h"
#include "blv_ipc.h"
#include "blv_modfile.h"
#include "blv_print.h"
#include "blv_reset_calls.h"
#include "blv_sleep.h"
#include "blv_sms.h"
#include "blv_uart.h"
#include "blv_uart2.h"
#include "cms.h"
#include "fw_env.h"
#include "regression_rows.h"
#include "zv_rtos.h"
#include "zvrt_guard.h"

namespace blv_reg {

namespace {

constexpr blv_msg_id kGpioEvent = 3;   // "OEM_HWD_INT_MSG": {GPIO, level}
// Feature numbers passed to at_HwSupport; rows use them to refuse boards they cannot run on.
constexpr int kFeatureCan = 1, kFeatureBle = 2, kFeatureUartMux = 1001;

// ---- watchdog ----

void countdown(int seconds) {
    // The carriage return rewrites the same console line, and padding to four characters wipes old
    // digits, as when 10 becomes 9.
    for (int left = seconds; left > 0; --left) {
        blv_printf("\r%-4d", left);
        sleep_ms(1000);
    }
    blv_printf("\r%-4d\n\r", 0);
}

// Watchdog times in seconds, indexed by the step number that start_and_wait is given.
const uint16_t kTimeouts[] = {10, 60, 180};

// Returns with the watchdog still running and only i + 2 seconds left: 10 - 0 - 2 waits 8 s, 60 -
// 1 - 2 waits 57 s, 180 - 2 - 2 waits 176 s. The caller must restart, kick or stop it within that
// time.
void start_and_wait(int i) {
    blv_printf("start watchdog for %d sec\r\n", kTimeouts[i]);
    at_WatchdogStart(kTimeouts[i]);
    blv_printf("sleep %d sec, and system should alive\r\n", kTimeouts[i] - i - 2);
    countdown(kTimeouts[i] - i - 2);
}

// ---- GPIO events ----

// The monitor posts level changes only while it polls, and it polls only
// once the application has set an interval: a row that waits for its events
// has it poll every 100 ms while none is set, and puts it back after.
class MonitorPolling {
public:
    // The interval found is noted first; only 0, meaning none set, is replaced, so an
    // application's own setting stays as it is.
    MonitorPolling() : noted_(at_getGpioReadInterval()) {
        if (noted_ == 0) at_setGpioReadInterval(kRowIntervalMs);
    }
    ~MonitorPolling() {
        if (noted_ == 0) at_setGpioReadInterval(0);
    }
    // Not copyable, since each copy's destructor would put the interval back and could stop
    // polling too early.
    MonitorPolling(const MonitorPolling &) = delete;
    MonitorPolling &operator=(const MonitorPolling &) = delete;

private:
    static constexpr uint16_t kRowIntervalMs = 100;
    // Interval found at construction. A value of 0 also tells the destructor that this object
    // turned polling on.
    uint16_t noted_;
};

// Filled by two handlers for two rows: monitor_handler sets the high and low flags, while
// loopback_handler keeps the last event in gpio and level.
struct GpioSeen {
    std::atomic<bool> high{false}, low{false};
    std::atomic<uint32_t> gpio{0}, level{0};
};
GpioSeen g_gpio;

// Prints every GPIO event but records only those of GPIO 27. It just sets flags;
// platform_gpio_monitor clears them.
void monitor_handler(blv_msg_id id, void *payload, uint32_t length) {
    if (id != kGpioEvent || payload == nullptr || length < 8) return;
    uint32_t e[2] = {};
    // The event is two 32-bit words, GPIO then level, which is why payloads under 8 bytes are
    // refused.
    memcpy(e, payload, sizeof e);
    blv_printf("gpio(%d) = %d\r\n", int(e[0]), int(e[1]));
    if (e[0] != 27) return;
    if (e[1] != 0) g_gpio.high = true;
    else g_gpio.low = true;
}

// ---- pin 7 / pin 8 loopback ----

constexpr uint32_t kOutPin = 8, kInPin = 9;
// The handler fills at most 511 of these, so the last byte stays zero.
constexpr size_t kRxBytes = 512;

// The lock guards data, count and chunk, which the handler writes and the row reads. Take it for
// every access.
struct LoopRx {
    zvrt::LazyMutex lock{};
    uint8_t data[kRxBytes] = {};
    uint32_t count = 0;   // bytes held
    uint32_t chunk = 0;   // bytes of the last received chunk
};
LoopRx g_rx;

void loopback_handler(blv_msg_id id, void *payload, uint32_t length) {
    if (id == OEM_CAN_INPUT_DATA_MSG && payload != nullptr) {
        zvrt::MutexGuard held(g_rx.lock.get());
        // Noted even when the chunk is then dropped. The accumulation checks look at this size,
        // not at the bytes.
        g_rx.chunk = length;
        // A chunk that does not fit is dropped whole. With 500 bytes held, 11 more fit and 12 are
        // refused.
        if (g_rx.count + length > kRxBytes - 1) {
            blv_printf("Error: rx buff is too small\r\n");
            return;
        }
        memcpy(g_rx.data + g_rx.count, payload, length);
        g_rx.count += length;
    } else if (id == kGpioEvent && payload != nullptr && length >= 8) {
        uint32_t e[2] = {};
        memcpy(e, payload, sizeof e);
        g_gpio.gpio = e[0];
        g_gpio.level = e[1];
    }
}

// Called before each send sequence, so counts and contents belong to that sequence alone.
void rx_clear() {
    zvrt::MutexGuard held(g_rx.lock.get());
    g_rx.count = g_rx.chunk = 0;
    memset(g_rx.data, 0, sizeof g_rx.data);
}

// Checks the wire from GPIO 8 to GPIO 9, which the messages call pin8 and pin7, first by reading
// the level and then through monitor events.
bool gpio_loop() {
    // The same two pins carry UART2, so it is shut down before they are driven as GPIO. This also
    // makes the second run, after uart_loop, work.
    _uart2deinit();
    at_writeGpio(kOutPin, 0);
    if (at_readGpio(kInPin) != 0) {
        blv_printf("Error: fail to set pin8 low and get pin7 result\r\n");
        return false;
    }
    at_writeGpio(kOutPin, 1);
    if (at_readGpio(kInPin) != 1) {
        blv_printf("Error: fail to set pin8 high and get pin7 result\r\n");
        return false;
    }
    // The output was left high above, so starting at 0 makes both rounds a real change for the
    // monitor to report.
    for (int level = 0; level <= 1; ++level) {
        at_writeGpio(kOutPin, level);
        // Much longer than the 100 ms that MonitorPolling sets, so the change is polled and
        // delivered before the check.
        sleep_ms(1200);
        if (g_gpio.gpio != kInPin && g_gpio.level != uint32_t(level)) {
            blv_printf("Error: gpio monitor fail to probe new status\r\n");
            return false;
        }
    }
    blv_printf("pin7/pin8 GPIO: pass\r\n");
    return true;
}

void send_app(const char *data, uint32_t length) { at_OutputStringUartCan(data, length); }

// 0, or the code of the check that failed.
int uart_loop_code() {
    static const char kText[] = "1234567890 qwerty\r\n";   // 20 bytes with its zero
    static const char kTen[] = "abcdefghij";
    // Brings UART2 back on the pins that gpio_loop has been driving.
    if (at_UartCanConfig(115200) != 0) return 183;
    at_UartConfigRxAccumulate(1, 64);
    rx_clear();
    send_app(kText, sizeof kText);
    // Time for the text to go round the wire and reach loopback_handler.
    sleep_ms(200);
    {
        zvrt::MutexGuard held(g_rx.lock.get());
        // The length is compared first, so a lost or extra byte fails before the contents are
        // looked at.
        if (g_rx.count != sizeof kText || memcmp(g_rx.data, kText, sizeof kText) != 0) return 183;
    }
    // Each entry sends 10 bytes several times and expects a size for the last chunk. Two sends
    // without a gap stay below 21 and come as one chunk of 20. A 20 ms gap against a time of 10
    // splits them, leaving 10. Four sends under a time of 100 come as one chunk of 40, below 64.
    const struct {
        uint32_t time, chunk;
        int sends, gap_ms;
        uint32_t expect;
        int code;
    } kChecks[] = {{1, 21, 2, 0, 20, 160}, {10, 21, 2, 20, 10, 149}, {100, 64, 4, 0, 40, 137}};
    for (const auto &c : kChecks) {
        at_UartConfigRxAccumulate(c.time, c.chunk);
        rx_clear();
        for (int i = 0; i < c.sends; ++i) {
            send_app(kTen, 10);
            // The gap is placed between sends only, not after the last one.
            if (c.gap_ms > 0 && i + 1 < c.sends) sleep_ms(uint32_t(c.gap_ms));
        }
        sleep_ms(200);
        // Held to the end of the round, so the handler cannot change chunk during the comparison.
        zvrt::MutexGuard held(g_rx.lock.get());
        if (g_rx.chunk != c.expect) return c.code;
    }
    return 0;
}

bool uart_loop() {
    const int code = uart_loop_code();
    // Puts the setting back on success and failure alike, before the result is looked at.
    at_UartConfigRxAccumulate(1, 64);
    if (code != 0) {
        blv_printf("pin7/pin8 UART: fail:%d\r\n", code);
        return false;
    }
    blv_printf("pin7/pin8 UART: pass\r\n");
    return true;
}

// Sets GPIO 8 as output and GPIO 9 as input with mode 3, then reads both back. direct_check relies
// on the directions set here.
bool config_check() {
    uint32_t direction = 0, mode = 0;
    // These calls answer 1 for done and 0 for refused.
    if (at_configGpio(kOutPin, 0, 0) != 1 || at_configGpio(kInPin, 1, 3) != 1) {
        blv_printf("at_configGpio(): fail\r\n");
        return false;
    }
    const struct {
        uint32_t gpio, direction, mode;
    } kExpect[] = {{kOutPin, 0, 0}, {kInPin, 1, 3}};
    for (const auto &e : kExpect) {
        // Direction and mode are compared separately so that the message tells which of them did
        // not stick.
        if (at_getGpioConfig(e.gpio, &direction, &mode) != 1) {
            blv_printf("at_getGpioConfig(): fail\r\n");
            return false;
        }
        if (direction != e.direction) {
            blv_printf("at_getGpioConfig(): fail to set direction\r\n");
            return false;
        }
        if (mode != e.mode) {
            blv_printf("at_getGpioConfig(): fail to set mode: %d\r\n", int(mode));
            return false;
        }
    }
    blv_printf("at_configGpio(): pass\r\n");
    blv_printf("at_getGpioConfig(): pass\r\n");
    return true;
}

bool direct_check() {
    // Answers are 1 for done and 0 for refused, so 0 is the right answer for writing to an input.
    if (at_writeGpioDirect(kInPin, 1) != 0) {
        blv_printf("at_writeGpioDirect(): fail: input pin should not output\r\n");
        return false;
    }
    const struct {
        int level;
        const char *write_line, *read_line;
    } kLevels[] = {{1, "at_writeGpioDirect(): fail to set high\r\n", "at_readGpioDirect(): fail to get high\r\n"},
                   {0, "at_writeGpioDirect(): fail to set low\r\n", "at_readGpioDirect(): fail to get low\r\n"}};
    for (const auto &l : kLevels) {
        if (at_writeGpioDirect(kOutPin, l.level) != 1) {
            blv_printf("at_writeGpioDirect(): fail\r\n");
            return false;
        }
        // The output pin is read back first: a wrong value there blames the write, while a wrong
        // value only on the input pin blames the read.
        if (at_readGpioDirect(kOutPin) != l.level) {
            blv_printf("%s", l.write_line);
            return false;
        }
        if (at_readGpioDirect(kInPin) != l.level) {
            blv_printf("%s", l.read_line);
            return false;
        }
    }
    blv_printf("at_readGpioDirect(): pass\r\n");
    blv_printf("at_writeGpioDirect(): pass\r\n");
    return true;
}

// Checks that a new polling interval takes effect, by timing how soon a level change is reported.
bool interval_check() {
    const uint16_t noted = at_getGpioReadInterval();
    at_writeGpio(kOutPin, 1);
    // Lets one poll at the old interval see the high level, so the first step's low is a change.
    // With 100 ms noted, the wait is 150 ms.
    sleep_ms(noted + 50u);
    bool ok = true;
    at_setGpioReadInterval(1000);
    if (at_getGpioReadInterval() != 1000) {
        blv_printf("Error: at_getGpioReadInterval() != %d;\r\n", 1000);
        ok = false;
    }
    // Each wait is 50 ms longer than its interval, 1050 for 1000 and 100 for 50, so at least one
    // poll falls inside it.
    const struct {
        uint16_t interval;
        int level;
        uint32_t wait_ms;
    } kSteps[] = {{1000, 0, 1050}, {50, 1, 100}};
    for (size_t i = 0; ok && i < sizeof kSteps / sizeof kSteps[0]; ++i) {
        at_setGpioReadInterval(kSteps[i].interval);
        at_writeGpio(kOutPin, kSteps[i].level);
        sleep_ms(kSteps[i].wait_ms);
        // The last event must name the input pin and carry the new level; anything else means that
        // no poll reported the change in time.
        if (g_gpio.gpio != kInPin || g_gpio.level != uint32_t(kSteps[i].level)) {
            blv_printf("Error: fail to get uart event from pin7 is incorrect: pin%d = %d\r\n", int(g_gpio.gpio.load()),
                       int(g_gpio.level.load()));
            ok = false;
        }
    }
    // Restored on failure too, before MonitorPolling in the calling row decides about its own
    // interval.
    at_setGpioReadInterval(noted);
    const char *word = ok ? "pass" : "fail";
    blv_printf("at_setGpioReadInterval(): %s\r\n", word);
    blv_printf("at_getGpioReadInterval(): %s\r\n", word);
    return ok;
}

// ---- micro-controller link ----

struct McuReplies {
    zvrt::LazyMutex lock{};
    // Replies in order of arrival, guarded by lock: mcu_handler adds at the back and mcu_reply
    // takes from the front.
    std::vector<std::vector<uint8_t>> queue;
};
McuReplies g_mcu;

void mcu_handler(blv_msg_id id, void *payload, uint32_t length) {
    if (id != OEM_MCU_INPUT_DATA_MSG) return;
    zvrt::MutexGuard held(g_mcu.lock.get());
    const auto *p = static_cast<const uint8_t *>(payload);
    // The bytes are copied, so the reply outlives the message. A null payload is stored as an
    // empty reply, which the row reports as invalid.
    g_mcu.queue.emplace_back(p, p + (p != nullptr ? length : 0));
}

// The next reply within 3 s; false without one.
bool mcu_reply(std::vector<uint8_t> *out) {
    // Looks every 10 ms, 301 times from 0 to 3000, so a reply already queued is returned without
    // any wait.
    for (int waited = 0; waited <= 3000; waited += 10) {
        {
            zvrt::MutexGuard held(g_mcu.lock.get());
            if (!g_mcu.queue.empty()) {
                *out = std::move(g_mcu.queue.front());
                // The entry was moved from just above, and erasing it makes the next reply the
                // front.
                g_mcu.queue.erase(g_mcu.queue.begin());
                return true;
            }
        }
        // Sleeps outside the inner block, with the lock released, so that the handler can add a
        // reply meanwhile.
        sleep_ms(10);
    }
    return false;
}

// Low byte first: 0xFF, 0x00 gives 255. The reply must hold at least two bytes, and callers test
// that before calling.
uint16_t reply_command(const std::vector<uint8_t> &r) { return uint16_t(r[0] | (r[1] << 8)); }

// ---- firmware update ----

std::atomic<int> g_fota_state{0};   // 0 none yet, 1 success, 2 failure

// Only end, success and failure states change the flag; progress states leave it at 0 and
// fota_trigger goes on waiting.
void fota_handler(blv_msg_id id, void *payload, uint32_t length) {
    if (id != OEM_DM_SESSION_STATE_MSG || payload == nullptr || length < 1) return;
    const uint8_t state = *static_cast<const uint8_t *>(payload);
    if (state == BLV_FOTA_STATE_END || state == BLV_FOTA_STATE_SUCCESS) g_fota_state = 1;
    else if (state == BLV_FOTA_STATE_FAILURE) g_fota_state = 2;
}

// ---- deep sleep ----

void quiet_handler(blv_msg_id, void *, uint32_t) {}

// Prints the uptime before and after the sleep call, so the log shows how long it lasted. An
// uptime of 12345 ms prints as 12.345.
void deepsleep_cycle(int test, int seconds) {
    blv_printf("----------------Test %d: DS for %2d secs ---------------\n\r", test, seconds);
    at_configDeepSleepTime(uint16_t(seconds));
    uint32_t ms = uptime_ms();
    blv_printf("[ %4u.%03u ] ======= START DEEPSLEEP =======\n\r", unsigned(ms / 1000), unsigned(ms % 1000));
    at_MonDeepSleepResume();
    ms = uptime_ms();
    blv_printf("[ %4u.%03u ] =======  END DEEPSLEEP  =======\n\r", unsigned(ms / 1000), unsigned(ms % 1000));
}

struct Heartbeats {
    // Shared with the waiting row. failed has a meaning only once done is true.
    std::atomic<bool> verbose{false}, failed{false}, done{false};
    // Used by the handler alone while it listens; the row resets them before that.
    uint32_t count = 0, checks = 0, wake_ms = 0;
};
Heartbeats g_hb;

// Works in groups of five heartbeats: the third puts the module to sleep and the fourth measures
// how late it came after waking. The sleep runs inside the handler, so the next heartbeat is
// handled only after it returns.
void heartbeat_handler(blv_msg_id id, void *, uint32_t) {
    if (id != OEM_HEART_BEAT_MSG || g_hb.done) return;
    // Taken before any printing, so console output does not add to the measured delay.
    const uint32_t received = uptime_ms();
    ++g_hb.count;
    if (g_hb.verbose) blv_printf("hb_count = %d\n\r", int(g_hb.count));
    if (g_hb.count % 5 == 3) {
        at_MonDeepSleepResume();
        // Noted straight after the sleep call returns, as the start of the interval that the next
        // heartbeat closes.
        g_hb.wake_ms = uptime_ms();
        if (g_hb.verbose) blv_printf("wake at %u\n\r", unsigned(g_hb.wake_ms));
    } else if (g_hb.count % 5 == 4) {
        // Unsigned subtraction stays right even if the millisecond counter wraps between the two
        // readings.
        const uint32_t diff = received - g_hb.wake_ms;
        if (g_hb.verbose)
            blv_printf("diff(%u - %u) ====> %u ms\n\r", unsigned(received), unsigned(g_hb.wake_ms), unsigned(diff));
        // A delay of 5 ms still passes and 6 ms fails, which ends the test at once. Otherwise the
        // eleventh good check ends it; checks fall on heartbeats 4, 9, 14 and so on, so that is
        // heartbeat 54.
        if (diff > 5) {
            if (g_hb.verbose) blv_printf("Stop - diff_wake_recv > 5\n\r");
            // Set before done, because the row reads failed as soon as it sees done.
            g_hb.failed = true;
            g_hb.done = true;
        } else if (++g_hb.checks > 10) {
            if (g_hb.verbose) blv_printf("Finish - test_count > 10\n\r");
            g_hb.done = true;
        }
    }
}

// ---- SMS ----

constexpr char kShortText[] = "AT+XINVER";

// Shared by sms_send_loopback and sms_handler, with every access under lock.
struct SmsEcho {
    zvrt::LazyMutex lock{};
    // Text the row is waiting for, or null when no test runs; it is borrowed from the row, not
    // owned.
    const char *expect = nullptr;
    bool received = false;
};
SmsEcho g_sms;

void sms_handler(blv_msg_id id, void *payload, uint32_t length) {
    // The loop gives a short message as a view of the length of two words
    // of the module (8), whatever the view's size in this build.
    constexpr uint32_t kSmsViewLength = 8;
    if (id != OEM_SMS_REV_MSG || payload == nullptr || length < kSmsViewLength) return;
    const auto *v = static_cast<const blv_sms_view *>(payload);
    blv_printf("Phone number: %s, Message: %s \n\r", v->sender, v->text);
    zvrt::MutexGuard held(g_sms.lock.get());
    // Only the text is compared, exactly and in full; the sender's number is printed but does not
    // matter.
    if (g_sms.expect != nullptr && strcmp(v->text, g_sms.expect) == 0) g_sms.received = true;
}

// Accepts a digit or a plus sign first and only digits after it: "+123456" is accepted, "12-34"
// and an empty number are refused.
bool sms_number_ok(const char *number) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold.
    if (number[0] == '\0' || !(isdigit(uint8_t(number[0])) || number[0] == '+')) return false;
    for (const char *c = number + 1; *c != '\0'; ++c)
        if (!isdigit(uint8_t(*c))) return false;
    return true;
}

// ---- file operations and shutdown ----

constexpr uint32_t kWriterPriority = 152, kWriterStackBytes = 8192;
// One file takes 3145728 / 2048 = 1536 writes, and with a pause after each one the power-off is
// likely to hit in the middle of a file.
constexpr uint32_t kPieceBytes = 2048, kFileBytes = 3u * 1024 * 1024;

// Static, because the thread goes on using its control block and stack after the row has returned.
struct Writer {
    TX_THREAD thread{};
    // Non-null once the thread exists; file_ops_shutdown uses that to create it only once.
    uint8_t *stack = nullptr;
    std::atomic<bool> started{false};
};
Writer g_writer;

// Creates, fills, renames and removes a file over and over without end, so that file work is under
// way whenever the power goes.
void writer_thread(uint32_t) {
    blv_printf("file thread - start\r\n");
    // Clears what a run cut off by the shutdown may have left behind, under either name.
    at_remove("TEST_FILE");
    at_remove("TEST_FILE_RENAMED");
    uint8_t *piece = static_cast<uint8_t *>(malloc(kPieceBytes));
    // Set before the allocation is checked, since the row waits for this flag and would hang if
    // the thread ended without it.
    g_writer.started = true;
    if (piece == nullptr) {
        blv_printf("Err: malloc wbuf\r\n");
        return;
    }
    memset(piece, 0xAA, kPieceBytes);
    for (;;) {
        int32_t fd = -1;
        // A failed open is tried again after 1 ms, so the thread keeps going through passing
        // errors.
        if (at_fopen(&fd, "TEST_FILE", AT_FILE_REPLACE) != 0) {
            sleep_ms(1);
            continue;
        }
        sleep_ms(1);
        blv_printf("writing file ...\r\n");
        for (uint32_t written = 0; written < kFileBytes; written += kPieceBytes) {
            uint32_t count = 0;
            at_fwrite(piece, kPieceBytes, &count, fd);
            // Sleeping between pieces lets other threads run, including the row that counts down
            // to the shutdown.
            sleep_ms(1);
        }
        at_fclose(fd);
        sleep_ms(1);
        at_rename("TEST_FILE", "TEST_FILE_RENAMED");
        sleep_ms(1);
        at_remove("TEST_FILE_RENAMED");
        sleep_ms(1);
    }
}

}  // namespace

// Four stages: restarting a running watchdog, kicking it, stopping it, and letting it expire. The
// last one succeeds by rebooting the board, so this function has no passing return.
int32_t watchdog_pet_nopet_reboot(uint32_t, zvcli_parameter *) {
    // Each start comes while the previous watchdog still has seconds left, so the board stays up
    // only if the new time replaces the old one.
    for (int i = 0; i < 3; ++i) start_and_wait(i);
    blv_printf("pass: at_WatchdogKill() works.\r\n");
    for (int i = 0; i < 3; ++i) {
        start_and_wait(i);
        const int left = at_WatchdogKick();
        blv_printf("watchdog kicked: left time %d sec\n\r", left);
        // The wait leaves i + 2 seconds, so about 2, 3 and 4 are expected, and the limits of 5, 6
        // and 7 allow 3 s of slack.
        if (left > (i + 1) + 4) {
            blv_printf("watchdog kick left time is inaccurate\n\r");
            // Stopped before returning, or the board would reboot after the row has already
            // reported its failure.
            at_WatchdogKill();
            return kFail;
        }
    }
    at_WatchdogKill();
    blv_printf("pass: at_WatchdogKick() works\r\n");
    for (int i = 0; i < 3; ++i) {
        start_and_wait(i);
        blv_printf("stop watchdog\r\n");
        at_WatchdogKill();
        blv_printf("sleep 3 sec, and system should alive\r\n");
        // For the 10 s watchdog only 2 s were left, so surviving 3 s more shows that the stop
        // worked.
        countdown(3);
    }
    blv_printf("pass: at_WatchdogKill() works\r\n");
    blv_printf("start watchdog for %d sec\r\n", 3);
    at_WatchdogStart(3);
    blv_printf("sleep %d sec, and system should reboot\r\n", 10);
    // Waits well past the 3 s timeout; reaching the line after it means that the watchdog did not
    // fire.
    countdown(10);
    blv_printf("fail: system sill alive, watchdog out of work\r\n");
    return kFail;
}

int32_t platform_gpio_monitor(uint32_t, zvcli_parameter *) {
    if (at_HwSupport(kFeatureUartMux) == 0) {
        blv_printf("This board's doesn't support uart mux function and can't do this regression.\r\n");
        return kFail;
    }
    // Cleared before listening, so both levels must be seen during this run.
    g_gpio.high = g_gpio.low = false;
    bool seen = false;
    {
        // Declared before the listener, so polling outlasts it: the listener ends first, and then
        // the interval is put back.
        MonitorPolling polling;
        Listening listening(monitor_handler);
        blv_printf("Try to pull PIN 6 high and low several times\r\n");
        // Counts from 20 down to 0, which is 21 checks a second apart, and stops once both levels
        // have been seen.
        for (int left = 20; left >= 0 && !seen; --left) {
            blv_printf("time left: %d sec\r\n", left);
            sleep_ms(1000);
            seen = g_gpio.high && g_gpio.low;
        }
        if (!seen) blv_printf("error: timeout\r\n");
    }
    return seen ? kPass : kFail;
}

int32_t platform_pin_loopback(uint32_t, zvcli_parameter *) {
    // With CAN fitted the application UART is not free for the loopback, so the row only prints
    // how to prepare a board.
    if (at_HwSupport(kFeatureCan) != 0) {
        blv_printf("This board's app uart is occupied by CAN and can't do this regression.\r\n");
        blv_printf("Prepare for this regresstion:\r\n");
        blv_printf("\t1. Change bid to which not support CAN\r\n\t2. Use modified board. UART2 pin should connect to "
                   "external pin7/8, not connect to CAN MCU.\r\n");
        return kFail;
    }
    // Reset together with the receive buffer, so that an event or bytes from an earlier run cannot
    // satisfy a check.
    g_gpio.gpio = g_gpio.level = 0;
    rx_clear();
    MonitorPolling polling;
    Listening listening(loopback_handler);
    // The order matters, and the first failure skips the rest. GPIO is tested again after the UART
    // to show that the pins change back, and config_check sets the directions that direct_check
    // and interval_check use.
    const bool ok = gpio_loop() && uart_loop() && gpio_loop() && config_check() && direct_check() && interval_check();
    return ok ? kPass : kFail;
}

int32_t platform_i2c_mcu(uint32_t, zvcli_parameter *) {
    static const char kRule[] = "===============================================================\r\n";
    blv_printf("%s", kRule);
    blv_printf("This regression only works with customer's Nordic MCU firmware.\r\n");
    blv_printf("%s", kRule);
    if (at_HwSupport(kFeatureBle) == 0) {
        blv_printf("error: board not support BLE MCU\r\n");
        return kFail;
    }
    {
        // Drops replies left from an earlier run, which would otherwise be taken as the answer to
        // the first request.
        zvrt::MutexGuard held(g_mcu.lock.get());
        g_mcu.queue.clear();
    }
    bool passed = false;
    {
        Listening listening(mcu_handler);
        static const uint8_t kAsk[] = {0x24, 0x03, 0x4B, 0x2C, 0x01, 0x87};
        static const uint8_t kAnswer[] = {0x24, 0x03, 0x6B, 0x10, 0x0E, 0x76};
        // The reply is expected to carry the same command number, 255, in its first two bytes,
        // followed by the bytes of kAnswer.
        at_I2cSenddata(255, kAsk, sizeof kAsk);
        std::vector<uint8_t> reply;
        if (!mcu_reply(&reply)) {
            blv_printf("error: no mcu reponse\r\n");
        } else if (reply.size() < 2) {
            blv_printf("error: invalid message\r\n");
        } else if (reply_command(reply) != 255) {
            blv_printf("ignore cmd = %u\r\n", unsigned(reply_command(reply)));
        } else if (reply.size() < 2 + sizeof kAnswer || memcmp(reply.data() + 2, kAnswer, sizeof kAnswer) != 0) {
            blv_printf("error: invalid reponse\r\n");
        } else {
            blv_printf("at_I2cSenddata(): pass\r\n");
            passed = true;
        }
        // Sends a command without data; here only the command number that comes back is checked,
        // not any contents.
        at_I2cSenddata(20, nullptr, 0);
        if (!mcu_reply(&reply)) {
            blv_printf("error: no mcu reponse\r\n");
        } else if (reply.size() < 2) {
            blv_printf("error: invalid message\r\n");
        } else if (reply_command(reply) == 20) {
            blv_printf("at_I2cSenddata(): send null data: pass\r\n");
            passed = true;
        } else {
            blv_printf("ignore cmd = %u\r\n", unsigned(reply_command(reply)));
        }
    }
    return passed ? kPass : kFail;
}

// Nothing is measured here: the operator judges by whether the text between the two marker lines
// is garbled, so the row returns kPass.
int32_t uart_provision_baudrate(uint32_t, zvcli_parameter *) {
    blv_printf("Current baud rate is 115200\r\n");
    blv_printf("===== garbled text in baud rate 57600 =====\r\n");
    // Gives the marker line time to leave at the old rate before the rate changes; the pause after
    // the garbled line does the same.
    sleep_ms(500);
    at_UartSetBaudRate(57600);
    blv_printf("This is garble text\r\n");
    sleep_ms(500);
    at_UartSetBaudRate(115200);
    blv_printf("\r\n");
    blv_printf("===== garbled text end in baud rate 115200 =====\r\n");
    return kPass;
}

int32_t fota_set_url(uint32_t count, zvcli_parameter *params) {
    if (count != 1) return kUsage;
    at_SetfotaURL(params[0].text);
    // The store hands out values of up to CMS_VALUE_MAX bytes.
    char stored[CMS_VALUE_MAX] = {};
    // Reads the setting back from the configuration store, so the row checks what was saved and
    // not just that the call was made.
    const bool read = cms_get_str(BLV_FOTA_CONF, BLV_FOTA_URL_KEY, stored) == 0;
    // The printed value helps to tell a failed read, which leaves what the buffer held, from a
    // different URL.
    if (!read || strcmp(stored, params[0].text) != 0) {
        blv_printf("[FOTA] %03d: Get FOTA URL: [%s]\r\n", 26, stored);
        return kFail;
    }
    return kPass;
}

int32_t fota_trigger(uint32_t count, zvcli_parameter *) {
    if (count != 0) return kUsage;
    // Reset before listening, or the result of an earlier session would end the wait at once.
    g_fota_state = 0;
    {
        Listening listening(fota_handler);
        at_swmcSessionTrigger();
        while (g_fota_state == 0) sleep_ms(1000);
    }
    return g_fota_state == 1 ? kPass : kFail;
}

// Each argument is a sleep time in seconds and gives one cycle, so "10 20" sleeps twice. Without
// arguments two fixed cycles of 20 s run, with I2C and then UART2 switched on beforehand.
int32_t power_deepsleep(uint32_t count, zvcli_parameter *params) {
    for (uint32_t i = 0; i < count; ++i) {
        // Made anew for each cycle. quiet_handler ignores every message, so nothing is printed or
        // done for them during the test.
        Listening listening(quiet_handler);
        sleep_ms(5000);
        deepsleep_cycle(int(i) + 1, params[i].value);
    }
    if (count > 0) return kPass;
    Listening listening(quiet_handler);
    sleep_ms(3000);
    // Leaves a peripheral on deliberately, to see that deep sleep is still entered and left.
    at_I2cInit();
    blv_printf("Turn I2C on before deepsleep\n\r");
    deepsleep_cycle(1, 20);
    sleep_ms(5000);
    at_UartCanConfig(115200);
    blv_printf("Turn UART2 on before deepsleep\n\r");
    deepsleep_cycle(2, 20);
    return kPass;
}

int32_t sms_send_loopback(uint32_t count, zvcli_parameter *params) {
    // The count comes first, so the texts are not read when arguments are missing. The number of
    // messages must be from 1 to 500.
    const bool ok = count == 3 && sms_number_ok(params[0].text) &&
                    (strcmp(params[1].text, "long") == 0 || strcmp(params[1].text, "short") == 0) &&
                    params[2].value_valid != 0 && params[2].value >= 1 && params[2].value <= 500;
    if (!ok) {
        blv_printf("Usage:sms_send_loopback <sender_number> <sms_length> <count>\n\r");
        return kFail;
    }
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Five copies of the 36 characters make 180, and the last byte stays zero as the terminator.
    char long_text[181] = {};
    for (int i = 0; i < 5; ++i) memcpy(long_text + 36 * i, kAlphabet, 36);
    const char *text = strcmp(params[1].text, "long") == 0 ? long_text : kShortText;
    {
        // Set under the lock and before listening, so the handler has a text to compare with from
        // the first message on.
        zvrt::MutexGuard held(g_sms.lock.get());
        g_sms.expect = text;
        g_sms.received = false;
    }
    int32_t result = kPass;
    {
        Listening listening(sms_handler);
        for (int32_t n = 0; n < params[2].value && result == kPass; ++n) {
            blv_printf("Start to Test SMS Sending...\n\r");
            blv_printf("Send SMS %s to %s...\n\r", text, params[0].text);
            {
                zvrt::MutexGuard held(g_sms.lock.get());
                // Cleared before every send; otherwise the echo of the previous message would
                // count for this one.
                g_sms.received = false;
            }
            // This call answers 1 for success, unlike the calls in this row's checks that answer
            // 0.
            if (at_sendMessage(params[0].text, text) != 1) {
                blv_printf("Send SMS Failed\n\r");
                result = kFail;
                break;
            }
            bool echoed = false;
            // Waits up to 300 s for one echo, looking once a second.
            for (int step = 0; step < 300 && !echoed; ++step) {
                sleep_ms(1000);
                // Taken after the sleep and released at the end of each round, so sms_handler is
                // not kept waiting for the lock.
                zvrt::MutexGuard held(g_sms.lock.get());
                echoed = g_sms.received;
            }
            if (!echoed) {
                blv_printf("Receive SMS Failed\n\r");
                result = kFail;
                break;
            }
            blv_printf("Receive SMS Pass\n\r");
            sleep_ms(2000);
        }
    }
    // The listener is gone by now; the lock covers clearing the pointer before the local text goes
    // out of scope.
    zvrt::MutexGuard held(g_sms.lock.get());
    g_sms.expect = nullptr;   // the text lives on this stack
    return result;
}

int32_t hw_support(uint32_t, zvcli_parameter *) {
    char mid[32] = {};
    // The buffer starts zeroed, and an empty result is taken as the variable not being set.
    if (fw_getenv("mid", mid, sizeof mid)[0] != '\0')
        blv_printf("mid: %s\r\n", mid);
    else
        blv_printf("Can't found mid in env\r\n");
    char bid[64] = {};
    if (fw_getenv("bid", bid, sizeof bid)[0] != '\0') {
        blv_printf("bid: %s\r\n", bid);
    } else {
        // Without a board id the name follows the CAN profile setting, which counts as 1 when it
        // is not set either, so the CAN variant is the default.
        const char *derived = fw_getenv_int("profile_can", 1) != 0 ? "KORVEX-512_SA_CAN_BLE" : "KORVEX-512_SA_noCAN_BLE";
        blv_printf("Can't found bid in env, treat bid as %s\r\n", derived);
    }
    blv_printf("HW_CAN: %s\r\n", at_HwSupport(kFeatureCan) != 0 ? "Supported" : "Unsupported");
    blv_printf("HW_BLE: %s\r\n", at_HwSupport(kFeatureBle) != 0 ? "Supported" : "Unsupported");
    // The row only reports what is supported, so it passes on every board.
    return kPass;
}

int32_t deepsleep_heartbeat_delay(uint32_t count, zvcli_parameter *) {
    // Sets the length of the sleeps that heartbeat_handler starts; it has to be in place before
    // the first one.
    at_configDeepSleepTime(5);
    blv_printf("- Please run this test without USB attached, please wait 100 secs -\n\r");
    g_hb.verbose = count > 0;
    // The state is cleared before listening because the handler does nothing while done is true.
    g_hb.failed = g_hb.done = false;
    g_hb.count = g_hb.checks = g_hb.wake_ms = 0;
    {
        Listening listening(heartbeat_handler);
        while (!g_hb.done) sleep_ms(100);
    }
    // Read after the listener's block has ended, when the verdict is final.
    blv_printf(g_hb.failed ? "Test - Failed\n\r" : "Test - Pass\n\r");
    return g_hb.failed ? kFail : kPass;
}

int32_t file_ops_shutdown(uint32_t count, zvcli_parameter *params) {
    if (count < 1) {
        blv_printf("Error: Please enter the delay period in ms for executing at_shutdown()\r\n");
        return kUsage;
    }
    // Negative values are refused here because the delay is converted to unsigned below, where -1
    // would become a wait of weeks.
    if (params[0].value_valid == 0 || params[0].value < 0) {
        blv_printf("Error: Delay period for executing at_shutdown() is invalid\r\n");
        return kUsage;
    }
    // Only the first call creates the writer; later calls find its stack set and reuse the running
    // thread.
    if (g_writer.stack == nullptr) {
        g_writer.stack = static_cast<uint8_t *>(malloc(kWriterStackBytes));
        if (g_writer.stack == nullptr) {
            blv_printf("Error: malloc stack.\r\n");
            return kFail;
        }
        // Cleared before the thread is created, since the thread starts at once and sets it
        // itself.
        g_writer.started = false;
        const uint32_t rc = tx_thread_create(&g_writer.thread, "read_write_shutdown", writer_thread, 0, g_writer.stack,
                                             kWriterStackBytes, kWriterPriority, kWriterPriority, 0, 1);
        if (rc != TX_SUCCESS) {
            blv_printf("Err: thread create = %u.\r\n", unsigned(rc));
            free(g_writer.stack);
            // Back to null, so that a later call tries to create the thread again and does not
            // wait for one that never started.
            g_writer.stack = nullptr;
            return kFail;
        }
        blv_thread_list_add(&g_writer.thread);
    }
    // The writer must be under way before the power goes, even with no delay.
    while (!g_writer.started) sleep_ms(1);
    // The writer is left running during the delay and the shutdown, as cutting off its file work
    // is the purpose of the row.
    const uint32_t delay = uint32_t(params[0].value);
    uint32_t ms = uptime_ms();
    blv_printf("[%u.%03u] delay %u ms to shutdown\r\n", unsigned(ms / 1000), unsigned(ms % 1000), unsigned(delay));
    sleep_ms(delay);
    ms = uptime_ms();
    blv_printf("[%u.%03u] Going to shutdown\r\n", unsigned(ms / 1000), unsigned(ms % 1000));
    at_shutdown();
    // Reached only if at_shutdown returns; the two uptimes then show how long the call took.
    ms = uptime_ms();
    blv_printf("[%u.%03u] System is ready to shutdown\r\n", unsigned(ms / 1000), unsigned(ms % 1000));
    return kPass;
}

}  // namespace blv_reg
