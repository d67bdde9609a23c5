// object_scellid: the cell id object (3353): the serving LTE cell's tracking area code,
// PLMN id, band and cell id, asked of the modem at every read. One
// instance, read only, nothing kept on flash.
#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <iterator>

#include "blv_devinfo.h"
#include "iotapp_zvmi.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_data.h"
#include "lwm2m_log.h"
#include "lwm2m_object_common.h"
#include "lwm2m_std_objects.h"
#include "zvapi_device_info.h"

namespace {

// Answers reads of one cell instance by querying the modem separately for each requested resource.
// Tracking area and EARFCN come from the device information interface, the network codes and cell
// number from nas_get_ue_info. The EARFCN itself is not reported but turned into a band through a
// sorted table. Each result is also copied into the instance, though reads never answer from those
// copies. Discover works from the resource list alone and asks the modem nothing.
constexpr uint16_t kObjectId = 3353;
constexpr uint8_t kItemTrackingArea = 16;
constexpr uint8_t kItemEarfcn = 23;
// The list for a read or discover that names no resources, and the set that discover checks named
// ids against.
constexpr uint16_t kReadList[] = {6030, 6031, 2, 6033};

// The instance is cast to and from lwm2m_list_t, so next and instanceId must stay the first two
// fields in this order.
struct scellid_instance_t {
    scellid_instance_t *next;
    uint16_t instanceId;
    uint32_t plmn_id;
    int64_t band_indicator;
    int64_t tracking_area_code;
    int64_t cell_id;
};

// The first downlink EARFCN of each band; a band's range ends where the
// next begins.
struct BandStart {
    int64_t earfcn;
    int band;
};
// Must stay in ascending order, because the lookup keeps the last entry whose start is not above
// the EARFCN. The size must match the number of entries too: a spare slot would be {0, 0}, match
// every EARFCN and turn the answer into band 0.
constexpr std::array<BandStart, 56> kBands{{
    {0, 1},         {600, 2},       {1200, 3},      {1950, 4},      {2400, 5},      {2750, 7},
    {3450, 8},      {3800, 9},      {4150, 10},     {4750, 11},     {5010, 12},     {5180, 13},
    {5280, 14},     {5730, 17},     {5850, 18},     {6000, 19},     {6150, 20},     {6450, 21},
    {6600, 22},     {7700, 24},     {8040, 25},     {8690, 26},     {9040, 27},     {9210, 28},
    {9660, 29},     {9770, 30},     {9870, 31},     {9920, 32},     {36000, 33},    {36200, 34},
    {36350, 35},    {36950, 36},    {37550, 37},    {37750, 38},    {38250, 39},    {38650, 40},
    {39650, 41},    {41590, 42},    {43590, 43},    {45590, 44},    {46590, 45},    {46790, 46},
    {54540, 47},    {55240, 48},    {56740, 49},    {58240, 50},    {59090, 51},    {59140, 52},
    {60140, 53},    {65536, 65},    {66436, 66},    {67336, 67},    {67536, 68},    {67836, 69},
    {68336, 70},    {68586, 71},
}};
// The last EARFCN of band 71, inclusive; the table holds only starts, so its final range needs
// this limit.
constexpr int64_t kLastBandEnd = 68935;

// A 64-bit device-information item: 0, or the interface's failure.
int32_t device_item(uint8_t id, int64_t *value) {
    uint32_t handle = 0;
    if (blv_devinfo_get_handle(&handle) != 0) {
        LWM2M_LOG_ERROR("error: no handle");
        return -1;
    }
    // The number arrives as two halves and is joined in 64 bits: high 1 and low 5 make 4294967301.
    // On failure the caller's value is left untouched.
    zvapi_Device_Info_t info{};
    const int32_t rc = zvapi_Device_Info_Get2(handle, id, &info);
    if (rc != 0) {
        LWM2M_LOG_ERROR("zvapi_Device_Info_Get_v2 error: %d", int(rc));
        return rc;
    }
    *value = int64_t(uint64_t(info.u.valueint.high) << 32 | info.u.valueint.low);
    return 0;
}

uint8_t read_resource(scellid_instance_t *i, lwm2m_data_t *d) {
    switch (d->id) {
        case 2: {
            int64_t tac = 0;
            if (device_item(kItemTrackingArea, &tac) != 0) return LWM2M_OBJ_INTERNAL_ERROR;
            i->tracking_area_code = tac;
            LWM2M_LOG_INFO("trackingAreaCode: %lld", static_cast<long long>(tac));
            lwm2m_data_encode_int(tac, d);
            return LWM2M_OBJ_CONTENT;
        }
        case 6030: {
            const int mcc = nas_get_ue_info("MCC");
            // MNC is not asked for once MCC has failed; the -1 carries over.
            const int mnc = mcc == -1 ? -1 : nas_get_ue_info("MNC");
            if (mcc == -1 || mnc == -1) {
                LWM2M_LOG_ERROR("get mcc fail");
                return LWM2M_OBJ_INTERNAL_ERROR;
            }
            // At most six digits are taken.
            char text[24] = {};
            // The codes are joined as text and read back as one number: 310 and 410 become 310410.
            // Two int values need at most 22 characters, so the buffer holds them before the cut
            // to six. Shorter text already ends earlier and is unaffected by the cut.
            snprintf(text, sizeof text, "%ld%ld", long(mcc), long(mnc));
            text[6] = '\0';
            i->plmn_id = uint32_t(strtoul(text, nullptr, 10));
            LWM2M_LOG_INFO("MNC: %ld, MCC: %ld, PLMN ID: %ld", long(mnc), long(mcc), long(i->plmn_id));
            lwm2m_data_encode_int(i->plmn_id, d);
            return LWM2M_OBJ_CONTENT;
        }
        case 6031: {
            int64_t earfcn = 0;
            if (device_item(kItemEarfcn, &earfcn) != 0) return LWM2M_OBJ_INTERNAL_ERROR;
            const int band = lwm2m_earfcn_to_band(earfcn);
            if (band < 0) {
                LWM2M_LOG_ERROR("earfcn: %lld, but band not found", static_cast<long long>(earfcn));
                return LWM2M_OBJ_INTERNAL_ERROR;
            }
            i->band_indicator = band;
            LWM2M_LOG_INFO("earfcn: %lld, bandIndicator: %lld", static_cast<long long>(earfcn),
                           static_cast<long long>(band));
            lwm2m_data_encode_int(band, d);
            return LWM2M_OBJ_CONTENT;
        }
        case 6033: {
            const int cell = nas_get_ue_info("Base Station ID");
            if (cell == -1) {
                LWM2M_LOG_ERROR("get cell id fail");
                return LWM2M_OBJ_INTERNAL_ERROR;
            }
            // Going through uint32_t keeps a cell number with its top bit set positive: -2 becomes
            // 4294967294. Only -1 is taken as failure.
            i->cell_id = uint32_t(cell);
            LWM2M_LOG_INFO("cellId: %lld", static_cast<long long>(i->cell_id));
            lwm2m_data_encode_int(i->cell_id, d);
            return LWM2M_OBJ_CONTENT;
        }
        default: return LWM2M_OBJ_NOT_FOUND;
    }
}

uint8_t prv_scellID_read(uint16_t instance_id, int *count, lwm2m_data_t **data, lwm2m_object_t *object) {
    if (count == nullptr || data == nullptr || object == nullptr) return LWM2M_OBJ_BAD_REQUEST;
    auto *i = reinterpret_cast<scellid_instance_t *>(LWM2M_LIST_FIND(object->instanceList, instance_id));
    if (i == nullptr) {
        LWM2M_LOG_ERROR("Not found in list ");
        return LWM2M_OBJ_NOT_FOUND;
    }
    uint8_t rc = lwm2m_obj_read_list(count, data, kReadList, std::size(kReadList));
    // Stops at the first resource that fails and returns its code, so one failed modem query fails
    // the whole read. If the list step failed, the loop does not run.
    for (int k = 0; k < *count && rc == LWM2M_OBJ_CONTENT; k++) rc = read_resource(i, &(*data)[k]);
    return rc;
}

uint8_t prv_scellID_discover(uint16_t, int *count, lwm2m_data_t **data, lwm2m_object_t *object) {
    if (count == nullptr || data == nullptr || object == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    // With no ids named, the full list is returned; otherwise one unknown id refuses the request.
    if (*count == 0) return lwm2m_obj_read_list(count, data, kReadList, std::size(kReadList));
    for (int k = 0; k < *count; k++) {
        bool known = false;
        for (uint16_t id : kReadList) known = known || (*data)[k].id == id;
        if (!known) return LWM2M_OBJ_NOT_FOUND;
    }
    return LWM2M_OBJ_CONTENT;
}

}  // namespace

extern "C" {

// Returns -1 for an EARFCN outside the known ranges. Band 85 is tested first because its range
// lies above kLastBandEnd and would otherwise be refused; 69000, between the two, gives -1.
int lwm2m_earfcn_to_band(int64_t earfcn) {
    if (earfcn >= 70366 && earfcn <= 70545) return 85;
    if (earfcn < 0 || earfcn > kLastBandEnd) return -1;
    int band = -1;
    // There is no early exit, since later matches must replace earlier ones: for 6300 the last
    // start reached is 6150, which gives band 20.
    for (const BandStart &b : kBands)
        if (earfcn >= b.earfcn) band = b.band;
    return band;
}

lwm2m_object_t *get_object_cell_id(void) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    auto *i = static_cast<scellid_instance_t *>(lwm2m_calloc(1, sizeof(scellid_instance_t)));
    // Both allocations are tried before the check, so either pointer may be null when the two are
    // released.
    if (o == nullptr || i == nullptr) {
        lwm2m_free(o);
        lwm2m_free(i);
        return nullptr;
    }
    o->objID = kObjectId;
    // The zeroed instance is already a complete one-entry list with id 0 and no successor.
    o->instanceList = reinterpret_cast<lwm2m_list_t *>(i);
    // Write, create, delete and execute stay null from the zeroed allocation, which keeps the
    // object read only.
    o->read_op = prv_scellID_read;
    o->discover_op = prv_scellID_discover;
    return o;
}

void free_object_scellID(lwm2m_object_t *object) {
    if (object == nullptr) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return;
    }
    // The list is reached through the object, so it has to go first.
    LWM2M_LIST_FREE(object->instanceList);
    lwm2m_free(object);
}

}  // extern "C"
