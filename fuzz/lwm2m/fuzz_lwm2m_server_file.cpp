// Any bytes as "/datatx/lwm2m/server_obj_pr" at client start: the file is
// loaded (every instance readable) or refused with the object as it was,
// and every byte taken is given back.
#include "fuzz_lwm2m_object_file.h"
#include "lwm2m_server_object.h"

using fuzz_lwm2m::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!fuzz_lwm2m::put_object_file(LWM2M_SERVER_OBJ_FILE, data, size)) return 0;
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    lwm2m_object_t *o = get_object_server();
    check(o != nullptr);
    const int rc = load_server_persistent_info(o);
    check(rc == 0 || (rc == -1 && o->instanceList == nullptr));
    for (lwm2m_list_t *i = o->instanceList; i != nullptr; i = i->next) {
        int count = 0;
        lwm2m_data_t *values = nullptr;
        const lwm2m_obj_call_t call{LWM2M_OBJ_ALL_INSTANCES, 0, 0, 1};
        check(prv_server_read(i->id, &count, &values, o, &call) == LWM2M_OBJ_CONTENT);
        lwm2m_data_free(count, values);
    }
    clean_server_object(o);
    lwm2m_free(o);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
