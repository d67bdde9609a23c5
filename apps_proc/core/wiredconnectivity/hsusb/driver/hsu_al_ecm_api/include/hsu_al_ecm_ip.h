/*
 * The USB network function's link to the local IP stack (standard ECM):
 * what the stack's ECM interface registers and calls. Apart from the rest
 * of the function's header so that the stack needs none of the USB
 * stack's headers.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the local IP stack's standard-ECM link ------------------------------------ */
/* The IP stack's receive function: (frame, length) of each received frame;
 * it gives the buffer back through the return function. */
typedef void (*hsu_al_ecm_ip_rx_fn)(void *frame, uint32_t length);
/* The IP stack's transmit-done callback: its buffer handle, sent or dropped. */
typedef void (*hsu_al_ecm_ip_tx_free_fn)(void *handle);
/* Gives a received buffer back (its address). */
typedef void (*hsu_al_ecm_return_buffer_fn)(void *buffer);
/* Sends a frame from the IP stack's buffer. */
typedef void (*hsu_al_ecm_transmit_fn)(void *buffer, void *handle, uint32_t length);
/* All four arguments non-null (fatal otherwise). 1. */
int hsu_al_ecm_usb_iVovar_cb_reg(hsu_al_ecm_ip_rx_fn rx, hsu_al_ecm_return_buffer_fn *return_buffer,
                                 hsu_al_ecm_transmit_fn *transmit, hsu_al_ecm_ip_tx_free_fn tx_free);

/* 1 when the instance is the standard-ECM form and open: frames the stack
 * transmits then go to the host; otherwise transmit gives them back at
 * once. */
int hsu_al_ecm_ip_link_up(void);

#ifdef __cplusplus
}
#endif
