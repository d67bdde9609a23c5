// Platform information device: the boot chain's record, copied once.
#include "platforminfo.h"

#include <cstddef>
#include <cstring>

#include "dal_attach.h"
#include "dal_glb_ctx.h"

namespace {

// Copies the board record from the global context into g_pi at init and answers the queries from
// that copy alone. A missing or short record does not fail the init: the info stays zero, or the
// pair list empty, and the queries work on that. The exported functions reach the op_ functions
// through the interface behind the handle. The asserts pin the layout, because the record is read
// by byte offset and its writer is another processor.
static_assert(sizeof(platforminfo_info) == 16);
static_assert(sizeof(platforminfo_record) == 20);
static_assert(offsetof(platforminfo_record, pair_count) == 16);
static_assert(sizeof(platforminfo_pair) == 8);

// More pairs than any board of this system carries.
constexpr uint32_t kMaxPairs = 32;

struct platforminfo_dev {
    dal_device_ctx base;
};

struct platforminfo_state {
    dal_driver_ctx drv;
    platforminfo_dev dev;
    dal_client_ctx client;
    platforminfo_info info;
    uint32_t pair_count;
    // Only the first pair_count entries are valid; a later init does not clear the rest.
    platforminfo_pair pairs[kMaxPairs];
};

platforminfo_state g_pi;

// The record is written by another processor: only the pairs that lie
// inside it are taken.
dal_result platforminfo_init(dal_device_handle) {
    // Cleared before the early returns, so that a repeated init cannot keep values of an earlier
    // record.
    g_pi.info = platforminfo_info{};
    g_pi.pair_count = 0;
    dal_glb_ctx_header *h = nullptr;
    if (dal_glb_ctx_find(PLATFORMINFO_RECORD_NAME, &h) != 0 || h == nullptr) return DAL_SUCCESS;
    // The record's size includes its header. This check also keeps the subtraction for room from
    // wrapping below zero.
    if (h->size < sizeof *h + sizeof(platforminfo_info)) return DAL_SUCCESS;
    const uint8_t *data = reinterpret_cast<const uint8_t *>(h + 1);
    const uint32_t room = h->size - uint32_t(sizeof *h);
    std::memcpy(&g_pi.info, data, sizeof g_pi.info);
    // Long enough for the info but not for the count: the info is kept and there are no pairs.
    if (room < sizeof(platforminfo_record)) return DAL_SUCCESS;
    uint32_t n = 0;
    std::memcpy(&n, data + offsetof(platforminfo_record, pair_count), sizeof n);
    // Whole pairs that fit after the 20 fixed bytes. With room 47 that is 27 / 8 = 3, so a record
    // claiming 5 pairs is cut to 3 and the last 3 bytes are ignored.
    const uint32_t fits = (room - uint32_t(sizeof(platforminfo_record))) / sizeof(platforminfo_pair);
    if (n > fits) n = fits;
    // Keeps the copy below within the array, at most 32 * 8 = 256 bytes.
    if (n > kMaxPairs) n = kMaxPairs;
    std::memcpy(g_pi.pairs, data + sizeof(platforminfo_record), n * sizeof(platforminfo_pair));
    g_pi.pair_count = n;
    return DAL_SUCCESS;
}

dal_result op_platform(dal_device_handle, uint32_t *type) {
    if (type == nullptr) return DAL_ERROR;
    *type = g_pi.info.type;
    return DAL_SUCCESS;
}

dal_result op_info(dal_device_handle, platforminfo_info *info) {
    if (info == nullptr) return DAL_ERROR;
    *info = g_pi.info;
    return DAL_SUCCESS;
}

// Scans from the start, so the first of duplicate keys wins. An unknown key leaves the out value
// untouched.
dal_result op_key_value(dal_device_handle, uint32_t key, uint32_t *value) {
    if (value == nullptr) return DAL_ERROR;
    for (uint32_t i = 0; i < g_pi.pair_count; ++i) {
        if (g_pi.pairs[i].key == key) {
            *value = g_pi.pairs[i].value;
            return DAL_SUCCESS;
        }
    }
    return DAL_ERROR;
}

// Fills the two reserved slots, so that a call through them succeeds and does nothing instead of
// jumping through a null pointer.
dal_result op_nothing(dal_device_handle) { return DAL_SUCCESS; }

dal_result platforminfo_attach(const char *name, dal_device_id id, dal_device_handle *out);

constexpr dal_platforminfo_interface k_iface = {
    {platforminfo_attach, dal_std_detach, platforminfo_init, dal_std_deinit, dal_std_open,
     dal_std_close, dal_std_info, dal_std_power_event, dal_std_sys_request},
    op_platform, op_info, op_key_value, op_nothing, op_nothing,
};

dal_result platforminfo_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    // No driver-wide deinit is passed: the copy lives in static storage and holds nothing to give
    // back.
    return dal_fw_attach_single(name, id, &g_pi.drv, nullptr, &g_pi.dev, sizeof(platforminfo_dev),
                                &g_pi.client, &k_iface.base, out);
}

constexpr dal_device_id k_ids[] = {DAL_DEVICE_ID_PLATFORM_INFO};

const dal_platforminfo_interface *iface(dal_device_handle h) {
    return dal_local_iface<dal_platforminfo_interface>(h);
}

}  // namespace

extern "C" {

const dal_driver_info dal_platforminfo_driver_info = {platforminfo_attach, 1, k_ids};

dal_result platforminfo_get_platform(dal_device_handle h, uint32_t *type) {
    const dal_platforminfo_interface *i = iface(h);
    // Without an interface the result is DAL_ERROR and the out value is not written.
    return i != nullptr ? i->get_platform(h, type) : DAL_ERROR;
}

dal_result platforminfo_get_platform_info(dal_device_handle h, platforminfo_info *info) {
    const dal_platforminfo_interface *i = iface(h);
    return i != nullptr ? i->get_platform_info(h, info) : DAL_ERROR;
}

dal_result platforminfo_get_key_value(dal_device_handle h, uint32_t key, uint32_t *value) {
    const dal_platforminfo_interface *i = iface(h);
    return i != nullptr ? i->get_key_value(h, key, value) : DAL_ERROR;
}

}  // extern "C"
