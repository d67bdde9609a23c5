// Any bytes as the record file of software management (1,284-byte
// records) or device capability management (390-byte records), chosen by
// the second byte: the instances in use are loaded and readable, their
// texts terminated, and every byte taken is given back.
#include <cstring>

#include "fuzz_lwm2m_object_file.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_object_common.h"
#include "lwm2m_std_objects.h"

using fuzz_lwm2m::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const bool software = data[1] & 1;
    const char *path = software ? LWM2M_SOFTWARE_MGNT_FILE : LWM2M_DEVICE_CAP_FILE;
    uint8_t first = data[0];
    std::vector<uint8_t> file(data + 2, data + size);
    file.insert(file.begin(), first);
    if (!fuzz_lwm2m::put_object_file(path, file.data(), file.size())) return 0;
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    lwm2m_object_t *o = software ? get_object_software_mgnt() : get_object_device_cap();
    check(o != nullptr);
    const int rc = software ? load_software_mgnt_persistent_info(o) : load_device_cap_manangement_persistent_info(o);
    check(rc == 0 || rc == -1);
    for (lwm2m_list_t *i = o->instanceList; i != nullptr; i = i->next) {
        int count = 0;
        lwm2m_data_t *values = nullptr;
        check(o->read_op(i->id, &count, &values, o) == LWM2M_OBJ_CONTENT);
        for (int k = 0; k < count; k++)
            if (values[k].type == LWM2M_TYPE_STRING) check(values[k].value.buffer.length < 255);
        lwm2m_data_free(count, values);
    }
    lwm2m_std_object_clean(o);
    lwm2m_free(o);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
