// Any sequence of Package writes to the firmware update object: each step
// takes a control byte (bit 7 more blocks follow, bits 0-1 the state the
// application set before it, bit 2 an empty value) and a length byte, then
// that many payload bytes as the block. The object answers only its codes,
// its state stays 0..3 and never passes 2 without a last block, and every
// byte taken is given back.
#include "fuzz_lwm2m_object_file.h"
#include "lwm2m_app_observe_testing.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_object_common.h"
#include "lwm2m_objects.h"
#include "lwm2m_std_objects.h"

using fuzz_lwm2m::check;

namespace {

int64_t state_of(lwm2m_object_t *o) {
    lwm2m_data_t d{};
    d.id = 3;
    int64_t v = -1;
    check(o->get_value_op(0, &d, o) == LWM2M_OBJ_CONTENT && lwm2m_data_decode_int(&d, &v) == 1);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    efs_pending_reset();
    lwm2m_app_observe_test::forget();
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    lwm2m_object_t *o = get_object_firmware();
    check(o != nullptr);
    uint32_t num = 0;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t control = data[at], length = data[at + 1];
        at += 2;
        const size_t n = length < size - at ? length : size - at;
        lwm2m_data_t state{};
        state.id = 3;
        lwm2m_data_encode_int(control & 3, &state);
        if (control & 0x40) check(o->set_value_op(0, &state, o) == 1);
        const bool more = control & 0x80;
        lwm2m_request_call_block1(num, more ? 1 : 0, 512, num * 512);
        lwm2m_data_t *value = lwm2m_data_new(1);
        check(value != nullptr);
        value->id = 0;
        lwm2m_data_encode_opaque(control & 4 ? nullptr : data + at, control & 4 ? 0 : n, value);
        const uint8_t rc = o->write_op(0, 1, value, o);
        lwm2m_data_free(1, value);
        at += n;
        check(rc == 0 || rc == LWM2M_OBJ_CHANGED || rc == LWM2M_OBJ_NOT_ALLOWED || rc == LWM2M_OBJ_INTERNAL_ERROR);
        check(rc != 0 || (more && state_of(o) == 1));
        check(rc != LWM2M_OBJ_CHANGED || (!more && state_of(o) == 2));
        num = more && rc == 0 ? num + 1 : 0;
    }
    lwm2m_request_call_block1(0, 0, 0, 0);
    lwm2m_app_observe_test::forget();
    free_object_firmware(o);
    lwm2m_free(o);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
