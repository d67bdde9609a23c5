/*
 * Shared-memory event log: records {event id | 0x80000000, time stamp, three
 * data words} in a ring of 2,000 records that every processor writes, with
 * its write index and wrap count in their own items. Log 0 is the system's;
 * log 1 is not brought up here, so writes to it do nothing.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SMEM_LOG_RECORDS 2000u
#define SMEM_LOG_EVENT_FLAG 0x80000000u
#define SMEM_LOG_CONTINUED_FLAG 0x90000000u

typedef struct smem_log_record {
    uint32_t id;          /* SMEM_LOG_EVENT_FLAG | event, or the continuation */
    uint32_t timestamp;   /* low word of the system timer */
    uint32_t data[3];
} smem_log_record;

/* Start-up hook "smem_log": attaches the system timer and brings up log 0. */
void smem_log(void);
/* Allocates a log's items (0 or 1); -1 for another area. */
int32_t smem_log_init_area(uint32_t area);

void smem_log_event(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3);
/* Two consecutive records under one lock hold; the second carries
 * SMEM_LOG_CONTINUED_FLAG | id and d4..d6. */
void smem_log_event6(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3,
                     uint32_t d4, uint32_t d5, uint32_t d6);
/* The fatal-error path's writers: the raw hardware mutex only, no thread
 * priority change and no local lock. */
void smem_log_event_static(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3);
void smem_log_event6_static(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3,
                            uint32_t d4, uint32_t d5, uint32_t d6);

/* Copies up to count records written since the last read. When writers
 * lapped the reader, reading resumes at the oldest surviving record and the
 * records lost are added to *lost; *left gets the records still unread.
 * The count copied, or -1 for a bad log or a null buffer with count > 0. */
int32_t smem_log_read(uint32_t log, uint32_t count, smem_log_record *buffer, uint32_t *lost,
                      uint32_t *left);

#ifdef __cplusplus
}
#endif
