// The URL parser of the HTTP client wrapper, and URLs as they may be
// printed.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blv_httpc.h"
#include "net_url.h"

namespace {

char *dup_span(const net_url_span &part) {
    if (part.text == nullptr) return nullptr;
    auto *p = static_cast<char *>(std::malloc(part.len + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, part.text, part.len);
    p[part.len] = '\0';
    return p;
}

// Every part the URL has, copied; false when memory ran out.
bool copy_parts(const net_url_parts &parts, blv_url *u) {
    // The host as written: an IPv6 literal keeps its brackets.
    net_url_span host = parts.host;
    if (parts.host_in_brackets) host = net_url_span{host.text - 1, host.len + 2};
    const struct {
        char **to;
        const net_url_span &from;
    } copies[] = {{&u->scheme, parts.scheme}, {&u->user, parts.user},   {&u->password, parts.password},
                  {&u->host, host},           {&u->port, parts.port},   {&u->path, parts.path},
                  {&u->query, parts.query},   {&u->fragment, parts.fragment}};
    for (const auto &c : copies) {
        if (c.from.text != nullptr && (*c.to = dup_span(c.from)) == nullptr) return false;
    }
    for (char *p = u->scheme; *p; ++p) *p = char(std::tolower(static_cast<unsigned char>(*p)));
    return true;
}

}  // namespace

extern "C" {

blv_url *blv_url_parse(const char *url) {
    net_url_parts parts;
    if (net_url_split(url, &parts) != NET_URL_OK) return nullptr;
    auto *u = static_cast<blv_url *>(std::calloc(1, sizeof(blv_url)));
    if (u == nullptr) return nullptr;
    if (!copy_parts(parts, u)) {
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
