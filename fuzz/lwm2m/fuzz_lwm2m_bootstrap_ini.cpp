// Any bytes as "/datatx/bootstrap.ini": the accounts are provisioned or the
// four objects are left empty, and every byte taken is given back.
#include "efs.h"
#include "efs_pending_testing.h"
#include "fuzz_lwm2m_common.h"
#include "lwm2m_client_app.h"
#include "lwm2m_security_object.h"
#include "lwm2m_server_object.h"
#include "lwm2m_std_objects.h"

using fuzz_lwm2m::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    efs_pending_reset();
    const int fd = efs_open("/datatx/bootstrap.ini", EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    check(fd >= 0);
    const bool stored = size == 0 || efs_write(fd, data, uint32_t(size)) == int32_t(size);
    efs_close(fd);
    if (!stored) return 0;   // beyond the store's file size
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    lwm2m_object_t *objects[4] = {get_object_security(), get_object_server(), get_object_acl(), get_object_apn_conn()};
    for (lwm2m_object_t *o : objects) check(o != nullptr);
    const int rc = get_bootstrap_info(objects[0], objects[1], objects[2], objects[3]);
    check(rc == 0 || rc == 1);
    if (rc == 0)
        for (lwm2m_object_t *o : objects) check(o->instanceList == nullptr);
    for (lwm2m_object_t *o : objects) {
        lwm2m_std_object_clean(o);
        lwm2m_free(o);
    }
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
