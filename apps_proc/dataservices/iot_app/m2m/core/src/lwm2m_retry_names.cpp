// Registration retries with growing waits, and the end-point names built
// from the modem's identities.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iotapp_zvmi.h"
#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "lwm2m_psm.h"

namespace {

// An elapsed retry wakes the client thread, whose step drives the retry.
void retry_elapsed(timer_cb_data_type) { lwm2m_client_signal(LWM2M_CLIENT_SIG_WAKEUP); }

// A handle of zero or below means no timer has been defined for this server yet, so the definition
// happens once and later retries only set the same timer again with a new wait. The timer does not
// repeat by itself; each further wait needs another call.
void arm_retry(lwm2m_server_t *s) {
    if (s->timer.handle <= 0)
        timer_def(&s->timer, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(retry_elapsed),
                  reinterpret_cast<timer_cb_data_type>(s));
    timer_set(&s->timer, s->retryTimeout, 0, T_SEC);
}

// The MSISDN as the names use it: the last 10 characters with
// USE_10_DIGIT_MSISDN, else at most the first 15.
char *kept_msisdn(const char *msisdn) {
    if (msisdn == nullptr || msisdn[0] == '\0') return nullptr;
    const size_t n = std::strlen(msisdn);
    const char *from = msisdn;
    size_t keep = n;
    // With the flag set, "123456789012" (12 characters) starts at offset 2 and gives "3456789012",
    // while a number of 10 or fewer is kept whole. Without it, a 17-character number loses its
    // last two characters.
    if (lwm2m_client_app()->cfg_info.use_10_digit_msisdn) {
        if (n > 10) from = msisdn + (n - 10);
        keep = n > 10 ? 10 : n;
    } else if (keep > 15) {
        keep = 15;
    }
    // The extra zeroed byte ends the string, since the copy below brings no terminator. The caller
    // owns the result and releases it with lwm2m_free.
    auto *out = static_cast<char *>(lwm2m_calloc(1, keep + 1));
    if (out != nullptr) std::memcpy(out, from, keep);
    return out;
}

}  // namespace

extern "C" {

// Each call either arms one longer wait or ends the cycle. With a first wait of 60, an exponent of
// 2 and a limit of 200, successive calls wait 60, 120 and 240 seconds; the next call finds 240 not
// below 200 and marks the registration failed.
void trigger_retry(lwm2m_server_t *server) {
    if (server == nullptr) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return;
    }
    const lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
    const uint32_t now = lwm2m_gettime();
    server->registration = now;
    // The limit is compared with the previous wait, so the last wait may
    // pass it.
    if (server->retryTimeout < cfg.reg_retry_maxtimeout) {
        server->status = STATE_REG_RETRYING;
        server->retryStart = now;
        server->retryTimeout =
            server->retryTimeout == 0 ? cfg.reg_retry_timeout : server->retryTimeout * cfg.reg_retry_exponent;
        arm_retry(server);
        LWM2M_LOG_INFO("Registration retry for server %d in %u sec", server->shortID, unsigned(server->retryTimeout));
    } else {
        LWM2M_LOG_INFO("Maximum registration retries reached for server %d", server->shortID);
        server->status = STATE_REG_FAILED;
        // Zero is also the mark of a fresh cycle: the next call that finds it starts again from
        // reg_retry_timeout instead of multiplying.
        server->retryTimeout = 0;
        server->retryStart = 0;
        server->nextCycle = now + cfg.wait_time_to_trigger_next_reg_cycle;
    }
    // Both reports come after the branches so that they run with the new status and wait already
    // in the record.
    if (cfg.per_regstatus_feat) lwm2m_carrier_update_regstatus(server);
    if (cfg.enable_psm) {
        const int rc = lwm2m_psm_operation(lwm2m_client_app()->context, server->shortID, nullptr, 0, 0, 1, 2);
        LWM2M_LOG_INFO("PSM result  %d", rc);
    }
}

// Returns a new string that the caller releases with lwm2m_free, or null when an identity the
// chosen kind needs is absent. The MSISDN is taken from the context, so it has to be stored there
// before this is called.
char *prv_get_end_point_name(lwm2m_context_t *context, uint8_t kind) {
    if (context == nullptr) return nullptr;
    char *imei = get_device_serial_number();
    if (imei == nullptr) {
        LWM2M_LOG_ERROR("Fetching IMEI failed, hence quit the application");
        return nullptr;
    }
    char *imsi = nullptr;
    if (kind == LWM2M_EP_NAME_IMEI_MSISDN && context->msisdn == nullptr) {
        LWM2M_LOG_ERROR("Fetching MSISDN failed, hence quit the application");
        std::free(imei);
        return nullptr;
    }
    if (kind == LWM2M_EP_NAME_IMEI_IMSI || kind == LWM2M_EP_NAME_IMEI_IMSI_PLAIN) {
        imsi = get_imsi_frm_physical_slot();
        if (imsi == nullptr) {
            LWM2M_LOG_ERROR("Fetching IMSI failed, hence quit the application");
            std::free(imei);
            return nullptr;
        }
    }
    auto *name = static_cast<char *>(lwm2m_calloc(1, LWM2M_EP_NAME_MAX));
    if (name != nullptr) {
        // Longer names are cut to the buffer.
        switch (kind) {
        case LWM2M_EP_NAME_IMEI_MSISDN:
            std::snprintf(name, LWM2M_EP_NAME_MAX, "urn:imei-msisdn:%s-%s", imei, context->msisdn);
            break;
        case LWM2M_EP_NAME_IMEI_IMSI:
            std::snprintf(name, LWM2M_EP_NAME_MAX, "urn:imei-imsi:%s-%s", imei, imsi);
            break;
        case LWM2M_EP_NAME_IMEI_IMSI_PLAIN:
            std::snprintf(name, LWM2M_EP_NAME_MAX, "%s;%s", imei, imsi);
            break;
        // Any kind not listed above falls back to the IMEI alone, so an unexpected configuration
        // value still yields a name.
        default:
            std::snprintf(name, LWM2M_EP_NAME_MAX, "urn:imei:%s", imei);
            break;
        }
    }
    // The identities come from the C heap, unlike the name. The IMSI is still null for kinds that
    // do not use it, which free accepts.
    std::free(imei);
    std::free(imsi);
    return name;
}

int lwm2m_populate_endpoint_names(lwm2m_context_t *context) {
    lwm2m_client_app_t *app = lwm2m_client_app();
    if (context == nullptr) return LWM2M_RESULT_BAD_REQUEST;
    if (app->endpoint_names_ready) return LWM2M_RESULT_OK;
    app->endpoint_names_ready = 1;
    char *sim = get_msisdn_frm_uim();
    lwm2m_free(context->msisdn);
    // The MSISDN must be in place before either name is built, because prv_get_end_point_name
    // reads it from the context. kept_msisdn makes its own copy, so the string from the SIM can be
    // freed right after.
    context->msisdn = kept_msisdn(sim);
    std::free(sim);
    LWM2M_LOG_INFO("MSISDN: %s", context->msisdn != nullptr ? context->msisdn : "(none)");
    lwm2m_free(context->endpoint_name);
    context->endpoint_name = prv_get_end_point_name(context, app->cfg_info.reg_ep_name);
    if (context->endpoint_name == nullptr) {
        LWM2M_LOG_ERROR("LWM2M_LOG: Populating %s EP name failed", "Reg");
        return LWM2M_RESULT_UNAVAILABLE;
    }
    lwm2m_free(context->bootstrap_endpoint_name);
    context->bootstrap_endpoint_name = prv_get_end_point_name(context, app->cfg_info.bootstrap_ep_name);
    if (context->bootstrap_endpoint_name == nullptr) {
        LWM2M_LOG_ERROR("LWM2M_LOG: Populating %s EP name failed", "Bootstrap");
        return LWM2M_RESULT_UNAVAILABLE;
    }
    LWM2M_LOG_INFO("LWM2M_LOG: endpointName: %s, bootstrap_name: %s", context->endpoint_name,
                   context->bootstrap_endpoint_name);
    return LWM2M_RESULT_OK;
}

}  // extern "C"
