// The GNSS module's private ground: its log, the records of the location
// service's requests it builds, and the calls between its files.
#pragma once

#include <stdint.h>

#include "blv_gnss.h"
#include "blv_module_log.h"
#include "loc_client.h"

#define GNSS_LOG(fmt, ...) BLV_MODULE_LOG(BLV_LOG_GNSS, fmt, ##__VA_ARGS__)

namespace blv_gnss {

// Request 45: a UTC time and its uncertainty.
struct InjectTimeReq {
    uint64_t time_utc_ms;
    uint32_t uncertainty_ms;
    uint32_t reserved;
};
static_assert(sizeof(InjectTimeReq) == 16);

// Request 46: a position.
struct InjectPositionReq {
    uint8_t latitude_valid;
    double latitude;
    uint8_t longitude_valid;
    double longitude;
    uint8_t hor_unc_circular_valid;
    float hor_unc_circular;
    uint8_t reserved[528];
};
static_assert(sizeof(InjectPositionReq) == 568);

// Request 77: four (valid, mask) pairs of the data kinds to delete, then
// the delete-all flag.
struct DeleteAidingReq {
    uint32_t pairs[4][2];
    uint32_t delete_all;
};
static_assert(sizeof(DeleteAidingReq) == 36);

// Request 78: one part of a predicted-orbit file.
struct InjectAssistReq {
    uint32_t total_size;
    uint32_t part_count;
    uint32_t part_number;
    uint32_t part_length;
    uint8_t data[1024];
    uint32_t format;
};
static_assert(sizeof(InjectAssistReq) == 1044);

// Indication 81: the validity of the injected predicted orbits.
struct AssistInfoInd {
    uint32_t status;
    uint32_t reserved;
    uint64_t start_time_s;    // UNIX seconds
    uint32_t valid_hours;
    uint8_t rest[1556];
};
static_assert(sizeof(AssistInfoInd) == 1576);

constexpr uint32_t kSyncWaitMs = 1000;
constexpr uint64_t k2018Ms = 1514764800000ull;

// A client of its own for one injection, closed with the holder.
struct TempClient {
    locClientHandleType handle = nullptr;
    TempClient();
    ~TempClient();
    TempClient(const TempClient &) = delete;
    TempClient &operator=(const TempClient &) = delete;
};

// Sends a request on the client and waits up to wait_ms for its indication
// {status}: true for status 0 (the statuses in *rc and *ind_status).
bool sync_request(locClientHandleType client, uint32_t id, const void *req, uint32_t wait_ms, int32_t *rc,
                  uint32_t *ind_status);

// The current UTC time in ms (0 before 2018).
uint64_t utc_now_ms();

// The time-injected flag of the session.
void note_time_injected();

}  // namespace blv_gnss
