/*
 * The URL splitter every HTTP user of the system shares:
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
} http_url_span;

typedef struct {
    http_url_span scheme;     /* as written: letters, "+", "-" and "." */
    http_url_span user;
    http_url_span password;
    http_url_span host;       /* an IPv6 literal without its brackets */
    http_url_span port;       /* digits only */
    http_url_span path;       /* without its leading "/" */
    http_url_span query;
    http_url_span fragment;
    uint8_t host_in_brackets; /* the host was an IPv6 literal "[...]" */
} http_url_parts;

/* Results of http_url_split and http_url_port. */
enum {
    HTTP_URL_OK = 0,
    HTTP_URL_NO_TEXT = -1,       /* no URL or no record to fill */
    HTTP_URL_BAD_SCHEME = -2,    /* no ":", an empty scheme, or a character other than a letter, "+", "-", "." */
    HTTP_URL_NO_AUTHORITY = -3,  /* "//" does not follow the scheme */
    HTTP_URL_NO_HOST = -4,       /* the host is empty */
    HTTP_URL_BAD_HOST = -5,      /* a "[" without its "]", or text between "]" and the port or path */
    HTTP_URL_BAD_PORT = -6,      /* a port with other than digits; for http_url_port also empty, 0 or above 65535 */
    HTTP_URL_BAD_CHARACTER = -7, /* a control character in the URL, or a space before its path */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Splits a URL into its parts: the scheme up to the first ":", then "//";
 * the user (and after a ":" the password) when an "@" comes before the
 * next "/"; the host up to ":" or "/" (an IPv6 literal through its "]");
 * after ":" the port up to "/"; after "/" the path up to "?" or "#", the
 * query up to "#" and the fragment. HTTP_URL_OK or the error above; on an
 * error *out is cleared. */
int32_t http_url_split(const char *url, http_url_parts *out);

/* The port the URL names, or dflt when it names none: 1 to 65535, or
 * HTTP_URL_BAD_PORT for an empty port, 0 or a number above 65535. */
int32_t http_url_port(const http_url_parts *parts, uint16_t dflt);

/* The host of a connect text, as the HTTP client's connect calls take it
 * (host and port apart): a URL of scheme "http" or "https" (*tls tells
 * which; it may be null), or else a bare host, taken as it is. Copied into
 * out with its terminating zero; HTTP_URL_OK, an error of http_url_split,
 * or HTTP_URL_NO_HOST when the host is empty or does not fit in size bytes. */
int32_t http_url_connect_host(const char *text, char *out, uint32_t size, uint8_t *tls);

/* The text of an error of http_url_split or http_url_port, for logs. */
const char *http_url_error_text(int32_t error);

#ifdef __cplusplus
}
#endif
