/*
 * The SPMI bus core: PMIC registers read and written through the PMIC
 * arbiter's channels (8 bytes per command, longer transfers in pieces),
 * PMIC peripheral interrupts dispatched to registered handlers, and debug
 * records of every transaction.
 *
 * A slave id: bits 7..4 the bus, 3..0 the slave. A register address: bits
 * 15..8 the peripheral, 7..0 the register.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The named device "DALDEVICEID_SPMI_DEVICE", whose Init sets the core up;
 * the bus calls attach it themselves on first use (not from an interrupt). */
extern const dal_driver_info dal_spmi_driver_info;

/* Results. */
enum {
    SPMI_SUCCESS = 0,
    SPMI_BUS_BUSY = 1,
    SPMI_ARBITER_STUCK = 2,
    SPMI_NOT_SUPPORTED = 3,
    SPMI_OTHER_OWNER = 4,
    SPMI_FAILED = 5,
    SPMI_DROPPED = 6,
    SPMI_DENIED = 7,
    SPMI_TIMEOUT = 8,
    SPMI_SERIAL_CLOCK_OFF = 9,
    SPMI_BUS_CLOCK_OFF = 10,
    SPMI_NO_RESOURCES = 11,
    SPMI_INVALID_PARAMETER = 12,
    SPMI_CONFIG_FAILURE = 13,
    SPMI_NOT_INITIALISED = 14,
    SPMI_NO_DATA = 15,
    SPMI_INVALID_BUS = 18,
    SPMI_CHANNEL_RANGE = 25,
    SPMI_RESERVED_CHANNEL = 26,
    SPMI_NO_CHANNEL = 27,
    SPMI_HANDLER_NOT_FOUND = 29,
    SPMI_RESULTS = 30,
};

/* The device configuration's bus table (property "spmi_devices" of
 * "DALDEVICEID_SPMI_DEVICE"; its owner is the property "owner"). */
typedef struct spmi_bus_resources {
    const char *region;
    uint32_t irq;
    const char *serial_clock;
    const char *bus_clock;
} spmi_bus_resources;

typedef struct spmi_bus_geometry {
    uint32_t channels;
    uint32_t irq_words;
} spmi_bus_geometry;

typedef struct spmi_bus_record {
    uint32_t reserved_channel;
    uint32_t reserve;          /* the reserved channel is not used */
    const spmi_bus_geometry *geometry;
    const spmi_bus_resources *resources;
} spmi_bus_record;

typedef struct spmi_devices_table {
    uint32_t bus_count;
    const spmi_bus_record *buses;
} spmi_devices_table;

#define SPMI_DEVICE_NAME "DALDEVICEID_SPMI_DEVICE"
#define SPMI_MAX_BUSES 2u
#define SPMI_MAX_CHANNELS 512u

typedef void (*spmi_isr)(void *ctx, uint32_t status);

/* A registration: {bus, channel, token}. */
typedef struct spmi_isr_handle {
    uint8_t bus;
    uint8_t channel;
    uint16_t token;
} spmi_isr_handle;

/* Sets the core up once (a second call rebuilds the channel tables); the
 * device's Init. */
uint32_t SpmiBus_Init(void);
/* The core up through its device (attached on first use): 0 or 14. */
uint32_t SpmiBus_Open(void);
void SpmiBus_DeInit(void);
uint32_t SpmiBus_ReadLong(uint32_t slave_id, uint32_t address, uint8_t *data, uint32_t length, uint32_t *count);
uint32_t SpmiBus_WriteLong(uint32_t slave_id, uint32_t address, const uint8_t *data, uint32_t length);
/* Commands 0..3 (reset, sleep, shutdown, wake-up). */
uint32_t SpmiBus_Command(uint32_t slave_id, uint32_t command);
uint32_t SpmiBus_ReadModifyWriteLongByte(uint32_t slave_id, uint32_t address, uint8_t value, uint8_t mask,
                                         uint8_t *result);
uint32_t SpmiBus_RegisterIsr(uint32_t slave_id, uint32_t periph, uint8_t mask, spmi_isr isr, void *ctx,
                             spmi_isr_handle *out);
uint32_t SpmiBus_UnregisterIsr(const spmi_isr_handle *handle, uint8_t mask);
/* Sets (enable non-zero) or clears bit 0 of the channel configuration of the
 * peripheral at a 20-bit address (bus in bits 12..19, slave in 8..11,
 * peripheral in 0..7), on the side of the channel's own owner; the channel
 * through channel when given. SPMI_INVALID_BUS, SPMI_NO_CHANNEL. */
uint32_t SpmiBus_ConfigureFetcherChannel(uint32_t periph_address, uint32_t enable, uint32_t *channel);
/* The start-up hook "spmiclkstatus": from now on a failed transaction
 * checks the bus's clocks. */
void spmiclkstatus(void);

/* The debug records, as text (apps.ctl "spmi"): the last transactions,
 * the failures and the result counters. */
uint32_t spmi_report(char *out, uint32_t size);

#ifdef __cplusplus
}
#endif
