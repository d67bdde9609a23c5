/*
 * Drains of the diagnostic output ring for use until the diagnostic task
 * and its transports exist: a harness for tests and benchmarks, and the
 * image's run option that writes every drained F3 message as a text line.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Run option of the image: brings up the ring and the message service,
 * sets every run-time message mask to level_mask, and starts a host thread
 * that drains the ring about every 20 ms (or when enough is committed) and
 * writes each message as a text line to path ("-" or null: stderr).
 * Call once, before the threads that log start. 0 on success, -1 when the
 * file cannot be opened or the drain is already running. */
int diag_msg_text_drain_start(const char *path, uint32_t level_mask);
/* Drains what is left, stops the thread and closes the file. */
void diag_msg_text_drain_stop(void);

#ifdef __cplusplus
}

#include <cstddef>
#include <vector>

/* Test harness: the ring and the message service up, transmit items
 * collected in memory. */
void diag_drain_harness_init();
/* Transmit items handed out by the harness from now on (-1: no limit). */
void diag_drain_harness_set_item_budget(int items);
/* Bytes per transmit item from now on (at most 8192). */
void diag_drain_harness_set_item_size(uint32_t bytes);
/* One diagbuf_drain; what was sent (including the partly filled item) is
 * appended to nonhdlc_out as the ring framed it and to hdlc_out re-framed
 * by the HDLC encoder, as the host port carries it (HDLC frames, or the
 * non-HDLC forms while the ring's framing says so). Returns the drain's
 * result. */
int diag_drain_harness_drain(std::vector<uint8_t> *hdlc_out,
                             std::vector<uint8_t> *nonhdlc_out = nullptr);
/* Sends a command response as the diagnostic task would (HDLC encoder,
 * command-response items) and appends what the host port carries to
 * host_out. */
void diag_drain_harness_respond(const std::vector<uint8_t> &packet,
                                std::vector<uint8_t> *host_out);
/* Items filled and sent so far. */
size_t diag_drain_harness_items_sent();
#endif
