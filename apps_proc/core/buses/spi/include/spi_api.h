/*
 * The SPI device of the driver framework: twelve device ids (instances 1..6
 * and six more), each with a queue of 12 transfers run one after the other
 * by a work-loop routine. A client configures its device (SpiDeviceCfg) and
 * transfers words of N bits, full duplex or one way.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The 17-word device configuration. */
typedef struct SpiDeviceCfg {
    uint32_t clk_always_on;        /* 0 */
    uint32_t clk_polarity;         /* 1 */
    uint32_t clk_phase;            /* 2 */
    uint32_t deassert_ns;          /* 3 */
    uint32_t min_hz;               /* 4: 0 none */
    uint32_t max_hz;               /* 5 */
    uint32_t cs_polarity;          /* 6 */
    uint32_t cs_keep_asserted;     /* 7 */
    uint32_t opt_word8;            /* 8: at least two deassert clocks */
    uint32_t cs;                   /* 9 */
    uint32_t opt_word10;           /* 10: 0 sets configuration bit 5 */
    uint32_t bits_per_word;        /* 11 */
    uint32_t unused12;
    uint32_t loopback;             /* 13 */
    uint32_t unused[3];
} SpiDeviceCfg;

/* What a client transfer carries. */
typedef struct SpiTransfer {
    uint32_t read_len;
    uint32_t write_len;
    void *signal;                  /* the caller's completion signal, or null */
    uint32_t one;
    uint32_t reserved[2];
} SpiTransfer;

typedef void (*SpiCallback)(uint32_t status, void *context);

/* Queue statuses. */
#define SPI_QUEUED 1u
#define SPI_DONE 2u
#define SPI_RUNNING 3u
#define SPI_FAILED 4u
#define SPI_QUEUE_FULL 6u
#define SPI_UNKNOWN_ID 7u
#define SPI_NOTHING 8u
#define SPI_QUEUE_ENTRIES 12u

/* Core results. */
#define SPI_ERR_FREQUENCY 0x3000001u
#define SPI_ERR_NULL_CONFIG 0x3000002u
#define SPI_ERR_CLK_AND_CS 0x3000003u
#define SPI_ERR_NO_BUFFER 0x3000004u
#define SPI_ERR_WORD_LENGTH 0x3000005u
#define SPI_ERR_RUN_STATE 0x3000006u
#define SPI_ERR_NULL 0x3000007u
#define SPI_ERR_TIMEOUT 0x300000Au
#define SPI_ERR_IRQ 0x300000Cu          /* the completion event or interrupt hooks failed */
#define SPI_ERR_BAM 0x300000Bu          /* BAM pipes not set up, or a descriptor refused */
#define SPI_ERR_ENGINE_BUSY 0x300000Du  /* the engine is I2C's (a transfer, or a bus held) */
#define SPI_ERR_PROPERTIES 0xE00000Fu
#define SPI_ERR_PROPERTY 0xE000010u
#define SPI_ERR_CLOCK 0xE000000u
#define SPI_ERR_CLOCK_ID 0xE000001u
#define SPI_ERR_POWER_STATE 0xE000002u
#define SPI_ERR_APP_CLOCK_ON 0xE000004u
#define SPI_ERR_CLOCK_OFF 0xE000005u
#define SPI_ERR_BUS_CLOCK_ON 0xE000006u
#define SPI_ERR_PIN_ATTACH 0xE000008u   /* the pin device could not be attached */
#define SPI_ERR_BUS_CLIENT 0xE00000Bu   /* the bandwidth client could not be made */
#define SPI_ERR_BUS_REQUEST 0xE00000Cu  /* the bandwidth request failed */
#define SPI_ERR_PIN_CONFIG 0xE00000Eu   /* a pin could not be configured */
#define SPI_ERR_PIN_NAME 0xE000010u     /* a pin-name property is missing */
#define SPI_ERR_PIN_ID 0xE000011u       /* a pin of that name is not the board's, or is taken */
#define SPI_ERR_NO_MEMORY 0xF000005u

#define SPI_BAM_THRESHOLD 64u

typedef struct dal_spi_interface {
    dal_interface base;
    uint32_t (*input_block_bytes)(dal_device_handle h);
    uint32_t (*output_block_bytes)(dal_device_handle h);
    dal_result (*configure)(dal_device_handle h, const SpiDeviceCfg *cfg);
    dal_result (*get_configuration)(dal_device_handle h, SpiDeviceCfg *cfg);
    int32_t (*start_transfer)(dal_device_handle h, SpiTransfer *t, uint8_t *rd, uint32_t rlen, const uint8_t *wr,
                              uint32_t wlen, uint32_t *id_out, SpiCallback cb, void *ctx);
    int32_t (*transfer_status)(dal_device_handle h, uint32_t id);
    int32_t (*read)(dal_device_handle h, uint8_t *rd, uint32_t len);
    int32_t (*write)(dal_device_handle h, const uint8_t *wr, uint32_t len);
    int32_t (*full_duplex)(dal_device_handle h, uint8_t *rd, uint32_t rlen, const uint8_t *wr, uint32_t wlen);
    int32_t (*full_duplex_cb)(dal_device_handle h, uint8_t *rd, uint32_t rlen, const uint8_t *wr, uint32_t wlen,
                              SpiCallback cb, void *ctx);
    int32_t (*reset)(dal_device_handle h);
} dal_spi_interface;

extern const dal_driver_info dal_spi_driver_info;

dal_result SPI_ConfigureDevice(dal_device_handle h, const SpiDeviceCfg *cfg);
dal_result SPI_GetDeviceConfiguration(dal_device_handle h, SpiDeviceCfg *cfg);
/* Queues one transfer; with a callback returns at once (1, or 6 ring full,
 * 8 nothing to move, -1), else waits and gives its status (2 done, 4
 * failed). The entry's id goes to id_out. */
int32_t SPI_StartTransferAsync(dal_device_handle h, SpiTransfer *t, uint8_t *rd, uint32_t rlen, const uint8_t *wr,
                               uint32_t wlen, uint32_t *id_out, SpiCallback cb, void *ctx);
int32_t SPI_GetTransferStatus(dal_device_handle h, uint32_t id);
int32_t SPI_Read(dal_device_handle h, uint8_t *rd, uint32_t len);
int32_t SPI_Write(dal_device_handle h, const uint8_t *wr, uint32_t len);
int32_t SPI_FullDuplex(dal_device_handle h, uint8_t *rd, uint32_t rlen, const uint8_t *wr, uint32_t wlen);
int32_t SPI_Reset(dal_device_handle h);

#ifdef __cplusplus
}
#endif
