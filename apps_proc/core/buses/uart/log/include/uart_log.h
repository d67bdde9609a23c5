/*
 * The UART stack's trace: every step of the serial port driver and of the
 * application UART interface writes a small binary record, tagged with a
 * module id and a source line, into a 4096-byte ring in memory. Writing is a
 * handful of word stores; nothing reads the ring back (it stays in memory for
 * inspection, e.g. in a crash dump).
 *
 * Each writer takes the module id and line first and returns the record, or
 * null when none was written (the "SystemTimer" driver could not be attached
 * yet; the next record tries again).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UART_LOG_SIZE 4096u
#define UART_LOG_READY 0xDEADBA11u
#define UART_LOG_TAG_DATA 0xFABDEED1u
#define UART_LOG_TAG_TEXT 0xFABDEED2u

/* Module ids. */
enum {
    UART_LOG_MDD = 1,          /* serial port driver */
    UART_LOG_COMPAT_SCAN = 2,  /* stream-mode scans */
    UART_LOG_MDD_IOCTL = 4,    /* serial port driver ioctls */
    UART_LOG_EVENTS = 6,       /* event queue */
    UART_LOG_CONFIG = 7,       /* port configuration */
    UART_LOG_ZVAPI = 11,       /* application UART interface */
};

/* A record as it lies in the ring (little-endian, 4-byte aligned): this
 * header, the arguments, the data bytes, 0xFF up to the next multiple of 4. */
typedef struct uart_log_record {
    uint32_t tag;
    uint16_t module;
    uint16_t line;
    uint32_t time_lo;
    uint32_t time_hi;
    uint8_t sequence;
    uint8_t args;
    uint16_t data_length;
} uart_log_record;

uart_log_record *uart_log_0(uint16_t module, uint16_t line);
uart_log_record *uart_log_1(uint16_t module, uint16_t line, uint32_t a1);
uart_log_record *uart_log_2(uint16_t module, uint16_t line, uint32_t a1, uint32_t a2);
uart_log_record *uart_log_3(uint16_t module, uint16_t line, uint32_t a1, uint32_t a2,
                            uint32_t a3);
uart_log_record *uart_log_data_0(uint16_t module, uint16_t line, const void *data,
                                 uint32_t length);
uart_log_record *uart_log_data_1(uint16_t module, uint16_t line, const void *data,
                                 uint32_t length, uint32_t a1);
uart_log_record *uart_log_data_2(uint16_t module, uint16_t line, const void *data,
                                 uint32_t length, uint32_t a1, uint32_t a2);
uart_log_record *uart_log_data_3(uint16_t module, uint16_t line, const void *data,
                                 uint32_t length, uint32_t a1, uint32_t a2, uint32_t a3);
uart_log_record *uart_log_str_0(uint16_t module, uint16_t line, const char *text);
uart_log_record *uart_log_str_1(uint16_t module, uint16_t line, const char *text, uint32_t a1);
uart_log_record *uart_log_str_2(uint16_t module, uint16_t line, const char *text, uint32_t a1,
                                uint32_t a2);
uart_log_record *uart_log_str_3(uint16_t module, uint16_t line, const char *text, uint32_t a1,
                                uint32_t a2, uint32_t a3);

/* The ring as it is, for inspection: its buffer and the offset the next
 * record would start at (UART_LOG_SIZE before the first record). */
const uint8_t *uart_log_ring(uint32_t *write_offset);

#ifdef __cplusplus
}

/* A host pointer as an argument word: its low 32 bits, for inspection only. */
inline uint32_t uart_log_word(const void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
#endif
