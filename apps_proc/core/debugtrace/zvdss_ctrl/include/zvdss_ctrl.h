/*
 * Remote trace control client: software tracing, ETM and hardware events of
 * the other processors of the chip, switched by requests to the
 * debug-trace control service (0x33) that each of them serves. One client
 * per processor instance (0..10), opened on first use and kept; one
 * synchronous request per operation, answered within 10 ms or failed.
 *
 * The power processor has no service of its own: its requests (events and
 * ETM) are relayed by the modem, or, once the modem has refused one, by the
 * ADSP for good.
 *
 * Requests run in the caller's thread (the debug agent's); the client table
 * has no lock of its own: its caller serialises.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVDSS_CTRL_INSTANCES 11u
#define ZVDSS_CTRL_FAILED 128       /* result of the tracing, entity, tag and event operations */
#define ZVDSS_CTRL_TAG_LEN 12u
#define ZVDSS_CTRL_TEXT_MAX 128u
#define ZVDSS_CTRL_ENTITY_ALL 255u
#define ZVDSS_CTRL_ENTITY_BITMAP_LEN 32u
/* Which processor relays the power processor's requests. */
#define ZVDSS_CTRL_RELAY_UNKNOWN 0u
#define ZVDSS_CTRL_RELAY_MODEM 2u
#define ZVDSS_CTRL_RELAY_ADSP 5u

/* Start-up: clears the client table, the relay and the signal record. */
void zvdss_zvmi_ctrl_client(void);

/* The instance of a subsystem number: 1..10 stay, anything else is 0. */
uint32_t zvdss_ctrl_instance(uint32_t ssid);

/* The cached client of the instance, or a new one once the service has
 * appeared (waiting at most wait_ms). 0, or a non-zero result: -1 for an
 * instance of 11 or more or a missing service object. */
int32_t zvdss_ctrl_get_client(uint32_t instance, uint32_t wait_ms, uint32_t *handle);

/* One request; the response (resp_len bytes) is cleared first. The
 * framework's result: 0 when the response arrived (its own result is in
 * it), non-zero when nothing came within 10 ms or the client failed. */
int32_t zvdss_ctrl_send(uint32_t instance, uint32_t msg_id, const void *req, uint32_t req_len, void *resp,
                        uint32_t resp_len);

/* 0, or ZVDSS_CTRL_FAILED (a missing service, no answer in time, a
 * non-zero result in the response). A state reads 1 only for "on". */
int zvdss_ctrl_swt_get(uint32_t instance, uint8_t *state);
int zvdss_ctrl_swt_set(uint32_t instance, uint32_t on);
/* Entity 255: the 32-byte bitmap of every entity (size at least 32);
 * another: its state in states[0]. */
int zvdss_ctrl_entity_get(uint32_t instance, uint32_t entity, uint8_t *states, uint32_t size);
/* Entity 255 sets every entity. */
int zvdss_ctrl_entity_set(uint32_t instance, uint32_t entity, uint32_t on);
/* The 12 characters of the software-event tag, terminated (13 bytes). */
int zvdss_ctrl_tag_get(uint32_t instance, char tag[ZVDSS_CTRL_TAG_LEN + 1]);
int zvdss_ctrl_event_get(uint32_t instance, uint32_t event_id, uint8_t *state);
int zvdss_ctrl_event_set(uint32_t instance, uint32_t event_id, uint32_t on);
/* The power processor's event settings (destination 0 or 1; another is
 * refused unsent), through the relay whatever the instance. */
int zvdss_ctrl_rpm_events(uint32_t instance, uint32_t destination, uint8_t group, uint64_t mask);

/* 0, or 1. */
int zvdss_ctrl_hwe_set_reg(uint32_t instance, uint32_t address, uint32_t value);
int zvdss_ctrl_etm_get(uint32_t instance, uint8_t *state);
int zvdss_ctrl_etm_set(uint32_t instance, uint32_t on);
/* The power processor's ETM, through the relay whatever the instance. */
int zvdss_ctrl_rpm_etm_set(uint32_t instance, uint32_t on);
/* The configuration text of the item asked for (at most 128 characters),
 * copied bounded into text (size bytes, always terminated). */
int zvdss_ctrl_etm_config_get(uint32_t instance, const char *item, char *text, uint32_t size);
int zvdss_ctrl_etm_config_set(uint32_t instance, const char *text);

/* The relay in use (ZVDSS_CTRL_RELAY_*). */
uint32_t zvdss_ctrl_rpm_relay(void);

#ifdef __cplusplus
}
#endif
