/*
 * The UART's transfer-engine mode: receive and transmit data move between
 * the device driver's buffers and the controller's FIFO windows through two
 * BAM pipes instead of the processor.
 *
 * Two layers:
 *  - the DMA layer: one object per UART device, a state machine per
 *    direction (IDLE, TRANSFER, FLUSH for receive, PURGE), waiting for idle,
 *    flush and purge. Results: 1 success, 0 failure.
 *  - beneath it the transfer layer: the BAM device and the UART's two pipes,
 *    read from the UART's device properties "BamBase", "BamIrq",
 *    "BamRxPipe" and "BamTxPipe" (all required). Results: 0 success, -1
 *    failure.
 *
 * Completions arrive from the BAM driver's callback context; the callbacks
 * given here must only record the completion (the device driver sets its
 * pending-work bits) and must not call back into these layers.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One transfer, filled by the device driver; the layers fill in the
 * outcome. A length of 0x10000 or more is refused. */
typedef struct uart_dma_desc {
    uint32_t phys;          /* the buffer's physical address */
    uint32_t length;
    uint32_t transferred;   /* bytes moved (0 on error or cancel) */
    uint8_t error;
    uint8_t done;
} uart_dma_desc;

#define UART_DMA_MAX_LENGTH 0xFFFFu

typedef void (*uart_dma_callback)(void *ctx);

/* ---- the transfer layer --------------------------------------------------- */
typedef struct tal_dma_config {
    dal_device_id device;            /* the UART's property section */
    uart_dma_callback rx_done, tx_done;
    void *ctx;
} tal_dma_config;

typedef struct tal_dma_ctx *tal_dma_handle;

int32_t tal_dma_open(const tal_dma_config *config, tal_dma_handle *out);
/* Both pipes down, their memory and locks freed, the BAM device released. */
void tal_dma_close(tal_dma_handle h);
/* Queues one descriptor; refused when too long, when the pipe has seen an
 * error (until the object is opened again) or when its ring is full. */
int32_t tal_dma_rx_transfer(tal_dma_handle h, uart_dma_desc *desc);
int32_t tal_dma_tx_transfer(tal_dma_handle h, uart_dma_desc *desc);
/* Ends the pipe's transfer: the callback runs once with the descriptor
 * done and nothing transferred (with an error when the pipe could not be
 * restarted, then -1). Nothing outstanding: 0 and no callback. */
int32_t tal_dma_rx_cancel(tal_dma_handle h);
int32_t tal_dma_tx_cancel(tal_dma_handle h);

/* ---- the DMA layer -------------------------------------------------------- */
enum {
    UART_DMA_IDLE = 0,
    UART_DMA_TRANSFER = 1,
    UART_DMA_FLUSH = 2,   /* receive only */
    UART_DMA_PURGE = 3,
};

typedef struct uart_dma_config {
    dal_device_id device;
    uint32_t rx_fifo_phys, tx_fifo_phys;   /* the controller's FIFO windows */
    uart_dma_callback rx_done, tx_done;    /* the device driver's completions */
    void *ctx;
} uart_dma_config;

typedef struct uart_dma *uart_dma_handle;

/* Null when out of memory. */
uart_dma_handle dma_init(const uart_dma_config *config);
void dma_deinit(uart_dma_handle h);
/* The transfer object: between device open (or resume) and close (or
 * sleep). */
uint32_t dma_open(uart_dma_handle h);
void dma_close(uart_dma_handle h);

/* Only from IDLE; the state becomes TRANSFER. */
uint32_t dma_receive(uart_dma_handle h, uart_dma_desc *desc);
/* In TRANSFER: cancels the transfer, the state becomes FLUSH. */
uint32_t dma_rx_flush(uart_dma_handle h);
/* In TRANSFER (cancelling it) or FLUSH: the state becomes PURGE. */
uint32_t dma_rx_purge(uart_dma_handle h);
/* The device driver saw the completion: IDLE, waiters wake. */
void dma_rx_intr_done(uart_dma_handle h);
uint8_t dma_rx_state(uart_dma_handle h);
/* Waits up to 500 ms for IDLE; on time-out or error IDLE is forced and 0
 * returned. */
uint32_t dma_rx_wait_for_idle(uart_dma_handle h);

uint32_t dma_transmit(uart_dma_handle h, uart_dma_desc *desc);
uint32_t dma_tx_purge(uart_dma_handle h);
void dma_tx_intr_done(uart_dma_handle h);
uint8_t dma_tx_state(uart_dma_handle h);
uint32_t dma_tx_wait_for_idle(uart_dma_handle h);

#ifdef __cplusplus
}
#endif
