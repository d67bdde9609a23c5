// The USB network function's IP link in programs without the USB stack.
//
// hsu_al_ecm_testing is an archive holding a default for programs that
// start the IP stack without the USB stack: the standard-ECM registration
// is accepted, and each frame the stack transmits is recorded (when a test
// asks) and given back at once. A program that links the real function
// (hsu_al_ecm) has its objects on the link line, so the linker never takes
// this default from the archive.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Called with each frame the stack transmits, before it is given back;
 * null: frames are only given back. */
typedef void (*hsu_al_ecm_testing_tx_fn)(const uint8_t *frame, uint32_t length, void *ctx);
void hsu_al_ecm_testing_on_transmit(hsu_al_ecm_testing_tx_fn fn, void *ctx);
/* Whether the function counts as an open standard-ECM one (1, the default)
 * or not (0). */
void hsu_al_ecm_testing_set_open(int open);
/* A frame from the host, handed to the registered receive callback in a
 * buffer of the function's own: -1 when nothing is registered. */
int hsu_al_ecm_testing_deliver(const uint8_t *frame, uint32_t length);
/* Buffers handed to the receive callback and not given back. */
uint32_t hsu_al_ecm_testing_lent(void);
/* Forgets the registration and the counts. */
void hsu_al_ecm_testing_reset(void);
#ifdef __cplusplus
}
#endif
