// The carrier's per-server APN records, "/datatx/carrier_apn_cfg": groups
// of "KEY=VALUE" lines, each group ended by a ";" that follows the line
// break of its last pair.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "efs.h"
#include "lwm2m_client_app.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_log.h"
#include "memheap.h"

namespace {

// Builds a linked list of APN records from a small text file and checks it against the factory
// records. lwm2m_carrier_apn_parse walks the characters, take_line fills one record from each
// finished line, and ";" makes add_record check that record, fill its gaps and append a heap copy.
// process_carrier_apn_cfg opens the file, runs the parser and then demands a factory record for
// every short server id. A failed parse leaves the list empty.
constexpr const char *kCarrierPath = "/datatx/carrier_apn_cfg";
// The reader's fixed buffers.
constexpr size_t kMaxKey = 63, kMaxValue = 31, kMaxText = 511;

// Gives 3 for "v6" and 4 for "v4v6", ignoring case; 2 stands for all other text, "v4" and unknown
// words included.
uint8_t family_of(const char *v) { return !strcasecmp(v, "v6") ? 3 : !strcasecmp(v, "v4v6") ? 4 : 2; }

// One "KEY=VALUE" line into the record being gathered: false when a field
// does not fit.
bool take_line(carrier_apn_cfg_t &r, std::string line, bool eq_first_of_text) {
    const size_t cr = line.find('\r');
    if (cr != std::string::npos) line.resize(cr);
    // The last "=" splits the line, so "A=B=C" has the key "A=B", which matches nothing and is
    // ignored. Lines without "=" are skipped too, but a field that is too long fails the parse
    // even under an unknown key.
    const size_t eq = line.rfind('=');
    if (eq == std::string::npos || eq_first_of_text) return true;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key.size() > kMaxKey || value.size() > kMaxValue) return false;
    const char *v = value.c_str();
    if (key == "APN_NAME") {
        std::snprintf(r.apn_name, sizeof r.apn_name, "%s", v);
        LWM2M_LOG_INFO(" in config file; apn_name =%s ", r.apn_name);
    } else if (key == "SHORT_SERVER_ID1") {
        r.short_server_id = uint16_t(std::strtoul(v, nullptr, 10));
        // This flag is what add_record demands, so a group without SHORT_SERVER_ID1 is refused.
        r.registration_apn = 1;
        LWM2M_LOG_INFO(" In carrier_apn config file; short_server_id = %d ", r.short_server_id);
    } else if (key == "APN_CLASS") {
        r.apn_class = uint8_t(std::strtoul(v, nullptr, 10));
        LWM2M_LOG_INFO(" in config file; apn_class = %d ", r.apn_class);
    } else if (key == "BS_IF_REG_FAILS") {
        r.bs_if_reg_fails = std::strtol(v, nullptr, 10) != 0;
        LWM2M_LOG_INFO(" in config file; bs_if_reg_fails = %d ", r.bs_if_reg_fails);
    } else if (key == "IP_FAMILY") {
        r.ip_family = family_of(v);
        LWM2M_LOG_INFO(" In carrier_apn config file; ip_family = %d ", r.ip_family);
    } else if (key == "BINDINGS") {
        // An unknown word leaves both flags as they were; if both are still 0 at the ";",
        // add_record turns both on.
        if (!strcasecmp(v, "ip")) r.ip_binding = 1, r.nonip_binding = 0;
        else if (!strcasecmp(v, "nonip")) r.ip_binding = 0, r.nonip_binding = 1;
        else if (!strcasecmp(v, "ip_nonip")) r.ip_binding = r.nonip_binding = 1;
        LWM2M_LOG_INFO(" In carrier_apn config file; BINDINGS = IP(%d)_NONIP(%d) ", r.ip_binding, r.nonip_binding);
    }
    return true;
}

// A gathered record into the list: false ends the reading as a failure.
bool add_record(const carrier_apn_cfg_t &gathered, const lwm2m_client_cfg_t *cfg, carrier_apn_cfg_t **list) {
    if (gathered.registration_apn == 0) return false;
    // Runs on the bindings as gathered, before defaults are filled in: a record without BINDINGS
    // has both flags 0 and skips the duplicate search.
    if (gathered.nonip_binding && !gathered.ip_binding) {
        for (carrier_apn_cfg_t *o = *list; o != nullptr; o = o->next)
            if (std::strncmp(o->apn_name, gathered.apn_name, sizeof o->apn_name) == 0) {
                LWM2M_LOG_ERROR("LWM2M_ERROR : Invalid configuration - duplicates for Non-IP APN found");
                return false;
            }
    }
    auto *r = static_cast<carrier_apn_cfg_t *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg_t)));
    if (r == nullptr) {
        LWM2M_LOG_ERROR("malloc failed");
        return false;
    }
    *r = gathered;
    r->next = nullptr;
    r->index = -1;
    if (r->ip_family == 0) r->ip_family = 2;
    if (!r->ip_binding && !r->nonip_binding) r->ip_binding = r->nonip_binding = 1;
    if (r->apn_class == 0) r->apn_class = 3;
    if (cfg != nullptr) {
        // The pointer is shared, not the waits copied. The configuration keeps ownership, so these
        // records must be gone before lwm2m_cfg_release frees the list.
        r->retry_list = cfg->retry_list;
        r->retry_count = cfg->retry_count;
    }
    *list = reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_ADD(*list, r));
    return true;
}

}  // namespace

extern "C" {

// Frees the records only, not the retry list they point to. The head ends up null, so a second
// call does nothing.
void lwm2m_carrier_apn_free(carrier_apn_cfg_t **list) {
    if (list == nullptr) return;
    while (*list != nullptr) {
        carrier_apn_cfg_t *next = (*list)->next;
        lwm2m_free(*list);
        *list = next;
    }
}

// Returns 0, or -1 with *list freed entirely, records that were in it before the call included.
int lwm2m_carrier_apn_parse(const char *text, size_t length, const lwm2m_client_cfg_t *cfg,
                            carrier_apn_cfg_t **list) {
    if (list == nullptr) return -1;
    // For "APN_NAME=a\nSHORT_SERVER_ID1=5\n;" the first line feed makes the size 11, the line is
    // the 10 characters from 0, and line_start becomes 11. The second makes it 30, giving 30 - 1 -
    // 11 = 18 characters from 11. The ";" then adds the record with id 5. A ";" placed before that
    // line feed would close the record before its last pair was taken.
    std::string gathered;        // every character but ";", in file order
    size_t line_start = 0;
    carrier_apn_cfg_t record{};
    bool ok = true;
    // The file's text followed by the line feed the reader appends.
    for (size_t i = 0; ok && i <= length; i++) {
        const char c = i < length ? text[i] : '\n';
        if (c == ';') {
            ok = add_record(record, cfg, list);
            record = carrier_apn_cfg_t{};
            continue;
        }
        gathered.push_back(c);
        // The extra 1 leaves room for the appended line feed: 511 characters besides ";" fit, 512
        // do not.
        if (gathered.size() > kMaxText + 1) {
            LWM2M_LOG_ERROR("carrier apn config is longer than %d characters", int(kMaxText));
            ok = false;
        } else if (c == '\n') {
            const std::string line = gathered.substr(line_start, gathered.size() - 1 - line_start);
            const bool eq_first = line_start == 0 && !line.empty() && line[0] == '=';
            ok = take_line(record, line, eq_first);
            line_start = gathered.size();
        }
    }
    if (!ok) lwm2m_carrier_apn_free(list);
    return ok ? 0 : -1;
}

// A missing or unreadable file is no error and leaves no carrier records. -1 means that the
// factory records could not be made, or that a carrier record has no factory record for its server
// id; in the second case both lists are freed.
int process_carrier_apn_cfg(lwm2m_context_t *ctx) {
    if (ctx == nullptr) return -1;
    size_t length = 0;
    int fd = -1;
    char *text = process_cfg_utility_open_file(kCarrierPath, &length, &fd);
    if (text != nullptr) {
        LWM2M_LOG_INFO(" Number of bytes read for config file :%d", int(length));
        if (lwm2m_carrier_apn_parse(text, length, &lwm2m_client_app()->cfg_info, &ctx->carrier_apn_cfg_list) != 0)
            LWM2M_LOG_ERROR("Failed to read %s", kCarrierPath);
        efs_close(fd);
        sys_free(text);
    }
    if (populate_apn_info_lwm2m_cfg(ctx) != 0) return -1;
    for (const carrier_apn_cfg_t *r = ctx->carrier_apn_cfg_list; r != nullptr; r = r->next)
        if (lwm2m_factory_apn_record(ctx, r->short_server_id) == nullptr) {
            lwm2m_carrier_apn_free(&ctx->carrier_apn_cfg_list);
            lwm2m_carrier_apn_free(&ctx->factory_apn_cfg_list);
            return -1;
        }
    return 0;
}

}  // extern "C"
