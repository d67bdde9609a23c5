/*
 * The "+M2M" AT command layer of the LwM2M client, as the AT-forwarding
 * daemon and the AT handler use it: its table registration, run at every
 * service-up, and its event functions, run by the daemon for the command
 * kinds 7 (LwM2M events) and 8 (object changes).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An LwM2M event as the layer posts it; type is its first field. The
 * event functions may take over detail and data (and then null them); the
 * daemon frees what is still held. */
typedef struct m2m_at_event {
    uint8_t type;
    int32_t code;
    void *detail;
    void *data;
    uint32_t data_len;
} m2m_at_event;

/* Kind 7 payload. */
typedef struct m2m_at_event_payload {
    int32_t client_id;
    m2m_at_event *event;
    int32_t value;
} m2m_at_event_payload;

/* Kind 8 payload. */
typedef struct m2m_at_objchange_payload {
    int32_t client_id;
    char *text;
} m2m_at_objchange_payload;

/* Allocates an element for the layer's rows and hands it to
 * cmd_list_extend. */
void m2m_at_table_register(void);
/* Events of types 10 and 11. */
void m2m_at_report_request(int32_t client_id, m2m_at_event *event, int32_t value);
/* Every other event type. */
void m2m_at_report_event(int32_t client_id, m2m_at_event *event, int32_t value);
/* "+M2MOBJCHANGES": the place of the text pointer (may be taken over). */
void m2m_at_report_objchange(int32_t client_id, char **text);

#ifdef __cplusplus
}
#endif
