// The rows over the board: LED, accelerometer, supply voltages,
// temperatures and ADC channels, GPIOs, the I2C bus and its controller,
// the inactive firmware slots and the PMIC watchdog.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "blv_ffile.h"
#include "blv_gpio.h"
#include "blv_i2c.h"
#include "blv_mp_tool.h"
#include "blv_print.h"
#include "blv_reset.h"
#include "blv_sys.h"
#include "blv_test_util.h"
#include "fw_env.h"
#include "mp_rows.h"

namespace mp_rows {

namespace {

// Carries out the board rows of the manufacturing test: a handler turns its words into numbers,
// makes the board call and prints the outcome as text for the host. The printed line is what
// counts, since the tree ignores the returned 0 or 1. The rows keep no state between calls. Those
// that use the I2C master directly hold its mutex through I2cHeld, and the erase row takes its
// targets from the environment instead of from the line.
constexpr uint32_t kLedGpio = 24;
// Lies below absolute zero (-273.15), so no real reading can equal this error mark.
constexpr int16_t kNoTemperature = -274;
// Four bytes more than the 64 that are transferred. They stay zero, so text read from the bus
// always ends within the buffer for strchr and "%s".
constexpr size_t kShellBufferSize = 68;
constexpr size_t kShellText = 64;
constexpr size_t kMcuReplySize = 128;
constexpr size_t kSelectSize = 64;
constexpr size_t kNameSize = 16;
// The largest transfer a line may ask for; more is refused as memory that
// cannot be had.
constexpr unsigned long kI2cLengthMax = 4096;

// The channel number typed in "adc read" is the index into this table. adc_list prints its numbers
// as fixed text, so a change of order or length has to be made in both places.
const char *const kAdcChannels[] = {"BLV_VOLT_EXTERNAL", "BLV_VOLT_BATT", "BLV_TEMP_BATT", "BLV_TEMP_PA"};

// Text without leading digits gives 0, and a leading zero does not change the base: "010" is 10.
unsigned long decimal(const char *text) { return strtoul(text, nullptr, 10); }
// The prefix picks the base: "0x10" is 16, "010" is octal 8 and "10" is 10. Callers cut the result
// to a byte for addresses and data, so "0x150" becomes 0x50.
unsigned long any_base(const char *text) { return strtoul(text, nullptr, 0); }

int led(int argc, char **argv, int level) {
    // No word means group 0, the one group supported, and text that is not a number also reads as
    // 0.
    const long group = argc > 0 ? strtol(argv[0], nullptr, 10) : 0;
    if (group != 0) {
        blv_printf("Error: not support group: %d\r\n", int(group));
        return 1;
    }
    at_writeGpio(kLedGpio, level);
    return 0;
}

// Shared by the two voltage rows. The call's result decides between the number and ERROR, so a
// reading of 0 mV still prints as a value.
int voltage(const char *input) {
    int32_t mv = 0;
    if (blv_adc_read_locked(input, &mv) != 0) {
        blv_printf("voltage=ERROR\r\n");
        return 1;
    }
    blv_printf("voltage=%d\r\n", int(mv));
    return 0;
}

int temperature(int16_t celsius) {
    if (celsius == kNoTemperature) {
        blv_printf("temperature=ERROR\r\n");
        return 1;
    }
    blv_printf("temperature=%d\r\n", int(celsius));
    return 0;
}

// The I2C master open and its mutex held for one row.
struct I2cHeld {
    I2cHeld() {
        at_I2cInit();
        at_I2cLock();
    }
    // Frees the mutex on whichever return ends the scope, which i2c_shell relies on with its
    // several exits. Only the lock is undone; the master stays open.
    ~I2cHeld() { at_I2cUnlock(); }
};

// A slot selection from the environment: 0 or 1, or -1 (printed).
int selection(const char *name) {
    char value[kSelectSize];
    fw_getenv(name, value, sizeof value);
    if (value[0] == '\0') {
        blv_printf("Error: no %s in ENV\r\n", name);
        return -1;
    }
    // Compares the whole text, so "01" or "10" is refused. Only after this is the first character
    // alone enough to give the number.
    if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0) {
        blv_printf("Error: invalid %s in ENV\r\n", name);
        return -1;
    }
    return value[0] - '0';
}

// Joins kind and index into the partition alias, "modem" and 0 giving "modem0", and erases it. A
// cut-off alias could name a different partition, so the length is checked before anything is
// erased.
bool erase_slot(const char *kind, int index) {
    char alias[kNameSize];
    const int n = snprintf(alias, sizeof alias, "%s%d", kind, index);
    if (n < 0 || size_t(n) >= sizeof alias) {   // no such partition name
        blv_printf("Error: fail to erase: %s%d\r\n", kind, index);
        return false;
    }
    if (fferase(alias) != 0) {
        blv_printf("Error: fail to erase: %s\r\n", alias);
        return false;
    }
    return true;
}

}  // namespace

int led_on(int argc, char **argv) { return led(argc, argv, 1); }
int led_off(int argc, char **argv) { return led(argc, argv, 0); }

int accelerometer_test(int, char **) {
    const bool pass = acc3d_selftest_main(0) == 0;
    blv_printf(pass ? "status=OK\r\n" : "status=FAIL\r\n");
    return pass ? 0 : 1;
}

int voltage_battery(int, char **) { return voltage("BLV_VOLT_BATT"); }
int voltage_external(int, char **) { return voltage("BLV_VOLT_EXTERNAL"); }
int temperature_ambient(int, char **) { return temperature(at_read_ambient_temperature()); }
int temperature_lte_pa(int, char **) { return temperature(at_read_rf_pa_temperature()); }

int adc_list(int, char **) {
    blv_printf("0:external voltage(mV)\r\n");
    blv_printf("1:battery voltage(mV)\r\n");
    blv_printf("2:external temperature(celsius)\r\n");
    blv_printf("3:lte_pa temperature(celsius)\r\n");
    return 0;
}

int adc_read(int, char **argv) {
    const unsigned long channel = decimal(argv[0]);
    int32_t value = 0;
    // The range test must come first, as it guards the table index in the second half. A negative
    // number wraps to a huge unsigned value and is refused here too.
    if (channel >= sizeof kAdcChannels / sizeof kAdcChannels[0] ||
        blv_adc_read_locked(kAdcChannels[channel], &value) != 0) {
        blv_printf("value=FAIL\r\n");
        blv_printf("raw=FAIL\r\n");
        return 1;
    }
    blv_printf("value=%d\r\n", int(value));
    blv_printf("raw=%d\r\n", int(value));
    return 0;
}

int gpio_set(int argc, char **argv) {
    if (argc != 2) {
        blv_printf("status=FAIL\r\n");
        return 1;
    }
    // Any level other than 0 drives the pin high, so "5" works like "1".
    at_writeGpio(uint32_t(decimal(argv[0])), decimal(argv[1]) != 0 ? 1 : 0);
    blv_printf("status=OK\r\n");
    return 0;
}

int gpio_get(int argc, char **argv) {
    if (argc != 1) {
        blv_printf("ERROR\r\n");
        return 1;
    }
    blv_printf("%d\r\n", at_readGpio(uint32_t(decimal(argv[0]))));
    return 0;
}

// Takes an address, a length and optional bytes to send before the read. For "0x50 4 0x10" one
// byte, 0x10, is written and four are read back.
int i2c_read(int argc, char **argv) {
    if (argc < 2) {
        blv_printf("i2c=FAIL\r\n");
        return 1;
    }
    const uint8_t address = uint8_t(any_base(argv[0]));
    const unsigned long length = any_base(argv[1]);
    const size_t writes = size_t(argc - 2);
    // One buffer serves both directions, so it takes the larger of the two counts.
    const size_t size = length > writes ? length : writes;
    std::unique_ptr<uint8_t[]> buffer;
    // A size of 0 or above the limit leaves the pointer null and so ends in the same message as a
    // failed allocation.
    if (size > 0 && size <= kI2cLengthMax) buffer.reset(new (std::nothrow) uint8_t[size]());
    if (buffer == nullptr) {
        blv_printf("Error: fail to malloc()\r\n");
        blv_printf("i2c=FAIL\r\n");
        return 1;
    }
    bool ok = true;
    {
        // The write and the read share one hold of the mutex, so another user of the lock cannot
        // move the device on in between. The block ends before the printing, which then runs
        // without the lock.
        I2cHeld held;
        if (writes > 0) {
            for (size_t i = 0; i < writes; ++i) buffer[i] = uint8_t(any_base(argv[2 + i]));
            ok = at_I2cWrite(address, 0, buffer.get(), uint32_t(writes), BLV_I2C_NO_REGISTER) == 1;
        }
        if (ok) {
            // Clears the bytes just sent, so they cannot show up as part of the reply.
            memset(buffer.get(), 0, size);
            ok = at_I2cRead(address, 0, buffer.get(), uint32_t(length), BLV_I2C_NO_REGISTER) == 1;
        }
    }
    if (!ok) {
        blv_printf("i2c=FAIL\r\n");
        return 0;
    }
    blv_printf("i2c=");
    for (unsigned long i = 0; i < length; ++i) blv_printf("0x%02X ", buffer[i]);
    blv_printf("\r\n");
    return 0;
}

int i2c_write(int argc, char **argv) {
    if (argc < 2) {
        blv_printf("status=FAIL\r\n");
        return 1;
    }
    const uint8_t address = uint8_t(any_base(argv[0]));
    const unsigned long length = any_base(argv[1]);
    uint8_t bytes[BLV_MP_TOOL_TOKENS_MAX] = {};
    // The stated length must match the data words: "0x50 2 0x10 0xff" has 4 words, 2 + 2. The
    // second test keeps the loop below inside the array.
    if (uint64_t(argc) != uint64_t(length) + 2 || length > sizeof bytes) {
        blv_printf("Error: data and len mismatch\r\n");
        blv_printf("i2c=FAIL\r\n");
        return 1;
    }
    for (unsigned long i = 0; i < length; ++i) bytes[i] = uint8_t(any_base(argv[2 + i]));
    bool ok;
    {
        I2cHeld held;
        ok = at_I2cWrite(address, 0, bytes, uint32_t(length), BLV_I2C_NO_REGISTER) == 1;
    }
    blv_printf(ok ? "i2c=PASS\r\n" : "i2c=FAIL\r\n");
    return 0;
}

// Sends the words as one text line to the device and prints its answer until the device has
// nothing more. The transfers are always 64 bytes, whatever the length of the text.
int i2c_shell(int argc, char **argv) {
    if (argc < 2) {
        blv_printf("status=FAIL\r\n");
        return 1;
    }
    const uint8_t address = uint8_t(any_base(argv[0]));
    char text[kShellBufferSize] = {};
    size_t used = 0;
    for (int i = 1; i < argc; ++i) {
        // Each word is followed by a blank, the last one too, and text beyond 64 characters is
        // dropped. Unused bytes go out as zeros.
        for (const char *p = argv[i]; *p != '\0' && used < kShellText; ++p) text[used++] = *p;
        if (used < kShellText) text[used++] = ' ';
    }
    // Held through the pause and all the reads, so that no other user of the lock takes part of
    // the answer; they wait until the row returns.
    I2cHeld held;
    if (at_I2cWrite(address, 0, reinterpret_cast<uint8_t *>(text), kShellText, BLV_I2C_NO_REGISTER) != 1) {
        blv_printf("i2c=FAIL\r\n");
        return 1;
    }
    sleep_ms(100);
    for (;;) {
        memset(text, 0, sizeof text);
        if (at_I2cRead(address, 0, reinterpret_cast<uint8_t *>(text), kShellText, BLV_I2C_NO_REGISTER) != 1) {
            blv_printf("i2c=FAIL\r\n");
            return 1;
        }
        // Two leading zero bytes mark the end of the answer. A device that keeps sending text
        // keeps the loop, and the lock, going.
        if (text[0] == '\0' && text[1] == '\0') return 0;
        const char *line = text;
        // Turns each "\n" into "\r\n". What follows the last one is printed without a line end,
        // because the next block may continue it: "ab\ncd" gives a full line "ab" and then "cd".
        for (const char *end; (end = strchr(line, '\n')) != nullptr; line = end + 1)
            blv_printf("%.*s\r\n", int(end - line), line);
        blv_printf("%s", line);
    }
}

int i2c_send(int argc, char **argv) {
    uint8_t bytes[BLV_MP_TOOL_TOKENS_MAX] = {};
    const int count = argc < BLV_MP_TOOL_TOKENS_MAX ? argc : BLV_MP_TOOL_TOKENS_MAX;
    for (int i = 0; i < count; ++i) bytes[i] = uint8_t(any_base(argv[i]));
    // The first two words form the command, low byte first: "0x01 0x20" is 0x2001. The zeroed
    // array supplies any word not given, and the words from the third on are the data, at most 62
    // bytes.
    const uint16_t command = uint16_t(bytes[0] | (bytes[1] << 8));
    const uint32_t data_length = count > 2 ? uint32_t(count - 2) : 0;
    uint8_t reply[kMcuReplySize] = {};
    const int got = blv_mcu_command(command, bytes + 2, data_length, reply, sizeof reply);
    if (got <= 0) {
        blv_printf("i2c=FAIL\r\n");
        return 1;
    }
    blv_printf("i2c_recv=");
    // Bounded by the reply buffer as well as by the returned count, so a larger count cannot lead
    // the loop past the array.
    for (int i = 0; i < got && i < int(sizeof reply); ++i) blv_printf("%s0x%02x", i == 0 ? "" : " ", reply[i]);
    blv_printf("\r\n");
    blv_printf("i2c=OK\r\n");
    return 0;
}

int mtd_erase(int, char **) {
    const int boot = selection("boot_select");
    const int modem = boot < 0 ? -1 : selection("modem_select");
    // The chain stops at the first failure. Both selections must be readable before any erase, and
    // the slot erased is the one not selected: boot_select 0 erases "apps1". If the apps erase
    // fails, the modem slot is left alone.
    const bool ok = boot >= 0 && modem >= 0 && erase_slot("apps", 1 - boot) && erase_slot("modem", 1 - modem);
    blv_printf(ok ? "erase=PASS\r\n" : "erase=FAIL\r\n");
    return ok ? 0 : 1;
}

int watchdog_enable(int, char **) {
    pmic_wdog_arm(1);
    // Gives the armed watchdog two seconds to act. Getting past this sleep is the failure, so the
    // row has no passing output.
    sleep_ms(2000);
    blv_printf("status=FAIL\n\r");
    return 1;
}

}  // namespace mp_rows
