/*
 * The diagnostic service's host side until its transports exist.
 *
 * The host port: the diagnostic task's transmit items live in host memory;
 * what reaches the host (the ring's output framed for it, and the command
 * responses) goes to a pty in the run directory (tty/uart2, where the
 * diagnostic UART will be), is shown as F3 text lines, and is kept for
 * tests; what the host sends (through the pty, or given by a test) is the
 * task's received data.
 *
 * The drain harness: for tests and benchmarks that run without the task,
 * the ring drained into memory.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/* ---- the host port ------------------------------------------------------ */
struct DiagHostConfig {
    const char *run_dir = nullptr;   /* the pty's link goes to <run_dir>/tty/<pty_name> */
    const char *pty_name = nullptr;  /* null: no pty */
    const char *text_path = nullptr; /* F3 messages as text lines ("-": stderr); null: none */
    uint32_t text_levels = 0;        /* the message levels the text shows */
    /* false: the firmware's own transport carries the host's traffic; the
     * port only shows as text what diag_host_tap is given (a line's bytes
     * as the host receives them). */
    bool register_port = true;
};

/* Registers the host port with the diagnostic task; call before the kernel
 * starts. With text output the ring and the message service come up at
 * once, with the masks of text_levels, so that the start-up messages are
 * kept, and the port asks for those masks as a host tool does (which
 * makes the host count as connected). 0, or -1 (a pty or file that cannot
 * be opened, or a second start). */
int diag_host_start(const DiagHostConfig &config);
/* Closes the pty and the text output; with read_ring (the chip stopped:
 * nothing else runs) what is left in the ring goes to the text first, read
 * as a dump collector would read it. The port can be started again. */
void diag_host_stop(bool read_ring);

/* Bytes the module sent to the host on its own transport, for the text. */
void diag_host_tap(const uint8_t *data, size_t length);
/* The request a host tool sends to ask for the text's message levels, as
 * an HDLC frame. */
std::vector<uint8_t> diag_host_mask_request(uint32_t levels);

/* Bytes the host sends to the module. */
void diag_host_send(const uint8_t *data, size_t length);
/* Bytes the module sent to the host since the last call. */
std::vector<uint8_t> diag_host_take_received();
/* Transmit items the port still hands out (-1: no limit). */
void diag_host_set_item_budget(int items);

/* ---- the drain harness -------------------------------------------------- */
/* The ring and the message service up, transmit items collected in memory. */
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
