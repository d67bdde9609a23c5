// The application interface's module calls (66307..66326 and
// 66338..66347). Every module pointer is checked with its length against
// the calling module's memory and copied in or out with the user-copy
// calls; anything else answers -1 with nothing read or written (a kernel
// caller has no module memory, so its pointers are refused too). Modules
// may not touch the objects 0 to 7. A module's request callback becomes a
// callback object of kind 79; the records it gets are laid out in the
// memory it registered under its handle (application type 2).
#include <cstring>
#include <vector>

#include "lwm2m_app.h"
#include "lwm2m_app_internal.h"
#include "lwm2m_log.h"
#include "net_utils.h"
#include "zvapi_dispatch.h"
#include "zvrt_callback.h"
#include "zvrt_mem.h"
#include "zvrt_mem_caller.h"

#define APP_LOG(fmt, ...) LWM2M_LOG_INFO("ZVAPI_LWM2M_LOG : " fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr uint32_t kRequestCallbackKind = 79;
constexpr uint8_t kPoolType = 2;
constexpr uint32_t kPayloadMax = 4096;

bool copy_in(void *dst, uint32_t va, uint32_t len) {
    return len == 0 ||
           (va != 0 && zvrt_user_range_host(va, len) != nullptr && zvrt_copy_from_user(dst, len, va, len) == 0);
}
bool copy_out(uint32_t va, const void *src, uint32_t len) {
    return va != 0 && zvrt_user_range_host(va, len) != nullptr && zvrt_copy_to_user(va, len, src, len) == 0;
}

// The module's layouts: 32-bit addresses where the kernel's hold pointers.
struct ModInstance {
    uint32_t next;
    uint16_t instance_id;
    uint16_t resource_count;
    uint32_t resources;
};
struct ModObject {
    uint32_t next;
    uint16_t object_id;
    uint16_t instance_count;
    uint32_t instances;
};
struct ModInstanceV1 {
    uint32_t next;
    uint8_t instance_id;
    uint8_t resource_count;
    uint16_t pad;
    uint32_t resources;
};
struct ModObjectV1 {
    uint32_t next;
    uint16_t object_id;
    uint8_t instance_count;
    uint8_t pad;
    uint32_t instances;
};
struct ModIdEntry {
    uint32_t next;
    uint8_t id_set;
    uint8_t pad;
    uint16_t object_id, instance_id, resource_id;
    uint16_t pad2;
};
struct ModIdRequest {
    uint16_t count;
    uint16_t pad;
    uint32_t entries;
};
// A server request record as a module reads it.
struct ModRequest {
    uint8_t msg_type, obj_mask;
    uint16_t object_id, instance_id, resource_id, resource_instance_id;
    uint8_t token_len;
    uint8_t token[ZVAPI_LWM2M_TOKEN_MAX];
    uint8_t event;
    uint8_t pad;
    uint16_t content_type;
    uint16_t pad2;
    uint32_t msg_id;
    uint32_t payload_len;
    uint32_t payload;
};
static_assert(sizeof(ModRequest) == 40);

// A module application: its callback object and memory.
struct ModuleApp {
    zvapi_Net_LWM2M_App_Handle_t handle;
    zvrt_callback_trampoline trampoline;
    uint32_t user;
    zvrt_user_space space;
};
std::vector<ModuleApp *> g_modules;

// The owner's request record, laid out in its memory: the callback gets
// the record's address there. Without memory for it the request is lost
// for the module (-3).
int32_t module_request(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Server_Request_t *r, void *user) {
    auto *m = static_cast<ModuleApp *>(user);
    const net_shm_region *region = net_shm_region_find(handle, kPoolType);
    const uint32_t area = region != nullptr ? region->module_pool : 0;
    const uint32_t payload = r->payload != nullptr ? r->payload_len : 0;
    const uint32_t need = sizeof(ModRequest) + payload;
    auto *host = area != 0 && region->value >= need && payload <= kPayloadMax
                     ? static_cast<uint8_t *>(zvrt_space_range_host(&m->space, area, need))
                     : nullptr;
    if (host == nullptr) {
        APP_LOG("User space memory allocation failure for handle[0x%x]", unsigned(handle));
        return ZVAPI_ERR_NO_MEMORY;
    }
    ModRequest mr{};
    mr.msg_type = r->msg_type;
    mr.obj_mask = r->obj_mask;
    mr.object_id = r->object_ID;
    mr.instance_id = r->instance_ID;
    mr.resource_id = r->resource_ID;
    mr.resource_instance_id = r->resource_instance_ID;
    mr.token_len = r->token_len;
    std::memcpy(mr.token, r->token, sizeof mr.token);
    mr.event = r->event;
    mr.content_type = r->content_type;
    mr.msg_id = r->msg_id;
    mr.payload_len = payload;
    mr.payload = payload > 0 ? area + uint32_t(sizeof mr) : 0;
    std::memcpy(host, &mr, sizeof mr);
    if (payload > 0) std::memcpy(host + sizeof mr, r->payload, payload);
    m->trampoline(handle, area, m->user, 0, 0, 0, 0, 0);
    return 0;
}

int32_t register_module(uint32_t handle_va, uint32_t user, uint32_t cb) {
    zvrt_user_space space{};
    if (zvrt_caller_user_space(&space) != 1) return -1;
    zvapi_Net_LWM2M_App_Handle_t probe = 0;
    if (!copy_in(&probe, handle_va, sizeof probe)) return -1;
    auto *m = new ModuleApp{0, nullptr, user, space};
    if (cb != 0) {
        const uint32_t object = uint32_t(g_modules.size()) + 1;
        if (zvrt_zvapi_callback_configure(kRequestCallbackKind, object, 0, 0, cb, &m->trampoline, 0) != 0 ||
            m->trampoline == nullptr) {
            delete m;
            return -1;
        }
    }
    zvapi_Net_LWM2M_App_Handle_t h = 0;
    const zvapi_Status_t rc = zvapi_Net_LWM2M_Register_App_Cb(&h, m, cb != 0 ? module_request : nullptr);
    if (rc != ZVAPI_OK) {
        delete m;
        return rc;
    }
    m->handle = h;
    g_modules.push_back(m);
    if (!copy_out(handle_va, &h, sizeof h)) {
        zvapi_Net_LWM2M_DeRegister_App(h);
        return -1;
    }
    return 0;
}

int32_t deregister_module(zvapi_Net_LWM2M_App_Handle_t h) {
    net_shm_region_del(net_shm_list_get(), h, kPoolType);
    const zvapi_Status_t rc = zvapi_Net_LWM2M_DeRegister_App(h);
    if (rc == ZVAPI_OK)
        for (auto it = g_modules.begin(); it != g_modules.end(); ++it)
            if ((*it)->handle == h) {
                delete *it;
                g_modules.erase(it);
                break;
            }
    return rc;
}

// An object record of one instance without resources (what modules create
// of their own objects); -1 when it is not all in the module's memory.
int32_t create(zvapi_Net_LWM2M_App_Handle_t h, uint32_t va, bool v2) {
    zvapi_Net_LWM2M_Instance_Info_v2_t inst{};
    zvapi_Net_LWM2M_Object_Info_v2_t info{};
    if (v2) {
        ModObject o{};
        ModInstance i{};
        if (!copy_in(&o, va, sizeof o) || (o.instance_count > 0 && !copy_in(&i, o.instances, sizeof i))) return -1;
        info.object_ID = o.object_id;
        info.no_instances = o.instance_count;
        inst.instance_ID = i.instance_id;
        inst.no_resources = i.resource_count;
    } else {
        ModObjectV1 o{};
        ModInstanceV1 i{};
        if (!copy_in(&o, va, sizeof o) || (o.instance_count > 0 && !copy_in(&i, o.instances, sizeof i))) return -1;
        info.object_ID = o.object_id;
        info.no_instances = o.instance_count;
        inst.instance_ID = i.instance_id;
        inst.no_resources = i.resource_count;
    }
    if (info.object_ID <= 7) {
        APP_LOG("Create operation on object[%d] not supported from LWM2M DAM applications", int(info.object_ID));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    if (inst.no_resources > 0) {
        APP_LOG("Create operation with resources not served for LWM2M DAM applications");
        return -1;
    }
    info.instance_info = info.no_instances > 0 ? &inst : nullptr;
    return zvapi_Net_LWM2M_Create_Object_Instance_v2(h, &info);
}

int32_t remove(zvapi_Net_LWM2M_App_Handle_t h, uint32_t va) {
    ModIdRequest r{};
    ModIdEntry e{};
    if (!copy_in(&r, va, sizeof r) || (r.count > 0 && !copy_in(&e, r.entries, sizeof e))) return -1;
    if (e.object_id <= 7) {
        APP_LOG("Delete operation on object[%d] not supported from LWM2M DAM applications", int(e.object_id));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    zvapi_Net_LWM2M_Id_Info_v2_t entry{nullptr, e.id_set, e.object_id, e.instance_id, e.resource_id};
    zvapi_Net_LWM2M_Obj_Info_v2_t req{r.count, r.count > 0 ? &entry : nullptr};
    return zvapi_Net_LWM2M_Delete_Object_Instance_v2(h, &req);
}

int32_t default_attributes(zvapi_Net_LWM2M_App_Handle_t h, uint16_t sid, uint32_t pmin_va, uint32_t pmax_va) {
    uint32_t probe[2];
    if (!copy_in(&probe[0], pmin_va, 4) || !copy_in(&probe[1], pmax_va, 4)) return -1;
    uint32_t pmin = 0, pmax = 0;
    const zvapi_Status_t rc = zvapi_Net_LWM2M_Default_Attribute_Info(h, sid, &pmin, &pmax);
    if (rc == ZVAPI_OK && (!copy_out(pmin_va, &pmin, 4) || !copy_out(pmax_va, &pmax, 4))) return -1;
    return rc;
}

int32_t wakeup(zvapi_Net_LWM2M_App_Handle_t h, uint32_t id_va, uint8_t len) {
    uint8_t id[256];
    if (len == 0 || !copy_in(id, id_va, len)) return -1;
    return zvapi_Net_LWM2M_Wakeup(h, id, len);
}

}  // namespace

extern "C" int32_t zvapi_lwm2m_txm(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t, uint32_t,
                                   uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    switch (id) {
    case 66307: return register_module(w0, 0, 0);
    case 66308: return register_module(w0, w1, a0);
    case 66309: return deregister_module(w0);
    case 66312: return create(w0, w1, false);
    case 66340: return create(w0, w1, true);
    case 66313:
    case 66341: return remove(w0, w1);
    case 66317:
        APP_LOG("zvapi_Net_LWM2M_Encode_App_Payload is deprecated from LWM2M DAM applications");
        APP_LOG("Please use zvapi_Net_LWM2M_Encode_Data instead");
        return ZVAPI_ERR_DEPRECATED;
    case 66318:
        APP_LOG("zvapi_Net_LWM2M_Decode_App_Payload is deprecated from LWM2M DAM applications");
        APP_LOG("Please use zvapi_Net_LWM2M_Decode_Data instead");
        return ZVAPI_ERR_DEPRECATED;
    case 66319: return wakeup(w0, w1, uint8_t(a0));
    case 66321: return default_attributes(w0, uint16_t(w1), a0, a1);
    default:
        // Observations, values, messages, payloads, configuration and
        // lifetimes are not served for modules yet, nor are unused numbers.
        return -1;
    }
}
