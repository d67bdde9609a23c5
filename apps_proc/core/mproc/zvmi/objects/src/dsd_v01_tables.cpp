// The data-system determination service's interface tables (system status).
#include "dsd_v01.h"
#include "zvmi_table_build.h"

namespace {

#define O(S, f) offsetof(S, f)

// Two u32 members make 8 bytes on the wire, the payload of the system TLV in both the response and
// the indication.
constexpr uint8_t kSystemT[] = {ZT_U32(O(dsd_system_v01, radio)), ZT_U32(O(dsd_system_v01, sub_mode)), ZT_END};
const zvmi_idl_type_table_entry kTypes[] = {{sizeof(dsd_system_v01), kSystemT}};

using Status = dsd_get_system_status_resp_msg_v01;
// The system is optional, so a response can carry the result alone. The final 0 is the index of
// kSystemT in kTypes.
constexpr uint8_t kStatusResp[] = {ZT_RESULT, ZT_OPT_LAST(Status, ZVMI_DSD_TLV_SYSTEM, system),
                                   ZT_AGG(O(Status, system), 0)};
using StatusI = dsd_system_status_ind_msg_v01;
// The indication uses the same TLV as the response but has no result in front, so its struct
// offsets differ and it needs its own descriptor.
constexpr uint8_t kStatusInd[] = {ZT_OPT_LAST(StatusI, ZVMI_DSD_TLV_SYSTEM, system), ZT_AGG(O(StatusI, system), 0)};
constexpr uint8_t kResultResp[] = {ZT_RESULT_LAST};

// Indices into kMessages; keep both in the same order.
enum : uint16_t { kEmpty = 0, kStatusR, kStatusI, kResultR };
const zvmi_idl_message_table_entry kMessages[] = {{sizeof(dsd_empty_msg_v01), nullptr},
                                                  {sizeof(Status), kStatusResp},
                                                  {sizeof(StatusI), kStatusInd},
                                                  {sizeof(dsd_result_resp_msg_v01), kResultResp}};
extern const zvmi_idl_type_table_object kTable;
// Index 0 is the table of this file and 1 the common table, where the result type is found.
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {1, 4, 1, kTypes, kMessages, kRefs, nullptr};

// The system: 3 + 8; responses add the result's 7.
const zvmi_idl_service_message_table_entry kRequests[] = {{ZVMI_DSD_GET_SYSTEM_STATUS_REQ, kEmpty, 0},
                                                          {ZVMI_DSD_INDICATION_REGISTER_REQ, kEmpty, 0}};
// Registration is answered with the bare result, hence 7 bytes; the status response is 7 + 3 + 8 =
// 18.
const zvmi_idl_service_message_table_entry kResponses[] = {{ZVMI_DSD_GET_SYSTEM_STATUS_REQ, kStatusR, 18},
                                                           {ZVMI_DSD_INDICATION_REGISTER_REQ, kResultR, 7}};
const zvmi_idl_service_message_table_entry kIndications[] = {{ZVMI_DSD_SYSTEM_STATUS_IND, kStatusI, 11}};

}  // namespace

extern const zvmi_idl_service_object zvmi_dsd_service_object_v01;
// The counts 2, 2 and 1 must match the three message lists. 7419 is the service's maximum message
// length, far above the 18 bytes needed here.
const zvmi_idl_service_object zvmi_dsd_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_DSD_IDL_MAJOR, ZVMI_DSD_SERVICE_ID, 7419, {2, 2, 1},
    {kRequests, kResponses, kIndications}, &kTable, ZVMI_DSD_IDL_MINOR, nullptr};
