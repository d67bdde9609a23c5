/*
 * The board controller: a microcontroller on I2C instance 2 (serial engine
 * 1) at address 0x3C that trades 168-byte frames with the module and pulls
 * GPIO 13 low while it has a frame to send.
 *
 * Frame: byte 0 is 0; bytes 1-2 the magic ("MO" from the module, "SO" from
 * the controller); 3-4 the length (payload + 2), 5-6 the command, both
 * little-endian; 7-164 the payload; 165-166 a CRC-16 over bytes 1-164
 * (polynomial 0x1021, register 0xFFFF, two zero bytes after the data),
 * little-endian. A frame is written or read whole, without a register.
 *
 * Command 255 carries the controller's own requests: 24 03 4B 2C 01 87 (a
 * watchdog kick) is answered 24 03 6B 10 0E 76, 24 03 42 10 0E 9F is
 * answered 24 03 62 10 0E 7F, and 24 02 41 1B A3 (voltages) is answered
 * 24 0A 61 1B, the supply and the battery millivolts (16 bits,
 * little-endian) and 00 00, followed by a second frame, 24 02 62 1B 00.
 * A frame of command 20 without payload (null data) is echoed: command 20,
 * no payload. Anything else gets no answer. A frame that fails its check is counted and
 * ignored.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_BOARD_MCU_ADDR 0x3Cu
#define SIM_BOARD_MCU_GPIO 13u
#define SIM_BOARD_MCU_FRAME 168u

/* The millivolts the controller reports (12,000 and 3,700 at power-on;
 * kept over a chip reset, as the board's supply is). */
void sim_board_mcu_volt(uint32_t supply_mv, uint32_t battery_mv);
/* Queues an unsolicited frame: bytes are the frame's command (2 bytes,
 * little-endian) and payload, at most 160; 0, or -1 when too long. */
int sim_board_mcu_send(const uint8_t *bytes, size_t length);
/* What the controller does wrong with the frames it sends from now on. */
#define SIM_BOARD_MCU_FAULT_NONE 0
#define SIM_BOARD_MCU_FAULT_CRC 1      /* the CRC's low byte flipped */
#define SIM_BOARD_MCU_FAULT_MAGIC 2    /* magic "MO" with a correct CRC */
#define SIM_BOARD_MCU_FAULT_SILENT 3   /* no answers at all */
#define SIM_BOARD_MCU_FAULT_OWN_SILENT 4   /* no answers to frames of command 255 */
void sim_board_mcu_fault(int fault);
/* The last frames received from the module (direction 0) or sent to it
 * (1), oldest first: copies up to max frames of SIM_BOARD_MCU_FRAME bytes
 * into out and gives their count (at most 16 are kept each way). */
size_t sim_board_mcu_frames(int direction, uint8_t *out, size_t max);
/* Frames received since the chip's reset, whatever their check. */
uint32_t sim_board_mcu_received(void);
/* Frames received that failed their check (CRC, magic "MO", length). */
uint32_t sim_board_mcu_rejected(void);
/* Frames waiting to be read by the module. */
size_t sim_board_mcu_pending(void);

#ifdef __cplusplus
}
#endif
