// PENDING: the LwM2M client application is not built yet; this keeps its
// global record with the default settings and records what the engine asks.
// Tests see the record through lwm2m_client_pending_testing.h; the client
// application's issue replaces this file.
#include <cstdio>
#include <cstdlib>

#include "lwm2m_client.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"

namespace {

lwm2m_client_app_t g_app{};
lwm2m_client_pending_test::Record g_record;

void set_defaults(lwm2m_client_app_t &app) {
    app = {};
    app.carrier_kind = 0xFF;
    lwm2m_client_cfg_t &c = app.cfg_info;
    c.reg_ep_name = 4;
    c.bootstrap_ep_name = 7;
    c.enable_psm = 1;
    c.enable_location = 1;
    c.per_regstatus_feat = 1;
    c.per_bootstrap_feat = 1;
    c.wait_time_to_trigger_next_reg_cycle = 86400;
    c.notifications_store = 5;
    std::snprintf(c.version, sizeof c.version, "1.0");
}

struct Defaults {
    Defaults() { set_defaults(g_app); }
} g_defaults;

// The access-control object among the context's objects, if any.
lwm2m_object_t *acl_object() {
    lwm2m_context_t *c = g_app.context;
    return c == nullptr ? nullptr
                        : reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, LWM2M_ACL_OBJECT_ID));
}

void free_acl_instance(lwm2m_acl_instance_t *inst) {
    lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(inst->entries));
    lwm2m_free(inst);
}

}  // namespace

namespace lwm2m_client_pending_test {

Record &record() { return g_record; }

void reset() {
    g_record = Record{};
    set_defaults(g_app);
}

}  // namespace lwm2m_client_pending_test

extern "C" {

lwm2m_client_app_t *lwm2m_client_app(void) { return &g_app; }

void lwm2m_client_signal(uint32_t bits) {
    g_record.signals |= bits;
    if (g_app.signals != nullptr) zvrt_signal_set(g_app.signals, bits);
}

void lwm2m_client_release_start(void) { g_record.releases++; }

float lwm2m_client_default_version(void) {
    const float v = std::strtof(g_app.cfg_info.version, nullptr);
    return v > 0 ? v : 1.0f;
}

void lwm2m_carrier_update_regstatus(lwm2m_server_t *server) {
    if (server != nullptr) g_record.regstatus_updates.push_back(server->shortID);
}

void lwm2m_purge_persistence(void) { g_record.purges++; }

int lwm2m_sms_event_report_enable(void) { return g_record.sms_report_result; }

void lwm2m_server_object_forget_context(void) { g_record.context_forgotten++; }

void lwm2m_profile_action(void *action) {
    if (g_record.on_profile_action) g_record.on_profile_action(action);
    lwm2m_free(action);
}

int lwm2m_remove_object_instance(uint16_t object_id, uint16_t instance_id) {
    g_record.removed_instances.emplace_back(object_id, instance_id);
    // An access-control instance leaves the object and the context's cache.
    lwm2m_object_t *acl = acl_object();
    if (object_id != LWM2M_ACL_OBJECT_ID || acl == nullptr) return 0;
    lwm2m_list_t *removed = nullptr;
    acl->instanceList = lwm2m_list_remove(acl->instanceList, instance_id, &removed);
    if (removed == nullptr) return -7;
    free_acl_instance(reinterpret_cast<lwm2m_acl_instance_t *>(removed));
    acl_refresh_context_cache(g_app.context, acl);
    return 0;
}

}  // extern "C"
