/*
 * Application interface of the SPI master, for kernel callers and user
 * modules (module services 66466..66475): open an instance 1..24, power it
 * on and off, run full-duplex transfers, close it.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zvapi_SPIM_Config {
    uint32_t mode;               /* 0..3: clock polarity << 1 | phase */
    uint32_t cs_polarity;
    uint8_t reserved;
    uint8_t bits_per_word;
    uint8_t cs;
    uint8_t pad;
    uint32_t clk_hz;             /* the most the core may use */
    uint32_t deassert_ns;
    uint32_t cs_keep_asserted;
    uint32_t loopback;
} zvapi_SPIM_Config;

/* Either buffer may be null, not both. A module passes three 32-bit words;
 * the kernel's record holds the buffers as pointers. */
typedef struct zvapi_SPIM_Descriptor {
    uint8_t *rx;
    const uint8_t *tx;
    uint32_t length;
} zvapi_SPIM_Descriptor;

typedef void (*zvapi_SPIM_Callback)(uint32_t status, void *context);

#define ZVAPI_SPIM_ERR_INVALID (-70002)
#define ZVAPI_SPIM_ERR_CONFIG (-70004)
#define ZVAPI_SPIM_ERR_TRANSFER (-70005)
#define ZVAPI_SPIM_ERR_ATTACH (-70006)
#define ZVAPI_SPIM_ERR_DETACH (-70007)
#define ZVAPI_SPIM_ERR_POWER_ON (-70008)
#define ZVAPI_SPIM_ERR_POWER_OFF (-70009)
#define ZVAPI_SPIM_ERR_MODULE_BUFFER (-70010)

#define ZVAPI_SPIM_OPEN 66466u
#define ZVAPI_SPIM_FULL_DUPLEX 66467u
#define ZVAPI_SPIM_POWER_ON 66468u
#define ZVAPI_SPIM_POWER_OFF 66469u
#define ZVAPI_SPIM_CLOSE 66470u

dal_device_id zvapi_spim_device_id(uint32_t instance);

int32_t zvapi_SPIM_Open(uint32_t instance, dal_device_handle *handle);
int32_t zvapi_SPIM_Power_On(dal_device_handle handle);
int32_t zvapi_SPIM_Power_Off(dal_device_handle handle);
/* With a callback: returns once queued, the callback gets the final status
 * (2 done, 4 failed) and the context. */
int32_t zvapi_SPIM_Full_Duplex(dal_device_handle handle, const zvapi_SPIM_Config *config,
                               const zvapi_SPIM_Descriptor *descriptor, uint32_t count,
                               zvapi_SPIM_Callback callback, void *context);
int32_t zvapi_SPIM_Close(dal_device_handle handle);

/* Module services. Open: word0 the instance, word1 where the handle goes
 * (a number valid only for that module). Full duplex: word0 the handle,
 * word1 the callback, a0 the configuration, a1 the descriptor, a2 the count,
 * a3 the context. Power on, power off, close: word0 the handle. The other
 * five numbers answer -1. */
int32_t zvapi_spi_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                           uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                           uint32_t a7, uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}
#endif
