// Injections into the GNSS engine on a client of their own: a UTC time, a
// position (given, or that of "/gps_location"), a predicted-orbit file.
#include <string.h>

#include <memory>
#include <new>

#include "blv_gnss.h"
#include "blv_gnss_internal.h"
#include "efs.h"
#include "loc_service_msgs.h"

namespace {

// Each injection opens a short-lived location client, sends its request, waits for the engine's
// answer and closes the client on every way out. The answers arrive through temp_response, which
// passes them to the waiting sender. An orbit file goes out in numbered parts of up to 1024 bytes,
// after which the engine is asked how long the data holds, and data that is too old or expired
// makes the call fail. A successful time injection also sets the session's flag that its fix
// time-out depends on.
constexpr uint32_t kPartBytes = 1024;
constexpr uint32_t kFormat = 1;
constexpr uint64_t kOldestVornS = 1577836800;   // 2020-01-01 00:00:00

// Hands the answer to the loc_sync_send_req that waits for it; without this call the wait could
// end only by its time limit.
void temp_response(locClientHandleType handle, uint32_t id, const void *payload, void *) {
    loc_sync_process_ind(handle, id, payload);
}
const locClientCallbacksType kTempCallbacks = {LOC_CLIENT_CALLBACKS_SIZE, nullptr, temp_response, nullptr};

// An open file, closed with the holder.
struct File {
    int fd;
    explicit File(const char *path) : fd(efs_open(path, 0, 0)) {}
    ~File() {
        if (fd >= 0) efs_close(fd);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
};

}  // namespace

namespace blv_gnss {

// The event mask 0 asks for no reports, only answers to its own requests. A failed open leaves a
// null handle, which callers test before sending.
TempClient::TempClient() {
    loc_sync_req_init();
    if (locClientOpen(0, LOC_CLIENT_ANY_INSTANCE, &kTempCallbacks, &handle, nullptr) != LOC_CLIENT_SUCCESS)
        handle = nullptr;
}

TempClient::~TempClient() {
    if (handle != nullptr) locClientClose(&handle);
}

// The request's id is also the id of the awaited indication. The answer buffer starts as zeros, so
// a request that got no answer would read as status 0; that is why the send result has to be
// tested along with the status.
bool sync_request(locClientHandleType client, uint32_t id, const void *req, uint32_t wait_ms, int32_t *rc,
                  uint32_t *ind_status) {
    // Room for the longest answer of the requests sent here.
    alignas(8) uint8_t ind[sizeof(AssistInfoInd)] = {};
    *rc = loc_sync_send_req(client, id, req, wait_ms, id, ind);
    memcpy(ind_status, ind, sizeof *ind_status);
    return *rc == LOC_CLIENT_SUCCESS && *ind_status == 0;
}

}  // namespace blv_gnss

extern "C" {

int blv_location_inject_utc(uint64_t utc_ms) {
    GNSS_LOG("utc_msec = %llu\n\r", (unsigned long long)utc_ms);
    blv_gnss::TempClient client;
    if (client.handle == nullptr) return -1;
    const blv_gnss::InjectTimeReq req{utc_ms, 5000, 0};
    int32_t rc = 0;
    uint32_t status = 0;
    if (!blv_gnss::sync_request(client.handle, ZVMI_LOC_INJECT_TIME_REQ, &req, blv_gnss::kSyncWaitMs, &rc, &status)) {
        GNSS_LOG("status = %d, indicate status = %d\n\r", int(rc), int(status));
        return -1;
    }
    // Set only after the engine took the time. It lets the session's fix time-out delete that time
    // again if no fix follows.
    blv_gnss::note_time_injected();
    return 0;
}

int blv_location_inject_position(double latitude, double longitude, float hor_unc_circular) {
    GNSS_LOG("Injecting position: lat,lon,horUnc = (%f,%f,%f)\n\r", latitude, longitude, double(hor_unc_circular));
    blv_gnss::TempClient client;
    if (client.handle == nullptr) return -1;
    blv_gnss::InjectPositionReq req{};
    req.latitude_valid = req.longitude_valid = req.hor_unc_circular_valid = 1;
    req.latitude = latitude;
    req.longitude = longitude;
    req.hor_unc_circular = hor_unc_circular;
    int32_t rc = 0;
    uint32_t status = 0;
    return blv_gnss::sync_request(client.handle, ZVMI_LOC_INJECT_POSITION_REQ, &req, blv_gnss::kSyncWaitMs, &rc,
                                  &status)
               ? 0
               : -1;
}

int blv_location_inject_sys_position(void) {
    blv_gnss_last_position saved{};
    if (parse_location_file(BLV_GNSS_LOCATION_FILE, &saved) != 0) {
        GNSS_LOG("Parse failed\n\r");
        return -1;
    }
    return blv_location_inject_position(saved.latitude, saved.longitude, saved.hor_unc_circular);
}

// Also known as blv_location_inject_vorn_file (with BLV_GNSS_VORN_FILE).
int blv_location_inject_vorn(const char *path) {
    if (path == nullptr) {
        GNSS_LOG("invalid vorn_path\n\r");
        return -1;
    }
    File file(path);
    if (file.fd < 0) {
        if (efs_errno == EFS_ENOENT) GNSS_LOG("Error: no such file\n\r");
        else GNSS_LOG("file open failed\n\r");
        return -1;
    }
    efs_stat_info st{};
    // Taken from the open descriptor, so the size belongs to the very file that is read below.
    if (efs_fstat(file.fd, &st) != 0) {
        GNSS_LOG("fail to get stat from %s\n\r", path);
        return -1;
    }
    blv_gnss::TempClient client;
    if (client.handle == nullptr) {
        GNSS_LOG("fail to create_handle for GPS\n\r");
        return -1;
    }
    // Kept off the stack because the event thread also runs this function, on a stack of 4096
    // bytes, and sync_request already puts a 1576-byte buffer there.
    std::unique_ptr<blv_gnss::InjectAssistReq> req(new (std::nothrow) blv_gnss::InjectAssistReq{});
    if (!req) return -1;
    const uint32_t size = st.st_size;
    // Rounds up: 2500 bytes give (2500 + 1023) / 1024 = 3 parts, of 1024, 1024 and 452 bytes.
    const uint32_t parts = (size + kPartBytes - 1) / kPartBytes;
    uint32_t sent = 0;
    for (uint32_t part = 1; part <= parts; ++part) {
        const int32_t got = efs_read(file.fd, req->data, kPartBytes);
        if (got <= 0) {
            GNSS_LOG("fail to read file: %d\n\r", int(got));
            return -1;
        }
        req->total_size = size;
        req->part_count = parts;
        req->part_number = part;
        // The buffer is reused, so a short last part is followed by bytes of the part before it;
        // the length tells which bytes count.
        req->part_length = uint32_t(got);
        req->format = kFormat;
        int32_t rc = 0;
        uint32_t status = 0;
        if (!blv_gnss::sync_request(client.handle, ZVMI_LOC_INJECT_ASSIST_DATA_REQ, req.get(), blv_gnss::kSyncWaitMs,
                                    &rc, &status)) {
            GNSS_LOG("Error: fail to inject vorn: status=%d zvmi_status=%d\n\r", int(rc), int(status));
            return -1;
        }
        sent += uint32_t(got);
    }
    // The number of parts is fixed from the file size, so a short read in the middle shows up here
    // as a smaller sum.
    if (sent != size) {
        GNSS_LOG("inject len mismatch %d != %d\n\r", int(sent), int(size));
        return -1;
    }
    const uint32_t query = 0;
    std::unique_ptr<blv_gnss::AssistInfoInd> info(new (std::nothrow) blv_gnss::AssistInfoInd{});
    if (!info) return -1;
    // Sent directly and not through sync_request, which hands back only the status; the start time
    // and the valid hours are needed here.
    const int32_t rc = loc_sync_send_req(client.handle, ZVMI_LOC_QUERY_ASSIST_INFO_REQ, &query, blv_gnss::kSyncWaitMs,
                                         ZVMI_LOC_QUERY_ASSIST_INFO_REQ, info.get());
    if (rc != LOC_CLIENT_SUCCESS || info->status != 0) {
        GNSS_LOG("fail to get vorn info\n\r");
        return -1;
    }
    if (info->start_time_s <= kOldestVornS) {
        GNSS_LOG("vorn data is invalid or too old\n\r");
        return -1;
    }
    const uint64_t now_s = blv_gnss::utc_now_ms() / 1000;
    // Age in whole hours: 9 h 59 min counts as 9 and passes with 9 valid hours, while 10 h does
    // not. A start in the future gives age 0, as does a clock before 2018, which reads as 0.
    const uint64_t age_h = now_s > info->start_time_s ? (now_s - info->start_time_s) / 3600 : 0;
    if (info->valid_hours < age_h) {
        GNSS_LOG("injected vorn is expired: age hours: %d\n\r", int(age_h));
        return -1;
    }
    GNSS_LOG("success to inject vorn\n\r");
    return 0;
}

int blv_location_inject_vorn_default(void) { return blv_location_inject_vorn(BLV_GNSS_VORN_FILE); }

}  // extern "C"
