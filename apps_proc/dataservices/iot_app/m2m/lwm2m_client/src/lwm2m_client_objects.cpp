// The 13 standard objects of a client life, the persistence purge of a
// factory reset, and what applications ask of the standard objects:
// instances, configuration and the start in mode "by application".
#include <cstdio>

#include "efs.h"
#include "lwm2m_app.h"
#include "lwm2m_client.h"
#include "lwm2m_client_internal.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_data.h"
#include "lwm2m_device_object.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_log.h"
#include "lwm2m_object_common.h"
#include "lwm2m_observe.h"
#include "lwm2m_registration.h"
#include "lwm2m_security_object.h"
#include "lwm2m_server_object.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_std_objects.h"
#include "net_ssl.h"

namespace {

using lwm2m_client::globals;

// Besides the state files of single objects, the list holds the four account files. Once those are
// gone, the next prv_initialise_objects finds no security file and provisions the accounts afresh
// instead of loading them.
constexpr const char *kPurged[] = {
    "/datatx/lwm2m/version_pr",           "/datatx/lwm2m/security_obj_pr",
    "/datatx/lwm2m/server_obj_pr",        "/datatx/lwm2m/acl_obj_pr",
    "/datatx/lwm2m/device_obj_pr",        "/datatx/lwm2m/firmware_obj_pr",
    "/datatx/lwm2m/m2m_regstatus",        "/datatx/lwm2m/observation_pr",
    "/datatx/lwm2m/apn_conn_obj_pr",      "/datatx/lwm2m/software_mgnt_obj_pr",
    "/datatx/lwm2m/device_cap_mgnt_obj_pr", "/datatx/lwm2m/cell_nw_conn_obj_pr",
    "/datatx/lwm2m/location_obj_delete_pr", "/datatx/lwm2m/device_obj_delete_pr",
    "/datatx/lwm2m/conn_mon_obj_obj_delete_pr", "/datatx/lwm2m/conn_stat_obj_delete_pr",
    "/datatx/lwm2m/firmware_obj_delete_pr", "/datatx/lwm2m/conn_mon_obj_pr",
    "/datatx/lwm2m/conn_stats_obj_pr",    "/datatx/lwm2m/registed_ext_obj_pr",
};
// Adding or dropping a path stops the build until the count here is changed too.
static_assert(sizeof kPurged / sizeof kPurged[0] == 20);

struct Constructor {
    lwm2m_object_t *(*make)();
    const char *failure;
};
// The order is a contract, because other code reaches objects by slot: 0 to 3 are security,
// server, access control and APN profile, and 9 to 11 are loaded from persistence by number. A
// slot is not an object id; the APN profile has id 11 but sits in slot 3.
constexpr Constructor kConstructors[LWM2M_CLIENT_OBJECT_COUNT] = {
    {get_object_security, "Failed to create security object"},
    {get_object_server, "Failed to create server object"},
    {get_object_acl, "Failed to create access control object"},
    {get_object_apn_conn, "Failed to create apn connection profile object"},
    {get_object_device, "Failed to create Device object"},
    {get_object_conn_m, "Failed to create connectivity monitoring object"},
    {get_object_firmware, "Failed to create Firmware object"},
    {get_object_location, "Failed to create location object"},
    {get_object_conn_s, "Failed to create connectivity statistics object"},
    {get_object_software_mgnt, "Failed to create software management object"},
    {get_object_cell_nw_conn, "Failed to create cell network connectivity object"},
    {get_object_device_cap, "Failed to create device capability management object"},
    {get_object_cell_id, "Failed to create scellID object"},
};

// These four paths also stand in kPurged and must be spelled the same there, or a factory reset
// would leave an account file behind.
constexpr const char *kSecurityFile = "/datatx/lwm2m/security_obj_pr";
constexpr const char *kServerFile = "/datatx/lwm2m/server_obj_pr";
constexpr const char *kAclFile = "/datatx/lwm2m/acl_obj_pr";
constexpr const char *kApnFile = "/datatx/lwm2m/apn_conn_obj_pr";

// Any failure to open counts as absence, not just a missing file.
bool exists(const char *path) {
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return false;
    efs_close(fd);
    return true;
}

// Takes a slot of kConstructors, not an object id; lwm2m_client_object searches by id. A slot can
// be null, so entry points check the ones they need first.
lwm2m_object_t *obj(int index) { return globals().objects[index]; }

// The standard object ids an application or the engine may reach here.
bool standard_id(uint16_t id) { return id <= 7 || (id >= 9 && id <= 11) || id == 15 || id == 3353; }

// The observations of a deleted instance go with it.
void forget_observations(lwm2m_context_t *ctx, uint16_t object_id, uint16_t instance_id) {
    // No resource flag is set, so the URI names the whole instance, for example /11/2, rather than
    // one resource in it.
    lwm2m_uri_t uri{};
    uri.flag = LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE;
    uri.objectId = object_id;
    uri.instanceId = instance_id;
    observe_delete(ctx, &uri);
}

// A nonzero result also means that the four account objects have been emptied and their files
// unlinked.
int refresh_or_fail() {
    return lwm2m_config_client_refresh_server_list(obj(0), obj(1), obj(2), obj(3));
}

}  // namespace

// Holds the slot whose constructor is to count as failed. The value -1 matches no slot; 4, for
// instance, makes prv_initialise_objects stop at the device object without calling its
// constructor.
int lwm2m_client::failing_constructor = -1;

extern "C" {

lwm2m_object_t *lwm2m_client_object(uint16_t object_id) {
    // Empty slots are skipped, so the search also works on a partly filled table.
    for (lwm2m_object_t *o : globals().objects)
        if (o != nullptr && o->objID == object_id) return o;
    return nullptr;
}

// Releases what an object holds but not the object itself. prv_destroy_objects frees the structure
// afterwards, while a failed server refresh keeps using the emptied object.
void lwm2m_std_object_clean(lwm2m_object_t *object) {
    if (object == nullptr) return;
    switch (object->objID) {
    case LWM2M_SECURITY_OBJECT_ID: clean_security_object(object); break;
    case LWM2M_SERVER_OBJECT_ID: clean_server_object(object); break;
    case LWM2M_ACL_OBJECT_ID: clean_acl_ctrl_object(object); break;
    case 11: clean_apn_conn_object(object); break;
    case LWM2M_DEVICE_OBJECT_ID: free_object_device(object); break;
    case 5: free_object_firmware(object); break;
    case 6: free_object_location(object); break;
    case 9: free_object_softwaremgnt(object); break;
    case 15: free_object_devicecap(object); break;
    // Ids without a case of their own, such as 4 and 7, share this cleaner.
    default: lwm2m_conn_object_clean(object); break;
    }
}

// Returns 1 on success and 0 on failure. After a failure the objects already made stay in the
// array for the caller to release with prv_destroy_objects. Slots behind the failed one are not
// written, so the array has to start out with null entries.
int prv_initialise_objects(lwm2m_object_t **holder, lwm2m_object_t *objects[LWM2M_CLIENT_OBJECT_COUNT]) {
    if (holder == nullptr || objects == nullptr) {
        LWM2M_LOG_ERROR("NULL Check Failed");
        return 0;
    }
    for (int i = 0; i < LWM2M_CLIENT_OBJECT_COUNT; i++) {
        objects[i] = i == lwm2m_client::failing_constructor ? nullptr : kConstructors[i].make();
        if (objects[i] == nullptr) {
            LWM2M_LOG_ERROR("%s", kConstructors[i].failure);
            return 0;
        }
        // Account data can be filled in only once slots 0 to 3 all exist, so this runs right after
        // slot 3 and before the device object in slot 4 is made.
        if (i != 3) continue;
        // The accounts: from their files, else provisioned from bootstrap.ini.
        if (!exists(kSecurityFile)) {
            // In this mode the account objects stay empty. They are filled later by a
            // configuration request of type 3, or by lwm2m_start_byApp from the ini file.
            if (lwm2m_client_app()->cfg_info.startup_mode == 1) {
                LWM2M_LOG_INFO("startup-mode=byApp, don't load bootstrap info from ini");
            } else {
                // Without usable bootstrap data the whole initialisation fails, although the four
                // objects themselves were created.
                if (get_bootstrap_info(objects[0], objects[1], objects[2], objects[3]) == 0) return 0;
                LWM2M_LOG_INFO("after get bootstrap info calling api to make flag is true ");
                update_security_isbootstrap_flag(objects[0]);
            }
        } else {
            // The security file alone decides between loading and provisioning. The other three
            // are optional, and a missing one leaves its object as constructed.
            load_security_persistent_info(objects[0]);
            if (exists(kServerFile)) load_server_persistent_info(objects[1]);
            if (exists(kAclFile)) lwm2m_std_object_load(objects[2]);
            if (exists(kApnFile)) lwm2m_std_object_load(objects[3]);
            LWM2M_LOG_INFO("successfully loaded Server/Security/ACL/APN persistent values");
        }
    }
    // These are slots, not object ids: software management, cell network connectivity and device
    // capability management.
    for (int i : {9, 10, 11}) lwm2m_std_object_load(objects[i]);
    *holder = objects[0];
    LWM2M_LOG_INFO("Objects Initialisation Successful");
    return 1;
}

void prv_destroy_objects(lwm2m_object_t *objects[LWM2M_CLIENT_OBJECT_COUNT]) {
    if (objects == nullptr) {
        LWM2M_LOG_ERROR("NULL Check failed");
        return;
    }
    for (int i = 0; i < LWM2M_CLIENT_OBJECT_COUNT; i++) {
        if (objects[i] == nullptr) continue;
        // The contents must go before the structure, since the cleaner reads the object id and the
        // instances from it. Clearing the slot afterwards makes a repeated call skip it.
        lwm2m_std_object_clean(objects[i]);
        lwm2m_free(objects[i]);
        objects[i] = nullptr;
    }
}

void lwm2m_purge_persistence(void) {
    lwm2m_client_pending_test::record().purges++;
    // The result of an unlink is ignored, so a file that was never written does not keep the
    // others from being removed.
    for (const char *path : kPurged) efs_unlink(path);
}

// Deletes the stored credential files of the servers in the context's server list. Each server
// leads to its security instance through secObjInstID, and that instance's security mode and short
// id determine the file names.
void lwm2m_delete_server_security_credentials(lwm2m_context_t *ctx) {
    if (ctx == nullptr) {
        LWM2M_LOG_ERROR(" NO SERVER INSTANCE NOT FOUND ");
        return;
    }
    lwm2m_object_t *security = obj(0);
    if (security == nullptr) return;
    for (lwm2m_server_t *s = ctx->server_list; s != nullptr; s = s->next) {
        auto *i = reinterpret_cast<security_instance_t *>(LWM2M_LIST_FIND(security->instanceList, s->secObjInstID));
        if (i == nullptr) continue;
        if (i->storageState == 1) {
            LWM2M_LOG_INFO("cert is from local preloaded, don't delete");
            continue;
        }
        struct Cred {
            const char *pattern;
            int kind;
        };
        // With short id 123, mode 0 gives 123_psk.bin, and mode 2 gives 123_server_cert.bin and
        // then 123_cert.bin. Any other mode has no files to delete. The number beside each pattern
        // is the kind handed to the SSL store and must fit the file.
        const Cred psk[] = {{"%hu_psk.bin", 3}};
        const Cred cert[] = {{"%hu_server_cert.bin", 4}, {"%hu_cert.bin", 1}};
        const Cred *list = i->securityMode == 0 ? psk : i->securityMode == 2 ? cert : nullptr;
        const int n = i->securityMode == 0 ? 1 : i->securityMode == 2 ? 2 : 0;
        for (int k = 0; k < n && list != nullptr; k++) {
            // The longest name, 65535_server_cert.bin, takes 21 characters and the terminator, so
            // 32 bytes are enough.
            char name[32];
            std::snprintf(name, sizeof name, list[k].pattern, i->shortID);
            if (!net_ssl::Is_SSL_cert_file_exist(name, list[k].kind)) continue;
            LWM2M_LOG_INFO("purging cert: %s file", name);
            // Storing a null buffer of length 0 is how a file is deleted here. A failure is logged
            // and the loop goes on with the next file.
            if (net_ssl::ssl_store_cert_file(name, list[k].kind, nullptr, 0) != 0)
                LWM2M_LOG_ERROR("Failed to delete cert: %s file", name);
        }
    }
}

// Derives the no-bootstrap-server flag from the context: it stays 1 when there is no context or
// its bootstrap server list is empty, and becomes 0 otherwise. The application files are removed
// only if a bootstrap server exists and the caller asked for it.
void set_bootstrap_context(int rebootstrap_requested) {
    lwm2m_context_t *ctx = lwm2m_client_app()->context;
    // Without a bootstrap server, applications may add their objects to a
    // registered client (a registration update carries them).
    lwm2m_app_set_no_bootstrap_server(1);
    if (ctx == nullptr || ctx->bootstrap_server_list == nullptr) return;
    lwm2m_app_set_no_bootstrap_server(0);
    if (rebootstrap_requested) {
        LWM2M_LOG_INFO("Application requested re-bootstrap needs to be performed");
        if (efs_unlink("/datatx/lwm2m/application_rebootstrap_pr") != 0)
            LWM2M_LOG_INFO("ZVAPI_Removing the application re-bootstrap persistence file failed");
        if (efs_unlink("/datatx/lwm2m/application_obj_pr") != 0)
            LWM2M_LOG_INFO("ZVAPI_Removing the application object persistence file failed");
    }
}

// Creates an instance on behalf of an application. It returns -12 if the instance id is already
// taken and -1 if the client has no context or the object has no create operation.
int lwm2m_create_object_instance(lwm2m_data_t *values, int count, uint16_t object_id, uint16_t instance_id) {
    lwm2m_context_t *ctx = lwm2m_client_app()->context;
    if (ctx == nullptr) {
        LWM2M_LOG_ERROR("LwM2M context is NULL.");
        return -1;
    }
    // Standard objects may be created without initial values; for other ids the values are
    // required.
    if (values == nullptr && !standard_id(object_id)) {
        LWM2M_LOG_ERROR("PASSED ARGUMENTS ARE NULL");
        return -1;
    }
    auto *o = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(ctx->object_list, object_id));
    if (o == nullptr || o->create_op == nullptr) {
        LWM2M_LOG_ERROR("Create function for object ID[%d] is not registered", object_id);
        return -1;
    }
    if (LWM2M_LIST_FIND(o->instanceList, instance_id) != nullptr) {
        LWM2M_LOG_ERROR("Object instance ID[%d] already exists for object ID[%d]", instance_id, object_id);
        return -12;
    }
    lwm2m_client::ClientLock lock;
    const uint8_t r = o->create_op(instance_id, count, values, o);
    if (r == LWM2M_OBJ_CREATED || r == 0 || object_id != 11) {
        // In Wakaama's convention, short id 0 addresses all servers and the 1 asks for the object
        // list to be sent, which is how servers learn of the new instance.
        lwm2m_update_registration(ctx, 0, 1);
        return 0;
    }
    LWM2M_LOG_ERROR("CREATE INSTANCE GOT FAILED ");
    return -1;
}

// The application's way to delete: it takes the client lock, turns engine codes into 0, -7 for an
// unknown instance or -1 for other refusals, and announces the changed object list to the servers.
int lwm2m_delete_object_instance(uint16_t object_id, uint16_t instance_id) {
    lwm2m_context_t *ctx = lwm2m_client_app()->context;
    if (ctx == nullptr) {
        LWM2M_LOG_ERROR("LwM2M context is NULL.");
        return -1;
    }
    auto *o = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(ctx->object_list, object_id));
    if (o == nullptr || o->delete_op == nullptr) {
        LWM2M_LOG_ERROR("Function to delete the not registered");
        return -1;
    }
    lwm2m_client::ClientLock lock;
    const uint8_t r = o->delete_op(instance_id, o);
    if (r == LWM2M_OBJ_NOT_FOUND) return -7;
    if (r != LWM2M_OBJ_DELETED) return -1;
    // Done only after a confirmed deletion, so that a refused one leaves the observations of the
    // surviving instance in place.
    forget_observations(ctx, object_id, instance_id);
    lwm2m_update_registration(ctx, 0, 1);
    return 0;
}

// Differs from lwm2m_delete_object_instance in its contract: it takes no ClientLock, sends no
// registration update, and reports success as LWM2M_OBJ_DELETED instead of 0.
int lwm2m_remove_object_instance(uint16_t object_id, uint16_t instance_id) {
    // Recorded before any check, so refused removals appear in the record as well.
    lwm2m_client_pending_test::record().removed_instances.emplace_back(object_id, instance_id);
    lwm2m_context_t *ctx = lwm2m_client_app()->context;
    if (ctx == nullptr) {
        LWM2M_LOG_ERROR("LwM2M context is NULL.");
        return -1;
    }
    if (!standard_id(object_id)) {
        // Instances of other ids belong to applications; without the
        // application interface no application owns one to be told.
        LWM2M_LOG_ERROR("No application to delete /%d/%d", object_id, instance_id);
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    auto *o = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(ctx->object_list, object_id));
    // Objects without a delete operation (the device object, cell id)
    // keep their instances.
    if (o == nullptr || o->delete_op == nullptr) return -1;
    if (o->delete_op(instance_id, o) != LWM2M_OBJ_DELETED) return -1;
    forget_observations(ctx, object_id, instance_id);
    // The context keeps a cache built from the access control instances, which would otherwise
    // still reflect the one just deleted.
    if (object_id == LWM2M_ACL_OBJECT_ID) acl_refresh_context_cache(ctx, o);
    return LWM2M_OBJ_DELETED;
}

// Marks the client as started, provisioning the accounts first if nobody has. It returns -13
// before initialisation, -15 when already started, -7 when the ini file is missing or unusable,
// and -2 when the server refresh fails. It sends no signal itself; lwm2m_config_client does that
// after a 0.
int lwm2m_start_byApp(void) {
    lwm2m_client::Globals &g = globals();
    if (lwm2m_client_app()->context == nullptr) return -13;
    if (obj(0) == nullptr || obj(1) == nullptr || obj(2) == nullptr || obj(3) == nullptr) {
        LWM2M_LOG_ERROR("LwM2M client not initilized");
        return -13;
    }
    if (g.started) {
        LWM2M_LOG_ERROR("Can't start LwM2M due to it is already started");
        return -15;
    }
    // An empty security object means that no application configuration arrived. If one did,
    // lwm2m_config_client has already refreshed the server list, so this whole block is skipped.
    if (obj(0)->instanceList == nullptr) {
        LWM2M_LOG_INFO("start LwM2M without app-configure bootstrap-info, load from bootstrap.ini now!!");
        if (!exists("/datatx/bootstrap.ini") || get_bootstrap_info(obj(0), obj(1), obj(2), obj(3)) == 0) {
            LWM2M_LOG_ERROR("start LwM2M with bootstrap.ini failure");
            return -7;
        }
        if (refresh_or_fail() != 0) return -2;
    }
    // Set only after provisioning and refresh have succeeded, so a failed attempt does not make
    // the next one end in -15.
    g.started = 1;
    LWM2M_LOG_INFO("Start LwM2M");
    return 0;
}

// Rebuilds the server list from the account objects and returns 0, or -1 after throwing the
// accounts away. Callers must not hold on to instances of the four objects across a failed call.
int lwm2m_config_client_refresh_server_list(lwm2m_object_t *security, lwm2m_object_t *server, lwm2m_object_t *acl,
                                            lwm2m_object_t *apn) {
    lwm2m_context_t *ctx = lwm2m_client_app()->context;
    LWM2M_LOG_INFO("object_getServers to refresh  server list ");
    int r;
    {
        lwm2m_client::ClientLock lock;
        // A missing context takes the same path as a failed refresh, including the cleanup below.
        r = ctx == nullptr ? -1 : prv_refreshServerList(ctx);
    }
    if (r != 0) {
        LWM2M_LOG_ERROR("server refresh failure, cleanup bootstrap-info!!");
        // Objects and files are dropped together. If the files stayed, the next initialisation
        // would find the security file and load the rejected accounts again.
        lwm2m_std_object_clean(security);
        lwm2m_std_object_clean(server);
        lwm2m_std_object_clean(acl);
        lwm2m_std_object_clean(apn);
        for (const char *path : {kSecurityFile, kServerFile, kAclFile, kApnFile}) efs_unlink(path);
        return -1;
    }
    // A server an application configured after the life's start has no
    // APN record yet, so no data call would be brought up for it: it gets
    // the default record, as the servers of the files got theirs at start.
    if (ctx != nullptr) {
        lwm2m_client::ClientLock lock;
        for (lwm2m_server_t *s = ctx->server_list; s != nullptr; s = s->next) {
            // Records are keyed by short server id. With servers 101 and 102 and a record only for
            // 101, just 102 gets a default one, and a repeated refresh adds nothing.
            if (LWM2M_LIST_FIND(ctx->carrier_apn_cfg_list, s->shortID) != nullptr) continue;
            carrier_apn_cfg_t *r = populate_default_apn_info(s->shortID, 0);
            // If no record could be made, the server is passed over and the refresh still
            // succeeds.
            if (r != nullptr)
                ctx->carrier_apn_cfg_list =
                    reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_ADD(ctx->carrier_apn_cfg_list, r));
        }
    }
    LWM2M_LOG_INFO("set_bootstrap_context");
    // The argument is fixed at 1, so each successful refresh with a bootstrap server also removes
    // the two application persistence files.
    set_bootstrap_context(1);
    return 0;
}

// Creates the instances listed in a request, in request order, and stops with -1 at the first one
// that does not fit. It does not touch the server list; the caller refreshes that afterwards.
int lwm2m_config_BootstrapInfo(lwm2m_context_t *ctx, const lwm2m_client_config_req_t *request) {
    if (ctx == nullptr || request == nullptr) return -1;
    for (uint16_t k = 0; k < request->object_count; k++) {
        const lwm2m_config_object_t &rec = request->objects[k];
        // Only the account objects 0, 1, 2 and 11 can be configured this way. The lookup goes by
        // id because id 11 lives in slot 3; any other id ends as null and is rejected below.
        lwm2m_object_t *o = rec.object_id == 0 || rec.object_id == 1 || rec.object_id == 2 || rec.object_id == 11
                                ? lwm2m_client_object(rec.object_id)
                                : nullptr;
        if (o == nullptr) {
            LWM2M_LOG_ERROR("lwm2m object is NULL");
            return -1;
        }
        LWM2M_LOG_INFO("next object %d(instance:%d)", rec.object_id, rec.instance_count);
        for (uint16_t n = 0; n < rec.instance_count; n++) {
            LWM2M_LOG_INFO("instance number(%d)", n);
            if (rec.instances == nullptr) {
                LWM2M_LOG_ERROR("instance number(%d) but No.%d is empty", rec.instance_count, n + 1);
                return -1;
            }
            const lwm2m_config_instance_t &inst = rec.instances[n];
            if (inst.resource_count == 0 || inst.resources == nullptr) {
                LWM2M_LOG_ERROR("lwm2m_create_bootstrap_obj resouce_count=0!!");
                return -1;
            }
            // This also catches an instance id that appears twice within one request, because the
            // first one has been created by then.
            if (LWM2M_LIST_FIND(o->instanceList, inst.instance_id) != nullptr) {
                LWM2M_LOG_ERROR("object instance /%d/%d already exist!! ", rec.object_id, inst.instance_id);
                return -1;
            }
            // An object without a create operation is treated like a refusal, so it ends in the
            // same error path.
            const uint8_t r = o->create_op == nullptr ? LWM2M_OBJ_INTERNAL_ERROR
                                                      : o->create_op(inst.instance_id, inst.resource_count,
                                                                     inst.resources, o);
            // Every object's refusal fails the hand-over: an account whose
            // Security or Server instance was refused cannot register.
            if (r != LWM2M_OBJ_CREATED && r != 0) {
                LWM2M_LOG_ERROR("create object instance /%d/%d failed ", rec.object_id, inst.instance_id);
                return -1;
            }
            LWM2M_LOG_INFO("create object /%d/%d success", rec.object_id, inst.instance_id);
        }
    }
    return 0;
}

// Carries out an application's request by type: 3 configures the accounts, 4 starts the client, 5
// restarts it, 6 deregisters and then restarts, and 7 resets to factory state. The last three only
// raise a signal here and return 0 without waiting for the outcome.
int lwm2m_config_client(const lwm2m_client_config_req_t *request) {
    lwm2m_context_t *ctx = lwm2m_client_app()->context;
    if (ctx == nullptr || obj(0) == nullptr || obj(1) == nullptr || obj(2) == nullptr || obj(3) == nullptr ||
        request == nullptr) {
        LWM2M_LOG_ERROR("LwM2M client not initilized");
        return -13;
    }
    const uint8_t mode = lwm2m_client_app()->cfg_info.startup_mode;
    // The check stands before the switch, so restart and factory reset are refused in other modes
    // too, not just configuration.
    if (mode != 1) {
        LWM2M_LOG_ERROR("Startup Mode is not ByApp(Mode=%d), Reject BootStrap Config", mode);
        return -8;
    }
    switch (request->type) {
    case 3: {
        // Accounts are accepted only into an empty security object; existing ones have to be
        // removed by a factory reset first.
        if (obj(0)->instanceList != nullptr) {
            LWM2M_LOG_ERROR("Can't configure LwM2M with new configutation without factory reset the old ones");
            return -12;
        }
        LWM2M_LOG_INFO("configure bootstrap info");
        int r = lwm2m_config_BootstrapInfo(ctx, request);
        // The refresh runs only if every instance was created. Failures of either step reach the
        // caller as -2.
        if (r == 0) r = refresh_or_fail();
        if (r != 0) {
            LWM2M_LOG_ERROR("lwm2m_config_BootstrapInfo or object_getServers return failure %d", r);
            return -2;
        }
        return 0;
    }
    case 4: {
        const int r = lwm2m_start_byApp();
        // Signalled only after a successful start, so a rejected second start does not trigger the
        // client again.
        if (r == 0) lwm2m_client_signal(LWM2M_CLIENT_SIG_START);
        return r;
    }
    case 6: {
        // The braces of this case release the lock before control falls through to the restart
        // signal.
        lwm2m_client::ClientLock lock;
        lwm2m_deregister(ctx);
    }
        [[fallthrough]];
    case 5: lwm2m_client_signal(LWM2M_CLIENT_SIG_RESTART); return 0;
    case 7: lwm2m_client_signal(LWM2M_CLIENT_SIG_FACTORY_RESET); return 0;
    default: LWM2M_LOG_ERROR("Not supported config type:%d", request->type); return -8;
    }
}

}  // extern "C"
