// The data interfaces in tests.
//
// rmnet_bam_testing is an archive of defaults for programs that start the IP
// stack without the multiplexer's chip or the diagnostic task: a channel 0
// that opens at once and sends every frame the moment it is written, and a
// log service whose codes are all off. A program that links the real
// multiplexer (bam_dmux) or log service (diag_log) has their objects on its
// link line, so the linker never takes these defaults from the archive.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Forgets the data interfaces' channel, backlog, counters and sequence
 * numbers (a test's fresh stack). */
void rmnet_bam_testing_reset(void);

/* The default channel 0 only (a program with the real multiplexer fails to
 * link with these): hands the receive callback of the open channel a
 * downlink payload (-1 when not open), and counts the buffers lent to it
 * and not given back. */
int rmnet_bam_testing_deliver(const void *payload, uint32_t length);
uint32_t rmnet_bam_testing_lent(void);
#ifdef __cplusplus
}
#endif
