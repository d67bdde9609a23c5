/*
 * The device application's I2C master (instance 2, 400 kHz) and its link
 * to the board controller at 0x3C: 168-byte frames with a CRC-16, answered
 * commands (blv_mcu_command) and the daemon "i2c_daemon", which sends the
 * module's frames from a queue and posts the controller's frames as
 * OEM_MCU_INPUT_DATA_MSG when it pulls GPIO 13 low.
 *
 *   uint32_t supply, battery;
 *   if (blv_mcu_read_voltages(&supply, &battery) == 0) ...   // millivolts
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_MCU_ADDR 0x3Cu
#define BLV_MCU_GPIO 13u
#define BLV_MCU_COMMAND_OWN 255u

/* ---- I2C master (module calls) ---- */
/* Transfer flags: no register bytes; a 16-bit register (high byte first). */
#define BLV_I2C_NO_REGISTER 0x8000u
#define BLV_I2C_REGISTER_16 0x4u
/* Opens the master once: its handle, or null. */
void *at_I2cInit(void);
/* The "i2c master mutex" around each transfer (no time-out). */
void at_I2cLock(void);
void at_I2cUnlock(void);
/* 1, or 0 (no open master, no data, length 0, or a failed transfer). */
int at_I2cWrite(uint8_t slave, uint16_t reg, const uint8_t *data, uint32_t length, uint32_t flags);
int at_I2cRead(uint8_t slave, uint16_t reg, uint8_t *buffer, uint32_t length, uint32_t flags);
/* The open master's power (printed failures); the suspend and resume forms
 * hold the mutex (deep sleep). */
void blv_i2c_power_off(void);
void blv_i2c_power_on(void);
void blv_i2c_suspend(void);
void blv_i2c_resume(void);

/* ---- the board controller ---- */
/* A command and its answer: the answer's payload length copied into answer,
 * or -1 (no valid answer, another command, or a payload larger than size). */
int blv_mcu_command(uint16_t command, const uint8_t *data, uint32_t length, uint8_t *answer, uint32_t size);
/* The supply and battery millivolts: 0, or -1 (two attempts). */
int blv_mcu_read_voltages(uint32_t *supply, uint32_t *battery);
/* Queues a frame for the daemon (started on first use); the queue's result,
 * 0 when the record cannot be allocated. The payload is cut to 158 bytes. */
int at_I2cSenddata(uint16_t command, const uint8_t *data, uint32_t length);
/* Called whenever the controller signals a frame (also from its GPIO's
 * interrupt): deep sleep gives the call that ends a sleep in progress. */
void blv_i2c_wake_handler_set(void (*handler)(void));
/* Starts "i2c_daemon": 0, or -1. */
int blv_i2c_daemon_init(void);
/* Frames from the controller dropped by their check (CRC, magic, length). */
uint32_t blv_i2c_rejected_frames(void);

/* ---- the external watchdog, kicked over the link ---- */
/* Up to three attempts: 0, or -1. */
int blv_external_watchdog_kick(void);
/* Kicks every period_s seconds from now on; 0 stops it: 0, or -1. */
int blv_autokick_external_watchdog(uint32_t period_s);

#ifdef __cplusplus
}
#endif
