// Any bytes as the application object file and as the re-bootstrap request:
// the object file is loaded, or refused and deleted; the request reads or
// is refused; every byte taken is given back.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "efs.h"
#include "efs_pending_testing.h"
#include "fuzz_lwm2m_common.h"
#include "lwm2m_app.h"
#include "m2m_core_pending_testing.h"

using fuzz_lwm2m::check;

namespace {

bool put(const char *path, const uint8_t *data, size_t size) {
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    check(fd >= 0);
    const bool ok = size == 0 || efs_write(fd, data, uint32_t(size)) == int32_t(size);
    efs_close(fd);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    efs_pending_reset();
    if (!put("/datatx/lwm2m/application_obj_pr", data, size) ||
        !put("/datatx/lwm2m/application_rebootstrap_pr", data, size))
        return 0;   // beyond the store's file size
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    {
        std::vector<m2m_core_pending_test::AppObject> objects;
        const int rc = m2m_core_pending_test::load_app_objects(objects);
        check(rc == 0 || rc == -1);
        if (rc == 0) {
            check(size % 4 == 0);
            size_t records = 0;
            for (const auto &o : objects) records += o.instances.size();
            check(records <= size / 4);
        } else {
            check(objects.empty());
            check(efs_open("/datatx/lwm2m/application_obj_pr", EFS_O_RDONLY, 0) < 0);
        }
    }
    uint32_t request = 7;
    const int rb = lwm2m_app_rebootstrap_load(&request);
    check(rb == (size >= 4 ? 0 : -1));
    check(rb == 0 || request == 0);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
