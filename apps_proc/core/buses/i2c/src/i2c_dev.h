// The transfer engine on one serial engine (I2CDEV): the tag stream fed in
// FIFO or block mode, polled, with bus recovery and abort.
#pragma once

#include <stdint.h>

#include "i2c_api.h"

struct I2cDev;

// Creates (or finds) the engine of a device id from its properties.
uint32_t I2CDEV_Init(dal_device_id id, I2cDev **out);
uint32_t I2CDEV_Read(I2cDev *dev, const I2cTransfer *t, const I2cClntCfg *cfg, uint32_t *count);
uint32_t I2CDEV_Write(I2cDev *dev, const I2cTransfer *t, const I2cClntCfg *cfg, uint32_t *count);
uint32_t I2CDEV_BatchTransfer(I2cDev *dev, const I2cSequence *s, const I2cClntCfg *cfg, I2cIoRes *res);
uint32_t I2CDEV_SetPowerState(I2cDev *dev, uint32_t state);
uint32_t I2CDEV_GetPowerState(I2cDev *dev, uint32_t *state);
uint32_t I2CDEV_SendCmd(I2cDev *dev, uint32_t cmd);
// Forgets every engine (a driver framework started afresh).
void I2CDEV_Forget();
// True when the engine is driven by its interrupt rather than polled.
bool I2CDEV_UsesInterrupt(const I2cDev *dev);

namespace i2c_dev_test {
// The clock-control fields for an input clock and a bus frequency (kHz):
// 0, or the refusal code.
uint32_t divider(uint32_t input_khz, uint32_t bus_khz, uint32_t *base_div, uint32_t *hs_div);
}  // namespace i2c_dev_test
