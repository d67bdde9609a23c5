/*
 * The UART controllers and the lines they drive.
 *
 * Each controller is a 4 KB register block (offsets below) with a transmit
 * and a receive FIFO that share one FIFO memory, a baud-clock divider fed by
 * its core clock (sim_clk.h), and one level interrupt line, high while
 * ISR & IMR is non-zero. It moves characters over its line at the rate and
 * character format programmed, one character time each (start bit, data
 * bits, parity, stop bits):
 *
 *  - Transmit: the firmware sets NCFT to the characters of a transfer and
 *    writes words to the TF window; each word carries the next four of them
 *    (fewer for the last). ISR 0x80 (transmit ready) is set once all NCFT
 *    characters are in the FIFO; ISR 0x1 while the FIFO holds at most TFWR
 *    words. SR 0x8 (transmitter empty) is set once the last character has
 *    left and the host took it. With MR1 bit 6 the transmitter waits while
 *    the host's ready line (CTS) is down; a host that stops reading holds
 *    it too.
 *  - Receive: characters are packed four to a word; a full word enters the
 *    FIFO (ISR 0x10 while more than RFWR words are in it). Writing DMRX
 *    starts a transfer of that many characters, counting those the receiver
 *    holds already; its last character completes its word. With the stale
 *    event armed (CR 0x500), a line idle
 *    for the IPR time-out (in character times) after a character of the
 *    transfer pushes the partial word, latches the transfer's count in SNAP
 *    and sets ISR 0x8. DMRX reads that count while the transfer runs.
 *  - The ready line (RFR) is up while MR1 bit 7 is set and the FIFO holds
 *    less than the MR1 level, or by the commands 0xD0 (up) and 0xE0 (down).
 *    On a line wired with flow control the host sends nothing while it is
 *    down; otherwise characters that find the FIFO full are lost (SR 0x10).
 *  - A break held by the host sets SR 0x100 while it lasts, ISR 0x400 at
 *    its start and ISR 0x200 at its start and end.
 *
 * Characters the host sends are taken only while the receiver is enabled
 * and clocked; until then they wait (nothing is lost), and the first one
 * waiting pulls the receive pin low for a moment, as its start bit would,
 * so that a sleeping UART can wake on it.
 *
 * Transfer-engine mode: controller n's FIFO windows are the peripheral ends
 * of the serial BAM's pipes SIM_UART_BAM_TX_PIPE(n) (a consumer: memory to
 * the transmit FIFO) and SIM_UART_BAM_RX_PIPE(n) (a producer: the receive
 * FIFO to memory), moving bytes while DMEN bit 2 (transmit) or bit 3
 * (receive) is set.
 *  - Transmit: the engine's bytes are packed four to a word as the FIFO has
 *    room; it is asked for more once there is room for a burst (half the
 *    FIFO, or all it has left of its descriptor), and the line does not
 *    fall idle while it comes. After command 0x860 the transfer is the
 *    engine's: ISR 0x80 is set once the bytes of its end-of-transfer
 *    descriptor are all in the FIFO (NCFT is not used).
 *  - Receive: the engine takes the FIFO's words once more than RFWR (or
 *    half the FIFO) are in, when a transfer ends, when the line falls quiet
 *    and at least once a batch. After command 0x850 each receive transfer's
 *    end (its length reached, or the stale event) ends the engine's
 *    descriptor there, with the bytes that arrived. With RCTL bit 0 set, a
 *    transfer that ends starts the next at once, of DMRX's length, with the
 *    stale event armed again.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_UART_CONTROLLERS 4u
#define SIM_UART_BASE(n) (0x078AF000u + 0x1000u * (n))
#define SIM_UART_SIZE 0x1000u
#define SIM_UART_IRQ(n) (107u + (n))
/* The serial BAM's pipes of controller n (the BAM: sim_bam.h, sim_chip.h). */
#define SIM_UART_BAM_TX_PIPE(n) (2u * (n))
#define SIM_UART_BAM_RX_PIPE(n) (2u * (n) + 1u)

/* Registers (offsets from the block's base). */
#define SIM_UART_MR1 0x00u
#define SIM_UART_MR2 0x04u
#define SIM_UART_IPR 0x18u
#define SIM_UART_TFWR 0x1Cu
#define SIM_UART_RFWR 0x20u
#define SIM_UART_HCR 0x24u
#define SIM_UART_DMRX 0x34u
#define SIM_UART_DMEN 0x3Cu
#define SIM_UART_NCFT 0x40u
#define SIM_UART_BADR 0x44u
#define SIM_UART_TXFS 0x4Cu
#define SIM_UART_RXFS 0x50u
#define SIM_UART_SIM 0x80u
#define SIM_UART_CSR 0xA0u
#define SIM_UART_SR 0xA4u
#define SIM_UART_CR 0xA8u
#define SIM_UART_MISR 0xACu
#define SIM_UART_IMR 0xB0u
#define SIM_UART_ISR 0xB4u
#define SIM_UART_IRDA 0xB8u
#define SIM_UART_SNAP 0xBCu
#define SIM_UART_CCTL 0xC4u
#define SIM_UART_BCR 0xC8u
#define SIM_UART_RCTL 0xCCu
#define SIM_UART_DDBG 0xD0u
#define SIM_UART_FSM 0xD4u
#define SIM_UART_VER 0xD8u
#define SIM_UART_GEN 0xDCu
#define SIM_UART_TF 0x100u        /* transmit FIFO window, 0x40 bytes */
#define SIM_UART_RF 0x140u        /* receive FIFO window, 0x40 bytes */
#define SIM_UART_CXM_FIRST 0x1A4u /* coexistence block: plain storage */
#define SIM_UART_CXM_LAST 0x1ECu

/* MR1: ready-line level (bytes / 4 - 1 in bits 5..0 and 15..8), CTS flow
 * control, automatic ready line. */
#define SIM_UART_MR1_CTS_CTL 0x40u
#define SIM_UART_MR1_AUTO_RFR 0x80u
/* MR2: parity (0 none, 1 odd, 2 even, 3 space), stop bits (0 9/16, 1 one,
 * 2 one and 9/16, 3 two), data bits (5 + field), loopback. */
#define SIM_UART_MR2_LOOPBACK 0x480u
/* DMEN: the transfer engine moves the transmit (bit 2) and receive (bit 3)
 * bytes. */
#define SIM_UART_DMEN_TX 0x4u
#define SIM_UART_DMEN_RX 0x8u
/* SR. */
#define SIM_UART_SR_RXRDY 0x1u
#define SIM_UART_SR_RXFULL 0x2u
#define SIM_UART_SR_TXRDY 0x4u
#define SIM_UART_SR_TXEMT 0x8u
#define SIM_UART_SR_OVERRUN 0x10u
#define SIM_UART_SR_PAR_FRAME 0x20u
#define SIM_UART_SR_BREAK_SEEN 0x40u
#define SIM_UART_SR_RX_BREAK 0x100u
/* ISR / IMR / MISR. */
#define SIM_UART_INT_TXLEV 0x1u
#define SIM_UART_INT_RXSTALE 0x8u
#define SIM_UART_INT_RXLEV 0x10u
#define SIM_UART_INT_CTS_HIGH 0x40u   /* status only: the CTS input is down */
#define SIM_UART_INT_TX_READY 0x80u
#define SIM_UART_INT_BREAK_CHANGE 0x200u
#define SIM_UART_INT_BREAK_START 0x400u
/* GEN: the FIFO memory is 2^(GEN & 0xF) words. */
#define SIM_UART_GEN_VALUE 0x8u
#define SIM_UART_VER_VALUE 0x00010002u

/* ---- the board's lines --------------------------------------------------- */
typedef struct sim_uart_line_info {
    const char *name;     /* the pty's name in the run directory's tty/ */
    uint32_t controller;
    int rx_pin;           /* the pin its receive line reaches; -1 none */
    int flow_control;     /* 1: the host honours the ready line */
} sim_uart_line_info;
/* Line n (0 .. SIM_UART_CONTROLLERS - 1) is controller n's; null beyond. */
const sim_uart_line_info *sim_uart_line(uint32_t n);
/* The controller whose line has this name; -1 for none. */
int sim_uart_find_line(const char *name);

/* ---- the host's end of a line --------------------------------------------- */
/* Characters the host sends: as many as the line takes now (it holds at most
 * a few hundred waiting, and takes none while a line with flow control has
 * its ready line down). */
size_t sim_uart_host_send(uint32_t n, const uint8_t *data, size_t length);
/* How many characters sim_uart_host_send would take now. */
size_t sim_uart_host_room(uint32_t n);
/* A host that found less room than this is told (Host::changed) once there
 * is at least this much again; it does best to wait for that rather than send
 * the few characters there is room for. */
#define SIM_UART_HOST_ROOM_STEP 64u
/* The host holds a break on the line (1) or releases it (0). */
void sim_uart_host_break(uint32_t n, int on);
/* The host's ready line, the controller's CTS input (1 up, at power-on). */
void sim_uart_host_cts(uint32_t n, int up);
/* A wire on the board from line n's transmit pin to its receive pin (1) or
 * none (0): sent characters come back in and the host sees none. It stays
 * across resets. 0, or -1 for a controller out of range. */
int sim_uart_wire_loop(uint32_t n, int on);

typedef struct sim_uart_line_state {
    uint32_t rate;        /* bit/s; 0 when the clock is off or unprogrammed */
    uint32_t input_hz;    /* the core clock */
    uint32_t divisor;     /* of CSR; 0 for a code without one */
    uint32_t data_bits;
    char parity;          /* 'N', 'O', 'E', 'S' */
    uint32_t stop_16ths;  /* stop bits in 16ths of a bit */
    int rx_enabled, tx_enabled;
    int ready;            /* the ready line (RFR) is up */
    int ready_auto;       /* driven from the FIFO level */
    int cts;              /* the host's ready line */
    int cts_honoured;     /* MR1 bit 6 */
    int break_in;         /* the host holds a break */
    int break_out;        /* the controller sends one */
    int loopback;
    int host_holds;       /* the host took less than sent: the transmitter waits */
    uint64_t rx_chars, tx_chars, overruns;
    uint64_t dropped;     /* bytes lost in the line: overruns, words written to a full FIFO */
} sim_uart_line_state;
/* 0, or -1 for a controller out of range. */
int sim_uart_get_state(uint32_t n, sim_uart_line_state *out);
/* The transmit transfers the firmware started (the NCFT values it wrote),
 * oldest first; the last 32 are kept. Copies at most max, returns how many,
 * and forgets them. */
size_t sim_uart_take_transfers(uint32_t n, uint32_t *out, size_t max);

#ifdef __cplusplus
}

namespace sim_uart {

/* What sits at the host's end of a line: a pty or a test. Called with the
 * controller's lock held: it must not call the line back. */
class Host {
public:
    virtual ~Host() = default;
    /* Characters the controller sent: returns how many the host took; it
     * holds the transmitter until it takes the rest (output_ready). */
    virtual size_t take(const uint8_t *data, size_t length) = 0;
    /* Something that changes what the host may send (room, ready line) or
     * take changed. */
    virtual void changed() {}
    /* 1 while the host has characters for the line that it has not sent
     * yet (it runs late, or the ready line holds it off): it is not silent,
     * and the line does not count as idle (no stale event) until it has
     * sent them. */
    virtual bool holds() { return false; }
};

/* Puts host at line n's end (null: nothing there; sent characters are
 * taken and dropped). The host stays the caller's. */
void attach(uint32_t n, Host *host);
/* The host can take characters again. */
void output_ready(uint32_t n);

}  // namespace sim_uart
#endif
