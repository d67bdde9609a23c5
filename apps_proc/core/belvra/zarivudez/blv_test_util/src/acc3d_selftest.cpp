// The accelerometer's self test: two readings 90 ms apart, the second with
// the sensor's self-test force on; each axis must move by 17 to 360 counts
// and the data-ready output must have fired at least once.
#include <stdlib.h>

#include <atomic>

#include "blv_i2c.h"
#include "blv_print.h"
#include "blv_test_util.h"
#include "gpioint.h"
#include "zv_rtos.h"
#include "zvapi_gpioint.h"

namespace {

constexpr uint8_t kSlave = 0x19;
constexpr uint32_t kDataReadyGpio = 26;
constexpr uint32_t kSettleTicks = 9;   // 90 ms
constexpr int32_t kDiffMin = 17, kDiffMax = 360;

std::atomic<uint32_t> g_interrupts{0};
int g_print = 0;

void data_ready_isr(void *) { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

void say(const char *text) {
    if (g_print != 0) blv_printf("%s", text);
}

bool put(uint8_t reg, uint8_t value) {
    at_I2cLock();
    const int ok = at_I2cWrite(kSlave, reg, &value, 1, 0);
    at_I2cUnlock();
    return ok == 1;
}

// Each axis: low byte + 256 x high byte as a signed 16-bit count, shifted
// right by 6 with its sign.
bool axes(int32_t out[3]) {
    uint8_t raw[6] = {};
    at_I2cLock();
    const int ok = at_I2cRead(kSlave, 0x28 | 0x80, raw, sizeof raw, 0);
    at_I2cUnlock();
    for (int i = 0; i < 3; ++i) out[i] = int16_t(uint16_t(raw[2 * i] | (raw[2 * i + 1] << 8))) >> 6;
    return ok == 1;
}

}  // namespace

extern "C" int acc3d_selftest_main(int print) {
    g_print = print;
    g_interrupts.store(0);
    if (zvapi_GPIOINT_Register_Interrupt(kDataReadyGpio, data_ready_isr, nullptr, GPIOINT_TRIGGER_RISING) != 0)
        say("Error: zvapi_GPIOINT_Register_Interrupt()\r\n");
    at_I2cInit();
    bool io = put(0x21, 0x00) && put(0x22, 0x10) && put(0x23, 0x80) && put(0x20, 0x47);
    tx_thread_sleep(kSettleTicks);
    int32_t plain[3] = {}, forced[3] = {};
    io = axes(plain) && io;
    io = put(0x23, 0x82) && io;
    tx_thread_sleep(kSettleTicks);
    io = axes(forced) && io;
    // Always powered down and deregistered before judging.
    io = put(0x20, 0x00) && io;
    io = put(0x23, 0x00) && io;
    if (zvapi_GPIOINT_Deregister_Interrupt(kDataReadyGpio) != 0) say("Error: zvapi_GPIOINT_Deregister_Interrupt()\r\n");
    bool pass = io && g_interrupts.load() >= 1;
    static const char *const kNames[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
        const int32_t diff = abs(forced[i] - plain[i]);
        if (g_print != 0) blv_printf("%s diff = %d\r\n", kNames[i], int(diff));
        pass = pass && diff >= kDiffMin && diff <= kDiffMax;
    }
    say(pass ? "self test pass\r\n" : "self test fail\r\n");
    return pass ? 0 : -1;
}

extern "C" int32_t blv_util_acc3d_selftest(uint32_t, zvcli_parameter *) {
    return acc3d_selftest_main(1) == 0 ? 0 : 1;
}
