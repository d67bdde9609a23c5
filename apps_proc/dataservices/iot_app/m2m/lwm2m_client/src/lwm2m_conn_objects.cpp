// The connectivity objects' clean-up, by object id.
#include "lwm2m_conn_objects.h"

#include "lwm2m_conn_objects_internal.h"

extern "C" void lwm2m_conn_object_clean(lwm2m_object_t *object) {
    if (object == nullptr) return;
    switch (object->objID) {
        case 4: lwm2m_conn_m_obj_clean(object); break;
        case 7: lwm2m_conn_s_obj_clean(object); break;
        case 10: lwm2m_cell_nw_conn_obj_clean(object); break;
        // Object 3353 has no clean-up function of its own here: its instances are freed as plain
        // list nodes, and the head is cleared so that no freed instance stays reachable.
        case 3353:
            LWM2M_LIST_FREE(object->instanceList);
            object->instanceList = nullptr;
            break;
        default: break;
    }
}
