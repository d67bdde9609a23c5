// Value updates and restores of the standard object set, handed to the
// object the id names.
#include "lwm2m_std_objects.h"

#include "lwm2m_conn_objects.h"
#include "lwm2m_data.h"
#include "lwm2m_device_object.h"
#include "lwm2m_object_common.h"

#include "lwm2m_std_objects_internal.h"

// Picks by object->objID the function that takes an outside value update or restores persisted
// instances. The two sets differ: 3, 4, 5 and 7 take updates only, 9, 11 and 15 are restored only,
// and 10 does both. Another id, or a null object, gives LWM2M_OBJ_NOT_ALLOWED from the update and
// -1 from the load.
extern "C" uint8_t lwm2m_std_object_update(lwm2m_object_t *object, uint16_t instance_id, int count,
                                           lwm2m_data_t *data) {
    if (object == nullptr) return LWM2M_OBJ_NOT_ALLOWED;
    switch (object->objID) {
        case 3: return device_change(object, instance_id, count, data);
        case 4: return connectivity_moni_change(object, instance_id, count, data);
        case 5: return lwm2m_firmware_obj_update(object, instance_id, count, data);
        case 7: return connectivity_stat_change(object, instance_id, count, data);
        case 10: return lwm2m_cell_nw_conn_obj_update(object, instance_id, count, data);
        default: return LWM2M_OBJ_NOT_ALLOWED;
    }
}

extern "C" int lwm2m_std_object_load(lwm2m_object_t *object) {
    if (object == nullptr) return -1;
    switch (object->objID) {
        case 9: return lwm2m_software_mgnt_obj_load(object);
        case 10: return lwm2m_cell_nw_conn_obj_load(object);
        case 11: return load_apn_info_persistent_info(object);
        case 15: return lwm2m_device_cap_obj_load(object);
        default: return -1;
    }
}
