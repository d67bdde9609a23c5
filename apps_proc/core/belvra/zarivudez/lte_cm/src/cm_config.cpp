// The connection manager's configuration: the band lists of "rfid" and the
// PDN context of "pdn_context.conf".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "blv_print.h"
#include "cm_internal.h"
#include "cm_log.h"
#include "cms.h"
#include "lte_cm_testing.h"

namespace cm {

namespace {

bool band_letter(char c) { return strchr("GWTCBMn", c) != nullptr && c != '\0'; }
bool token_char(char c) { return (c >= '0' && c <= '9') || c == 'P'; }

void append_band(char type, const char *token, uint32_t &count, uint32_t *bands) {
    if (count >= ZVZ7K_BANDS_MAX) {
        CM_LOG("rfid: more than %d bands of type %c, band %s refused\n\r", ZVZ7K_BANDS_MAX, type, token);
        return;
    }
    bands[count++] = uint32_t(strtoul(token, nullptr, 10));
}

// One text of the file into field (size bytes): true when it fits.
bool read_text(const char *key, char *field, size_t size) {
    char value[CMS_VALUE_MAX] = {};
    field[0] = '\0';
    if (cms_get_str(kPdnConf, key, value) != 0) return true;
    const size_t n = strnlen(value, sizeof value);
    if (n >= size) {
        CM_LOG("%s: %u characters, longer than %u: refused\n\r", key, unsigned(n), unsigned(size - 1));
        return false;
    }
    memcpy(field, value, n + 1);
    return true;
}

int read_int(const char *key, int fallback) {
    int v = fallback;
    if (cms_get_int(kPdnConf, key, &v) != 0) return fallback;
    return v;
}

// A setting of 0..max: a value outside is refused and the default used. The
// refusal is printed once per value, not at every reset that reads it.
struct RangedSetting {
    const char *key;
    int max, fallback;
    const char *meaning;
    bool refused_once;
    int last_refused;
};
RangedSetting g_pdp_type{"pdpType", 2, 0, "0 IPv4, 1 IPv6, 2 IPv4v6", false, 0};
RangedSetting g_auth_type{"authType", 2, 0, "0, 1 or 2", false, 0};

uint8_t read_ranged(RangedSetting &s, bool *ok) {
    const int v = read_int(s.key, s.fallback);
    if (v >= 0 && v <= s.max) return uint8_t(v);
    *ok = false;
    if (!s.refused_once || s.last_refused != v)
        blv_printf("pdn_context.conf: %s=%d refused (%s): %d used\n\r", s.key, v, s.meaning, s.fallback);
    s.refused_once = true;
    s.last_refused = v;
    return uint8_t(s.fallback);
}

}  // namespace

void parse_rfid(const char *text, zvz7k_band_selection *out) {
    *out = {};
    if (text == nullptr) return;
    for (const char *p = text; *p != '\0';) {
        const char type = *p++;
        if (!band_letter(type)) continue;
        const char *start = p;
        while (token_char(*p)) ++p;
        const size_t len = size_t(p - start);
        if (len > kBandTokenMax) {
            CM_LOG("rfid: band token of %u characters after %c refused\n\r", unsigned(len), type);
            continue;
        }
        char token[kBandTokenMax + 1];
        memcpy(token, start, len);
        token[len] = '\0';
        CM_LOG("Type: %c, band_str: %s\n\r", type, token);
        if (len == 0) continue;
        if (type == 'M')
            append_band(type, token, out->m1_count, out->m1_bands);
        else if (type == 'n')
            append_band(type, token, out->nb1_count, out->nb1_bands);
    }
}

int read_pdn_context(cm_pdn_context *ctx) {
    // Texts go through a buffer of the file's line room; each is kept only
    // when it fits its field.
    bool ok = read_text("attach_Apn", ctx->attach_apn, sizeof ctx->attach_apn);
    ok = read_text("apn", ctx->apn, sizeof ctx->apn) && ok;
    ctx->pdp_type = read_ranged(g_pdp_type, &ok);
    ctx->auth_type = read_ranged(g_auth_type, &ok);
    // User name and password come through a 128-byte buffer.
    char text[128];
    if (read_text("auth_name", text, sizeof text))
        copy_text(ctx->user, sizeof ctx->user, text);
    else
        ok = false, ctx->user[0] = '\0';
    if (read_text("auth_password", text, sizeof text))
        copy_text(ctx->password, sizeof ctx->password, text);
    else
        ok = false, ctx->password[0] = '\0';
    memset(text, 0, sizeof text);
    return ok ? 0 : -1;
}

EdrxConfig read_edrx_config() {
    EdrxConfig c{4, 0, 1, 4};
    cms_get_int(kLteCmConf, "ue_drx", &c.drx);
    cms_get_int(kLteCmConf, "ue_edrx_enable", &c.enable);
    cms_get_int(kLteCmConf, "ue_edrx_cycle_length", &c.cycle_length);
    cms_get_int(kLteCmConf, "ue_edrx_ptw", &c.ptw);
    return c;
}

}  // namespace cm

extern "C" {

void lte_cm_testing_parse_rfid(const char *text, zvz7k_band_selection *out) { cm::parse_rfid(text, out); }

int lte_cm_testing_read_pdn_context(char *attach_apn, char *apn, char *user, char *password) {
    cm::cm_pdn_context c{};
    const int rc = cm::read_pdn_context(&c);
    memcpy(attach_apn, c.attach_apn, sizeof c.attach_apn);
    memcpy(apn, c.apn, sizeof c.apn);
    memcpy(user, c.user, sizeof c.user);
    memcpy(password, c.password, sizeof c.password);
    return rc;
}

}  // extern "C"
