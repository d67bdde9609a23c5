// The device application's I2C master: instance 2 opened once, every
// transfer one descriptor at 400 kHz under "i2c master mutex".
#include "blv_i2c.h"

#include <string.h>

#include "blv_i2c_state.h"
#include "blv_print.h"
#include "memheap.h"
#include "zvapi_i2c.h"

namespace blv_i2c_internal {
Link g_link;
}  // namespace blv_i2c_internal

namespace {

using blv_i2c_internal::g_link;

constexpr uint32_t kInstance = 2;
constexpr uint32_t kBusKhz = 400;
// Descriptor flags: start and stop, with the direction.
constexpr uint32_t kWriteDescriptor = ZVAPI_I2CM_FLAG_WRITE | 3u;
constexpr uint32_t kReadDescriptor = ZVAPI_I2CM_FLAG_READ | 3u;
constexpr uint32_t kRegisterMax = 2;

bool transfer(uint8_t slave, uint8_t *buffer, uint32_t length, uint32_t flags) {
    zvapi_I2CM_Config cfg{kBusKhz, slave, 0, 0, 0, 0};
    const zvapi_I2CM_Descriptor d{buffer, length, 0, flags};
    return zvapi_I2CM_Transfer(g_link.master.handle, &cfg, &d, 1, nullptr, nullptr) == 0;
}

uint32_t register_bytes(uint16_t reg, uint32_t flags, uint8_t out[kRegisterMax]) {
    if (flags & BLV_I2C_NO_REGISTER) return 0;
    if (flags & BLV_I2C_REGISTER_16) {
        out[0] = uint8_t(reg >> 8);
        out[1] = uint8_t(reg);
        return 2;
    }
    out[0] = uint8_t(reg);
    return 1;
}

void power(bool on) {
    if (g_link.master.handle == nullptr || g_link.master.powered == on) return;
    if (on) {
        if (zvapi_I2CM_Power_On(g_link.master.handle) != 0) {
            blv_printf("Error: fail to zvapi_I2CM_Power_On()\r\n");
            return;
        }
    } else if (zvapi_I2CM_Power_Off(g_link.master.handle) != 0) {
        blv_printf("Error: fail to zvapi_I2CM_Power_Off()\r\n");
        return;
    }
    g_link.master.powered = on;
}

}  // namespace

extern "C" {

void *at_I2cInit(void) {
    if (g_link.master.handle != nullptr) return g_link.master.handle;
    dal_device_handle h = nullptr;
    if (zvapi_I2CM_Open(kInstance, &h) != 0) {
        blv_printf("Error: fail to zvapi_I2CM_Open()\r\n");
        return nullptr;
    }
    if (tx_mutex_create(&g_link.master.mutex, "i2c master mutex", TX_INHERIT) != TX_SUCCESS) {
        blv_printf("Error: fail to init i2c master mutex\r\n");
        zvapi_I2CM_Close(h);
        return nullptr;
    }
    g_link.master.handle = h;
    g_link.master.powered = true;
    return h;
}

void at_I2cLock(void) {
    if (g_link.master.handle == nullptr || tx_mutex_get(&g_link.master.mutex, TX_WAIT_FOREVER) != TX_SUCCESS)
        blv_printf("Error: fail at_I2cLock()\r\n");
}

void at_I2cUnlock(void) {
    if (g_link.master.handle == nullptr || tx_mutex_put(&g_link.master.mutex) != TX_SUCCESS)
        blv_printf("Error: fail at_I2cUnlock()\r\n");
}

int at_I2cWrite(uint8_t slave, uint16_t reg, const uint8_t *data, uint32_t length, uint32_t flags) {
    if (g_link.master.handle == nullptr || data == nullptr || length == 0) return 0;
    uint8_t head[kRegisterMax];
    const uint32_t n = register_bytes(reg, flags, head);
    if (n == 0) return transfer(slave, const_cast<uint8_t *>(data), length, kWriteDescriptor) ? 1 : 0;
    if (length > UINT32_MAX - n) return 0;
    auto *buf = static_cast<uint8_t *>(sys_malloc(n + length));
    if (buf == nullptr) return 0;
    memcpy(buf, head, n);
    memcpy(buf + n, data, length);
    const bool ok = transfer(slave, buf, n + length, kWriteDescriptor);
    sys_free(buf);
    return ok ? 1 : 0;
}

int at_I2cRead(uint8_t slave, uint16_t reg, uint8_t *buffer, uint32_t length, uint32_t flags) {
    if (g_link.master.handle == nullptr || buffer == nullptr || length == 0) return 0;
    uint8_t head[kRegisterMax];
    const uint32_t n = register_bytes(reg, flags, head);
    if (n != 0 && !transfer(slave, head, n, kWriteDescriptor)) return 0;
    return transfer(slave, buffer, length, kReadDescriptor) ? 1 : 0;
}

void blv_i2c_power_off(void) { power(false); }
void blv_i2c_power_on(void) { power(true); }

void blv_i2c_suspend(void) {
    if (g_link.master.handle == nullptr) return;
    at_I2cLock();
    power(false);
    at_I2cUnlock();
}

void blv_i2c_resume(void) {
    if (g_link.master.handle == nullptr) return;
    at_I2cLock();
    power(true);
    at_I2cUnlock();
}

}  // extern "C"
