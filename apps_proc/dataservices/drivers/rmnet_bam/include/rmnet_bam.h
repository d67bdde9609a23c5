/*
 * The RmNet data interfaces "rmnet_data0".."rmnet_data3" (raw IP over the
 * BAM multiplexer's channel 0) and the loopback interface, as the IP
 * stack's start-up calls them.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define RMNET_BAM_INTERFACES 4

/* Sets up interface position index as "rmnet_data<index>": 1, or -1. */
int rmnet_bam_init(int index);
/* Sets up interface position index as the loopback interface: 1, or -1. */
int loopback_init(int index);
/* Opens the multiplexer channel of the RmNet interfaces; its result. */
int rmnet_bam_open(void);

#ifdef __cplusplus
}
#endif
