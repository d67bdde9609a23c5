// The SPI core on one serial engine: properties, clocks, the per-transfer
// clock, chip select and word format, and block-mode data movement.
#pragma once

#include <stdint.h>

#include "spi_api.h"

struct SpiCore;

uint32_t SpiDevice_Init(dal_device_id id, SpiCore **out);
void SpiDevice_DeInit(SpiCore *core);
// 0, 1: clocks off; 2: on.
uint32_t SpiDevice_SetPowerState(SpiCore *core, uint32_t state);
uint32_t SpiDevice_Transfer(SpiCore *core, const SpiDeviceCfg *cfg, uint8_t *rd, uint32_t rlen, const uint8_t *wr,
                            uint32_t wlen);
// The peripheral bus's bandwidth vote, when the device's configuration
// turns it on (PNOC_VOTE_ENABLE 1): on adds it, off removes it. 0, or the
// platform's code.
uint32_t SpiDevice_SetBusVote(SpiCore *core, bool on);
// The device's four pins (clock, MOSI, MISO, chip select) in their SPI
// function while a client has it open, in their inactive configuration
// after. 0, or the platform's code.
uint32_t SpiDevice_SetPins(SpiCore *core, bool active);
uint32_t SpiDevice_BlockBytes(SpiCore *core, bool input);
// Whether a transfer of these lengths would go by BAM (enabled, and the
// longer length at the threshold or above).
bool SpiDevice_UsesBam(const SpiCore *core, uint32_t rlen, uint32_t wlen);
// The number of devices the driver serves (its first device's property).
uint32_t SpiDevice_DeviceCount();

void spi_log(bool error, const char *fmt, uint32_t a = 0, uint32_t b = 0);
void spi_log_forget();

namespace spi_core_test {
// The chip select's deassert time in clocks at a frequency.
uint32_t deassert_clocks(uint32_t ns, uint32_t hz, uint32_t opt_word8);
// Every property record forgotten (a fresh chip).
void forget();
}  // namespace spi_core_test
