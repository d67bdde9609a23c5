// The extensible-object demo's test fixture.
#include "ext_object_testing.h"

#include <stdio.h>

#include "lwm2m/ext_object_server.h"
#include "lwm2m_client_app.h"

using namespace ext_object;

namespace ext_object_testing {

namespace {

// Shared answer of the recorder's calls. It stays in force until set_result or reset changes it.
// rec_get and rec_get_v2 turn a 0 into -1, and rec_config answers -2 for a null config whatever is
// set here.
int32_t g_result = 0;
uint32_t g_next_handle = 0;
uint32_t g_creates = 0;
std::vector<std::string> g_config;

// Turns one resource value into the text that rec_config stores. A multiple resource lists its
// children as integers whatever type they carry, so children 0 and 1 holding 5 and 7 give
// "m:0=5,1=7". Types without a case become "?".
std::string value_text(const lwm2m_data_t &d) {
    char buf[64];
    switch (d.type) {
    case LWM2M_TYPE_STRING:
        // Pointer and length are used together because the buffer need not end in a zero byte.
        return "s:" + std::string(reinterpret_cast<const char *>(d.value.buffer.data), d.value.buffer.length);
    case LWM2M_TYPE_INTEGER: snprintf(buf, sizeof buf, "i:%lld", static_cast<long long>(d.value.integer)); return buf;
    case LWM2M_TYPE_BOOLEAN: snprintf(buf, sizeof buf, "b:%d", int(d.value.boolean)); return buf;
    case LWM2M_TYPE_MULTIPLE_RESOURCE: {
        std::string s = "m:";
        for (uint32_t i = 0; i < d.value.children.count; ++i) {
            snprintf(buf, sizeof buf, "%s%d=%lld", i ? "," : "", int(d.value.children.array[i].id),
                     static_cast<long long>(d.value.children.array[i].value.integer));
            s += buf;
        }
        return s;
    }
    default: return "?";
    }
}

zvapi_Status_t rec_register(zvapi_Net_LWM2M_App_Handle_t *h, void *, zvapi_Net_LWM2M_App_CB_t) {
    // A refused registration leaves the caller's handle unwritten and uses up no number, so the
    // next accepted one still follows on from the last.
    if (g_result != 0) return g_result;
    *h = ++g_next_handle;
    return 0;
}
zvapi_Status_t rec_deregister(zvapi_Net_LWM2M_App_Handle_t) { return g_result; }
zvapi_Status_t rec_create(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Object_Info_t *) {
    ++g_creates;
    return g_result;
}
zvapi_Status_t rec_create_v2(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Object_Info_v2_t *) {
    ++g_creates;
    return g_result;
}
zvapi_Status_t rec_delete(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Obj_Info_t *) { return g_result; }
zvapi_Status_t rec_delete_v2(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Obj_Info_v2_t *) { return g_result; }
zvapi_Status_t rec_set(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Object_Info_t *) { return g_result; }
zvapi_Status_t rec_set_v2(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Object_Info_v2_t *) { return g_result; }
// No object is ever handed out here, so success would leave the caller reading an output pointer
// that was not filled in. A result of 0 is therefore reported as -1.
zvapi_Status_t rec_get(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Obj_Info_t *, zvapi_Net_LWM2M_Object_Info_t **) {
    return g_result != 0 ? g_result : -1;
}
zvapi_Status_t rec_get_v2(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Obj_Info_v2_t *,
                          zvapi_Net_LWM2M_Object_Info_v2_t **) {
    return g_result != 0 ? g_result : -1;
}
// Nothing to release, since the recorder's get calls hand out no objects.
void rec_free(zvapi_Net_LWM2M_Object_Info_t *) {}
void rec_free_v2(zvapi_Net_LWM2M_Object_Info_v2_t *) {}
zvapi_Status_t rec_set_lifetime(zvapi_Net_LWM2M_App_Handle_t, const char *, uint32_t) { return g_result; }
// The lifetime is written even when the answer is a failure, so a test can tell whether its caller
// looks at the status first.
zvapi_Status_t rec_get_lifetime(zvapi_Net_LWM2M_App_Handle_t, const char *, uint32_t *lifetime) {
    *lifetime = 86400;
    return g_result;
}
zvapi_Status_t rec_config(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Config_Data_t *config) {
    // A null config is still recorded, as "none", so the number of entries matches the number of
    // calls.
    if (config == nullptr) {
        g_config.push_back("none");
        return -2;
    }
    std::string s = "type=" + std::to_string(config->type);
    // Only type 3 has its data read as a client configuration request. Other types are kept as the
    // bare "type=N", because their data may have another layout.
    if (config->type == 3 && config->data != nullptr) {
        const auto *req = static_cast<const lwm2m_client_config_req_t *>(config->data);
        for (uint16_t k = 0; k < req->object_count; ++k) {
            const lwm2m_config_object_t &o = req->objects[k];
            for (uint16_t i = 0; i < o.instance_count; ++i) {
                for (uint16_t r = 0; r < o.instances[i].resource_count; ++r) {
                    const lwm2m_data_t &d = o.instances[i].resources[r];
                    // The first resource is set off by a space and later ones by "|". The test
                    // works because "type=3" contains no space until the first path has been
                    // added.
                    s += (s.find(' ') == std::string::npos ? " " : "|") + std::string("/") + std::to_string(o.object_id) +
                         "/" + std::to_string(o.instances[i].instance_id) + "/" + std::to_string(d.id) + ":" +
                         value_text(d);
                }
            }
        }
    }
    g_config.push_back(s);
    return g_result;
}

// The entries are matched to the table's members by position, so their order must follow the
// declaration of ext_lwm2m_calls. The table has static storage, so the pointer given to use_calls
// stays valid.
constexpr ext_lwm2m_calls kRecorder = {
    rec_register, rec_deregister, rec_create,       rec_create_v2,    rec_delete, rec_delete_v2, rec_set, rec_set_v2,
    rec_get,      rec_get_v2,     rec_free,         rec_free_v2,      rec_set_lifetime, rec_get_lifetime, rec_config,
};

}  // namespace

// Besides the models, the recorder's own state is cleared, so handles start at 1 again and the
// default answer is back to 0. Call it before use_recorder, since it also takes the recorder out.
void reset() {
    testing_reset_gen1();
    testing_reset_gen2();
    use_calls(nullptr);
    g_result = 0;
    g_next_handle = 0;
    g_creates = 0;
    g_config.clear();
}

void use_recorder() { use_calls(&kRecorder); }
void set_result(int32_t result) { g_result = result; }
// Returns the live list, not a copy: later config calls add to it and reset empties it.
const std::vector<std::string> &config_requests() { return g_config; }
// Counts the creates of both interface versions together, including those answered with a failure.
uint32_t create_calls() { return g_creates; }

namespace {
// Every generation number other than 1 selects the second generation.
TestView view(int gen) { return gen == 1 ? testing_view_gen1() : testing_view_gen2(); }
}  // namespace

std::vector<uint16_t> instances(int gen, uint32_t app) { return view(gen).instances(app); }
const lwm2m_data_t *resource(int gen, uint32_t app, uint16_t instance, uint16_t id) {
    return view(gen).resource(app, instance, id);
}
std::string res_insts(int gen, uint32_t app, uint16_t instance) { return view(gen).res_insts(app, instance); }
uint8_t write_multiple(int gen, uint32_t app, uint16_t instance, const lwm2m_data_t *value, uint16_t res_inst,
                       int mode) {
    return view(gen).write_multiple(app, instance, value, res_inst, mode);
}
// The returned row belongs to the group's own table, so the caller must not free it.
const zvcli_command_row *row(int gen, const char *name) {
    const zvcli_command_group *g = gen == 1 ? testing_group_gen1() : testing_group_gen2();
    for (uint32_t i = 0; i < g->row_count; ++i)
        if (strcmp(g->rows[i].name, name) == 0) return &g->rows[i];
    return nullptr;
}
bool consistent(int gen, uint32_t app) { return view(gen).consistent(app); }
int64_t client_config_mode() { return testing_client_config_mode(); }
std::string bootstrap_paths() { return testing_bootstrap_paths(); }
std::string census(int gen, uint32_t app) {
    return (gen == 1 ? testing_server_gen1() : testing_server_gen2()).census(app);
}
void with_lock(int gen, uint32_t app, void (*f)(void *), void *arg) { view(gen).with_lock(app, f, arg); }

// A negative remove means that nothing is removed, as 0 is a usable id. The list is built and
// freed here, and only the ids are returned.
std::vector<uint16_t> sorted_list(const std::vector<uint16_t> &add, int remove) {
    ext_int_res_inst *head = nullptr;
    for (uint16_t id : add) {
        // Zeroed memory gives each new entry a null next pointer before it is linked in. The head
        // must be taken from the result, since an entry with a small id can become the new first
        // one.
        auto *e = static_cast<ext_int_res_inst *>(calloc(1, sizeof(ext_int_res_inst)));
        e->id = id;
        head = ext_list_add(head, e);
    }
    if (remove >= 0) {
        // The unlinked entry comes back through this pointer and is freed separately from the rest
        // of the list. It starts as null so that the free is harmless when no entry is handed
        // back.
        ext_int_res_inst *gone = nullptr;
        head = ext_list_remove(head, uint16_t(remove), &gone);
        free(gone);
    }
    std::vector<uint16_t> ids;
    for (const ext_int_res_inst *e = head; e != nullptr; e = e->next) ids.push_back(e->id);
    ext_list_free(head);
    return ids;
}

}  // namespace ext_object_testing
