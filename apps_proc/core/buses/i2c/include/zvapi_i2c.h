/*
 * Application interface of the I2C master, for kernel callers and user
 * modules (module services 66496..66500): open an instance 1..24, move one
 * buffer to or from a slave, power the instance on and off, close it.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zvapi_I2CM_Config {
    uint32_t bus_frequency_khz;
    uint32_t slave_address;      /* 7 bits, not shifted */
    uint32_t reserved;
    uint32_t byte_timeout_us;    /* 0: 2500, written back into the record */
    uint32_t core_config1;
    uint32_t core_config2;
} zvapi_I2CM_Config;

#define ZVAPI_I2CM_FLAG_WRITE 4u
#define ZVAPI_I2CM_FLAG_READ 8u

/* A module passes four 32-bit words (its buffer's address first); the
 * kernel's record holds the buffer as a pointer. */
typedef struct zvapi_I2CM_Descriptor {
    uint8_t *buffer;
    uint32_t length;
    uint32_t reserved;
    uint32_t flags;              /* read wins over write */
} zvapi_I2CM_Descriptor;

typedef void (*zvapi_I2CM_Callback)(uint32_t result, void *context);

#define ZVAPI_I2CM_DEFAULT_BYTE_TIMEOUT_US 2500u

#define ZVAPI_I2CM_ERR_INVALID (-60001)
#define ZVAPI_I2CM_ERR_INSTANCE (-60002)
#define ZVAPI_I2CM_ERR_ATTACH (-60004)
#define ZVAPI_I2CM_ERR_OPEN (-60033)
#define ZVAPI_I2CM_ERR_DETACH (-60035)
#define ZVAPI_I2CM_ERR_NULL_HANDLE (-60036)
#define ZVAPI_I2CM_ERR_NULL_CONFIG (-60037)
#define ZVAPI_I2CM_ERR_NULL_DESCRIPTOR (-60038)
#define ZVAPI_I2CM_ERR_MODULE_BUFFER (-60041)
#define ZVAPI_I2CM_ERR_POWER_ON (-60042)
#define ZVAPI_I2CM_ERR_POWER_OFF (-60043)

/* Service numbers (66496 + n). */
#define ZVAPI_I2CM_OPEN 66496u
#define ZVAPI_I2CM_TRANSFER 66497u
#define ZVAPI_I2CM_POWER_ON 66498u
#define ZVAPI_I2CM_POWER_OFF 66499u
#define ZVAPI_I2CM_CLOSE 66500u

/* The device id of an instance (1..24; 0 outside). */
dal_device_id zvapi_i2cm_device_id(uint32_t instance);

int32_t zvapi_I2CM_Open(uint32_t instance, dal_device_handle *handle);
int32_t zvapi_I2CM_Close(dal_device_handle handle);
/* The result is 0, an
 * interface code, or the engine's result unchanged. count, callback and
 * context are not used. */
int32_t zvapi_I2CM_Transfer(dal_device_handle handle, zvapi_I2CM_Config *config,
                            const zvapi_I2CM_Descriptor *descriptor, uint32_t count,
                            zvapi_I2CM_Callback callback, void *context);
int32_t zvapi_I2CM_Power_On(dal_device_handle handle);
int32_t zvapi_I2CM_Power_Off(dal_device_handle handle);

/* Module services. Open: word0 the instance, word1 where the handle goes;
 * the handle is a number valid only for the module that opened it.
 * Transfer: word0 the handle, word1 the callback, a0 the configuration, a1
 * the descriptor, a2 the count, a3 the context (all module addresses).
 * Power on, power off, close: word0 the handle. */
int32_t zvapi_i2c_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                           uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                           uint32_t a7, uint32_t a8, uint32_t a9);
/* Forgets the modules' handles (a fresh start). */
void zvapi_i2c_reset(void);

#ifdef __cplusplus
}
#endif
