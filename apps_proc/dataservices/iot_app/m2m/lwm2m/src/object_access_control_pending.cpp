// PENDING: the access-control object is not built yet; these keep the
// context's cache of its instances and drop a server's entry as the engine
// asks. The access-control object replaces this file.
#include "lwm2m_core.h"
#include "lwm2m_data.h"

extern "C" {

void prv_remove_ac_val(lwm2m_acl_instance_t *instance, uint16_t short_server_id) {
    if (instance == nullptr) return;
    lwm2m_list_t *list = reinterpret_cast<lwm2m_list_t *>(instance->entries);
    lwm2m_list_delete_id(&list, short_server_id);
    instance->entries = reinterpret_cast<lwm2m_acl_entry_t *>(list);
}

void acl_refresh_context_cache(lwm2m_context_t *context, lwm2m_object_t *acl_object) {
    if (context == nullptr) return;
    context->acl_instance_list = nullptr;
    context->acl_first_instance = nullptr;
    if (acl_object == nullptr || acl_object->objID != LWM2M_ACL_OBJECT_ID) return;
    context->acl_instance_list = reinterpret_cast<lwm2m_acl_instance_t *>(acl_object->instanceList);
    for (lwm2m_acl_instance_t *i = context->acl_instance_list; i != nullptr; i = i->next)
        if (i->instance_id != 0xFFFF) {
            context->acl_first_instance = i;
            break;
        }
}

}  // extern "C"
