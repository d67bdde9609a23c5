// The modem's report of a new short message is bytes from another
// processor: whatever its items claim (a routed message's length up to
// 255 and past it, data shorter than its length, GSM or CDMA messages with
// headers claiming more than they hold, part numbers 0 or above the
// total), the SMS service decodes it with the service's tables and stays
// inside the indication and its own records. The first byte picks the
// message id (the report, the ignored id, or any other).
#include <cstddef>
#include <cstdint>

#include "blv_sms.h"
#include "zvmi_service_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    static const uint32_t kIds[] = {ZVMI_WMS_EVENT_REPORT_IND, 0x46, 0x02, 0x10000};
    const uint32_t id = kIds[data[0] % 4];
    zvmi_ind_wms(0, id, data + 1, uint32_t(size - 1), nullptr);
    return 0;
}
