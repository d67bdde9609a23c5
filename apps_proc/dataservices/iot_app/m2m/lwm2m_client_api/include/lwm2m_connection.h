/*
 * A server's connection: its URI, its host resolved over the data call of
 * its APN, its CoAP session over UDP (plain or DTLS) or non-IP, the DTLS
 * configuration with the names of its credentials in the sealed store;
 * the hand-over of credentials into that store; the transport chosen per
 * server.
 */
#pragma once

#include <stdint.h>

#include "lwm2m_client.h"

#ifdef __cplusplus
extern "C" {
#endif

struct security_instance_t;

/* Provisioning files of credentials, and the CA list shared by servers. */
#define LWM2M_SSL_FILE_DIR "/datatx/ssl/"
#define LWM2M_SHARED_CA_LIST "lwm2m_ca_list"

/* Names of a connection's credentials in the store (each optional, 64
 * characters). */
typedef struct lwm2m_cred_names {
    char *cert_name;
    char *ca_list_name;
    char *psk_name;
    char *di_cert_name;
} lwm2m_cred_names;

/* ---- server connection ---------------------------------------------------- */
/* 0 with new heap copies (lwm2m_free) of host and port text, else non-zero:
 * "coap://" or "coaps://", a host (an IPv6 literal in brackets) and a
 * port after the last ':'. */
int lwm2m_parse_server_uri(lwm2m_object_t *security_object, uint16_t instance_id, char **host, char **port);
/* The URI text alone, for callers without an object. */
int lwm2m_parse_uri_text(const char *uri, char **host, char **port);
/* The DTLS configuration (96 bytes, zvapi_Net_SSL_Config_t) and the
 * credential names of an instance: 0 or -1. */
int lwm2m_configure_ssl(struct security_instance_t *instance, void *config, lwm2m_cred_names *names,
                        uint16_t short_server_id);
/* 0 when a CA list of the server (or the shared one) is stored; the name
 * in names->ca_list_name. */
int lwm2m_configure_ssl_ca_list(lwm2m_cred_names *names, uint16_t short_server_id);
void lwm2m_free_cred_names(lwm2m_cred_names *names);
/* The DNS client with the servers of the call of the server's APN: 0 or -1. */
int start_dns_client(carrier_apn_cfg_t *apn_list, lwm2m_server_t *server);
/* The server's host as an address text (48 bytes) of its family over that
 * call: 0 or -1. */
int resolve_host_to_ip_without_dnsc_start(carrier_apn_cfg_t *apn_list, lwm2m_server_t *server, const char *host,
                                          char *address);
/* Re-creates a server's connection after its call's profile or address
 * changed; for every server when the client is not ready yet. */
void lwm2m_process_profile_change(lwm2m_context_t *context, lwm2m_server_t *server);
void lwm2m_reconnect_all_servers(lwm2m_context_t *context);

/* ---- credential hand-over ------------------------------------------------ */
/* 1 when a certificate-mode account validates its server with a CA list
 * (else with the server's certificate). */
int lwm2m_rootca_applies(uint8_t rootca_mode, uint8_t is_bootstrap);
int lwm2m_ssl_psk_cert_store(struct security_instance_t *instance, uint16_t short_server_id);
int lwm2m_ssl_cert_store(struct security_instance_t *instance, uint16_t short_server_id);
int lwm2m_ssl_di_cert_store(struct security_instance_t *instance, uint16_t short_server_id);
int lwm2m_ssl_ca_list_store(struct security_instance_t *instance, uint16_t short_server_id);
/* name's DER, then PEM file (and key file for kind 1) into the store, the
 * files deleted once stored; else the stored "name.bin" if any: 0 or -1. */
int lwm2m_ssl_read_cert_and_key(const char *name, int kind);
int lwm2m_ssl_convert_and_store_from_file(int kind, const char *file, const char *key_file, const char *name);
/* record: a zvapi_Net_SSL_Cert_Info_t; stored as "name.bin". */
int lwm2m_ssl_convert_and_store(const char *name, const void *record);
/* A whole file in a new buffer (free()) with 4 zero bytes after it. */
int m2m_cert_read_from_EFS_file(const char *path, uint8_t **data, uint32_t *length);

/* ---- transport selection -------------------------------------------------- */
#define LWM2M_TRANSPORT_UDP 1
#define LWM2M_TRANSPORT_NONIP 8
#define LWM2M_TRANSPORT_BOTH 9
/* The radio service type the modem reports: 2 NB-IoT, 1 LTE-M. */
int lwm2m_radio_service_type(void);
/* 1 UDP or 8 non-IP for a server (trigger_present with a non-zero
 * trigger: the registration trigger's transport decides first). */
uint8_t lwm2m_transport_selection(uint8_t bindings, uint8_t preferred, uint8_t pdn_type, uint8_t trigger_present,
                                  uint8_t trigger);

/* The APN records of the context's list as the calls use them: while
 * bootstrapping, the bootstrap record's transport for the radio; otherwise
 * each server's (all, or server ssid; LWM2M_ANY_SERVER for all) from its
 * Server instance, its engine record and, for a 1.1 server with an APN
 * link, object 11 (APN name, authentication, user name, password, PDN
 * type), with the transport the selection gives. A record that cannot be
 * used (a second non-IP record of one APN, mandatory items missing) serves
 * no registration call. Null without a Server object. */
carrier_apn_cfg_t *update_apn_conn_cfg(lwm2m_context_t *context, int ssid);
/* 1 when the data call of server ssid must be made again because its
 * configuration changed (APN link, radio service type, what object 11
 * holds, the transport chosen), else 0. */
int data_call_conn_profile_change(uint16_t ssid);

/* ---- data calls of the servers' APNs ------------------------------------- */
/* A record's calls (IPv6 first for dual IP), with wait started until each
 * connects or spends its retries: 1 when the client must give up (a
 * restart, or a call without the other family spent its retries), else 0. */
int lwm2m_datacall_bring_up(lwm2m_context_t *context, carrier_apn_cfg_t *record, int wait, int short_server_id);
/* A data call's event for the APN profile the server links (1.1 servers):
 * 0 register, 2 attempted, 3 connected, 4 stopped, 7 failed. */
void lwm2m_apn_obj_event_notification(void *handle, uint16_t short_server_id, int event, uint8_t family);
/* The calls' bits of a wait of the client thread: lost calls started
 * again, connected ones re-connecting their servers. */
void lwm2m_datacall_handle_signals(lwm2m_context_t *context, uint32_t bits);
/* Carrier mode: the APN renames the connectivity monitoring object
 * signalled (apn_change_names). The secondary APN's (bit 0x80000): the
 * calls of every class-3 record stopped, the record and the modem's profile
 * renamed and new calls started; the class 6 and 7 APNs' (bits 0x40000,
 * 0x8000000): the modem's profile renamed. */
void lwm2m_datacall_handle_apn_change(lwm2m_context_t *context, uint32_t bits);
/* "7" (data-call error) into /3/0/11. */
void lwm2m_report_datacall_error(lwm2m_context_t *context);
/* The packet service: an attach request to the modem ("Packet service
 * attach requested"), and the radio-off period object 10 asks for: a
 * detach request and the object's re-attach timer for that many minutes
 * (nothing without an instance or with a period of 0). */
void lwm2m_packet_service_attach(void);
void lwm2m_packet_service_radio_off(lwm2m_context_t *context);
/* 1 when a registration server can use the bootstrap record's APN, its
 * short id kept in the context's bootstrap_apn_server_id (0 when none):
 * a server without APN link or speaking 1.0 by its factory record, names
 * compared; a linked 1.1 server by its profile of object 11 (none with
 * credentials, the APN name and PDN type compared; without PDN type by its
 * factory record, names not compared). The first server that matches wins;
 * 0 without Server object instances. */
int bootstrap_server_apn_info_match(lwm2m_context_t *context, carrier_apn_cfg_t *bootstrap_record);
/* At the start of a life: while the device roams, waits for the end of it. */
void check_roaming_status(void);
/* The in-roaming signal of a running life (the roaming feature on): waits
 * for the end of roaming, letting network service come back on the way,
 * then counts it as activity and refreshes the power-saving vote. Call
 * events and restart requests that arrive meanwhile are left for the
 * client's loop. */
void lwm2m_handle_in_roaming_signal(lwm2m_context_t *context);

/* ---- for tests ------------------------------------------------------------- */
/* When set, the engine's connection and data-call calls go to these
 * instead (engine tests record them). */
typedef struct lwm2m_connection_stand_in {
    void *(*connect)(lwm2m_server_t *server, lwm2m_context_t *context);
    int (*datacall_start)(lwm2m_context_t *context, int kind, int short_server_id, int flag);
    int (*datacall_stop)(lwm2m_context_t *context, int kind, int short_server_id, int flag);
    int (*security_store)(struct security_instance_t *instance, uint16_t short_server_id);
} lwm2m_connection_stand_in;
extern const lwm2m_connection_stand_in *lwm2m_connection_stand_in_hook;

#ifdef __cplusplus
}
#endif
