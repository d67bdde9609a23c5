// What tests see of the RmNet interfaces' stand-in.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Packets the stand-in's data interfaces were given to send (and freed). */
uint32_t rmnet_bam_testing_sent(int slot);
/* Packets lo0 was given and queued on the receive queue. */
uint32_t rmnet_bam_testing_looped(void);
#ifdef __cplusplus
}
#endif
