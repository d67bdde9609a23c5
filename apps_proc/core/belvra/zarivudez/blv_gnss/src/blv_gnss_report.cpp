// Helpers of the GNSS module's satellite and position reports.
#include "blv_gnss.h"
#include "blv_time.h"

extern "C" {

// Also known as blv_sv_status_map.
uint32_t blv_gnss_sv_status_class(uint32_t status) {
    // Indexed by the status code; 9 and above are class 1.
    static constexpr uint8_t kClass[] = {1, 2, 2, 2, 3, 3, 1, 3, 2};
    return status < sizeof kClass ? kClass[status] : 1u;
}

// Also known as blv_utc_seconds_get.
uint64_t blv_gnss_get_utc_seconds(void) {
    blv_tm tm{};
    at_getTime(&tm);
    return at_getUtcTime(&tm);
}

}  // extern "C"
