/*
 * UART controller register layer: the only code that touches a UART
 * controller's registers. The device driver calls a constant table of 64
 * operations with a small handle; each operation is a few register accesses
 * that encode one controller feature. The layer keeps no state beyond the
 * handle and takes no lock: callers hold their register lock.
 *
 * An operation given a value the controller cannot take (a baud-clock
 * divisor without a clock-select code, a size or level that is not a valid
 * multiple) changes no register and records the fault in the handle's
 * last_error, which nothing else reports.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* last_error */
#define UART_HAL_OK 0u
#define UART_HAL_BAD_DIVISOR 1u
#define UART_HAL_BAD_MULTIPLE 2u

/* Register offsets (names as the register dump prints them). */
#define UART_REG_MR1 0x00u
#define UART_REG_MR2 0x04u
#define UART_REG_IPR 0x18u
#define UART_REG_TFWR 0x1Cu
#define UART_REG_RFWR 0x20u
#define UART_REG_HCR 0x24u
#define UART_REG_DMRX 0x34u
#define UART_REG_DMEN 0x3Cu
#define UART_REG_NCFT 0x40u
#define UART_REG_BADR 0x44u
#define UART_REG_TXFS 0x4Cu
#define UART_REG_RXFS 0x50u
#define UART_REG_SIM 0x80u
#define UART_REG_TF 0x100u
#define UART_REG_RF 0x140u
#define UART_REG_CSR 0xA0u
#define UART_REG_SR 0xA4u
#define UART_REG_CR 0xA8u
#define UART_REG_MISR 0xACu
#define UART_REG_IMR 0xB0u
#define UART_REG_ISR 0xB4u
#define UART_REG_IRDA 0xB8u
#define UART_REG_SNAP 0xBCu
#define UART_REG_CCTL 0xC4u
#define UART_REG_BCR 0xC8u
#define UART_REG_RCTL 0xCCu
#define UART_REG_DDBG 0xD0u
#define UART_REG_FSM 0xD4u
#define UART_REG_VER 0xD8u
#define UART_REG_GEN 0xDCu
/* The coexistence block. */
#define UART_REG_CXM_CTRL 0x1A4u
#define UART_REG_CXM_CTRL2 0x1A8u
#define UART_REG_CXM_STATUS 0x1ACu
#define UART_REG_CXM_TX 0x1B4u
#define UART_REG_CXM_RX0 0x1C4u
#define UART_REG_CXM_CONFIG 0x1ECu

/* Interrupt bits (ISR, IMR, MISR). */
#define UART_INT_TXLEV 0x1u
#define UART_INT_RXSTALE 0x8u
#define UART_INT_RXLEV 0x10u
#define UART_INT_CTS 0x40u          /* status: clear while CTS is asserted */
#define UART_INT_TX_READY 0x80u
#define UART_INT_RX_BREAK_START 0x400u

/* SR bits the driver reads. */
#define UART_SR_TXEMT 0x8u
#define UART_SR_OVERRUN 0x10u
#define UART_SR_PAR_FRAME 0x20u
#define UART_SR_RX_BREAK 0x100u

/* The register snapshot: 27 words in this order. */
typedef struct uart_hal_regs {
    uint32_t mr1, mr2, sr, misr, isr, ipr, tfwr, rfwr, hcr, dmrx, snap, dmen, ncft, badr, txfs,
        rxfs, sim, csr, imr, irda, cctl, bcr, rctl, ddbg, fsm, ver, gen;
} uart_hal_regs;

/* A received coexistence message: its id and eight data bytes. */
typedef struct uart_hal_cxm_msg {
    uint32_t id;
    uint8_t data[8];
} uart_hal_cxm_msg;

struct uart_hal_ops;

typedef struct uart_hal_handle {
    const struct uart_hal_ops *ops;
    uint32_t base;         /* where the processor reaches the register block */
    uint32_t phys_base;    /* the block's physical address */
    uint32_t last_error;   /* UART_HAL_* */
} uart_hal_handle;

typedef uart_hal_handle *uart_hal;

/* The operations, in slot order. "on" is a flag: non-zero on. */
typedef struct uart_hal_ops {
    void (*rx_enable)(uart_hal h, uint32_t on);                               /* 0 */
    void (*tx_enable)(uart_hal h, uint32_t on);                               /* 1 */
    void (*reset_rx)(uart_hal h);                                             /* 2 */
    void (*reset_tx)(uart_hal h);                                             /* 3 */
    void (*reset_error_status)(uart_hal h);                                   /* 4 */
    void (*start_break)(uart_hal h);                                          /* 5 */
    void (*stop_break)(uart_hal h);                                           /* 6 */
    void (*general_enable)(uart_hal h, uint32_t on);                          /* 7 */
    void (*stale_event)(uart_hal h, uint32_t on);                             /* 8 */
    void (*int_enable)(uart_hal h, uint32_t mask);                            /* 9 */
    void (*int_disable)(uart_hal h, uint32_t mask);                           /* 10 */
    uint32_t (*read_misr)(uart_hal h);                                        /* 11 */
    uint32_t (*read_isr)(uart_hal h);                                         /* 12 */
    void (*reset_stale_int)(uart_hal h);                                      /* 13 */
    void (*reset_break_change_int)(uart_hal h);                               /* 14 */
    void (*reset_break_start_int)(uart_hal h);                                /* 15 */
    void (*reset_tx_ready)(uart_hal h);                                       /* 16 */
    void (*set_divisor)(uart_hal h, uint32_t divisor);                        /* 17 */
    void (*set_char_format)(uart_hal h, uint32_t length, uint32_t stop, uint32_t parity); /* 18 */
    uint32_t (*tx_fifo_size)(uart_hal h);                                     /* 19 */
    uint32_t (*rx_fifo_size)(uart_hal h);                                     /* 20 */
    void (*set_tx_watermark)(uart_hal h, uint32_t bytes);                     /* 21 */
    void (*set_rx_watermark)(uart_hal h, uint32_t bytes);                     /* 22 */
    uint32_t (*read_fifo)(uart_hal h, uint8_t *buf, uint32_t length);         /* 23 */
    uint32_t (*write_fifo)(uart_hal h, const uint8_t *buf, uint32_t length);  /* 24 */
    void (*set_stale_timeout)(uart_hal h, uint32_t chars);                    /* 25 */
    uint32_t (*read_sr)(uart_hal h);                                          /* 26 */
    void (*set_rfr_level)(uart_hal h, uint32_t bytes);                        /* 27 */
    void (*set_rfr)(uart_hal h, uint32_t on);                                 /* 28 */
    void (*auto_rfr)(uart_hal h, uint32_t on);                                /* 29 */
    void (*cts_control)(uart_hal h, uint32_t on);                             /* 30 */
    void (*irda)(uart_hal h, uint32_t on);                                    /* 31 */
    void (*rx_dma_enable)(uart_hal h, uint32_t on);                           /* 32: DMEN bit 3 */
    void (*tx_dma_enable)(uart_hal h, uint32_t on);                           /* 33: DMEN bit 2 */
    void (*set_rx_fifo_base)(uart_hal h, uint32_t bytes);                     /* 34 */
    void (*set_tx_count)(uart_hal h, uint32_t chars);                         /* 35: NCFT */
    void (*set_rx_transfer)(uart_hal h, uint32_t bytes);                      /* 36: DMRX */
    uint32_t (*read_snap)(uart_hal h);                                        /* 37 */
    void (*fifo_phys)(uart_hal h, uint32_t *rx, uint32_t *tx);                /* 38 */
    void (*snapshot)(uart_hal h, uart_hal_regs *out);                         /* 39 */
    void (*mr2_option)(uart_hal h, uint32_t on);                              /* 40 */
    void (*loopback)(uart_hal h, uint32_t on);                                /* 41 */
    void (*cxm_mode)(uart_hal h, uint32_t mode, uint32_t value);              /* 42 */
    void (*rx_dma_start)(uart_hal h);                                         /* 43 */
    void (*tx_dma_start)(uart_hal h);                                         /* 44 */
    void (*rx_dma_control)(uart_hal h, uint32_t on);                          /* 45: RCTL */
    void (*set_watermarks)(uart_hal h, uint32_t bytes);                       /* 46 */
    void (*bcr)(uart_hal h, uint32_t on);                                     /* 47 */
    void (*cxm_ctrl2_bit0)(uart_hal h, uint32_t on);                          /* 48 */
    uint32_t (*cxm_status_bit0)(uart_hal h, uint32_t clear);                  /* 49 */
    uint32_t (*cxm_transmit)(uart_hal h, uint32_t value);                     /* 50 */
    void (*cxm_ctrl_bit2)(uart_hal h, uint32_t on);                           /* 51 */
    void (*cxm_ctrl_bit12_clear)(uart_hal h);                                 /* 52 */
    void (*cxm_ctrl_bit12_set)(uart_hal h);                                   /* 53 */
    uint32_t (*cxm_status_bit9)(uart_hal h);                                  /* 54 */
    void (*cxm_ctrl_field)(uart_hal h, uint32_t value);                       /* 55 */
    void (*cxm_read_msg)(uart_hal h, uart_hal_cxm_msg *out);                  /* 56 */
    void (*cxm_ack)(uart_hal h, uint32_t bits);                               /* 57 */
    uint32_t (*read_dmrx)(uart_hal h);                                        /* 58 */
    void (*cctl_bit9)(uart_hal h, uint32_t on);                               /* 59 */
    void (*dmen_bit5)(uart_hal h, uint32_t on);                               /* 60 */
    void (*dmen_bit4)(uart_hal h, uint32_t on);                               /* 61 */
    void (*cxm_config)(uart_hal h, uint32_t a, uint32_t f, uint32_t b, uint32_t c,
                       uint32_t enable);                                      /* 62 */
    uint32_t (*cxm_status_errors)(uart_hal h);                                /* 63 */
} uart_hal_ops;

/* The table of controller type 1 (the only type this system programs). */
extern const uart_hal_ops uart_hal_type1;

/* A handle for the block reached at base (physical address phys_base). */
void uart_hal_init(uart_hal_handle *h, uint32_t base, uint32_t phys_base);

#ifdef __cplusplus
}
#endif
