// PENDING: the access-control object is not built yet; its constructor
// gives an object of id 2 without instances or handlers, and its clean-up
// frees the instances' entries. The access-control object replaces this
// file.
#include "lwm2m_data.h"
#include "lwm2m_std_objects.h"

extern "C" {

lwm2m_object_t *get_object_acl(void) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o != nullptr) o->objID = LWM2M_ACL_OBJECT_ID;
    return o;
}

void clean_acl_ctrl_object(lwm2m_object_t *object) {
    if (object == nullptr) return;
    auto *i = reinterpret_cast<lwm2m_acl_instance_t *>(object->instanceList);
    while (i != nullptr) {
        lwm2m_acl_instance_t *next = i->next;
        lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(i->entries));
        lwm2m_free(i);
        i = next;
    }
    object->instanceList = nullptr;
}

}  // extern "C"
