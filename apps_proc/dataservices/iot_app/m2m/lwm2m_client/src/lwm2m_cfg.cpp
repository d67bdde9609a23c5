// The client's settings file "/datatx/lwm2m_cfg": three key tables drive
// defaults and reading; a broken file never stops the client, every key
// has a default.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "efs.h"
#include "lwm2m_client_app.h"
#include "lwm2m_log.h"
#include "memheap.h"

namespace {

// Turns a settings text of the form "{KEY=VALUE;KEY=VALUE;}" into the client's configuration
// structure. The tables give each key its byte offset, default and limits, and both the default
// loader and the setter walk them, so a new key normally needs only a table row.
// lwm2m_cfg_apply_text fixes the order: release the old retry list, load defaults, read the body,
// then derive the computed fields. Those computed fields are stale until derive has run, and the
// retry list it allocates belongs to the configuration until lwm2m_cfg_release.
constexpr const char *kCfgPath = "/datatx/lwm2m_cfg";
// Longer keys and values do not fit the reader's buffers: such an entry is
// malformed.
constexpr size_t kMaxField = 63;

// The max is written by hand in each row and must not exceed the size of the field at offset,
// because copy_text trusts it.
struct StringKey {
    const char *name;
    size_t offset;
    size_t max;   // including the terminator
    const char *def;
};
// The field at offset must be one byte wide, since defaults and values are stored through a
// uint8_t pointer.
struct BoolKey {
    const char *name;
    size_t offset;
    uint8_t def;
};
// Both limits are inclusive. A value outside them is replaced by def, not moved to the nearest
// limit.
struct IntKey {
    const char *name;
    size_t offset;
    uint8_t width;
    uint32_t def, min, max;
};

#define CFG_AT(f) offsetof(lwm2m_client_cfg_t, f)
// Takes the width from the field itself, so an integer row stays right when the type of its field
// changes.
#define CFG_W(f) uint8_t(sizeof(lwm2m_client_cfg_t::f))
constexpr uint32_t kNoMax = 0xFFFFFFFFu;

// Values read from the file are held to 63 characters by read_body, even where max is larger; a
// direct call of process_cfg_utility_set_value can use the full max - 1.
constexpr StringKey kStrings[] = {
    {"APN", CFG_AT(apn), 150, ""},
    {"IP_FAMILY", CFG_AT(ip_family_text), 16, "v4"},
    {"VERSION", CFG_AT(version), 16, "1.0"},
    {"BINDINGS", CFG_AT(bindings), 16, "ip_nonip"},
    {"SKIP_DATACALL_RETRY_CE_REASON", CFG_AT(skip_datacall_retry_ce_reason), 64, "none"},
    {"APN_PROFILE_USER_NAME", CFG_AT(apn_profile_user_name), 128, "admin"},
    {"APN_PROFILE_SECRET", CFG_AT(apn_profile_secret), 128, "pdnguest"},
};

// Values are read as decimal numbers and stored as 0 or 1: "2" becomes 1, while a word such as
// "true" converts to 0 and switches the feature off.
constexpr BoolKey kBools[] = {
    {"REG_UPDATE_ON_RECONNECT", CFG_AT(reg_update_on_reconnect), 0},
    {"ROAMING_FEAT", CFG_AT(roaming_feat), 1},
    {"PER_REGSTATUS_FEAT", CFG_AT(per_regstatus_feat), 1},
    {"PER_BOOTSTRAP_FEAT", CFG_AT(per_bootstrap_feat), 1},
    {"ENABLE_LOCATION", CFG_AT(enable_location), 1},
    {"ENABLE_LOCATION_AFTER_LTE", CFG_AT(enable_location_after_lte), 0},
    {"ENABLE_DTLS_CLOSE_NOTIFY", CFG_AT(enable_dtls_close_notify), 0},
    {"ENABLE_DTLS_EPOCH_0", CFG_AT(enable_dtls_epoch_0), 0},
    {"ENABLE_PSM", CFG_AT(enable_psm), 1},
    {"AWAKE_AFTER_PMIN", CFG_AT(awake_after_pmin), 0},
    {"USE_10_DIGIT_MSISDN", CFG_AT(use_10_digit_msisdn), 0},
};

#define INT_KEY(name, field, def, min, max) {name, CFG_AT(field), CFG_W(field), def, min, max}
constexpr IntKey kInts[] = {
    INT_KEY("STARTUP_MODE", startup_mode, 0, 0, 1),
    INT_KEY("CARRIER_TYPE", carrier_type, 0, 0, 1),
    INT_KEY("REG_EP_NAME", reg_ep_name, 4, 4, 10),
    INT_KEY("BOOTSTRAP_EP_NAME", bootstrap_ep_name, 7, 4, 10),
    INT_KEY("RETRY_TIMEOUT", retry_timeout, 30, 0, kNoMax),
    INT_KEY("RETRY_EXPONENT_VAL", retry_exponent_val, 2, 0, kNoMax),
    INT_KEY("MAX_RETRY_TIMEOUT", max_retry_timeout, 640, 0, kNoMax),
    INT_KEY("MAX_NO_RETRIES", max_no_retries, 5, 0, kNoMax),
    INT_KEY("REG_RETRY_TIMEOUT", reg_retry_timeout, 0, 0, kNoMax),
    INT_KEY("REG_RETRY_EXPONENT", reg_retry_exponent, 0, 0, kNoMax),
    INT_KEY("REG_RETRY_MAXTIMEOUT", reg_retry_maxtimeout, 0, 0, kNoMax),
    INT_KEY("ACK_TIMEOUT", ack_timeout, 60, 0, kNoMax),
    INT_KEY("BOOT_UP_SLEEP_TIME", boot_up_sleep_time, 5, 1, kNoMax),
    INT_KEY("MAX_BOOTSTRAP_WAIT_TIME", max_bootstrap_wait_time, 0, 0, kNoMax),
    INT_KEY("WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE", wait_time_to_trigger_next_reg_cycle, 86400, 1, kNoMax),
    INT_KEY("REG_RETRY_WAIT_ON_ERROR", reg_retry_wait_on_error, 0, 0, kNoMax),
    INT_KEY("STARTUP_WAIT_TIME_FOR_BYAPP", startup_wait_time_for_byapp, 0, 0, 60),
    INT_KEY("ROOTCA_SUPPORT_MODE", rootca_support_mode, 0, 0, 3),
    INT_KEY("SESSION_TIMEOUT", session_timeout, 60, 60, kNoMax),
    INT_KEY("GPS_MIN_INTERVAL", gps_min_interval, 3000, 0, kNoMax),
    INT_KEY("GPS_MIN_DISTANCE", gps_min_distance, 1, 0, kNoMax),
    INT_KEY("LIFETIME_DELTA", lifetime_delta, 5, 5, 100),
    INT_KEY("PMIN_DELTA", pmin_delta, 100, 0, 100),
    INT_KEY("PMAX_DELTA", pmax_delta, 10, 0, 100),
    INT_KEY("TRANSPORT_GUARD", transport_guard, 30, 0, kNoMax),
    INT_KEY("DEFAULT_PSM_DELTA", default_psm_delta, 60, 0, kNoMax),
    INT_KEY("MAX_NO_OF_FACTORY_RESET_PER_HOUR_BY_SMS", max_factory_resets_per_hour_by_sms, 1, 0, kNoMax),
    INT_KEY("MAX_NO_OF_REG_UPDATE_PER_HOUR_BY_SMS", max_reg_updates_per_hour_by_sms, 1, 0, kNoMax),
    INT_KEY("REBOOTSTRAP_REG_FAILS_MAX_NO_ATTEMPTS", rebootstrap_reg_fails_max_attempts, 0, 0, kNoMax),
    INT_KEY("BATTERY_LEVEL_THRESHOLD", battery_level_threshold, 20, 0, 100),
    INT_KEY("NOTIFICATIONS_STORE", notifications_store, 5, 0, 255),
    INT_KEY("CONNECTION_COUNT", connection_count, 5, 0, 255),
};

uint8_t *at(lwm2m_client_cfg_t *cfg, size_t offset) { return reinterpret_cast<uint8_t *>(cfg) + offset; }

// Widths 1 and 2 drop the higher bits and any other width writes four bytes, so table fields have
// to be 1, 2 or 4 bytes wide. The copies go through memcpy to avoid typed access at a computed
// address.
void store_int(lwm2m_client_cfg_t *cfg, const IntKey &k, uint32_t v) {
    uint8_t *p = at(cfg, k.offset);
    if (k.width == 1) *p = uint8_t(v);
    else if (k.width == 2) {
        const uint16_t w = uint16_t(v);
        std::memcpy(p, &w, 2);
    } else std::memcpy(p, &v, 4);
}

void copy_text(char *dst, size_t max, const char *src) {
    // Longer text is cut, not refused: with max 16, 15 characters and the terminator are stored. A
    // max of 0 would wrap in max - 1, so it has to be at least 1.
    const size_t n = std::min(std::strlen(src), max - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// The retry waits: t, t*e, ... up to m, n of them.
int build_retry_list(lwm2m_client_cfg_t *cfg) {
    uint32_t t = cfg->retry_timeout;
    const uint32_t e = cfg->retry_exponent_val, m = cfg->max_retry_timeout, n = cfg->max_no_retries;
    if (t == 0 || e == 0 || m == 0 || n == 0) {
        LWM2M_LOG_ERROR("Generating retry counter list from the config items failed");
        return -1;
    }
    auto *list = static_cast<uint32_t *>(sys_malloc(size_t(n) * sizeof(uint32_t)));
    if (list == nullptr) {
        LWM2M_LOG_ERROR("Generating retry counter list from the config items failed");
        return -1;
    }
    for (uint32_t i = 0; i < n; i++) {
        if (t > m) t = m;
        list[i] = t;
        // Once t has reached the cap it is no longer multiplied, and the remaining entries repeat
        // the cap.
        if (t < m) t *= e;
    }
    cfg->retry_list = list;
    cfg->retry_count = n;
    return 0;
}

// The key table admits 4 to 10, but only these four kinds survive derive: 5, 6 and 10 fall back to
// 4 for registration and 7 for bootstrap.
bool ep_kind_kept(uint8_t kind) { return kind == 4 || kind == 7 || kind == 8 || kind == 9; }

// Returns -1 when the retry list cannot be built or the skip reason is unknown. In the second case
// the list already exists and stays with the configuration for lwm2m_cfg_release, while the
// binding flags have not been computed.
int derive(lwm2m_client_cfg_t *cfg) {
    if (build_retry_list(cfg) != 0) return -1;
    if (!ep_kind_kept(cfg->reg_ep_name)) cfg->reg_ep_name = 4;
    if (!ep_kind_kept(cfg->bootstrap_ep_name)) cfg->bootstrap_ep_name = 7;
    const float v = std::strtof(cfg->version, nullptr);
    // The exact comparison works because strtof("1.1") and the literal 1.1f give the same float.
    // Other text, unreadable text included, selects 1.0.
    cfg->version_value = v == 1.1f ? 1.1f : 1.0f;
    LWM2M_LOG_INFO("LWM2M VERSION = %f", double(cfg->version_value));
    const char *fam = cfg->ip_family_text;
    cfg->ip_family = !strcasecmp(fam, "v6") ? 3 : !strcasecmp(fam, "v4v6") ? 4 : 2;
    LWM2M_LOG_INFO("IP FAMILY = %d", cfg->ip_family);
    // The key table lets 0 through for both counts, so it is replaced here.
    if (cfg->notifications_store == 0) cfg->notifications_store = 5;
    if (cfg->connection_count == 0) cfg->connection_count = 5;
    const char *skip = cfg->skip_datacall_retry_ce_reason;
    // Unlike version, family and bindings, an unknown word here has no fallback: the -1 goes up
    // through process_lwm2m_cfg.
    if (!strcasecmp(skip, "v4_or_v6_call_disallowed")) cfg->skip_retry = 1;
    else if (!strcasecmp(skip, "none")) cfg->skip_retry = 0;
    else {
        LWM2M_LOG_ERROR("Call end reason [%s] to skip data call - Not supported", skip);
        return -1;
    }
    const char *b = cfg->bindings;
    // "ip_nonip" sets both flags, "ip" and "nonip" one each. Unknown text sets neither, which the
    // test below turns into both.
    cfg->ip_binding = !strcasecmp(b, "ip") || !strcasecmp(b, "ip_nonip");
    cfg->nonip_binding = !strcasecmp(b, "nonip") || !strcasecmp(b, "ip_nonip");
    if (!cfg->ip_binding && !cfg->nonip_binding) {
        cfg->ip_binding = cfg->nonip_binding = 1;
        LWM2M_LOG_INFO("Default BINDINGS to IP + NON_IP (BINDINGS not configured)");
    }
    return 0;
}

// The entries of the body; false when one is malformed.
bool read_body(lwm2m_client_cfg_t *cfg, std::string_view body) {
    size_t i = 0;
    while (i < body.size()) {
        const char c = body[i];
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            i++;
            continue;
        }
        const size_t semi = body.find(';', i), eq = body.find('=', i);
        // The semi < eq test catches an entry without "=", as in "APN;VERSION=1.1;", where the "="
        // found belongs to the next entry. The first "=" splits, so a value may contain more of
        // them.
        if (semi == std::string_view::npos || eq == std::string_view::npos || semi < eq) {
            LWM2M_LOG_ERROR("Can't find \";\" or \"=\" after charater[%c](%d) ", c, int(i));
            return false;
        }
        const std::string key(body.substr(i, eq - i)), value(body.substr(eq + 1, semi - eq - 1));
        if (key.size() > kMaxField || value.size() > kMaxField) {
            LWM2M_LOG_ERROR("Entry at character %d is too long", int(i));
            return false;
        }
        process_cfg_utility_set_value(cfg, key.c_str(), value.c_str());
        i = semi + 1;
    }
    return true;
}

}  // namespace

extern "C" {

// Writes the table fields only. The retry list and the computed fields, such as ip_family and
// skip_retry, are left alone, so the retry list must be dealt with separately.
void process_cfg_utility_load_default(lwm2m_client_cfg_t *cfg) {
    if (cfg == nullptr) return;
    for (const auto &k : kStrings) copy_text(reinterpret_cast<char *>(at(cfg, k.offset)), k.max, k.def);
    for (const auto &k : kBools) *at(cfg, k.offset) = k.def;
    for (const auto &k : kInts) store_int(cfg, k, k.def);
}

// Searches the three tables in turn and stops at the first exact, case-sensitive match; an unknown
// key is silently ignored. Only the raw field changes, so fields computed from it stay old until
// derive runs again.
void process_cfg_utility_set_value(lwm2m_client_cfg_t *cfg, const char *key, const char *value) {
    if (cfg == nullptr || key == nullptr || value == nullptr) return;
    for (const auto &k : kStrings)
        if (!std::strcmp(key, k.name)) {
            copy_text(reinterpret_cast<char *>(at(cfg, k.offset)), k.max, value);
            // A secret is never logged.
            const bool secret = k.offset == CFG_AT(apn_profile_secret);
            LWM2M_LOG_INFO("in config file: %s=%s", key, secret ? "(set)" : value);
            return;
        }
    for (const auto &k : kBools)
        if (!std::strcmp(key, k.name)) {
            *at(cfg, k.offset) = std::strtol(value, nullptr, 10) != 0;
            LWM2M_LOG_INFO("in config file: %s=%d", key, *at(cfg, k.offset));
            return;
        }
    for (const auto &k : kInts)
        if (!std::strcmp(key, k.name)) {
            uint64_t v = k.def;
            // A negative number takes the default at once. Text that is no number converts to 0
            // and then meets the limits: for SESSION_TIMEOUT 0 is below 60 and becomes the default
            // 60, but for RETRY_TIMEOUT 0 is allowed, is stored, and makes build_retry_list fail
            // later.
            if (value[0] != '-') {
                v = std::strtoull(value, nullptr, 10);
                // Compared as the unsigned 32-bit value it converts to.
                v = uint32_t(v);
                if (v < k.min || v > k.max) v = k.def;
            }
            store_int(cfg, k, uint32_t(v));
            LWM2M_LOG_INFO("in config file: %s=%d", key, int(v));
            return;
        }
}

// A null text means defaults only. A malformed text also ends in defaults and is no error by
// itself; the result is that of derive.
int lwm2m_cfg_apply_text(lwm2m_client_cfg_t *cfg, const char *text, size_t length) {
    if (cfg == nullptr) return -1;
    lwm2m_cfg_release(cfg);
    process_cfg_utility_load_default(cfg);
    if (text != nullptr) {
        // The text ends at its first NUL, as the file's buffer does.
        const std::string_view all(text, strnlen(text, length));
        const size_t open = all.find('{'), close = all.find('}');
        // The first "{" and the first "}" bound the body. An empty "{}" is refused as well, but
        // nothing has been stored yet, so the defaults already loaded stand.
        if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) {
            LWM2M_LOG_ERROR("parsing of lwm2m cfg file failed load proper cfg file ");
        } else if (!read_body(cfg, all.substr(open + 1, close - open - 1))) {
            LWM2M_LOG_ERROR("Parsing of LwM2M cfg file failed, reload default value!");
            // read_body may have stored some entries before it met the malformed one; reloading
            // keeps a broken file from being half applied.
            process_cfg_utility_load_default(cfg);
        }
    }
    return derive(cfg);
}

// Call this before clearing the structure, or the only owning pointer is lost. Clearing the
// pointer and count makes a second call do nothing.
void lwm2m_cfg_release(lwm2m_client_cfg_t *cfg) {
    if (cfg == nullptr || cfg->retry_list == nullptr) return;
    sys_free(cfg->retry_list);
    cfg->retry_list = nullptr;
    cfg->retry_count = 0;
}

int process_lwm2m_cfg(void) {
    lwm2m_client_cfg_t *cfg = &lwm2m_client_app()->cfg_info;
    size_t length = 0;
    int fd = -1;
    char *text = process_cfg_utility_open_file(kCfgPath, &length, &fd);
    if (text == nullptr) LWM2M_LOG_INFO(" can't read config file :%s", kCfgPath);
    const int r = lwm2m_cfg_apply_text(cfg, text, length);
    // The descriptor is tested apart from the text, so a file that was opened but gave no text is
    // closed too.
    if (fd >= 0) efs_close(fd);
    if (text != nullptr) sys_free(text);
    return r;
}

uint8_t get_battery_level_threshold(void) {
    const uint8_t v = lwm2m_client_app()->cfg_info.battery_level_threshold;
    LWM2M_LOG_INFO("cfg_info.battery_level_threshold: %d", v);
    return v;
}

}  // extern "C"
