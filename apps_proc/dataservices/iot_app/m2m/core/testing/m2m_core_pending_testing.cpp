// What tests see of the engine's neighbours: the client events told to the
// applications, and objects owned by a test application.
#include "m2m_core_pending_testing.h"

#include "lwm2m_pktq.h"
#include "../src/lwm2m_app_internal.h"

extern "C" void (*lwm2m_client_event_hook)(uint8_t event);

namespace m2m_core_pending_test {

namespace {
std::vector<uint8_t> g_events;
std::vector<AppObject> g_objects;
lwm2m_app::App *g_owner = nullptr;

void record_event(uint8_t event) { g_events.push_back(event); }

struct HookUp {
    HookUp() { lwm2m_client_event_hook = record_event; }
} g_hook_up;

void drop_owner() {
    auto &apps = lwm2m_app::state().apps;
    for (auto it = apps.begin(); it != apps.end(); ++it)
        if (*it == g_owner) {
            apps.erase(it);
            delete g_owner;
            break;
        }
    g_owner = nullptr;
}
}  // namespace

std::vector<uint8_t> &client_events() { return g_events; }
std::vector<AppObject> &app_objects() { return g_objects; }

void set_app_objects(const std::vector<AppObject> &objects) {
    g_objects = objects;
    drop_owner();
    if (objects.empty()) return;
    lwm2m_app::interface_open();
    g_owner = new lwm2m_app::App{};
    g_owner->id = 0xFFFF;
    g_owner->handle = 0x7E57;
    for (const auto &o : objects)
        for (uint16_t i : o.instances) lwm2m_app::add_owned(*g_owner, o.object_id, i);
    for (const auto &o : objects)   // an object without instances is owned too
        if (o.instances.empty()) g_owner->object_list.push_back({o.object_id, {}});
    lwm2m_app::state().apps.push_back(g_owner);
}

int load_app_objects(std::vector<AppObject> &objects) {
    std::vector<lwm2m_app::OwnedObject> list;
    const int rc = lwm2m_app::lwm2m_app_objects_load(list);
    objects.clear();
    for (const auto &o : list) objects.push_back({o.object_id, o.instances});
    return rc;
}

void open_app_interface() { lwm2m_app::interface_open(); }

void reset_engine() {
    g_events.clear();
    set_app_objects({});
    g_objects.clear();
    auto &st = lwm2m_app::state();
    for (lwm2m_app::App *a : st.apps) delete a;
    st.apps.clear();
    st.initialised = false;
    st.next_id = 100;
    st.no_bs_server = false;
    st.awake = false;
    st.rebootstrap_stored = false;
    lwm2m_clear_extobj_write_attr();
    // The last request's copy was on the heap of the chip a previous test made.
    lwm2m_last_dm_request = nullptr;
}

}  // namespace m2m_core_pending_test
