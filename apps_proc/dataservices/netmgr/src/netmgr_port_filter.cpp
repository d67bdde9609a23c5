// The reserved port range's text.
#include "netmgr_port_filter.h"

#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

constexpr uint32_t kMaxPort = 65535;
constexpr uint32_t kShownChars = 15;   // of a port's text in the log

// The bytes [from, to) as a decimal port: 0 with the value, -1 for an empty
// text, a non-digit, or a value above the last port. Blanks after the
// digits (a file written with a line end) are allowed.
int port_of(const char *from, const char *to, uint32_t *out) {
    while (to > from && (to[-1] == '\n' || to[-1] == '\r' || to[-1] == ' ' || to[-1] == '\t')) --to;
    if (from == to) return -1;
    uint32_t v = 0;
    for (const char *p = from; p < to; ++p) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + uint32_t(*p - '0');
        if (v > kMaxPort) return -1;
    }
    *out = v;
    return 0;
}

// A printable, bounded copy of a text from the file, for the log.
void shown(const char *from, const char *to, char out[kShownChars + 1]) {
    uint32_t n = 0;
    for (const char *p = from; p < to && n < kShownChars; ++p, ++n)
        out[n] = (*p >= 0x20 && *p < 0x7f) ? *p : '?';
    out[n] = '\0';
}

const char *find(const char *from, const char *to, char c) {
    for (const char *p = from; p < to; ++p)
        if (*p == c) return p;
    return nullptr;
}

}  // namespace

int netmgr_process_apps_emb_port_filter_list(const char *text, uint32_t len, uint16_t *start_port,
                                             uint16_t *range) {
    if (text == nullptr || start_port == nullptr || range == nullptr) {
        MSG_LOG(MSG_LVL_ERROR,
                "netmgr_process_apps_emb_port_filter_list : Failed to Get Port Filter Range");
        return -1;
    }
    const char *end = text + len;
    // The text ends at the first ";" or NUL; the file needs neither.
    if (const char *semi = find(text, end, ';')) end = semi;
    if (const char *nul = find(text, end, '\0')) end = nul;
    const char *dash = find(text, end, '-');
    if (dash == nullptr) {
        MSG_LOG(MSG_LVL_ERROR,
                "netmgr_process_apps_emb_port_filter_list : Failed to Get Port Filter Range");
        return -1;
    }
    char first_text[kShownChars + 1], last_text[kShownChars + 1];
    shown(text, dash, first_text);
    shown(dash + 1, end, last_text);
    MSG_LOG_SPRINTF(MSG_LVL_MED, "netmgr_process_apps_emb_port_filter_list:  Start Port : %s ",
                    first_text);
    MSG_LOG_SPRINTF(MSG_LVL_MED, "netmgr_process_apps_emb_port_filter_list:  End Port :% s ",
                    last_text);
    uint32_t first = 0, last = 0;
    if (port_of(text, dash, &first) != 0 || port_of(dash + 1, end, &last) != 0 ||
        first < NETMGR_EMB_PORT_MIN_START || first >= last) {
        MSG_LOG(MSG_LVL_ERROR,
                "netmgr_process_apps_emb_port_filter_list : Failed to Get Port Filter Range");
        return -1;
    }
    if (last - first < NETMGR_EMB_PORT_MIN_RANGE) {
        MSG_LOG(MSG_LVL_ERROR, "netmgr_process_apps_emb_port_filter_list : Range Too Small\n");
        return -1;
    }
    *start_port = static_cast<uint16_t>(first);
    *range = static_cast<uint16_t>(last - first);
    return 0;
}
