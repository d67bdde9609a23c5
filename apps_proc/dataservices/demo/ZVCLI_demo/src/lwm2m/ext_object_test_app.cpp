// The first generation of the extensible-object demo: objects 1001 and
// 1002 through the interface's 8-bit calls, the console group "LWM2M_EXT"
// and its work as command 40.
#include "ext_object_server.h"
#include "ext_object_requests.h"
#include "blv_shell.h"
#include "lwm2m_demo.h"

namespace ext_object {

namespace {

// The client configuration collected by configclient.
struct ext_client_config_entry {
    // Owned by this entry: free_config walks the links from the head and releases each node.
    ext_client_config_entry *next;
    uint8_t kind;  // 0 bootstrap URI, 1 APN, 2 security mode
    // Kinds 0 and 1 hold a string in a buffer from malloc that belongs to the entry; kind 2 holds
    // an integer.
    lwm2m_data_t value;
};

// Accepts null as an empty list. The link is read before the node is freed, and a string entry
// whose buffer could not be allocated holds null, which free ignores.
void free_config(ext_client_config_entry *e) {
    while (e != nullptr) {
        ext_client_config_entry *next = e->next;
        if (e->value.type == LWM2M_TYPE_STRING) free(e->value.value.buffer.data);
        free(e);
        e = next;
    }
}

// Declared ahead so that D can name Demo<Gen1> before Gen1 is defined; Gen1's own functions need
// D::st.
struct Gen1;
using D = Demo<Gen1>;

// The parameter that turns the shared Demo and Server templates into this generation: its types,
// ids, subcodes and interface calls. Gen2 offers the same names with other types and values, so a
// name the templates use has to exist in both.
struct Gen1 {
    using Obj = zvapi_Net_LWM2M_Object_Info_t;
    using Inst = zvapi_Net_LWM2M_Instance_Info_t;
    using Params = ext_obj_cmd_params;
    using IdEntry = zvapi_Net_LWM2M_Id_Info_t;
    using IdReq = zvapi_Net_LWM2M_Obj_Info_t;
    using Config = ext_client_config_entry *;
    static constexpr uint16_t kObject[2] = {1001, 1002};
    static constexpr uint16_t kInstanceBase = 0;
    static constexpr uint16_t kPresenceBase = 0;
    static constexpr uint8_t kCmdId = 40;
    static constexpr const char *kFile = "ext_object_test_app";
    // These numbers hold for this generation alone: 2 is the client configuration here but object
    // creation in Gen2, so a subcode must be built from the struct whose run_subcode will read it.
    static constexpr int32_t kSubRegister = 0, kSubDeregister = 1, kSubConfig = 2, kSubCreateObj = 3,
                             kSubCreateInst = 4, kSubDeleteInst = 5, kSubNotify = 6, kSubSetLink = 7,
                             kSubGetLink = 8, kSubSetLifetime = 9, kSubGetLifetime = 10;
    static constexpr zvapi_Net_LWM2M_App_CB_t kRequestCb[2] = {ext_object_request_cb, ext_object_request_cb};

    static zvapi_Status_t create_call(zvapi_Net_LWM2M_App_Handle_t h, Obj *o) { return calls().create_instance(h, o); }
    static zvapi_Status_t delete_call(zvapi_Net_LWM2M_App_Handle_t h, IdReq *r) { return calls().delete_instance(h, r); }
    static zvapi_Status_t set_call(zvapi_Net_LWM2M_App_Handle_t h, Obj *o) { return calls().set(h, o); }
    static zvapi_Status_t get_call(zvapi_Net_LWM2M_App_Handle_t h, IdReq *r, Obj **o) { return calls().get(h, r, o); }
    static void free_call(Obj *o) { calls().free_info(o); }
    // Goes out with the application's handle, which observe_delete_ext_handle_req at the end turns
    // back into the application index before it calls the server.
    static void observe_delete(uint32_t app, lwm2m_uri_t *target) {
        observe_delete_ext_handle_req(D::st.app[app].app_handle, target);
    }
    // The time comes from the request_calls table, so a table put in by use_request_calls also
    // controls the clock that notifications see.
    static void notify_step(uint32_t app) { ext_object_notify_timer_handler(uint8_t(app), request_calls().now()); }
    static bool task_started(uint32_t app) { return multi_app_task_started(app) != 0; }
    static int32_t run_subcode(Params *p);
};

#define CFG_LOG(...) demo_diag_printf(Gen1::kFile, __LINE__, kLog, __VA_ARGS__)
#define CFG_PRINT(...) zvcli_printf(D::st.cli_group, __VA_ARGS__)

// Copies the text with its terminator but counts the length without it: "abc" takes 4 bytes and
// gets length 3. The type is set before the allocation, so after a failure the entry is a string
// with a null buffer, which free_config can release.
bool string_entry(ext_client_config_entry *e, const char *text) {
    const size_t n = strlen(text);
    e->value.type = LWM2M_TYPE_STRING;
    e->value.value.buffer.data = static_cast<uint8_t *>(malloc(n + 1));
    if (e->value.value.buffer.data == nullptr) return false;
    memcpy(e->value.value.buffer.data, text, n + 1);
    e->value.value.buffer.length = uint32_t(n);
    return true;
}

}  // namespace

// configclient's list: 0, 1 error, 2 usage.
int32_t ext_build_client_config(uint32_t count, const zvcli_parameter *w, ext_client_config_entry **list) {
    // Scratch copies with room for 256 characters of URI and 64 of APN plus the terminator; the
    // entries later get buffers of their own.
    char *uri = static_cast<char *>(calloc(1, 257));
    char *apn = static_cast<char *>(calloc(1, 65));
    // Frees both scratch buffers on every return below, also when just one of the two allocations
    // succeeded.
    struct Release {
        char *a, *b;
        ~Release() {
            free(a);
            free(b);
        }
    } release{uri, apn};
    if (uri == nullptr || apn == nullptr) return 1;
    // The count includes w[0]; the URI, the APN and the security mode are words 1 to 3.
    if (count != 4 || w[1].text == nullptr || w[2].text == nullptr) {
        CFG_PRINT("uri/apn value passed is NULL");
        return 2;
    }
    // snprintf cuts what does not fit and still terminates it: a URI of 300 characters is kept as
    // its first 256.
    snprintf(uri, 257, "%s", w[1].text);
    snprintf(apn, 65, "%s", w[2].text);
    // A mode word that did not read as a number is taken as 3.
    const int64_t mode = w[3].value_valid != 0 ? int64_t(w[3].value) : 3;
    CFG_PRINT("Setting bootstrap URI:%s \n", uri);
    CFG_PRINT("Setting APN :%s \n", apn);
    CFG_PRINT("Security Mode :%d \n", int(mode));
    ext_client_config_entry *e[3] = {};
    bool ok = true;
    // The entries are made and chained in kind order, so e[0] is the head with the URI, e[1] holds
    // the APN and e[2] ends the list with the mode.
    for (uint8_t k = 0; k < 3; ++k) {
        e[k] = static_cast<ext_client_config_entry *>(calloc(1, sizeof(ext_client_config_entry)));
        ok = ok && e[k] != nullptr;
        if (e[k] != nullptr) e[k]->kind = k;
        if (k > 0 && e[k - 1] != nullptr) e[k - 1]->next = e[k];
    }
    if (ok) ok = string_entry(e[0], uri) && string_entry(e[1], apn);
    if (!ok) {
        free_config(e[0] != nullptr ? e[0] : e[1] != nullptr ? e[1] : e[2]);
        return 1;
    }
    // The mode needs no buffer, so nothing can fail from here on.
    e[2]->value.type = LWM2M_TYPE_INTEGER;
    e[2]->value.value.integer = mode;
    // The previous list is released once its replacement is complete; a usage or memory error
    // above leaves the old configuration in place.
    free_config(*list);
    *list = e[0];
    return 0;
}

namespace {

// Takes the application index from 0, while the messages show it from 1. Returns -1 for an index
// out of range or an unregistered application, otherwise the interface's status. The list stays in
// D::st.config afterwards, so the same configuration can be sent again.
int32_t app_config_client(uint32_t app) {
    if (app >= kApps) return -1;
    if (D::st.app[app].app_handle == 0) {
        D::not_registered_plain(app);
        return -1;
    }
    // The list goes to the interface as the data of an entry-kind list
    // (type 0), which no client version reads as one of its own requests.
    zvapi_Net_LWM2M_Config_Data_t config{0, D::st.config};
    // With no list collected the interface gets a null pointer rather than a configuration with an
    // empty list.
    const zvapi_Status_t rc = calls().config_client(D::st.app[app].app_handle, D::st.config != nullptr ? &config : nullptr);
    if (rc == ZVAPI_OK) {
        CFG_PRINT("Application %d config client successfully.\n", int(app + 1));
        CFG_LOG("LWM2M_LOG: Extensible object application %d config client successfully.\n", int(app + 1));
    } else {
        CFG_PRINT("Error in application %d config client.\n", int(app + 1));
        CFG_LOG("LWM2M_LOG: Error in Extensible object application %d config client.\n", int(app + 1));
    }
    return rc;
}

// Carries out one command according to its subcode. Registration, deregistration, configuration
// and object creation need just the application index; the other operations read further fields,
// so they get the whole parameter block.
int32_t Gen1::run_subcode(Params *p) {
    switch (p->subcode) {
    case kSubRegister: return D::app_register(p->app_id);
    case kSubDeregister: return D::app_deregister(p->app_id);
    case kSubConfig: return app_config_client(p->app_id);
    case kSubCreateObj: return D::app_create_object(p->app_id);
    case kSubCreateInst: return D::app_create_instance(p);
    case kSubDeleteInst: return D::app_delete_instance(p);
    case kSubSetLink: return D::app_set_obj_link(p);
    case kSubGetLink: return D::app_get_obj_link(p);
    case kSubSetLifetime: return D::app_set_server_lifetime(p);
    case kSubGetLifetime: return D::app_get_server_lifetime(p);
    default: CFG_LOG("Invalid request from application."); return 1;
    }
}

// Splits the line into up to two application sets, builds the configuration list from each and
// queues a kSubConfig command for it. Returns 1 for a parse or memory error, 2 for wrong usage,
// otherwise what the last queue call gave.
int32_t ext_cli_configclient(uint32_t count, zvcli_parameter *params) {
    D::Split split(multi_app_parse_app_option(count, params, 1));
    if (split.s == nullptr) {
        CFG_PRINT("Unable to parse given command");
        return 1;
    }
    // Application numbers count from 1 here, and 0 marks a set that was not given.
    const uint32_t apps[2] = {split.s->app_a, split.s->app_b};
    const uint32_t counts[2] = {split.s->count_a, split.s->count_b};
    zvcli_parameter *words[2] = {split.s->words_a, split.s->words_b};
    int32_t result = 0;
    for (int s = 0; s < 2; ++s) {
        if (apps[s] == 0) continue;
        if (counts[s] < 1) return 2;
        // Both sets write to the same D::st.config, which this generation keeps once for its two
        // applications, so a later set replaces the list of an earlier one.
        if (const int32_t r = ext_build_client_config(counts[s], words[s], &D::st.config); r != 0) return r;
        if (apps[s] != 1 && apps[s] != 2) {
            CFG_LOG("Not valid application id.");
            return 0;
        }
        auto *p = static_cast<ext_obj_cmd_params *>(calloc(1, sizeof(ext_obj_cmd_params)));
        if (p == nullptr) {
            CFG_LOG("Cannot assign memory for extensible object parameter");
            return 1;
        }
        // From the console's numbering to the index used by the state arrays: application 2
        // becomes app_id 1. The command carries no list; app_config_client reads D::st.config when
        // it runs.
        p->app_id = uint8_t(apps[s] - 1);
        p->subcode = Gen1::kSubConfig;
        result = D::queue(p, false);
    }
    return result;
}

// A console row has room for a plain function with count and words, so each wrapper exists to bind
// its Row value; the nine here go through D::queue_row.
int32_t ext_cli_initapp(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::InitApp, c, p); }
int32_t ext_cli_create_obj(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::CreateObj, c, p); }
int32_t ext_cli_create_obj_inst(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::CreateInst, c, p); }
int32_t ext_cli_delete_obj_inst(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::DeleteInst, c, p); }
int32_t ext_cli_deinitapp(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::Deinit, c, p); }
int32_t ext_cli_set_obj_link(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::SetLink, c, p); }
int32_t ext_cli_get_obj_link(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::GetLink, c, p); }
int32_t ext_cli_set_srv_lifetime(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::SetLifetime, c, p); }
int32_t ext_cli_get_srv_lifetime(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::GetLifetime, c, p); }
// These five bind a Direct value and go through D::direct_row instead of queue_row.
int32_t ext_cli_read(uint32_t c, zvcli_parameter *p) { return D::direct_row(D::Direct::Read, c, p); }
int32_t ext_cli_write(uint32_t c, zvcli_parameter *p) { return D::direct_row(D::Direct::Write, c, p); }
int32_t ext_cli_execute(uint32_t c, zvcli_parameter *p) { return D::direct_row(D::Direct::Execute, c, p); }
int32_t ext_cli_res_inst_create(uint32_t c, zvcli_parameter *p) { return D::direct_row(D::Direct::ResCreate, c, p); }
int32_t ext_cli_res_inst_delete(uint32_t c, zvcli_parameter *p) { return D::direct_row(D::Direct::ResDelete, c, p); }
int32_t ext_cli_display_template(uint32_t, zvcli_parameter *) { return D::ext_print_template(); }

#include "ext_object_rows.inc"

const zvcli_command_row kRows[] = {
    {ext_cli_initapp, 0, "initapp", kUsageApp, "Register the application. ", nullptr},
    {ext_cli_configclient, 0, "configclient",
     " [-app <app id: 0/1>] <bootstrap-uri> <apn-name> <security-mode> Provide application id and "
     "bootstrap-uri/apn/security-mode",
     "Config LwM2M client for the application. ", nullptr},
    EXT_OBJECT_COMMON_ROWS(ext_cli_, ),
};
// Two rows are written out above and the common macro supplies the other 14. The check keeps the
// number given to kGroup in step with the table.
static_assert(sizeof kRows / sizeof kRows[0] == 16);

const zvcli_command_group kGroup = {"LWM2M_EXT", 16, kRows};

// A plain function that multi_app_payload_work_set can take as the handler of command 40; it hands
// over to the template.
int32_t dispatch(void *payload, uint32_t task_app) { return D::dispatch(payload, task_app); }

}  // namespace

}  // namespace ext_object


namespace ext_object {

TestView testing_view_gen1() { return D::view(); }
const zvcli_command_group *testing_group_gen1() { return &kGroup; }
// Finds the security mode by its kind, not by its position, and gives -1 when no configuration is
// held.
int64_t testing_client_config_mode() {
    for (const ext_client_config_entry *e = D::st.config; e != nullptr; e = e->next)
        if (e->kind == 2) return e->value.value.integer;
    return -1;
}
void testing_server_reset_gen1() { Server<Gen1>::reset(); }
ServerView testing_server_gen1() { return Server<Gen1>::view(); }
void testing_reset_gen1() {
    Server<Gen1>::reset();
    D::reset_state();
    free_config(D::st.config);
    // Must be cleared, since the next ext_build_client_config frees whatever list it finds here
    // before storing its own.
    D::st.config = nullptr;
}

}  // namespace ext_object

using namespace ext_object;

// The handlers for the queued commands and the server requests are set before the console group is
// registered, so a row that queues work already has its handler.
extern "C" void ext_obj_register_cli(void) {
    multi_app_payload_work_set(Gen1::kCmdId, dispatch);
    multi_app_payload_work_set(Server<Gen1>::kRequestCmd, Server<Gen1>::work);
    // CFG_PRINT writes to this handle, so it is stored before the greeting; the greeting is left
    // out if the registration gave null.
    D::st.cli_group = blv_shell_register_group(nullptr, &kGroup);
    if (D::st.cli_group != nullptr) zvcli_printf(D::st.cli_group, "LWM2M_EXT Registered\n");
}

// These C entry points take the application index from 0 and call the operations that run_subcode
// calls, but directly in the caller's context, without going through the command queue.
extern "C" int32_t ext_object_app_register(uint8_t app_id) { return D::app_register(app_id); }
extern "C" int32_t ext_object_app_deregister(uint8_t app_id) { return D::app_deregister(app_id); }
extern "C" int32_t ext_object_app_create_object(uint8_t app_id) { return D::app_create_object(app_id); }
extern "C" int32_t ext_object_app_config_client(uint8_t app_id) { return app_config_client(app_id); }
extern "C" int32_t ext_object_app_create_instance(ext_obj_cmd_params *p) { return D::app_create_instance(p); }
extern "C" int32_t ext_object_app_delete_instance(ext_obj_cmd_params *p) { return D::app_delete_instance(p); }
extern "C" int32_t ext_object_app_set_obj_link(ext_obj_cmd_params *p) { return D::app_set_obj_link(p); }
extern "C" int32_t ext_object_app_get_obj_link(ext_obj_cmd_params *p) { return D::app_get_obj_link(p); }
extern "C" int32_t ext_object_app_set_server_lifetime(ext_obj_cmd_params *p) { return D::app_set_server_lifetime(p); }
extern "C" int32_t ext_object_app_get_server_lifetime(ext_obj_cmd_params *p) { return D::app_get_server_lifetime(p); }

// Both entries of kRequestCb point here, so requests for either application arrive through this
// function and are told apart by the handle.
extern "C" int32_t ext_object_request_cb(zvapi_Net_LWM2M_App_Handle_t handle,
                                         zvapi_Net_LWM2M_Server_Request_t *request, void *user_value) {
    return Server<Gen1>::request_cb(handle, request, user_value);
}

extern "C" void ext_object_notify_timer_handler(uint8_t app_id, uint32_t now_s) {
    Server<Gen1>::ext_object_notify_timer_handler(app_id, now_s);
}

namespace ext_object {

void observe_delete_ext_handle_req(zvapi_Net_LWM2M_App_Handle_t handle, lwm2m_uri_t *target) {
    const uint32_t app = Server<Gen1>::app_of_handle(handle);
    // One message covers two cases: a null target and a handle that belongs to no application, for
    // which the index is not below kApps.
    if (target == nullptr || app >= kApps) {
        demo_diag_printf(Gen1::kFile, __LINE__, kLog, "fun [%s] file [%s]  Passed  Argument is NULL\n",
                         "observe_delete_ext_handle_req", __FILE__);
        return;
    }
    // The server takes the target by reference, which is why null has to be turned away first.
    Server<Gen1>::observe_delete_ext_handle_req(app, *target);
}

}  // namespace ext_object
