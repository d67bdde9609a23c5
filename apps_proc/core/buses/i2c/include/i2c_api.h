/*
 * The I2C device of the driver framework: twelve device ids (instances 1..12),
 * whose interface table adds synchronous and asynchronous transfers to the
 * framework's standard slots. A transfer is a sequence of I2cTransfer
 * records, each START, address and data, the last ones ending with a STOP.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct I2cBufDesc {
    uint8_t *pBuff;
    uint32_t uBuffSize;
} I2cBufDesc;

enum { I2C_READ_TRANSFER = 0, I2C_WRITE_TRANSFER = 1 };
/* Transfer context: a whole transfer (START .. STOP), START without STOP,
 * a continuation without STOP, a continuation ending with STOP. */
enum { I2C_CTX_WHOLE = 0, I2C_CTX_START = 1, I2C_CTX_CONTINUE = 2, I2C_CTX_STOP = 3 };

typedef struct I2cTransfer {
    I2cBufDesc *pI2cBuffDesc;
    uint32_t uTrSize;
    uint32_t tranCfg;       /* slave address, 7 bits */
    uint8_t eTranDirection;
    uint8_t eTranCtxt;
} I2cTransfer;

typedef struct I2cSequence {
    I2cTransfer *pTransfer;
    uint32_t uNumTransfers;
} I2cSequence;

typedef struct I2cClntCfg {
    uint32_t uBusFreqKhz;
    uint32_t uByteTransferTimeoutUs;
    uint32_t uCoreCfg2;
    uint32_t uCoreCfg1;
} I2cClntCfg;

typedef struct I2cIoRes {
    uint32_t nOperationResult;
    uint32_t uOutByteCnt;
    uint32_t uInByteCnt;
} I2cIoRes;

/* Called once an asynchronous sequence has ended, with its final result. */
typedef void (*I2cCallback)(uint32_t result, void *arg);

/* Results of the transfer engine. */
#define I2CDEV_ERR_INVALID_STATE 0x30000102u
#define I2CDEV_ERR_STATE_TIMEOUT 0x30000103u
#define I2CDEV_ERR_POWER_STATE 0x30000105u
#define I2CDEV_ERR_BUS_BUSY 0x30000106u
#define I2CDEV_ERR_BUS_NOT_IDLE 0x30000107u
#define I2CDEV_ERR_CLOCK_NOT_LOW 0x30000108u
#define I2CDEV_ERR_NULL_DEVICE 0x3000010Au
#define I2CDEV_ERR_NULL_TRANSFER 0x3000010Bu
#define I2CDEV_ERR_NULL_SEQUENCE 0x3000010Du
#define I2CDEV_ERR_NULL_COUNT 0x3000010Fu
#define I2CDEV_ERR_NULL_RESULT 0x30000110u
#define I2CDEV_ERR_NULL_CALLBACK 0x30000111u
#define I2CDEV_ERR_NULL_ARGUMENT 0x30000112u
#define I2CDEV_ERR_DIRECTION 0x30000113u
#define I2CDEV_ERR_ENGINE_BUSY 0x30000114u /* the engine is SPI's for a transfer */
#define I2CDEV_ERR_ENGINE 0x30000000u      /* + error flags */
#define I2CDEV_ERR_STATUS 0x10000000u      /* + status error bits */
#define I2CDEV_ERR_ABORTED 0x20000000u     /* + composite status */
#define I2CDEV_ERR_CLK_DIVIDER 5u
#define I2CDEV_ERR_HS_DIVIDER 6u
#define I2CDEV_ERR_FREQUENCY 7u
#define I2CDEV_ERR_NO_PROPERTIES 0xE0000001u
#define I2CDEV_ERR_PROPERTY 0xE0000002u
#define I2CDEV_ERR_CLOCK_ATTACH 0xE0000004u
#define I2CDEV_ERR_HWIO_ATTACH 0xE0000006u
#define I2CDEV_ERR_APP_CLOCK_ID 0xE0000008u
#define I2CDEV_ERR_BUS_CLOCK_ID 0xE0000009u
#define I2CDEV_ERR_BAD_POWER_STATE 0xE000000Du
#define I2CDEV_ERR_APP_CLOCK_ON 0xE000000Fu
#define I2CDEV_ERR_APP_CLOCK_OFF 0xE0000010u
#define I2CDEV_ERR_BUS_CLOCK_ON 0xE0000011u
#define I2CDEV_ERR_BUS_CLOCK_OFF 0xE0000012u
#define I2CDEV_ERR_MAP 0xE0000013u
#define I2CDEV_ERR_INPUT_CLOCK 0xE000002Au

/* Results of the transaction layer. */
#define I2CDRV_ERR_NO_MEMORY 0x40000001u
#define I2CDRV_ERR_DSR 0x40000003u
#define I2CDRV_ERR_NO_RECORD 0x40000017u
#define I2CDRV_ERR_NULL_DEVICE 0x40000018u
#define I2CDRV_ERR_NULL_TRANSFER 0x40000019u
#define I2CDRV_ERR_NULL_SEQUENCE 0x4000001Au
#define I2CDRV_ERR_NULL_COUNT 0x4000001Bu
#define I2CDRV_ERR_NULL_RESULT 0x4000001Cu
#define I2CDRV_ERR_NULL_CALLBACK 0x4000001Du
#define I2CDRV_ERR_NULL_ARGUMENT 0x4000001Eu

#define I2C_ASYNC_RECORDS 16u

typedef struct dal_i2c_interface {
    dal_interface base;
    uint32_t (*read)(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, uint32_t *count);
    uint32_t (*write)(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, uint32_t *count);
    uint32_t (*batch)(dal_device_handle h, const I2cSequence *s, const I2cClntCfg *cfg, I2cIoRes *res);
    uint32_t (*async_read)(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, I2cIoRes *res,
                           I2cCallback cb, void *arg);
    uint32_t (*async_write)(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, I2cIoRes *res,
                            I2cCallback cb, void *arg);
    uint32_t (*async_batch)(dal_device_handle h, const I2cSequence *s, const I2cClntCfg *cfg, I2cIoRes *res,
                            I2cCallback cb, void *arg);
} dal_i2c_interface;

extern const dal_driver_info dal_i2c_driver_info;

/* The device's operations (slots 10..15). Read and Write hand back the
 * bytes moved through count; the batch its I2cIoRes. The asynchronous ones
 * return once the sequence is queued (0) and call cb with the final result
 * when it has ended, res filled by then; res, the transfer's descriptors and
 * buffers stay the caller's until then. */
uint32_t I2C_Read(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, uint32_t *count);
uint32_t I2C_Write(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, uint32_t *count);
uint32_t I2C_BatchTransfer(dal_device_handle h, const I2cSequence *s, const I2cClntCfg *cfg, I2cIoRes *res);
uint32_t I2C_AsyncRead(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, I2cIoRes *res,
                       I2cCallback cb, void *arg);
uint32_t I2C_AsyncWrite(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, I2cIoRes *res,
                        I2cCallback cb, void *arg);
uint32_t I2C_AsyncBatchTransfer(dal_device_handle h, const I2cSequence *s, const I2cClntCfg *cfg, I2cIoRes *res,
                                I2cCallback cb, void *arg);

#ifdef __cplusplus
}
#endif
