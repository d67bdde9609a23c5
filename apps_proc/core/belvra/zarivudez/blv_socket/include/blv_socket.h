/*
 * The socket services the device application offers its module: a table of
 * small socket numbers mapped to descriptors of the socket interface, one
 * receive thread that posts what arrives to the message loop, a resend
 * queue for UDP messages whose send failed, and a network error word.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loop message kinds of these services. */
#ifndef OEM_PPP_UDP_STATUS_MSG
#define OEM_PPP_UDP_STATUS_MSG 5u
#endif

/* Status values of OEM_PPP_UDP_STATUS_MSG. */
#define OEM_TCPIP_PPP_OPENED 0
#define OEM_TCPIP_PPP_CLOSED 1
#define OEM_TCPIP_PPP_CONNECTED 2
#define OEM_UDP_SOCKET_OPENED 3
#define OEM_UDP_SOCKET_CLOSED 4
#define OEM_TCP_SOCKET_OPENED 5
#define OEM_TCP_SOCKET_CLOSED 6

/* Bits of the network error word. */
#define BLV_NET_ERR_UDP_OPEN 0x01u
#define BLV_NET_ERR_UDP_SEND 0x02u
#define BLV_NET_ERR_UDP_CLOSE 0x04u
#define BLV_NET_ERR_SET_ADDR 0x08u
#define BLV_NET_ERR_TCP_OPEN 0x10u
#define BLV_NET_ERR_TCP_SEND 0x20u
#define BLV_NET_ERR_TCP_CLOSE 0x40u
#define BLV_NET_ERR_DNS 0x80u

#define BLV_SOCKET_CONTROL_PORT 65443u
#define BLV_SOCKET_ADDR_MAX 255u
#define BLV_SOCKET_DATA_BYTES 2048u
#define BLV_SOCKET_RECV_BYTES 1024u
/* Payload length of OEM_UDP_RECEIVE_DATA: number, length, address, port, data. */
#define BLV_SOCKET_RECV_MSG_BYTES 2060u

/* Entry states. */
#define BLV_SOCKET_NONE 0
#define BLV_SOCKET_OPEN 1
#define BLV_SOCKET_CLOSING 2
#define BLV_SOCKET_CLOSE_FAILED 3

typedef struct blv_socket_entry {
    int32_t descriptor;   /* 0 or less: not open */
    uint32_t connect;     /* 0 datagram, 1 connected */
    uint32_t state;
    uint16_t local_port;
    char server_addr[BLV_SOCKET_ADDR_MAX + 1];
    uint16_t server_port;
    void *close_sema;     /* "sema_socket_close", while the entry is open */
} blv_socket_entry;

/* The resend record queued on "udp socket resend mq". */
typedef struct blv_udp_resend_record {
    uint8_t socket_num;
    uint8_t msg[BLV_SOCKET_DATA_BYTES];
    uint16_t msg_len;
} blv_udp_resend_record;

/* Table and receive thread. */
void blv_InitSockets(uint8_t entries);
void blv_FreeSockets(void);
void blv_SetSocketMapping(uint8_t socket_num, int32_t descriptor, uint32_t connect, uint16_t local_port,
                          const char *server_addr, uint16_t server_port);
void blv_ResetSocketMapping(uint8_t socket_num);
/* The mapping call as a module makes it: only the socket an open entry
 * (other than the receive thread's control socket, 0) already holds, so a
 * module cannot hand the receive thread another user's descriptor; its
 * connect flag, local port and server change, and the entry stays open
 * (a close in progress is left alone). 0, or -1 refused with nothing
 * changed. */
int32_t blv_socket_module_mapping(uint8_t socket_num, int32_t descriptor, uint32_t connect, uint16_t local_port,
                                  const char *server_addr, uint16_t server_port);
void blv_SocketRecvData(uint32_t entries);

/* Module sockets. */
void at_UdpIpSocketOpen(uint8_t socket_num, uint16_t local_port, const char *server, uint16_t server_port);
void at_TcpIpSocketOpen(uint8_t socket_num, uint16_t local_port, const char *server, uint16_t server_port);
void at_UdpIpSocketClose(uint8_t socket_num);
void at_TcpIpSocketClose(uint8_t socket_num);
void at_UdpIpSocketSendData(uint8_t socket_num, const uint8_t *data, uint16_t length);
int32_t at_UdpIpSocketSendDataNew(uint8_t socket_num, const uint8_t *data, uint16_t length);
int32_t blv_UdpIpSocketSendData(uint8_t socket_num, const uint8_t *data, uint16_t length);
void at_TcpIpSocketSendData(uint8_t socket_num, const uint8_t *data, uint16_t length);
void at_TcpIpSetUdpAddrPort(uint8_t socket_num, const char *server, uint16_t server_port);
/* The IPv4 address in network order; 0 on failure. */
uint32_t at_DNSQueryMsg(const char *name);
void at_TcpIpPppOpen(void);
void at_TcpIpPppClose(void);
int32_t at_TcpIpGetPppStatus(void);

uint32_t blv_GetNetworkErrno(void);
void blv_ResetNetworkErrno(void);

/* Start-up: the table of 16 and the resend thread: 0, or -1. */
int blv_udp_resend_init(void);
/* 0 queued, 1 queue full (dropped), 3 null record, 4 no memory, 5 no queue or another error. */
int blv_udp_resend_enqueue(const blv_udp_resend_record *record, uint32_t size);

/* Counters of what these services could not deliver (all 0 in a sound run):
 * received data the loop did not take, and resend records dropped. */
typedef struct blv_socket_counters {
    uint32_t loop_drops;
    uint32_t resend_drops;
} blv_socket_counters;
void blv_socket_counters_get(blv_socket_counters *out);

#ifdef __cplusplus
}
#endif
