// Any bytes as the file of the extensible objects each server accepted,
// loaded at client start: the file is loaded or refused and deleted, and
// every byte taken is given back.
#include <stddef.h>
#include <stdint.h>

#include "efs.h"
#include "efs_pending_testing.h"
#include "fuzz_lwm2m_common.h"
#include "lwm2m_core.h"
#include "lwm2m_ext_obj.h"

using fuzz_lwm2m::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    efs_pending_reset();
    const int fd = efs_open(LWM2M_REGISTERED_EXT_OBJ_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    check(fd >= 0);
    if (size > 0 && efs_write(fd, data, uint32_t(size)) != int32_t(size)) {
        efs_close(fd);
        return 0;   // beyond the store's file size
    }
    efs_close(fd);

    const uint32_t before = fuzz_lwm2m::heap_in_use();
    // Servers 1 and 0x0102 registered, 2 not.
    lwm2m_server_t servers[3] = {};
    const uint16_t ids[3] = {1, 2, 0x0102};
    for (int i = 0; i < 3; i++) {
        servers[i].shortID = ids[i];
        servers[i].status = ids[i] == 2 ? STATE_DEREGISTERED : STATE_REGISTERED;
        servers[i].next = i < 2 ? &servers[i + 1] : nullptr;
    }
    lwm2m_context_t context{};
    context.server_list = &servers[0];
    const int rc = loadRegisterdExtObj(&context);
    check(rc == 0 || rc == -1);
    check(servers[1].registered_ext_objects == nullptr);
    if (rc == -1) {
        check(efs_open(LWM2M_REGISTERED_EXT_OBJ_FILE, EFS_O_RDONLY, 0) < 0);
        check(servers[0].registered_ext_objects == nullptr && servers[2].registered_ext_objects == nullptr);
    }
    for (lwm2m_server_t &s : servers) deleteExtObjInfoList(s.registered_ext_objects);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
