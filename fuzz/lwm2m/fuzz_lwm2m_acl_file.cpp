// Any bytes as "/datatx/lwm2m/acl_obj_pr" at client start: the file is
// loaded (every instance readable, at most four entries each) or refused
// with the object empty, and every byte taken is given back.
#include "fuzz_lwm2m_object_file.h"
#include "lwm2m_acl_object.h"

using fuzz_lwm2m::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!fuzz_lwm2m::put_object_file(LWM2M_ACL_OBJ_FILE, data, size)) return 0;
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    lwm2m_object_t *o = get_object_acl();
    check(o != nullptr);
    const int rc = load_ac_persistent_info(o);
    check(rc == 0 || (rc == -1 && o->instanceList == nullptr));
    for (lwm2m_list_t *i = o->instanceList; i != nullptr; i = i->next) {
        check(LWM2M_LIST_COUNT(reinterpret_cast<lwm2m_acl_instance_t *>(i)->entries) <= LWM2M_ACL_OBJ_ENTRIES);
        int count = 0;
        lwm2m_data_t *values = nullptr;
        check(o->read_op(i->id, &count, &values, o) == LWM2M_OBJ_CONTENT);
        lwm2m_data_free(count, values);
    }
    clean_acl_ctrl_object(o);
    lwm2m_free(o);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
