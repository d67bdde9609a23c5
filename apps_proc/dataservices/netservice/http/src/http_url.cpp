// The URL splitter: one pass over the text, each part a range of it.
#include "http_url.h"

#include <string.h>

namespace {

// Cuts a URL into spans that point into the caller's text, which must outlive them. split goes
// left to right through scheme, authority, path, query and fragment, and http_url_split wraps it
// so that a failure leaves no parts. An absent part has null text, while a present but empty one
// has a length of 0; http_url_port depends on that difference. http_url_connect_host uses the
// splitter to copy out just the host.
bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
}

http_url_span span(const char *from, const char *to) { return http_url_span{from, uint32_t(to - from)}; }

// The first of the characters of set in [p, end), or end.
const char *find_any(const char *p, const char *end, const char *set) {
    // strchr also matches a terminating zero, so the range must not contain one; the callers'
    // ranges stop at or before the end of the string.
    for (; p < end; ++p)
        if (strchr(set, *p) != nullptr) return p;
    return end;
}

int32_t split(const char *url, http_url_parts *out) {
    const char *const end = url + strlen(url);
    // A line end or other control character could end a request line; a
    // space in a path or query is the HTTP client's to encode.
    for (const char *p = url; p < end; ++p)
        if (static_cast<unsigned char>(*p) < ' ' || *p == 0x7F) return HTTP_URL_BAD_CHARACTER;
    const char *colon = find_any(url, end, ":");
    if (colon == end || colon == url) return HTTP_URL_BAD_SCHEME;
    for (const char *p = url; p < colon; ++p)
        if (!scheme_char(*p)) return HTTP_URL_BAD_SCHEME;
    out->scheme = span(url, colon);
    const char *p = colon + 1;
    if (end - p < 2 || p[0] != '/' || p[1] != '/') return HTTP_URL_NO_AUTHORITY;
    p += 2;
    const char *const auth_end = find_any(p, end, "/");
    if (find_any(p, auth_end, " ") != auth_end) return HTTP_URL_BAD_CHARACTER;
    const char *const at = find_any(p, auth_end, "@");
    if (at != auth_end) {
        const char *user_end = find_any(p, at, ":");
        out->user = span(p, user_end);
        // "u:@h" gives an empty password, "u@h" none at all.
        if (user_end != at) out->password = span(user_end + 1, at);
        p = at + 1;
    }
    const char *host_end;
    // Brackets are handled first because the colons of an IPv6 address would otherwise be taken
    // for the start of the port.
    if (p < auth_end && *p == '[') {
        const char *close = find_any(p, auth_end, "]");
        if (close == auth_end) return HTTP_URL_BAD_HOST;
        if (close == p + 1) return HTTP_URL_NO_HOST;
        out->host = span(p + 1, close);
        out->host_in_brackets = 1;
        host_end = close + 1;
        // Only a port or the end of the authority may follow the closing bracket.
        if (host_end < auth_end && *host_end != ':') return HTTP_URL_BAD_HOST;
    } else {
        host_end = find_any(p, auth_end, ":");
        if (host_end == p) return HTTP_URL_NO_HOST;
        out->host = span(p, host_end);
    }
    p = host_end;
    if (p < auth_end) {   // a ":" and the port
        for (const char *d = p + 1; d < auth_end; ++d)
            if (*d < '0' || *d > '9') return HTTP_URL_BAD_PORT;
        // Only digits are checked here: "h:" passes with an empty port, and http_url_port later
        // refuses it, as it does a value out of range.
        out->port = span(p + 1, auth_end);
        p = auth_end;
    }
    if (p == end) return HTTP_URL_OK;
    ++p;   // the "/"
    const char *path_end = find_any(p, end, "?#");
    out->path = span(p, path_end);
    p = path_end;
    if (p < end && *p == '?') {
        // Only "#" ends the query, so a further "?" belongs to it.
        const char *query_end = find_any(p + 1, end, "#");
        out->query = span(p + 1, query_end);
        p = query_end;
    }
    if (p < end) out->fragment = span(p + 1, end);
    return HTTP_URL_OK;
}

}  // namespace

extern "C" {

int32_t http_url_split(const char *url, http_url_parts *out) {
    if (out == nullptr) return HTTP_URL_NO_TEXT;
    *out = http_url_parts{};
    if (url == nullptr) return HTTP_URL_NO_TEXT;
    const int32_t rc = split(url, out);
    if (rc != HTTP_URL_OK) *out = http_url_parts{};
    return rc;
}

int32_t http_url_port(const http_url_parts *parts, uint16_t dflt) {
    if (parts == nullptr) return HTTP_URL_NO_TEXT;
    // No port in the URL returns the default as given, without a range check.
    if (parts->port.text == nullptr) return dflt;
    // Five digits reach at most 99999, so the sum below cannot overflow. Leading zeros count
    // towards the five.
    if (parts->port.len == 0 || parts->port.len > 5) return HTTP_URL_BAD_PORT;
    uint32_t port = 0;
    for (uint32_t i = 0; i < parts->port.len; ++i) {
        const char d = parts->port.text[i];
        if (d < '0' || d > '9') return HTTP_URL_BAD_PORT;
        port = port * 10 + uint32_t(d - '0');
    }
    return port == 0 || port > 65535 ? HTTP_URL_BAD_PORT : int32_t(port);
}

int32_t http_url_connect_host(const char *text, char *out, uint32_t size, uint8_t *tls) {
    if (text == nullptr || out == nullptr || size == 0) return HTTP_URL_NO_TEXT;
    out[0] = '\0';
    const bool secure = strncmp(text, "https://", 8) == 0;
    if (tls != nullptr) *tls = secure ? 1 : 0;
    http_url_span host{text, uint32_t(strlen(text))};
    if (secure || strncmp(text, "http://", 7) == 0) {
        http_url_parts parts;
        const int32_t rc = http_url_split(text, &parts);
        if (rc != HTTP_URL_OK) return rc;
        host = parts.host;
    }
    // The zero needs a byte too, so a host of size characters is refused, not cut short.
    if (host.len == 0 || host.len >= size) return HTTP_URL_NO_HOST;
    memcpy(out, host.text, host.len);
    out[host.len] = '\0';
    return HTTP_URL_OK;
}

const char *http_url_error_text(int32_t error) {
    switch (error) {
        case HTTP_URL_OK: return "ok";
        case HTTP_URL_NO_TEXT: return "no URL";
        case HTTP_URL_BAD_SCHEME: return "bad scheme";
        case HTTP_URL_NO_AUTHORITY: return "no \"//\" after the scheme";
        case HTTP_URL_NO_HOST: return "no host";
        case HTTP_URL_BAD_HOST: return "bad host";
        case HTTP_URL_BAD_PORT: return "bad port";
        case HTTP_URL_BAD_CHARACTER: return "control character, or space before the path";
        default: return "unknown error";
    }
}

}  // extern "C"
