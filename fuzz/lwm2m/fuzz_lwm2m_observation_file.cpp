// Any bytes as the observed list's file, restored at client start: records
// of servers 1 and 0x0102 are restored when sound, others skipped; every
// restored watcher has a token of at most 8 bytes and a URI whose levels
// follow each other, and every byte taken is given back.
#include <stddef.h>
#include <stdint.h>

#include "efs.h"
#include "efs_pending_testing.h"
#include "fuzz_lwm2m_common.h"
#include "lwm2m_client.h"
#include "lwm2m_core.h"
#include "lwm2m_observe.h"

using fuzz_lwm2m::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    efs_pending_reset();
    lwm2m_client_app()->cfg_info.enable_psm = 0;
    const int fd = efs_open(LWM2M_OBSERVATION_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    check(fd >= 0);
    if (size > 0 && efs_write(fd, data, uint32_t(size)) != int32_t(size)) {
        efs_close(fd);
        return 0;   // beyond the store's file size
    }
    efs_close(fd);

    const uint32_t before = fuzz_lwm2m::heap_in_use();
    lwm2m_server_t servers[2] = {};
    servers[0].shortID = 1;
    servers[1].shortID = 0x0102;
    servers[0].next = &servers[1];
    lwm2m_context_t context{};
    context.server_list = &servers[0];
    check(sync_observations_from_persistence(&context) == 0);
    for (lwm2m_observed_t *o = context.observed_list; o != nullptr; o = o->next) {
        const uint32_t f = o->uri.flag;
        check(f == 1 || f == 3 || f == 7);
        for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next) {
            check(w->tokenLen <= 8);
            check(w->server == &servers[0] || w->server == &servers[1]);
            check(w->active <= 1);
        }
    }
    prv_deleteObservedList(&context);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
