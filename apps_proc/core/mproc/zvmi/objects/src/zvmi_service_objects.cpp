// The getters of the service objects: each answers only for its exact
// interface version.
#include "zvmi_service_objects.h"

// Hands out the constant service objects through C functions, one object to a getter, and returns
// null unless major, minor and library version all match. The objects are defined with their
// tables elsewhere and only declared here, apart from two header-only ones built in place.
// ZVMI_GETTER generates the functions and exactly() does the comparison for them. No state is
// changed, so getters can be called in any order.
extern const zvmi_idl_service_object zvmi_dms_service_object_v01;
extern const zvmi_idl_service_object zvmi_ssctl_service_object_v02;
extern const zvmi_idl_service_object zvmi_zvdss_ctrl_service_object_v01;
extern const zvmi_idl_service_object zvmi_atfwd_service_object_v01;
extern const zvmi_idl_service_object zvmi_wds_service_object_v01;
extern const zvmi_idl_service_object zvmi_nipd_service_object_v01;
extern const zvmi_idl_service_object zvmi_dins_service_object_v01;
extern const zvmi_idl_service_object zvmi_dpm_service_object_v01;
extern const zvmi_idl_service_object zvmi_wda_service_object_v01;
extern const zvmi_idl_service_object zvmi_dfs_service_object_v01;
extern const zvmi_idl_service_object zvmi_uim_service_object_v01;
extern const zvmi_idl_service_object zvmi_nas_service_object_v01;
extern const zvmi_idl_service_object zvmi_dsd_service_object_v01;
extern const zvmi_idl_service_object zvmi_efs_service_object_v01;
extern const zvmi_idl_service_object zvmi_wms_service_object_v01;

namespace {

// A service whose message tables come with the component that uses it.
constexpr zvmi_idl_service_object header_only(uint32_t id, uint32_t major, uint32_t minor, uint32_t max_len) {
    // The object stores major before id, the reverse of the parameters; both are uint32_t, so a
    // swap would compile unnoticed. Counts of 0 go with the null tables, so there are no messages
    // to look up.
    return {ZVMI_OBJECT_LIBRARY_VERSION, major, id, max_len, {0, 0, 0}, {nullptr, nullptr, nullptr},
            nullptr, minor, nullptr};
}

// Arguments are id, major, minor and maximum length: id 0x11, version 1.10.
const zvmi_idl_service_object kPmappUsb = header_only(0x11, 1, 10, 8204);
const zvmi_idl_service_object kTmd = header_only(0x18, 1, 2, 8204);

const zvmi_idl_service_object *exactly(const zvmi_idl_service_object &svc, uint32_t major, uint32_t minor,
                                       uint32_t library) {
    // Equality, not "at least": for kPmappUsb a request for 1.9 or 1.11 gets null just as 2.10
    // does. Raising a minor version therefore turns away callers built against the old one, and
    // callers have to check for null.
    return major == svc.idl_version && minor == svc.idl_minor_version && library == svc.library_version ? &svc
                                                                                                         : nullptr;
}

}  // namespace

extern "C" {

// Expands to a full function definition, so uses take no semicolon. The pointer refers to a static
// object: it stays valid and must not be freed.
#define ZVMI_GETTER(name, object)                                                              \
    const zvmi_idl_service_object *name(uint32_t major, uint32_t minor, uint32_t library) {    \
        return exactly(object, major, minor, library);                                         \
    }

// Names follow no single pattern because callers link to them as they are. The two NAS getters
// return the same object.
ZVMI_GETTER(wds_get_service_object_v01, zvmi_wds_service_object_v01)
ZVMI_GETTER(zvmi_dms_get_service_object, zvmi_dms_service_object_v01)
ZVMI_GETTER(zvmi_wms_get_service_object, zvmi_wms_service_object_v01)
ZVMI_GETTER(zvmi_atfwd_get_service_object, zvmi_atfwd_service_object_v01)
ZVMI_GETTER(zvmi_uim_get_service_object, zvmi_uim_service_object_v01)
ZVMI_GETTER(zvmi_nas_get_service_object, zvmi_nas_service_object_v01)
ZVMI_GETTER(nas_get_service_object_v01, zvmi_nas_service_object_v01)
ZVMI_GETTER(zvmi_pmapp_usb_get_service_object, kPmappUsb)
// Also known as zvmi_efs_get_service_object.
ZVMI_GETTER(zvmi_efs_get_put_get_service_object, zvmi_efs_service_object_v01)
ZVMI_GETTER(tmd_get_service_object, kTmd)
ZVMI_GETTER(wda_get_service_object, zvmi_wda_service_object_v01)
ZVMI_GETTER(zvmi_dsd_get_service_object, zvmi_dsd_service_object_v01)
ZVMI_GETTER(ssctl_get_service_object, zvmi_ssctl_service_object_v02)
ZVMI_GETTER(zvmi_dpm_get_service_object, zvmi_dpm_service_object_v01)
ZVMI_GETTER(dfs_get_service_object, zvmi_dfs_service_object_v01)
ZVMI_GETTER(zvdss_ctrl_get_service_object, zvmi_zvdss_ctrl_service_object_v01)
ZVMI_GETTER(nipd_get_service_object, zvmi_nipd_service_object_v01)
ZVMI_GETTER(dins_get_service_object, zvmi_dins_service_object_v01)

}  // extern "C"
