// The saved position "/gps_location" is key=value text on the file system
// that anyone with it can write: whatever it holds, a parse either gives a
// record whose every value is in range or leaves it not valid, the
// module's load call gives 0 or -3 and never writes the record's unused
// word, and a position that was used saves and reads back the same.
#include <math.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "blv_gnss.h"
#include "efs.h"
#include "fuzz_kernel_thread.h"

namespace {

void check_in_range(const blv_gnss_last_position &p) {
    if (!(p.latitude >= -90.0 && p.latitude <= 90.0)) abort();
    if (!(p.longitude >= -180.0 && p.longitude <= 180.0)) abort();
    if (p.timestamp_utc_ms == 0) abort();
    const double unc = p.hor_unc_circular;
    if (!isfinite(unc) || (unc < 0 && unc != float(-999.9))) abort();
}

void handle(const uint8_t *data, size_t size) {
    if (efs_put(BLV_GNSS_LOCATION_FILE, data, uint32_t(size), EFS_O_CREAT | EFS_O_TRUNC, 0644) != 0) abort();
    blv_gnss_last_position p{};
    const int rc = parse_location_file(BLV_GNSS_LOCATION_FILE, &p);
    if (rc != 0 && rc != -1) abort();
    if ((rc == 0) != (p.valid == 1)) abort();
    blv_gps_location rec{};
    rec.unused = 0xA5A5A5A5u;
    const int loaded = at_GpsLoadLocationData(&rec);
    if (loaded != (rc == 0 ? 0 : -3) || rec.unused != 0xA5A5A5A5u) abort();
    if (rc != 0) return;
    check_in_range(p);
    if (save_last_location(&p) != 0) abort();
    blv_gnss_last_position back{};
    if (parse_location_file(BLV_GNSS_LOCATION_FILE, &back) != 0) abort();
    if (fabs(back.latitude - p.latitude) > 1e-6 || fabs(back.longitude - p.longitude) > 1e-6 ||
        back.timestamp_utc_ms != p.timestamp_utc_ms)
        abort();
}

bool set_up() { return true; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_kernel::run(data, size);
    return 0;
}
