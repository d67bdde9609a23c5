/*
 * UART device driver: drives one UART controller (its registers through the
 * register layer, its clocks, pins and interrupts through the target layer),
 * buffers received data in 16 slots of 2048 bytes and sends one transfer of
 * at most 2048 bytes at a time. Clients call the operations with the handle
 * attach returns; events, received data and the end of a transfer come back
 * through callbacks, called without any driver lock held, from the driver's
 * deferred interrupt handling.
 *
 * Every operation returns DAL_UART_OK (0) or DAL_UART_FAILED (1), unless
 * stated otherwise.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DAL_UART_OK 0u
#define DAL_UART_FAILED 1u

/* Power states. */
#define DAL_UART_POWER_FULL 1u       /* on */
#define DAL_UART_POWER_SLEEP 8u      /* clocks off, wakes on receive activity */
#define DAL_UART_POWER_OFF 16u
#define DAL_UART_POWER_CAPABILITIES 25u

/* Event words. */
#define DAL_UART_EVENT_BREAK_START 0x1u      /* the receive line went into break */
#define DAL_UART_EVENT_RX_ERROR 0x10u        /* parity, framing or overrun */
#define DAL_UART_EVENT_RX_WAKEUP 0x20u       /* receive activity while asleep */
#define DAL_UART_EVENT_TX_COMPLETE 0x800u
#define DAL_UART_EVENT_BREAK_END 0x1000u     /* the receive line is back to idle */

/* Status word of DalUart_GetStatus. */
#define DAL_UART_STATUS_RX_EMPTY 0x100000u   /* the read slot holds no unread byte */
#define DAL_UART_STATUS_CTS 0x80000u         /* clear-to-send asserted */
#define DAL_UART_STATUS_RX_BREAK 0x8u
#define DAL_UART_STATUS_PAR_FRAME 0x3u
#define DAL_UART_STATUS_OVERRUN 0x4u
#define DAL_UART_STATUS_TX_EMPTY 0x80u

/* Character-format codes (each field one of these). */
#define DAL_UART_PARITY_NONE 1u
#define DAL_UART_PARITY_ODD 2u
#define DAL_UART_PARITY_EVEN 4u
#define DAL_UART_PARITY_SPACE 8u
#define DAL_UART_5_BITS 1u
#define DAL_UART_6_BITS 2u
#define DAL_UART_7_BITS 4u
#define DAL_UART_8_BITS 8u
#define DAL_UART_STOP_0_5 1u
#define DAL_UART_STOP_1 2u
#define DAL_UART_STOP_1_5 4u
#define DAL_UART_STOP_2 8u

/* Ready-line (RFR) control. */
#define DAL_UART_RFR_OFF 0u          /* down */
#define DAL_UART_RFR_ON 1u           /* up */
#define DAL_UART_RFR_AUTO 2u         /* from the receive FIFO's level */

#define DAL_UART_CONTROLLER_TYPE 1u
#define DAL_UART_MAX_WRITE 2048u

typedef struct dal_uart_ctx *DalUartHandle;

typedef struct dal_uart_callbacks {
    void (*event)(void *ctx, uint32_t event);
    void (*tx_complete)(void *ctx);
    void (*rx_ready)(void *ctx);
    void (*cxm_message)(void *ctx);
    void (*cxm_misalign)(void *ctx);
    void (*cxm_rat)(void *ctx);
} dal_uart_callbacks;

typedef struct dal_uart_attach_record {
    dal_device_id device;       /* the UART's property section */
    uint8_t controller_type;    /* DAL_UART_CONTROLLER_TYPE */
    uint32_t irq;               /* 0: the "Irq" property */
    uint32_t wakeup_gpio;       /* 0: the receive pin's GPIO */
    uint8_t dma_mode;           /* 1: data moves by the transfer engine */
    void *ctx;                  /* given to every callback */
    dal_uart_callbacks cb;
} dal_uart_attach_record;

typedef struct dal_uart_char_format {
    uint32_t parity;
    uint32_t char_length;
    uint32_t stop_bits;
} dal_uart_char_format;

typedef struct dal_uart_open_config {
    uint32_t baud_rate;
    dal_uart_char_format format;
    uint8_t rts_control;        /* DAL_UART_RFR_* */
    uint8_t cts_control;        /* 1: the transmitter waits for clear-to-send */
} dal_uart_open_config;

/* The device's context, or null when its properties, registers or locks
 * cannot be had. */
DalUartHandle DalUart_Attach(const dal_uart_attach_record *record);
uint32_t DalUart_DeInit(DalUartHandle h);
uint32_t DalUart_Open(DalUartHandle h, const dal_uart_open_config *config);
void DalUart_Close(DalUartHandle h);
/* Copies buffered received bytes; *overruns gets the overruns since the
 * last read (and they are forgotten). */
uint32_t DalUart_Read(DalUartHandle h, uint8_t *buf, uint32_t length, uint32_t *read,
                      uint32_t *overruns);
/* Starts one transfer of min(length, 2048) bytes, reported in *accepted. */
uint32_t DalUart_Write(DalUartHandle h, const uint8_t *buf, uint32_t length, uint32_t *accepted);
uint32_t DalUart_TxSingleChar(DalUartHandle h, uint8_t c);
uint32_t DalUart_TxComplete(DalUartHandle h, uint32_t *complete);
uint32_t DalUart_RxActive(DalUartHandle h, uint32_t *active);
uint32_t DalUart_GetStatus(DalUartHandle h, uint32_t *status);
uint32_t DalUart_GetCTS(DalUartHandle h, uint32_t *cts);
uint32_t DalUart_SetRate(DalUartHandle h, uint32_t baud_rate);
uint32_t DalUart_SetCharFormat(DalUartHandle h, const dal_uart_char_format *format);
uint32_t DalUart_SetRtsControl(DalUartHandle h, uint32_t control);
uint32_t DalUart_SetCtsControl(DalUartHandle h, uint32_t control);
uint32_t DalUart_SetBreak(DalUartHandle h);
uint32_t DalUart_ClearBreak(DalUartHandle h);
uint32_t DalUart_LoopbackSet(DalUartHandle h, uint32_t on);
uint32_t DalUart_PurgeRx(DalUartHandle h);
uint32_t DalUart_PurgeTx(DalUartHandle h);
uint32_t DalUart_PowerCapabilities(DalUartHandle h, uint32_t *capabilities);
uint32_t DalUart_PowerGet(DalUartHandle h, uint8_t *state);
uint32_t DalUart_PowerSet(DalUartHandle h, uint32_t state);
uint32_t DalUart_DumpRegs(DalUartHandle h);

#ifdef __cplusplus
}
#endif
