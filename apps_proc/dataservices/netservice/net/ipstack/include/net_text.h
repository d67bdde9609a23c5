/*
 * Text of the IP stack: address text in both families, small name and
 * number helpers, the host of a CoAP URI, and the stack's allocation
 * wrappers.
 *
 * inet_pton, inet_ntop and inet_addr are C++ names in the stack's own
 * namespace, so that they never take the place of the host C library's in
 * a program that links both.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
namespace ipstack {
/* 0 done, 1 parse error (and null arguments), -1 a family other than 2, 3. */
int inet_pton(int family, const char *text, void *addr);
/* The buffer, or null when the text does not fit (or a bad family). */
const char *inet_ntop(int family, const void *addr, char *buf, size_t len);
/* Network order; 0 when the text does not parse. */
uint32_t inet_addr(const char *text);
/* The reason of the last parse error of inet_pton. */
const char *inet_pton_last_error(void);
}  // namespace ipstack

extern "C" {
#endif

/* Dotted text of an address in memory order, in one shared static buffer. */
char *ip4_addr_to_str_static(uint32_t addr);
int name_casecmp(const char *a, const char *b, size_t n);
int name_caseequal(const char *a, const char *b);
uint32_t hex_parse(const char *text);
void *pass_first(void *arg);

/* null on success, else the reason. */
const char *parse_ipv4_ad(uint32_t *addr, uint32_t *mask_bits, const char *text);
uint32_t ip_atoi_part(const char *text);
/* Upper-case hexadecimal groups, first zero run as "::"; buf holds 40. */
char *ip6_to_text(const uint8_t addr[16], char *buf);
char hex_digit(uint32_t v);
/* The host of a "coap://" or "coaps://" URI into buf (64 bytes), or null
 * (net_url.h splits the URI). */
char *coap_uri_host(const char *uri, char *buf);

void *net_zalloc(size_t size);
void net_free(void *p);
void *net_realloc(void *p, size_t size);

#ifdef __cplusplus
}
#endif
