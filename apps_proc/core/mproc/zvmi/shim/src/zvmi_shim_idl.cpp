// Module service numbers 0x1005A-0x1006D: the encoding engine's operations
// on a module's service object, through a kernel copy of it.
#include <algorithm>
#include <vector>

#include "zvmi_shim.h"
#include "zvmi_shim_internal.h"

namespace zvmi_shim {

namespace {

constexpr uint32_t kMaxBuffer = 64 * 1024;    // largest module buffer taken in or out

// ---- the engine's operations ---------------------------------------------------------------------

int32_t out_word(uint32_t out_va, uint32_t value) {
    if (out_va == 0) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    return copy_out(out_va, &value, 4) ? 0 : ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
}

int32_t attach_parent(uint32_t svc_va, uint32_t parent_va) {
    if (svc_va == 0 || parent_va == 0) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    zvmi_shim_module_service_object s{}, p{};
    if (!copy_in(&s, svc_va, sizeof s) || !copy_in(&p, parent_va, sizeof p)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    // The engine's checks, in its order, on the module's objects.
    if (s.library_version < 5 || p.library_version < 5) return ZVMI_IDL_LIB_INCOMPATIBLE_SERVICE_VERSION;
    // A parent with a parent would make a chain; an object as its own parent
    // a loop that a lookup of a missing id would follow for ever.
    if (p.parent_service_obj != 0 || svc_va == parent_va) return ZVMI_IDL_LIB_PARAMETER_ERROR;
    if (s.library_version > 6 || p.library_version > 6) return ZVMI_IDL_LIB_UNRECOGNIZED_SERVICE_VERSION;
    // An earlier parent is replaced.
    return out_word(svc_va + offsetof(zvmi_shim_module_service_object, parent_service_obj), parent_va);
}

}  // namespace

}  // namespace zvmi_shim

using namespace zvmi_shim;

extern "C" {

int32_t zvmi_shim_idl_dispatch(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t a2,
                               uint32_t a3, uint32_t a4, uint32_t a5, uint32_t, uint32_t, uint32_t, uint32_t) {
    switch (id) {
    case ZVMI_SHIM_SVC_HDR_ENCODE: {   // (result, error, buf, size)
        if (a1 > kMaxBuffer) return ZVMI_IDL_LIB_PARAMETER_ERROR;
        std::vector<uint8_t> buf(a1 ? a1 : 1);
        if (a1 != 0 && !writable(a0, a1)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
        const int32_t r = zvmi_svc_hdr_encode(uint16_t(w0), uint16_t(w1), a0 ? buf.data() : nullptr, a1);
        if (r == 0) copy_out(a0, buf.data(), zvmi_svc_hdr_len());
        return r;
    }
    case ZVMI_SHIM_SVC_HDR_LEN:
        return int32_t(zvmi_svc_hdr_len());
    case ZVMI_SHIM_IDL_ATTACH_PARENT:
        return attach_parent(w0, w1);
    case ZVMI_SHIM_IDL_GET_PARENT: {
        zvmi_shim_module_service_object s{};
        if (w0 == 0) return ZVMI_IDL_LIB_PARAMETER_ERROR;
        if (!copy_in(&s, w0, sizeof s)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
        return out_word(w1, s.library_version >= 5 ? s.parent_service_obj : 0);
    }
    default:
        break;
    }
    if (id < ZVMI_SHIM_IDL_GET_SERVICE_ID || id > ZVMI_SHIM_IDL_ENCODE) return 1;
    std::unique_ptr<ServiceCopy> svc;
    if (int32_t r = ServiceCopy::make(w0, &svc)) return r;
    const zvmi_idl_service_object *s = svc->object();
    uint32_t v = 0;
    int32_t r = 0;
    switch (id) {
    case ZVMI_SHIM_IDL_GET_SERVICE_ID:
        r = zvmi_idl_get_service_id(s, &v);
        return r ? r : out_word(w1, v);
    case ZVMI_SHIM_IDL_GET_MINOR_VERSION:
        r = zvmi_idl_get_idl_minor_version(s, &v);
        return r ? r : out_word(w1, v);
    case ZVMI_SHIM_IDL_GET_VERSION:
        r = zvmi_idl_get_idl_version(s, &v);
        return r ? r : out_word(w1, v);
    case ZVMI_SHIM_IDL_GET_MAX_SERVICE_LEN:
        r = zvmi_idl_get_max_service_len(s, &v);
        return r ? r : out_word(w1, v);
    case ZVMI_SHIM_IDL_GET_MAX_C_STRUCT_LEN:
        r = zvmi_idl_get_max_c_struct_len(s, &v);
        return r ? r : out_word(w1, v);
    case ZVMI_SHIM_IDL_GET_MAX_MESSAGE_LEN:   // (svc, type, msg id, out)
        r = zvmi_idl_get_max_message_len(s, w1, uint16_t(a0), &v);
        return r ? r : out_word(a1, v);
    case ZVMI_SHIM_IDL_GET_C_STRUCT_LEN:
        r = zvmi_idl_get_message_c_struct_len(s, w1, uint16_t(a0), &v);
        return r ? r : out_word(a1, v);
    case ZVMI_SHIM_IDL_DECODE: {   // (svc, type, msg id, buf, buf len, c struct, c len)
        if (a2 > kMaxBuffer || a4 > kMaxBuffer) return ZVMI_IDL_LIB_PARAMETER_ERROR;
        if (!writable(a3, a4)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
        std::vector<uint8_t> in(a2 ? a2 : 1), out(a4 ? a4 : 1);
        if (a2 != 0 && !copy_in(in.data(), a1, a2)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
        r = zvmi_idl_message_decode(s, w1, uint16_t(a0), a1 ? in.data() : nullptr, a2, a3 ? out.data() : nullptr,
                                    a4);
        if (r == 0) copy_out(a3, out.data(), a4);
        return r;
    }
    case ZVMI_SHIM_IDL_ENCODE: {   // (svc, type, msg id, c struct, c len, buf, buf len, out len)
        if (a2 > kMaxBuffer || a4 > kMaxBuffer) return ZVMI_IDL_LIB_PARAMETER_ERROR;
        if (!writable(a3, a4) || (a5 != 0 && !writable(a5, 4))) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
        std::vector<uint8_t> in(a2 ? a2 : 1), out(a4 ? a4 : 1);
        if (a2 != 0 && !copy_in(in.data(), a1, a2)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
        uint32_t n = 0;
        r = zvmi_idl_message_encode(s, w1, uint16_t(a0), a1 ? in.data() : nullptr, a2, a3 ? out.data() : nullptr,
                                    a4, a5 ? &n : nullptr);
        if (r == 0) {
            copy_out(a3, out.data(), std::min(n, a4));
            if (a5) copy_out(a5, &n, 4);
        }
        return r;
    }
    default:
        return 1;
    }
}

}  // extern "C"
