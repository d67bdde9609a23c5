// Peripheral rows of "blv_utility": GPIO, raw I2C, the power-debug
// switches, deep-sleep synchronisation and the UARTs.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>

#include "blv_gpio.h"
#include "blv_i2c.h"
#include "blv_loop.h"
#include "blv_power_debug.h"
#include "blv_print.h"
#include "blv_sys.h"
#include "blv_test_util.h"
#include "blv_uart.h"
#include "blv_uart2.h"
#include "blv_uart_xfer.h"
#include "util_rows.h"
#include "zv_rtos.h"
#include "zvapi_tlmm.h"

namespace {

using blv_util::kFail;
using blv_util::kOk;
using blv_util::kUsage;
using blv_util::word_is;
// Console rows that turn parsed words into driver calls and answer with kOk, kFail or kUsage. A
// row checks its word count before it reads the parameters by index, then prints what the driver
// returned. The two power rows share one switch helper, and the raw I2C reads and writes share a
// zeroed buffer and hold the bus lock only around the transfer. The stored UART rate links two
// rows: setting the baud rate writes it, and receiving a file reads it to know which rate to go
// back to.
constexpr uint32_t kI2cSwitch = 0, kUart2Switch = 1;
constexpr uint32_t kDeepSleepActions = 3;
constexpr uint8_t kScanPreset = 0x5A;
constexpr uint32_t kScanLast = 254;
// What one raw I2C read or write of the console may move; a larger length
// is treated as memory that cannot be had.
constexpr uint32_t kI2cMaxLength = 256;
constexpr uint32_t kUart2ReplySize = 64;
constexpr uint32_t kReceiveTimeoutMs = 10000;
constexpr uint32_t kTicksPerSecond = 100;
constexpr uint32_t kLongestSleepTicks = 0xFFFFFFFEu;
constexpr blv_msg_id kAtCommandLineMsg = 9;

// The provision UART's rate as "uart_baudrate" last set it.
std::atomic<uint32_t> g_uart_rate{115200};

// A whole word as an unsigned number with automatic base ("0x" hexadecimal,
// a leading 0 octal, else decimal).
bool auto_number(const zvcli_parameter &p, uint32_t *out) {
    // The first character must be a digit because strtoul itself also takes leading blanks and a
    // sign, and would turn "-1" into a huge number.
    if (p.text == nullptr || p.text[0] < '0' || p.text[0] > '9') return false;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    char *end = nullptr;
    const unsigned long v = strtoul(p.text, &end, 0);
    // The whole word has to be used up: "0x1F" gives 31 and "017" gives 15, but "12x" and "08"
    // stop early and are refused. The last test matters where unsigned long has 64 bits.
    if (errno != 0 || end == p.text || *end != '\0' || v > 0xFFFFFFFFul) return false;
    *out = uint32_t(v);
    return true;
}

void print_bytes(const char *label, const uint8_t *bytes, uint32_t n) {
    blv_printf("%s", label);
    for (uint32_t i = 0; i < n; ++i) blv_printf("0x%02x ", bytes[i]);
    blv_printf("\r\n");
}

// Any nonzero number switches on. A missing or non-numeric word returns kUsage with the switch
// untouched.
int32_t power_switch(uint32_t count, zvcli_parameter *params, uint32_t slot, const char *label) {
    if (count != 1 || params[0].value_valid == 0) return kUsage;
    const bool on = params[0].value != 0;
    blv_power_debug_switch(slot, on ? 1 : 0);
    blv_printf("%s power -> %s\n\r", label, on ? "ON" : "OFF");
    return kOk;
}

// Probes with one-byte reads and stops at the first address that answers; the result is kOk even
// when none does. The lock is taken anew for each address, so other users of the bus can get in
// between.
int32_t i2c_scan() {
    for (uint32_t address = 0; address <= kScanLast; ++address) {
        // Set again for each address, because a changed byte is the only sign of an answer: the
        // read's own result is not looked at.
        uint8_t byte = kScanPreset;
        at_I2cLock();
        at_I2cRead(uint8_t(address), 0, &byte, 1, BLV_I2C_NO_REGISTER);
        at_I2cUnlock();
        if (byte != kScanPreset) {
            blv_printf("Found slave: address = 0x%02x\r\n", unsigned(address));
            break;
        }
    }
    return kOk;
}

// Null, with the message already printed, for a length over the limit as well as for a failed
// allocation. Length 0 still gets one byte, so null always means failure. The bytes start at zero,
// so a read that fills nothing prints zeros.
std::unique_ptr<uint8_t[]> i2c_buffer(uint32_t length) {
    std::unique_ptr<uint8_t[]> buffer;
    if (length <= kI2cMaxLength) buffer.reset(new (std::nothrow) uint8_t[length == 0 ? 1 : length]());
    if (buffer == nullptr) blv_printf("Error: fail to malloc()\r\n");
    return buffer;
}

// The payload is printed by its length and needs no terminating zero.
void at_command_line_printer(blv_msg_id id, void *payload, uint32_t length) {
    if (id != kAtCommandLineMsg) return;
    blv_printf("\r");
    blv_printf("atcmd_cb(), msg:%.*s, size: %d\r\n\r\n> ", int(length), static_cast<const char *>(payload),
               int(length));
}

}  // namespace

extern "C" {

// Three words change a pin, two words only read or dump it. The pin must be a number in both
// forms, and for "set" any nonzero level counts as 1.
int32_t blv_util_gpio(uint32_t count, zvcli_parameter *params) {
    if (count < 2 || count > 3 || params[1].value_valid == 0) return kUsage;
    const uint32_t pin = uint32_t(params[1].value);
    if (count == 3) {
        if (params[2].value_valid == 0) return kUsage;
        if (word_is(params[0], "set")) {
            at_writeGpio(pin, params[2].value != 0 ? 1 : 0);
            return kOk;
        }
        if (!word_is(params[0], "set_func")) return kUsage;
        if (gpio_set_function(pin, uint32_t(params[2].value)) != ZVAPI_TLMM_OK) {
            blv_printf("Error: fail to set gpio function\r\n");
            return kFail;
        }
        return kOk;
    }
    if (word_is(params[0], "get")) {
        blv_printf("%d\r\n", at_readGpio(pin));
    } else if (word_is(params[0], "get_direct")) {
        blv_printf("%d\r\n", at_readGpioDirect(pin));
    } else if (word_is(params[0], "dump")) {
        at_getGpio_Config(pin);
    } else {
        return kUsage;
    }
    return kOk;
}

// The numbers are parsed from the text by auto_number, so "write 0x50 2 0x00 0x10" works. The bus
// is initialised before the words are checked, so even a call that ends in kUsage has done that.
int32_t blv_util_i2c(uint32_t count, zvcli_parameter *params) {
    if (count == 0) return kUsage;
    at_I2cInit();
    if (word_is(params[0], "scan") && count == 1) return i2c_scan();
    uint32_t slave = 0, length = 0;
    // The count is tested first so that params[1] and params[2] exist when they are parsed. Slave
    // addresses are limited to 7 bits.
    if (count < 3 || !auto_number(params[1], &slave) || !auto_number(params[2], &length) || slave > 0x7F)
        return kUsage;
    if (word_is(params[0], "read") && count == 3) {
        std::unique_ptr<uint8_t[]> data = i2c_buffer(length);
        if (data == nullptr) return kFail;
        at_I2cLock();
        at_I2cRead(uint8_t(slave), 0, data.get(), length, BLV_I2C_NO_REGISTER);
        at_I2cUnlock();
        print_bytes("i2c data: ", data.get(), length);
        return kOk;
    }
    if (!word_is(params[0], "write") || count < 4) return kUsage;
    // Three words come before the data, so length 2 needs a count of 5. The match also keeps
    // params[3 + i] inside the array, and the 64-bit sum cannot wrap for a huge length.
    if (uint64_t(count) != uint64_t(length) + 3) {
        blv_printf("data len is mismatch\r\n");
        return kFail;
    }
    std::unique_ptr<uint8_t[]> data = i2c_buffer(length);
    if (data == nullptr) return kFail;
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t byte = 0;
        // All bytes are parsed before the bus is locked, so one bad word means nothing is sent.
        if (!auto_number(params[3 + i], &byte)) return kUsage;
        data[i] = uint8_t(byte);
    }
    at_I2cLock();
    at_I2cWrite(uint8_t(slave), 0, data.get(), length, BLV_I2C_NO_REGISTER);
    at_I2cUnlock();
    return kOk;
}

int32_t blv_util_i2c_power(uint32_t count, zvcli_parameter *params) {
    return power_switch(count, params, kI2cSwitch, "i2c");
}

int32_t blv_util_uart2_power(uint32_t count, zvcli_parameter *params) {
    return power_switch(count, params, kUart2Switch, "uart2");
}

int32_t blv_util_deepsleep_sync(uint32_t count, zvcli_parameter *params) {
    if (count == 1 && word_is(params[0], "list")) {
        for (uint32_t i = 0; i < kDeepSleepActions; ++i)
            blv_printf("[%d] %12s - %s\n\r", int(i), blv_power_debug_suspend_flag_name(i),
                       blv_power_debug_suspend_flag_get(i) != 0 ? "on" : "off");
        return kOk;
    }
    if (count != 2 || params[0].value_valid == 0 || params[1].value_valid == 0) return kUsage;
    // Negative numbers are refused before the index is cast to unsigned; valid are indexes 0 to 2
    // and the values 0 and 1.
    if (params[0].value < 0 || uint32_t(params[0].value) >= kDeepSleepActions || params[1].value < 0 ||
        params[1].value >= 2)
        return kUsage;
    blv_power_debug_suspend_flag_set(uint32_t(params[0].value), params[1].value);  // blv_deepsleep_sync_set
    return kOk;
}

int32_t blv_util_uart_baudrate(uint32_t count, zvcli_parameter *params) {
    if (count != 1 || params[0].value_valid == 0 || params[0].value <= 0) return kUsage;
    at_UartSetBaudRate(uint32_t(params[0].value));
    // Remembered so that blv_util_uart_receive_file can return to this rate after a transfer at
    // another one.
    g_uart_rate.store(uint32_t(params[0].value));
    return kOk;
}

// Both words are optional, and one that is not usable silently leaves its default: 10000 ms and
// the current rate. A different rate holds for this transfer only, as g_uart_rate is not changed.
int32_t blv_util_uart_receive_file(uint32_t count, zvcli_parameter *params) {
    const uint32_t current = g_uart_rate.load();
    uint32_t timeout_ms = kReceiveTimeoutMs, rate = current;
    if (count >= 1 && params[0].value_valid != 0 && params[0].value >= 0) timeout_ms = uint32_t(params[0].value);
    if (count >= 2 && params[1].value_valid != 0 && params[1].value > 0) rate = uint32_t(params[1].value);
    if (rate != current) at_UartSetBaudRate(rate);
    blv_wakelock lock{};
    blv_wakelock_start(&lock, 0);
    const int rc = blv_uart_receive_file(timeout_ms);
    blv_wakelock_stop(&lock);
    // Reached after a failed receive too, so the console gets its old rate back either way.
    if (rate != current) at_UartSetBaudRate(current);
    return rc == 0 ? kOk : kFail;
}

// The first word is the rate, the second the wait in ms, and each further word one byte to send; a
// count of at least 3 means at least one byte.
int32_t blv_util_uart2_send(uint32_t count, zvcli_parameter *params) {
    if (count < 3) return kUsage;
    const uint32_t rate = uint32_t(params[0].value), wait_ms = uint32_t(params[1].value), length = count - 2;
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[length]);
    if (bytes == nullptr) {
        blv_printf("Error: fail to malloc send buffer\r\n");
        return kFail;
    }
    for (uint32_t i = 0; i < length; ++i) bytes[i] = char(uint8_t(params[2 + i].value));
    char reply[kUart2ReplySize] = {};
    // blv_uart2_transfer
    const uint32_t got = blv_uart2_sync_exchange(rate, wait_ms, bytes.get(), length, reply, sizeof reply);
    // The count is capped at the 64 bytes of the reply buffer, so printing cannot run past it
    // whatever the exchange reports.
    print_bytes("recv: ", reinterpret_cast<const uint8_t *>(reply), got < sizeof reply ? got : sizeof reply);
    return kOk;
}

int32_t blv_util_uart_sleep(uint32_t count, zvcli_parameter *params) {
    if (count != 1 || params[0].value_valid == 0 || params[0].value < 0) return kUsage;
    // Printed before the suspend, as the UART is off during the wait.
    blv_printf("Turn off UART %d secs\n\r", int(params[0].value));
    blv_uart_suspend();
    // Ticks of 10 ms, short of the wait that never ends.
    const uint64_t ticks = uint64_t(params[0].value) * kTicksPerSecond;
    // 5 s are 500 ticks. The 64-bit product matters for long waits: 42949673 s are 4294967300
    // ticks, which would wrap to 4 in 32 bits but are cut to the longest sleep here.
    tx_thread_sleep(ticks < kLongestSleepTicks ? uint32_t(ticks) : kLongestSleepTicks);
    blv_uart_resume();
    return kOk;
}

int32_t blv_util_atcmd_cb(uint32_t count, zvcli_parameter *params) {
    if (count != 1) return kUsage;
    if (word_is(params[0], "start")) {
        blv_printf("Start atcmd_cb\r\n");
        at_msgHandleCallBackStart(at_command_line_printer);
        return kOk;
    }
    if (word_is(params[0], "stop")) {
        blv_printf("Stop atcmd_cb\r\n");
        at_msgHandleCallBackStop();
        return kOk;
    }
    return kUsage;
}

}  // extern "C"
