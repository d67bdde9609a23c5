// The URL splitter: one pass over the text, each part a range of it.
#include "net_url.h"

#include <string.h>

namespace {

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
}

// A span points into the caller's URL and has no terminator of its own, so the URL must outlive
// the parts. A null text means the part was absent; a non-null text with length 0 means it was
// present but empty.
net_url_span span(const char *from, const char *to) { return net_url_span{from, uint32_t(to - from)}; }

// The first of the characters of set in [p, end), or end.
const char *find_any(const char *p, const char *end, const char *set) {
    // strchr also matches the terminator of set, so the range must hold no zero byte; the callers'
    // ranges end at or before the URL's own terminator.
    for (; p < end; ++p)
        if (strchr(set, *p) != nullptr) return p;
    return end;
}

int32_t split(const char *url, net_url_parts *out) {
    const char *const end = url + strlen(url);
    // A line end or other control character could end a request line; a
    // space in a path or query is the HTTP client's to encode.
    for (const char *p = url; p < end; ++p)
        if (static_cast<unsigned char>(*p) < ' ' || *p == 0x7F) return NET_URL_BAD_CHARACTER;
    // The first colon ends the scheme; later ones can belong to the password, the host or the
    // port.
    const char *colon = find_any(url, end, ":");
    if (colon == end || colon == url) return NET_URL_BAD_SCHEME;
    for (const char *p = url; p < colon; ++p)
        if (!scheme_char(*p)) return NET_URL_BAD_SCHEME;
    out->scheme = span(url, colon);
    const char *p = colon + 1;
    if (end - p < 2 || p[0] != '/' || p[1] != '/') return NET_URL_NO_AUTHORITY;
    p += 2;
    const char *const auth_end = find_any(p, end, "/");
    // Checked for the authority alone, because a space after it is allowed.
    if (find_any(p, auth_end, " ") != auth_end) return NET_URL_BAD_CHARACTER;
    const char *const at = find_any(p, auth_end, "@");
    if (at != auth_end) {
        // Without a colon user_end equals at: the whole range is the user and the password stays
        // absent.
        const char *user_end = find_any(p, at, ":");
        out->user = span(p, user_end);
        if (user_end != at) out->password = span(user_end + 1, at);
        p = at + 1;
    }
    const char *host_end;
    // The colons of an IPv6 address would look like the start of a port, so a bracketed host is
    // cut at "]" first. "[::1]:5683" gives host "::1" without brackets and port "5683".
    if (p < auth_end && *p == '[') {
        const char *close = find_any(p, auth_end, "]");
        if (close == auth_end) return NET_URL_BAD_HOST;
        if (close == p + 1) return NET_URL_NO_HOST;
        out->host = span(p + 1, close);
        out->host_in_brackets = 1;
        host_end = close + 1;
        if (host_end < auth_end && *host_end != ':') return NET_URL_BAD_HOST;
    } else {
        host_end = find_any(p, auth_end, ":");
        if (host_end == p) return NET_URL_NO_HOST;
        out->host = span(p, host_end);
    }
    p = host_end;
    // The host scan stops at the authority's end or at a colon, so p is on the colon here. "h:"
    // passes with an empty port, which net_url_port then refuses.
    if (p < auth_end) {   // a ":" and the port
        for (const char *d = p + 1; d < auth_end; ++d)
            if (*d < '0' || *d > '9') return NET_URL_BAD_PORT;
        out->port = span(p + 1, auth_end);
        p = auth_end;
    }
    if (p == end) return NET_URL_OK;
    ++p;   // the "/"
    const char *path_end = find_any(p, end, "?#");
    out->path = span(p, path_end);
    p = path_end;
    // A "?" counts as the start of the query only when it comes before "#"; after that it is
    // fragment text.
    if (p < end && *p == '?') {
        const char *query_end = find_any(p + 1, end, "#");
        out->query = span(p + 1, query_end);
        p = query_end;
    }
    if (p < end) out->fragment = span(p + 1, end);
    return NET_URL_OK;
}

}  // namespace

extern "C" {

int32_t net_url_split(const char *url, net_url_parts *out) {
    if (out == nullptr) return NET_URL_NO_TEXT;
    *out = net_url_parts{};
    if (url == nullptr) return NET_URL_NO_TEXT;
    const int32_t rc = split(url, out);
    // split fills the parts as it goes, so an error halfway would leave some of them set.
    if (rc != NET_URL_OK) *out = net_url_parts{};
    return rc;
}

// Gives dflt, unchecked, when the URL has no port, otherwise a value from 1 to 65535 or an error
// code.
int32_t net_url_port(const net_url_parts *parts, uint16_t dflt) {
    if (parts == nullptr) return NET_URL_NO_TEXT;
    if (parts->port.text == nullptr) return dflt;
    // Five digits are at most 99999, so the sum below cannot overflow. Leading zeros count toward
    // the limit: "00080" is 80, "000080" is refused.
    if (parts->port.len == 0 || parts->port.len > 5) return NET_URL_BAD_PORT;
    uint32_t port = 0;
    for (uint32_t i = 0; i < parts->port.len; ++i) {
        const char d = parts->port.text[i];
        if (d < '0' || d > '9') return NET_URL_BAD_PORT;
        port = port * 10 + uint32_t(d - '0');
    }
    return port == 0 || port > 65535 ? NET_URL_BAD_PORT : int32_t(port);
}

// Accepts a full URL or a bare host. Bare text is copied as it stands, so "example.com:80" keeps
// its port. Once the arguments pass, a failure leaves out as an empty string.
int32_t net_url_host(const char *text, char *out, uint32_t size) {
    if (text == nullptr || out == nullptr || size == 0) return NET_URL_NO_TEXT;
    out[0] = '\0';
    net_url_span host{text, uint32_t(strlen(text))};
    const char *sep = strstr(text, "://");
    // A "/" before "://" means the text did not begin with a scheme, so it is not split.
    if (sep != nullptr && find_any(text, sep, "/") == sep) {
        net_url_parts parts;
        const int32_t rc = net_url_split(text, &parts);
        if (rc != NET_URL_OK) return rc;
        host = parts.host;
    }
    // One byte is kept for the terminator: size 64 admits 63 characters. A host that is too long
    // reports the same error as a missing one.
    if (host.len == 0 || host.len >= size) return NET_URL_NO_HOST;
    memcpy(out, host.text, host.len);
    out[host.len] = '\0';
    return NET_URL_OK;
}

const char *net_url_error_text(int32_t error) {
    switch (error) {
        case NET_URL_OK: return "ok";
        case NET_URL_NO_TEXT: return "no URL";
        case NET_URL_BAD_SCHEME: return "bad scheme";
        case NET_URL_NO_AUTHORITY: return "no \"//\" after the scheme";
        case NET_URL_NO_HOST: return "no host";
        case NET_URL_BAD_HOST: return "bad host";
        case NET_URL_BAD_PORT: return "bad port";
        case NET_URL_BAD_CHARACTER: return "control character, or space before the path";
        default: return "unknown error";
    }
}

}  // extern "C"
