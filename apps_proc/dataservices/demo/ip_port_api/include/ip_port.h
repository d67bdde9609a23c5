/* Hooks of the IP stack's port layer, run by the stack's start-up. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Before anything of the stack is set up: tcp_msl_set_default. Always 0. */
int ip_port_pre_init(void);
/* Once the stack is up: dns_client_init_hook. Always 0. */
int ip_port_post_init(void);

/* TCP's maximum segment lifetime becomes 4 slow-timer periods. 0. */
int tcp_msl_set_default(void);
/* The DNS client's state (its failure is left to the DNS interface's
 * start). 0. */
int dns_client_init_hook(void);

/* Bytes of the device-unique id (8 bytes in the chip's fuses) into buf:
 * count of them, from the first; a count past the id, or below 0, reads
 * nothing. The count read. */
int ip_port_unique_id_read(uint8_t *buf, int count);
/* The hardware address of network interface 0 into mac (6 bytes): the
 * vendor prefix (setting "ip_mac_vendor_prefix", "xx:xx:xx", default
 * 02:00:00, locally administered) and the first three unique-id bytes. 0;
 * -1 for any other interface, mac untouched. */
int ip_port_mac_addr_get(int index, uint8_t *mac);

#ifdef __cplusplus
}
#endif
