/* Command hand-off: queue a command item and wake its server. */
#pragma once

#include <stdint.h>

#include "queue.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Header at the start of a command item. */
typedef struct cmd_hdr_type {
    q_link link;          /* first word: the queue link */
    uint32_t cmd_id;      /* second word: the owner's command code */
    zvrt_signal *signal;  /* set after queueing, when not null */
    uint32_t mask;
    q_head *queue;        /* the item goes here, when not null */
} cmd_hdr_type;

/* Puts the item on its queue when one is given, then sets the mask bits in
 * its signal object when one is given. */
void cmd_put_and_signal(cmd_hdr_type *cmd);

#ifdef __cplusplus
}
#endif
