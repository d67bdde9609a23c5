/*
 * The SPMI device of the driver framework ("DALDEVICEID_SPMI_DEVICE"): every
 * PMIC driver's road to the PMIC registers. Each attach is a client with its
 * own open flag and eight interrupt slots; the device serialises the bus
 * operations of all clients on one lock and interrupt registration on
 * another.
 *
 * Results: the bus core's status (spmi_bus.h, 0 success), or -1 for a null
 * handle, a client that has not opened the device, or a refused interrupt
 * registration.
 */
#pragma once

#include <stdint.h>

#include "dal.h"
#include "spmi_bus.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPMI_DEVICE_VERSION 0x20000u
/* At most this many clients are attached at once; one more is refused. */
#define SPMI_DEVICE_CLIENTS 16u
/* Interrupt slots of one client. */
#define SPMI_CLIENT_IRQ_SLOTS 8u

typedef struct dal_spmi_interface {
    dal_interface base;
    int32_t (*read_long)(dal_device_handle h, uint32_t slave_id, uint32_t priority, uint32_t address,
                         uint8_t *data, uint32_t length, uint32_t *count);
    int32_t (*write_long)(dal_device_handle h, uint32_t slave_id, uint32_t priority, uint32_t address,
                          const uint8_t *data, uint32_t length);
    int32_t (*exec_command)(dal_device_handle h, uint32_t slave_id, uint32_t priority, uint32_t command);
    int32_t (*register_isr)(dal_device_handle h, uint32_t periph_id, uint32_t mask, spmi_isr isr, void *ctx);
    int32_t (*unregister_isr)(dal_device_handle h, uint32_t periph_id, uint32_t mask);
    int32_t (*read_modify_write_byte)(dal_device_handle h, uint32_t slave_id, uint32_t priority, uint32_t address,
                                      uint8_t value, uint8_t mask, uint8_t *result);
    int32_t (*configure_fetcher_channel)(dal_device_handle h, uint32_t periph_address, uint32_t enable,
                                         uint32_t *channel);
} dal_spmi_interface;

/* The device operations. A peripheral id: slave id in bits 11..8, the
 * peripheral number in bits 7..0. */
int32_t Spmi_ReadLong(dal_device_handle h, uint32_t slave_id, uint32_t priority, uint32_t address, uint8_t *data,
                      uint32_t length, uint32_t *count);
int32_t Spmi_WriteLong(dal_device_handle h, uint32_t slave_id, uint32_t priority, uint32_t address,
                       const uint8_t *data, uint32_t length);
int32_t Spmi_ExecCommand(dal_device_handle h, uint32_t slave_id, uint32_t priority, uint32_t command);
/* -1 for a mask above 255, a mask sharing a bit with one this client
 * already holds for that peripheral, or no free slot; else the bus core's
 * status. */
int32_t Spmi_RegisterIsr(dal_device_handle h, uint32_t periph_id, uint32_t mask, spmi_isr isr, void *ctx);
/* -1 when no slot of this client matched. */
int32_t Spmi_UnregisterIsr(dal_device_handle h, uint32_t periph_id, uint32_t mask);
int32_t Spmi_ReadModifyWriteLongByte(dal_device_handle h, uint32_t slave_id, uint32_t priority, uint32_t address,
                                     uint8_t value, uint8_t mask, uint8_t *result);

/* Bit 0 of the channel configuration of the peripheral at periph_address
 * (bus in bits 12..19, slave in 8..11, peripheral in 0..7) set or cleared;
 * the channel through channel when given. -1 for an unknown bus or a
 * peripheral without a channel. */
int32_t Spmi_ConfigureFetcherChannel(dal_device_handle h, uint32_t periph_address, uint32_t enable,
                                     uint32_t *channel);

/* Clients attached now (tests, reports). */
uint32_t spmi_device_client_count(void);
/* 1 while the device's driver is live in the running driver framework (a
 * framework started afresh, as a test's new chip, drops every client). */
int spmi_device_live(void);

#ifdef __cplusplus
}
#endif
