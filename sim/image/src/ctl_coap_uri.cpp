// The URI of apps.ctl "coap get".
#include "ctl_coap_uri.h"

// Splits the URI from left to right, scheme, host, port and path, filling u on the way, so a false
// return can leave u partly written. secure is only ever raised, hence u must come in freshly
// constructed.
bool parse_coap_uri(const std::string &text, CoapUri &u) {
    size_t at;
    if (text.rfind("coap://", 0) == 0) {
        at = 7;
    } else if (text.rfind("coaps://", 0) == 0) {
        at = 8;
        u.secure = true;
    } else {
        return false;
    }
    size_t host_end;
    if (at < text.size() && text[at] == '[') {
        host_end = text.find(']', at);
        if (host_end == std::string::npos) return false;
        u.host = text.substr(at + 1, host_end - at - 1);
        // Steps past the bracket: in "[::1]:5683" this lands on the port's colon.
        ++host_end;
    } else {
        host_end = text.find_first_of(":/", at);
        if (host_end == std::string::npos) host_end = text.size();
        u.host = text.substr(at, host_end - at);
    }
    if (u.host.empty() || u.host.size() > 45) return false;
    u.port = u.secure ? 5684 : 5683;
    size_t path_at = host_end;
    if (host_end < text.size() && text[host_end] == ':') {
        path_at = text.find('/', host_end);
        if (path_at == std::string::npos) path_at = text.size();
        const std::string port = text.substr(host_end + 1, path_at - host_end - 1);
        // Digits only and at most five, so stoul can neither throw nor overflow; 99999 gets this
        // far and fails the range check.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        const unsigned long p = std::stoul(port);
        if (p == 0 || p > 65535) return false;
        u.port = uint16_t(p);
    }
    if (path_at < text.size()) u.path = text.substr(path_at);
    return u.path.size() <= 255;
}
