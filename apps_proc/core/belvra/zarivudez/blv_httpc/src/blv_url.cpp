// The URL parser of the HTTP client wrapper, and URLs as they may be
// printed.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blv_httpc.h"

namespace {

char *dup_range(const char *from, const char *to) {
    const size_t n = size_t(to - from);
    auto *p = static_cast<char *>(std::malloc(n + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, from, n);
    p[n] = '\0';
    return p;
}

bool scheme_char(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

}  // namespace

extern "C" {

blv_url *blv_url_parse(const char *url) {
    if (url == nullptr) return nullptr;
    auto *u = static_cast<blv_url *>(std::calloc(1, sizeof(blv_url)));
    if (u == nullptr) return nullptr;
    bool ok = false;
    do {
        const char *colon = std::strchr(url, ':');
        if (colon == nullptr || colon == url) break;
        bool scheme_ok = true;
        for (const char *p = url; p < colon; ++p) scheme_ok = scheme_ok && scheme_char(*p);
        if (!scheme_ok || (u->scheme = dup_range(url, colon)) == nullptr) break;
        for (char *p = u->scheme; *p; ++p) *p = char(std::tolower(static_cast<unsigned char>(*p)));
        const char *p = colon + 1;
        if (p[0] != '/' || p[1] != '/') break;
        p += 2;
        const char *end_auth = p + std::strcspn(p, "/");
        const char *at = static_cast<const char *>(std::memchr(p, '@', size_t(end_auth - p)));
        if (at != nullptr) {
            const char *user_end = p + std::strcspn(p, ":@");
            if ((u->user = dup_range(p, user_end)) == nullptr) break;
            if (*user_end == ':') {
                if ((u->password = dup_range(user_end + 1, at)) == nullptr) break;
            }
            p = at + 1;
        }
        const char *host_end;
        if (*p == '[') {
            const char *close = std::strchr(p, ']');
            if (close == nullptr) break;
            host_end = close + 1;
        } else {
            host_end = p + std::strcspn(p, ":/");
        }
        if (host_end == p || (u->host = dup_range(p, host_end)) == nullptr) break;
        p = host_end;
        if (*p == ':') {
            const char *port_end = p + 1 + std::strcspn(p + 1, "/");
            if ((u->port = dup_range(p + 1, port_end)) == nullptr) break;
            p = port_end;
        }
        if (*p == '\0') {
            ok = true;
            break;
        }
        if (*p != '/') break;
        ++p;
        const char *path_end = p + std::strcspn(p, "?#");
        if ((u->path = dup_range(p, path_end)) == nullptr) break;
        p = path_end;
        if (*p == '?') {
            const char *q_end = p + 1 + std::strcspn(p + 1, "#");
            if ((u->query = dup_range(p + 1, q_end)) == nullptr) break;
            p = q_end;
        }
        if (*p == '#' && (u->fragment = dup_range(p + 1, p + std::strlen(p))) == nullptr) break;
        ok = true;
    } while (false);
    if (!ok) {
        blv_url_free(u);
        return nullptr;
    }
    return u;
}

void blv_url_free(blv_url *url) {
    if (url == nullptr) return;
    for (char *p : {url->scheme, url->host, url->port, url->path, url->query, url->fragment, url->user,
                    url->password})
        std::free(p);
    std::free(url);
}

void blv_url_printable(const char *url, char *out, uint32_t size) {
    if (out == nullptr || size == 0) return;
    std::string text = url ? url : "";
    // user:password@ in the authority: the password is masked.
    const size_t start = text.find("//");
    if (start != std::string::npos) {
        const size_t auth = start + 2;
        const size_t end = std::min(text.find('/', auth), text.size());
        const size_t at = text.rfind('@', end);
        if (at != std::string::npos && at >= auth) {
            const size_t colon = text.find(':', auth);
            if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, "****");
        }
    }
    const size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // extern "C"
