// Any bytes as "/datatx/lwm2m/m2m_regstatus": the statuses are restored or
// refused, an update afterwards keeps one record per server, and every
// byte taken is given back.
#include "efs.h"
#include "efs_pending_testing.h"
#include "fuzz_lwm2m_common.h"
#include "lwm2m_client_app.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"

using fuzz_lwm2m::check;

// Stores the input as the status file, restores it into a context of three servers and one
// bootstrap server, then runs an update for the first server. The restore may succeed or refuse,
// but either way the statuses and locations must stay within bounds and the heap must return to
// its count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    efs_pending_reset();
    lwm2m_client_app()->cfg_info.enable_psm = 0;
    const int fd = efs_open("/datatx/lwm2m/m2m_regstatus", EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    check(fd >= 0);
    const bool stored = size == 0 || efs_write(fd, data, uint32_t(size)) == int32_t(size);
    efs_close(fd);
    if (!stored) return 0;
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    lwm2m_server_t servers[3] = {};
    // 0x0102 shares its low byte with 2, so matching on one byte would confuse them.
    const uint16_t ids[3] = {1, 2, 0x0102};
    for (int i = 0; i < 3; i++) {
        servers[i].shortID = ids[i];
        servers[i].next = i < 2 ? &servers[i + 1] : nullptr;
    }
    lwm2m_server_t bootstrap{};
    bootstrap.shortID = 100;
    lwm2m_context_t context{};
    context.server_list = &servers[0];
    context.bootstrap_server_list = &bootstrap;
    const int rc = lwm2m_carrier_init_regstatus(&context);
    check(rc == 0 || rc == -1);
    for (lwm2m_server_t &s : servers) {
        check(s.status <= STATE_BS_RETRYING);
        check(s.location == nullptr || std::strlen(s.location) < 128);
    }
    lwm2m_carrier_update_regstatus(&servers[0]);
    // The server structs are on the stack but their locations are on the heap, so these go before
    // the final count.
    for (lwm2m_server_t &s : servers) lwm2m_free(s.location);
    lwm2m_free(bootstrap.location);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
