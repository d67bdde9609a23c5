/*
 * The URL splitter the system's clients share (HTTP, CoAP, LwM2M servers):
 * "scheme://[user[:password]@]host[:port][/path][?query][#fragment]", the
 * host a name, an IPv4 address or an IPv6 literal in brackets. The parts
 * are ranges of the caller's text; nothing is copied or allocated.
 */
#pragma once

#include <stdint.h>

/* A part of a URL. text is null when the URL has no such part; a part that
 * is present may be empty ("http://h:/" has an empty port). */
typedef struct {
    const char *text;
    uint32_t len;
} net_url_span;

typedef struct {
    net_url_span scheme;     /* as written: letters, "+", "-" and "." */
    net_url_span user;
    net_url_span password;
    net_url_span host;       /* an IPv6 literal without its brackets */
    net_url_span port;       /* digits only */
    net_url_span path;       /* without its leading "/" */
    net_url_span query;
    net_url_span fragment;
    uint8_t host_in_brackets; /* the host was an IPv6 literal "[...]" */
} net_url_parts;

/* Results of net_url_split and net_url_port. */
enum {
    NET_URL_OK = 0,
    NET_URL_NO_TEXT = -1,       /* no URL or no record to fill */
    NET_URL_BAD_SCHEME = -2,    /* no ":", an empty scheme, or a character other than a letter, "+", "-", "." */
    NET_URL_NO_AUTHORITY = -3,  /* "//" does not follow the scheme */
    NET_URL_NO_HOST = -4,       /* the host is empty */
    NET_URL_BAD_HOST = -5,      /* a "[" without its "]", or text between "]" and the port or path */
    NET_URL_BAD_PORT = -6,      /* a port with other than digits; for net_url_port also empty, 0 or above 65535 */
    NET_URL_BAD_CHARACTER = -7, /* a control character in the URL, or a space before its path */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Splits a URL into its parts: the scheme up to the first ":", then "//";
 * the user (and after a ":" the password) when an "@" comes before the
 * next "/"; the host up to ":" or "/" (an IPv6 literal through its "]");
 * after ":" the port up to "/"; after "/" the path up to "?" or "#", the
 * query up to "#" and the fragment. NET_URL_OK or the error above; on an
 * error *out is cleared. */
int32_t net_url_split(const char *url, net_url_parts *out);

/* The port the URL names, or dflt when it names none: 1 to 65535, or
 * NET_URL_BAD_PORT for an empty port, 0 or a number above 65535. */
int32_t net_url_port(const net_url_parts *parts, uint16_t dflt);

/* The host of a server text as connect calls take it (host and port
 * apart): a URL (a scheme and "://") split as above, or else a bare host,
 * taken as it is. Copied into out with its terminating zero; NET_URL_OK,
 * an error of net_url_split, or NET_URL_NO_HOST when the host is empty or
 * does not fit in size bytes. */
int32_t net_url_host(const char *text, char *out, uint32_t size);

/* The text of an error of net_url_split or net_url_port, for logs. */
const char *net_url_error_text(int32_t error);

#ifdef __cplusplus
}
#endif
