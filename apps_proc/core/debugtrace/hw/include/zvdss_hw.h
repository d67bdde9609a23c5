/*
 * Register layout of the debug-trace blocks, shared by their drivers and
 * the chip's models of them (header only, numbers only).
 *
 * Every block has the common registers at the top of its 4 KB page: the
 * lock (writes other than the unlock key are ignored while locked), the
 * claim tags and the authentication status.
 */
#pragma once

#include <stdint.h>

/* ---- common to every block ------------------------------------------------ */
#define ZVDSS_PAGE_SIZE 0x1000u
#define ZVDSS_CLAIMSET 0xFA0u         /* write ones: set tags; read: tags implemented */
#define ZVDSS_CLAIMCLR 0xFA4u         /* write ones: clear tags; read: tags set */
#define ZVDSS_LOCK_ACCESS 0xFB0u      /* the unlock key unlocks, anything else locks */
#define ZVDSS_LOCK_STATUS 0xFB4u      /* bit 1: locked */
#define ZVDSS_AUTHSTATUS 0xFB8u       /* bits 5..4: non-secure non-invasive debug */
#define ZVDSS_UNLOCK_KEY 0xC5ACCE55u
#define ZVDSS_LOCK_KEY 0x3A5331AAu
#define ZVDSS_LOCK_STATUS_LOCKED 0x2u
#define ZVDSS_AUTH_NSNID_ENABLED 0x30u  /* both bits: implemented and enabled */

/* ---- physical addresses --------------------------------------------------- */
#define ZVDSS_STM_PHYS 0x06002000u
#define ZVDSS_STIMULUS_PHYS 0x09000000u  /* port p at + 256 * p */
#define ZVDSS_STIMULUS_PORT_SIZE 0x100u
#define ZVDSS_STIMULUS_WINDOW 0x01000000u
#define ZVDSS_FUNNEL0_PHYS 0x06041000u
#define ZVDSS_FUNNEL1_PHYS 0x06042000u
#define ZVDSS_FUNNEL2_PHYS 0x06045000u
#define ZVDSS_FUNNEL3_PHYS 0x06005000u
#define ZVDSS_ETB_PHYS 0x06047000u
#define ZVDSS_ETR_PHYS 0x06048000u
#define ZVDSS_TRACE_CTRL_PHYS 0x06001000u
#define ZVDSS_REPLICATOR_PHYS 0x06046000u
#define ZVDSS_CTI_PHYS(n) (0x06010000u + 0x1000u * (n))   /* "cti0" .. "cti8" */
#define ZVDSS_CTI_CPU0_PHYS 0x06043000u
#define ZVDSS_CTI_MODEM_PHYS 0x06038000u
#define ZVDSS_CTI_RPM_PHYS 0x0603C000u
#define ZVDSS_HWEVENT_PHYS 0x0606C000u
#define ZVDSS_TPDA_PHYS 0x06004000u
#define ZVDSS_TPDM_PHYS 0x06C28000u
#define ZVDSS_SD_PAD_PHYS 0x0119C000u
#define ZVDSS_SD_PAD2_PHYS 0x0119E000u

/* ---- STM ------------------------------------------------------------------ */
#define ZVDSS_STM_HEER 0xD00u        /* hardware-event enable mask */
#define ZVDSS_STM_HETER 0xD20u       /* hardware-event trigger mask */
#define ZVDSS_STM_HEMCR 0xD64u       /* hardware-event control: bit 0 enable */
#define ZVDSS_STM_SPER 0xE00u        /* stimulus-port enables, port % 32 */
#define ZVDSS_STM_SPTER 0xE20u       /* stimulus-port trigger enables */
#define ZVDSS_STM_SPSCR 0xE60u       /* stimulus-port select (masking): 0 none */
#define ZVDSS_STM_SPTRIGCSR 0xE70u   /* stimulus-port trigger control */
#define ZVDSS_STM_TCSR 0xE80u        /* trace control and status */
#define ZVDSS_STM_TSFREQR 0xE8Cu     /* time-stamp frequency */
#define ZVDSS_STM_SYNCR 0xE90u       /* synchronisation period */
#define ZVDSS_STM_FEAT 0xEA0u        /* features: bit 0 synchronisation control */
#define ZVDSS_STM_TCSR_EN 0x1u
#define ZVDSS_STM_TCSR_TSEN 0x2u
#define ZVDSS_STM_TCSR_SYNCEN 0x4u
#define ZVDSS_STM_TCSR_COMPEN 0x20u
#define ZVDSS_STM_TCSR_TRACEID_SHIFT 16u
#define ZVDSS_STM_TCSR_TRACEID_MASK (0x7Fu << 16)
#define ZVDSS_STM_SYNCR_POWER_OF_TWO 0x1000u

/* Channels of a stimulus port (offsets in its 256 bytes): the guaranteed
 * forms; the invariant-timing forms are 0x80 further. */
#define ZVDSS_SP_DATA_MARKER_TS 0x00u
#define ZVDSS_SP_DATA_MARKER 0x08u
#define ZVDSS_SP_DATA_TS 0x10u
#define ZVDSS_SP_DATA 0x18u
#define ZVDSS_SP_FLAG_TS 0x60u
#define ZVDSS_SP_FLAG 0x68u
#define ZVDSS_SP_TRIGGER_TS 0x70u
#define ZVDSS_SP_TRIGGER 0x78u
#define ZVDSS_SP_INVARIANT 0x80u

/* ---- funnels -------------------------------------------------------------- */
#define ZVDSS_FUNNEL_CTRL 0x000u      /* bits 0..7 port enables, 11..8 hold time */
#define ZVDSS_FUNNEL_PRIORITY 0x004u  /* 3 bits per port */
#define ZVDSS_FUNNEL_PORTS 8u

/* ---- trace memory controller: on-chip buffer (ETB) and router (ETR) --------- */
#define ZVDSS_TMC_RAM_SIZE 0x004u     /* words: the ETB's RAM, the ETR's buffer (writable) */
#define ZVDSS_TMC_STATUS 0x00Cu       /* bit 0 full (wrapped), bit 2 ready (idle) */
#define ZVDSS_TMC_RRD 0x010u          /* read data: 0xFFFFFFFF past the end */
#define ZVDSS_TMC_RRP 0x014u          /* read position: a write rewinds to the oldest word */
#define ZVDSS_TMC_RWP 0x018u          /* write position (bytes) */
#define ZVDSS_TMC_CTL 0x020u          /* bit 0 capture on */
#define ZVDSS_TMC_RWD 0x024u          /* write data */
#define ZVDSS_TMC_MODE 0x028u         /* 0 circular buffer, 2 hardware FIFO; ETR 3: to USB */
#define ZVDSS_TMC_DBALO 0x118u        /* ETR buffer's physical address */
#define ZVDSS_TMC_DBAHI 0x11Cu
#define ZVDSS_TMC_FFSR 0x300u         /* bit 0 flush in progress, bit 1 stopped */
#define ZVDSS_TMC_FFCR 0x304u         /* formatter and flush control */
#define ZVDSS_TMC_FFCR_FLUSH 0x40u    /* flush now (reads back 0 when done) */
#define ZVDSS_TMC_FFCR_STOP_ON_FLUSH 0x1000u
#define ZVDSS_TMC_STATUS_FULL 0x1u
#define ZVDSS_TMC_STATUS_READY 0x4u
#define ZVDSS_TMC_MODE_CIRCULAR 0u
#define ZVDSS_TMC_MODE_HW_FIFO 2u
#define ZVDSS_TMC_MODE_TO_USB 3u
#define ZVDSS_ETB_BYTES 0x8000u       /* the on-chip buffer keeps the newest 32 KB */
#define ZVDSS_TMC_END_WORD 0xFFFFFFFFu

/* Trace control block: the router's USB path. */
#define ZVDSS_TRACE_CTRL_USB_ROUTE 0x000u     /* 1: the router feeds the USB block */
#define ZVDSS_TRACE_CTRL_USB_BLOCK 0x010u     /* USB block size / 8 */

/* Replicator: a port's filter 0xFF blocks it; port 1 leads to the pins. */
#define ZVDSS_REPLICATOR_FILTER0 0x000u
#define ZVDSS_REPLICATOR_FILTER1 0x004u

/* ---- cross-trigger interfaces --------------------------------------------- */
#define ZVDSS_CTI_CONTROL 0x000u      /* bit 0 enable */
#define ZVDSS_CTI_APPSET 0x014u
#define ZVDSS_CTI_APPCLEAR 0x018u
#define ZVDSS_CTI_APPPULSE 0x01Cu
#define ZVDSS_CTI_INEN(t) (0x020u + 4u * (t))
#define ZVDSS_CTI_OUTEN(t) (0x0A0u + 4u * (t))

/* ---- aggregator (TPDA) ----------------------------------------------------- */
#define ZVDSS_TPDA_CTRL 0x004u        /* bits 5..0 parameters (bit 0 enable), bits 13..7 ATB id */
#define ZVDSS_TPDA_CTRL_ENABLE 0x1u
#define ZVDSS_TPDA_CTRL_ATBID_SHIFT 7u
#define ZVDSS_TPDA_CTRL_ATBID_MASK (0x7Fu << 7)
#define ZVDSS_TPDA_SYNC 0x008u        /* bit 12 power-of-two mode; bits 11..0 bytes or exponent × 128 */
#define ZVDSS_TPDA_SYNC_POWER_OF_TWO 0x1000u
#define ZVDSS_TPDA_FREQ 0x00Cu
#define ZVDSS_TPDA_PORT_CTRL(p) (0x040u + 4u * (p))   /* bit 0 enable, bits 2..1 element size */
#define ZVDSS_TPDA_PORT_ENABLE 0x1u
#define ZVDSS_TPDA_PORT_ELEMENT_MASK 0x6u
#define ZVDSS_TPDA_PORT_ELEMENT_2 0x4u
#define ZVDSS_TPDA_PORTS 32u

/* ---- monitor (TPDM): registers counted in 32-bit words --------------------- */
#define ZVDSS_TPDM_WORD(n) (4u * (n))
/* Control words of the datasets (bit 0 enable): dataset bits 0x04 and 0x40
 * share word 640, 0x02 has 480, 0x10 has 160, 0x08 has 320. */
#define ZVDSS_TPDM_CTRL_A 640u        /* datasets 0x04, 0x40; bit 1 set on first use (and in 641) */
#define ZVDSS_TPDM_CTRL_A2 641u
#define ZVDSS_TPDM_CTRL_B 480u        /* dataset 0x02; flags of kinds 1, 2 in bits 1, 2 */
#define ZVDSS_TPDM_CTRL_B2 481u       /* bits 0 and 2 set on first use; flag of kind 3 in bit 1 */
#define ZVDSS_TPDM_MASK_B 490u        /* 8 words, all ones on first use: the bit-range target */
#define ZVDSS_TPDM_MASK_B_WORDS 8u
#define ZVDSS_TPDM_CTRL_C 160u        /* dataset 0x10 */
#define ZVDSS_TPDM_CTRL_D 320u        /* dataset 0x08 */
/* Register groups for the host's reads and writes: first word and count. */
#define ZVDSS_TPDM_GROUP0 0u
#define ZVDSS_TPDM_GROUP0_WORDS 160u
#define ZVDSS_TPDM_GROUP1 608u        /* a write clears word 480's enable bit around it */
#define ZVDSS_TPDM_GROUP1_WORDS 32u
#define ZVDSS_TPDM_GROUP2 672u
#define ZVDSS_TPDM_GROUP2_WORDS 128u
/* Parameters of kinds 1..12 live in words 640..645 as {word, first bit,
 * width}: 1 {640,2,1} 2 {640,3,1} 3 {640,4,4} 4 {640,8,8} 5 {641,0,1}
 * 6 {641,2,6} 7 {641,8,8} 8 {642,0,32} 9 {643,0,32} 10 {644,0,32}
 * 11 {645,0,16} 12 {645,16,16}. */

/* ---- the capture stream ----------------------------------------------------
 * What the buffer and the router's memory hold: whole packets of 32-bit
 * words, little-endian. Word 0: bits 1..0 kind (0 data, 1 marker, 2 flag,
 * 3 trigger), bits 3..2 log2 of the written width in bytes, bit 4 a counter
 * stamp follows, bits 14..8 the trace id, bits 31..16 the stimulus port
 * number. Then the value in one word (zero-extended), then, when stamped,
 * the 64-bit 19.2 MHz counter as two words, low first. Word 0 never reads
 * 0xFFFFFFFF (bits 7..5 are 0). tools/trace_decode/FORMAT.md tells the rest. */
#define ZVDSS_PKT_KIND_DATA 0u
#define ZVDSS_PKT_KIND_MARKER 1u
#define ZVDSS_PKT_KIND_FLAG 2u
#define ZVDSS_PKT_KIND_TRIGGER 3u
#define ZVDSS_PKT_STAMPED 0x10u
