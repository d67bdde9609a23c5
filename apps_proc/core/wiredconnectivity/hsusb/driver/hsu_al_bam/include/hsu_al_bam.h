/*
 * The USB BAM: the controller's BAM device (0x01B04000), its pipe memory
 * and the connections of the ports that move data by hardware DMA, in this
 * system the trace port (0x214), whose trace BAM producer feeds a USB BAM
 * consumer pipe without the processor touching the data.
 *
 * The serial adaptation layer allocates and connects a port's pipes; the
 * BAM state machine enables, disables and resets them with the bus. Every
 * BAM driver failure is fatal. Callers hold the adaptation-layer lock.
 */
#pragma once

#include <stdint.h>

#include "bam.h"
#include "cdc_fd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_AL_BAM_PA 0x01B04000u
#define HSU_AL_BAM_IRQ 175u
#define HSU_AL_BAM_TRACE_PEER_PA 0x06064000u
#define HSU_AL_BAM_NO_PIPE 0xFFu

/* Connection types: the serial port ids of BAM-capable ports. */
#define HSU_AL_BAM_CONN_MODEM 0x201u
#define HSU_AL_BAM_CONN_TRACE 0x214u

/* Pipe memory: 16 records {region, address, size}, four per connection,
 * carved once from three regions. */
enum {
    HSU_AL_BAM_MEM_NONE = 0,        /* cursor from 0xDEADBEEF */
    HSU_AL_BAM_MEM_SYSTEM = 1,      /* nothing may be taken */
    HSU_AL_BAM_MEM_PIPE = 2,        /* on-chip, 0x08627800 .. 0x08628000 */
    HSU_AL_BAM_MEM_NO_MEMORY = 0xFF,
};
#define HSU_AL_BAM_PIPE_MEM_BASE 0x08627800u
#define HSU_AL_BAM_PIPE_MEM_END 0x08628000u
#define HSU_AL_BAM_MEM_RECORDS 16u

typedef struct hsu_al_bam_mem_record {
    uint8_t region;
    uint32_t address;
    uint32_t size;
} hsu_al_bam_mem_record;

typedef struct hsu_al_bam_connection {
    uint32_t type;                   /* HSU_AL_BAM_CONN_* */
    uint8_t producer_pipe;           /* HSU_AL_BAM_NO_PIPE: none */
    bam_pipe_handle producer;
    uint8_t consumer_pipe;
    bam_pipe_handle consumer;
    bam_pipe_config config;
    cdc_ctx *cdc;                    /* the owning function instance */
    uint8_t bam_mode;                /* the port runs in BAM mode */
    uint8_t started;                 /* the infinite transfer was started */
} hsu_al_bam_connection;

/* Once per stack start: carve the pipe memory (a region overrun is fatal),
 * attach the USB BAM and read its information (fatal on failure). */
void hsu_al_bam_init(void);
/* Registers the connection (its configuration prefilled by type; another
 * type is fatal) unless it already has a pipe. 1. */
int hsu_al_bam_allocate_pipes(hsu_al_bam_connection *conn);
/* Trace: connects the trace BAM producer to a USB BAM consumer pipe (the
 * trace side's connect must succeed, the pipe must open). Modem: nothing. */
void hsu_al_bam_pipe_connect(hsu_al_bam_connection *conn);
void hsu_al_bam_pipe_enable(hsu_al_bam_connection *conn, int ul, int dl);
void hsu_al_bam_pipe_disable(hsu_al_bam_connection *conn, int ul, int dl);
void hsu_al_bam_pipe_disable_and_deinit(hsu_al_bam_connection *conn);
void hsu_al_bam_register_wakeup_event(hsu_al_bam_connection *conn);
void hsu_al_bam_unregister_wakeup_event(hsu_al_bam_connection *conn);

void hsu_al_bam_utils_enable_all_pipes(int ul, int dl);
void hsu_al_bam_utils_disable_all_pipe(int ul, int dl);
void hsu_al_bam_reset(void);
void hsu_al_bam_utils_reset_and_enable_all_pipes(int ul, int dl);
/* 0 as soon as a trace connection has a consumer pipe or a consumer pipe
 * is not empty; else 1. */
int hsu_al_bam_utils_are_DL_pipes_empty(void);
void hsu_al_bam_utils_print_all_pipe(void);
void hsu_al_bam_utils_peer_all_pipe_enable(void);
void hsu_al_bam_utils_peer_all_pipe_disable(void);
/* Starts the infinite transfer of each trace connection in BAM mode whose
 * function is enabled (once). */
void hsu_al_bam_enable_read_write_infinite_zvdss_bam_ep(void);
/* The device's notification: event 7 (top-level error) and every other
 * event are fatal. */
void hsu_al_bam_utils_bam_notification_cb(uint32_t core, uint32_t event);

/* State for the state machine and tests. */
int hsu_al_bam_ul_enabled(void);
int hsu_al_bam_dl_enabled(void);
uint32_t hsu_al_bam_connection_count(void);
const hsu_al_bam_mem_record *hsu_al_bam_mem_map(void);
bam_handle hsu_al_bam_handle(void);

#ifdef __cplusplus
}
#endif
