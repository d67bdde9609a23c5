// Indications of the modem's location service, as any bytes: the first
// byte picks an id (most of them the service's own, the rest any id), the
// rest is the message after its header, up to and past the service's
// longest message. Each is decoded into a record of its decoded size or
// dropped with its log; every byte of a decoded record is read, so a
// write past it or a read of it past its end shows.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_kernel_thread.h"
#include "loc_client.h"
#include "loc_client_internal.h"
#include "memheap.h"
#include "zvmi_loc_ids.h"

namespace {

constexpr uint16_t kIds[] = {
    ZVMI_LOC_POSITION_REPORT_IND, ZVMI_LOC_NMEA_IND, ZVMI_LOC_SV_INFO_IND, ZVMI_LOC_TIME_REQUEST_IND,
    ZVMI_LOC_SERVER_REQUEST_IND, ZVMI_LOC_GEOFENCE_BREACH_IND, ZVMI_LOC_BATCH_FULL_IND,
    ZVMI_LOC_POSITION_ESTIMATE_IND, ZVMI_LOC_WPN_SERVICE_REQUEST_IND, ZVMI_LOC_QUERY_SERVERS_REQ,
    ZVMI_LOC_BEST_AVAILABLE_POS_REQ, ZVMI_LOC_SUPPORTED_FEATURES_REQ, ZVMI_LOC_QUERY_ASSIST_INFO_REQ,
    ZVMI_LOC_WPN_LIST_REQ,
};
constexpr size_t kIdCount = sizeof kIds / sizeof kIds[0];

void handle(const uint8_t *data, size_t size) {
    const uint8_t pick = data[0];
    const uint32_t id = pick < 2 * kIdCount ? kIds[pick % kIdCount] : pick;
    LocIndication ind;
    if (!loc_client_decode_ind(id, size > 1 ? data + 1 : nullptr, uint32_t(size - 1), &ind)) return;
    const volatile uint8_t *p = static_cast<const uint8_t *>(ind.payload);
    uint8_t sum = 0;
    for (uint32_t i = 0; i < ind.size; ++i) sum ^= p[i];
    (void)sum;
    sys_free(ind.payload);
}

bool set_up() { return true; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 2 * ZVMI_LOC_MAX_MSG_LEN) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
