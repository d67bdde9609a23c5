// Any bytes as "/datatx/lwm2m/firmware_obj_pr" at client start: the tagged
// records are loaded into the firmware update object or the broken file is
// removed with the object reset, every value in its range, and every byte
// taken is given back.
#include "fuzz_lwm2m_object_file.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_object_common.h"
#include "lwm2m_std_objects.h"

using fuzz_lwm2m::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!fuzz_lwm2m::put_object_file(LWM2M_FIRMWARE_STATE_FILE, data, size)) return 0;
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    lwm2m_object_t *o = get_object_firmware();
    check(o != nullptr);
    int count = 0;
    lwm2m_data_t *values = nullptr;
    check(o->read_op(0, &count, &values, o) == LWM2M_OBJ_CONTENT);
    for (int k = 0; k < count; k++) {
        int64_t v = 0;
        if (values[k].id == 3 && lwm2m_data_decode_int(&values[k], &v)) check(v >= 0 && v <= 3);
        if (values[k].id == 5 && lwm2m_data_decode_int(&values[k], &v)) check(v >= 0 && v <= 9);
        if (values[k].id == 9 && lwm2m_data_decode_int(&values[k], &v)) check(v >= 0 && v <= 2);
        if (values[k].id == 8) check(values[k].value.children.count <= 4);
    }
    lwm2m_data_free(count, values);
    free_object_firmware(o);
    lwm2m_free(o);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
