/* The tethered host's side: the ECM interface, its DHCP server and the DNS
 * proxy, as the stack's start-up and tasks call them. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Fills interface slot with the ECM interface; 0 or negative. */
int ecm_prep(int slot);
/* Registers the USB ECM receive path; 0 or negative. */
int ecm_rx_register(void);
/* The DHCP server's UDP endpoint (local 67, remote 68); 0 or negative. */
int dhcps_start(void);
/* The DNS proxy's listening endpoints; 0 or negative. */
int dns_proxy_open(void);
/* Serves the DNS proxy queue ("dns_proxy" task). */
void dns_proxy_serve(void);

#ifdef __cplusplus
}
#endif
